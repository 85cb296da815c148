// Parse + write against RapidJSON on a typical MCP tools/call message and on a ~1 MiB
// document. After the Google Benchmark run, each comparison is timed again in interleaved
// rounds of processor time and reported as one line "RATIO {case} {peer_time/our_time}"
// (medians over the rounds; above 1 means ours is faster).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "wire/json.h"

namespace {

std::string small_message() {
  return R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"phone_text",)"
         R"("arguments":{"to":"alice","body":"Build 4812 finished: 3 tests failed in )"
         R"(qrm-core (write_test, mero_test). Logs are in the objects store under )"
         R"(ci/4812. Can you take a look before the 14:00 sync? \u2014 b\u00e9n\n"},)"
         R"("_meta":{"progressToken":42}}})";
}

// Deterministic: arrays of objects with strings (some escaped, some non-ASCII), whole and
// fractional numbers, booleans, nulls and nesting, until the text passes 1 MiB.
std::string large_document() {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* const words[] = {"alpha",
                               "b\\\"eta\\\"",
                               "gamma",
                               "d\\u00e9lta",
                               "Z\xC3\xBCrich",
                               "\xE6\x9D\xB1\xE4\xBA\xAC",
                               "line\\nbreak",
                               "tab\\there",
                               "\xF0\x9F\x93\x9E phone",
                               "plain ascii text of medium length"};
  std::string out = "[";
  for (int i = 0; out.size() < (1u << 20); ++i) {
    if (i > 0) out += ',';
    const auto word = [&] { return words[next() % std::size(words)]; };
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"user_" + std::to_string(next() % 100000) +
           "\",\"score\":" + std::to_string(static_cast<double>(next() % 1000000) / 64.0) +
           ",\"ratio\":0." + std::to_string(next() % 1000000007) +
           ",\"active\":" + (next() % 2 ? "true" : "false") + ",\"tags\":[\"" + word() + "\",\"" +
           word() + "\",\"" + word() + "\"],\"profile\":{\"city\":\"" + word() + "\",\"bio\":\"" +
           word() + " " + word() + " " + word() + "\",\"coords\":[" +
           std::to_string(static_cast<double>(next() % 18000) / 100.0 - 90) + "," +
           std::to_string(static_cast<double>(next() % 36000) / 100.0 - 180) +
           "],\"nested\":{\"level\":" + std::to_string(next() % 10) + ",\"items\":[1,2,3," +
           std::to_string(next() % 1000) + "],\"empty\":{}}},\"note\":null}";
  }
  out += "]";
  return out;
}

std::size_t ours(const std::string& text) {
  auto value = wire::json_parse(text);
  if (!value) std::abort();
  std::string written = wire::json_write(*value);
  benchmark::DoNotOptimize(written.data());
  return written.size();
}

std::size_t peer(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) std::abort();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  benchmark::DoNotOptimize(buffer.GetString());
  return buffer.GetSize();
}

const std::string& small() {
  static const std::string text = small_message();
  return text;
}

const std::string& large() {
  static const std::string text = large_document();
  return text;
}

template <std::size_t (*kRun)(const std::string&), const std::string& (*kText)()>
void BM_parse_write(benchmark::State& state) {
  const std::string& text = kText();
  for (auto _ : state) benchmark::DoNotOptimize(kRun(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_parse_write<ours, small>)->Name("json_small/ours");
BENCHMARK(BM_parse_write<peer, small>)->Name("json_small/rapidjson");
BENCHMARK(BM_parse_write<ours, large>)->Name("json_1mib/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_write<peer, large>)->Name("json_1mib/rapidjson")->Unit(benchmark::kMillisecond);

// Processor time rather than wall time: the machine is shared, and a descheduled round would
// otherwise count against whichever side it fell on.
double seconds_per_run(std::size_t (*run)(const std::string&), const std::string& text,
                       int iterations) {
  const std::clock_t start = std::clock();
  for (int i = 0; i < iterations; ++i) benchmark::DoNotOptimize(run(text));
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC / iterations;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds alternate between the two implementations so that drift in machine load hits both.
void print_ratio(const char* name, const std::string& text, int iterations) {
  constexpr int kRounds = 11;
  std::vector<double> our_times, peer_times;
  seconds_per_run(ours, text, iterations);  // warm up
  seconds_per_run(peer, text, iterations);
  for (int round = 0; round < kRounds; ++round) {
    our_times.push_back(seconds_per_run(ours, text, iterations));
    peer_times.push_back(seconds_per_run(peer, text, iterations));
  }
  std::printf("RATIO %s %.3f\n", name, median(peer_times) / median(our_times));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both sides must produce the same text for the comparison to be fair.
  std::printf(
      "documents: small %zu bytes, large %zu bytes; written sizes ours %zu/%zu, "
      "rapidjson %zu/%zu\n",
      small().size(), large().size(), ours(small()), ours(large()), peer(small()), peer(large()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("json_small", small(), 50000);
  print_ratio("json_1mib", large(), 10);
  return 0;
}
