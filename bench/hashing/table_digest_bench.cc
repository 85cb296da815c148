// The mero digest of a table of 1,000,000 ledger-like rows: table_digest on the file reopened
// after its one commit, which hashes one leaf message per row and one 65-byte node message
// per inner tree node, all through sha256_many. After the run, prints
//   RATE qrm_table_digest_1m <million rows per second>          (the path chosen by default)
//   RATE qrm_table_digest_1m_<path> <million rows per second>   (each processor path forced)
// from the medians of the repetitions (CPU time). Before anything is timed, every path must
// give the digest the portable path gives. The table is written under QRM_BENCH_DIR, by
// default a directory next to the executable, and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "hashing/sha256.h"
#include "platform/system.h"
#include "qrm-core/mero.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"

namespace {

constexpr std::uint64_t kRows = 1000000;
constexpr int kRepetitions = 7;

std::vector<qrm::FieldSpec> ledger_schema() {
  auto f = [](std::string name, std::uint8_t type_tag, std::uint32_t declared = 0,
              bool nullable = false) {
    qrm::FieldSpec spec;
    spec.name = std::move(name);
    spec.type_tag = type_tag;
    spec.declared_len = declared;
    spec.field_flags = nullable ? qrm::layout::entry::kFlagNullable : 0;
    return spec;
  };
  namespace tag = qrm::tag;
  return {f("id", tag::kU64),       f("at", tag::kTimestamp64),
          f("line", tag::kText),    f("tool", tag::kText),
          f("plan", tag::kText),    f("cap_sha256", tag::kFixedBytes, 32),
          f("status", tag::kI32),   f("duration_us", tag::kI64),
          f("ok", tag::kBool),      f("detail", tag::kText, 0, true),
          f("witness", tag::kText), f("seat", tag::kText)};
}

// Row n of the table: texts of a few to a few dozen bytes, a null every fourth row.
bool append_ledger_row(qrm::Tallow& writer, std::uint64_t n) {
  const std::string line = "line-" + std::to_string(1000 + n % 9000);
  const std::string tool = n % 3 == 0 ? "phone_text" : n % 3 == 1 ? "chassis_run" : "phone_inbox";
  const std::string plan = n % 2 == 0 ? "standard" : "operator";
  const std::string cap(32, static_cast<char>(n % 251));
  const std::string detail = "detail " + std::to_string(n) + " with some words of text";
  const std::string witness = "witness · " + line + " · " + tool + " · row " + std::to_string(n);
  const std::string seat = "seat-" + std::to_string(n % 64);
  const qrm::Value values[] = {
      qrm::Value::number64(n),
      qrm::Value::signed64(1700000000000000 + static_cast<std::int64_t>(n) * 1000),
      qrm::Value::variable(line),
      qrm::Value::variable(tool),
      qrm::Value::variable(plan),
      qrm::Value::fixed(cap),
      qrm::Value::signed32(static_cast<std::int32_t>(n % 5)),
      qrm::Value::signed64(static_cast<std::int64_t>(n % 100000)),
      qrm::Value::boolean(n % 10 != 0),
      n % 4 == 0 ? qrm::Value::null() : qrm::Value::variable(detail),
      qrm::Value::variable(witness),
      qrm::Value::variable(seat)};
  return qrm::append_row(writer, values).has_value();
}

bool write_table(const std::string& path) {
  std::filesystem::remove(path);
  auto writer = qrm::create_table(path, ledger_schema(), kRows);
  if (!writer) return false;
  for (std::uint64_t n = 0; n < kRows; ++n) {
    if (!append_ledger_row(*writer, n)) return false;
  }
  return qrm::commit(*writer).has_value();
}

const qrm::Table* g_table = nullptr;

void digest_bench(benchmark::State& state, qrm::Sha256Path path) {
  qrm::force_sha256_path(path);
  for (auto _ : state) {
    auto digest = qrm::table_digest(*g_table);
    if (!digest || digest->live_count != kRows) state.SkipWithError("table_digest failed");
    benchmark::DoNotOptimize(digest);
  }
  qrm::force_sha256_path(qrm::Sha256Path::kAuto);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::path dir;
  if (auto from_env = platform::get_env("QRM_BENCH_DIR"); from_env && !from_env->empty()) {
    dir = *from_env;
  } else {
    auto exe = platform::executable_path();
    dir = exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::current_path();
    dir /= "hashing-bench-files";
  }
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "digest-1m.qrm").string();
  if (!write_table(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  auto table = qrm::open_table(path);
  if (!table) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  g_table = &*table;

  // Every path must compute what the portable code computes, or its time means nothing.
  const qrm::Sha256Path paths[] = {qrm::Sha256Path::kPortable, qrm::Sha256Path::kAvx2,
                                   qrm::Sha256Path::kShaNi, qrm::Sha256Path::kAvx512};
  std::vector<qrm::Sha256Path> available;
  qrm::Digest expected{};
  for (qrm::Sha256Path p : paths) {
    qrm::force_sha256_path(p);
    if (qrm::active_sha256_path() != p) continue;
    auto digest = qrm::table_digest(*table);
    if (!digest || digest->live_count != kRows) {
      std::fprintf(stderr, "table_digest failed\n");
      return 1;
    }
    if (p == qrm::Sha256Path::kPortable) {
      expected = digest->digest;
    } else if (digest->digest != expected) {
      std::fprintf(stderr, "table_digest on %s differs from portable\n",
                   std::string(qrm::sha256_path_name(p)).c_str());
      return 1;
    }
    available.push_back(p);
  }
  qrm::force_sha256_path(qrm::Sha256Path::kAuto);

  auto add = [](const std::string& name, qrm::Sha256Path p) {
    benchmark::RegisterBenchmark(name.c_str(), digest_bench, p)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.3);
  };
  add("qrm_table_digest_1m", qrm::Sha256Path::kAuto);
  for (qrm::Sha256Path p : available) {
    if (p != qrm::Sha256Path::kPortable) {
      add("qrm_table_digest_1m_" + std::string(qrm::sha256_path_name(p)), p);
    }
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<std::string> names = {"qrm_table_digest_1m"};
  for (qrm::Sha256Path p : available) {
    if (p != qrm::Sha256Path::kPortable) {
      names.push_back("qrm_table_digest_1m_" + std::string(qrm::sha256_path_name(p)));
    }
  }
  for (const std::string& name : names) {
    if (const double* t = reporter.median_seconds(name)) {
      std::printf("RATE %s %.2f\n", name.c_str(), kRows / *t / 1e6);
    }
  }
  benchmark::Shutdown();
  std::filesystem::remove(path);
  return 0;
}
