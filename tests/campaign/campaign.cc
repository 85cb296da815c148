/*
 * Shared helpers for the crash campaigns: picking and printing the seed, listing a directory's
 * tables and running `qrm verify` on each, reading one column of a table's live rows, checking the
 * call ledger against an inbox, building JSON-RPC lines, and parsing replies. StdioServer wraps a
 * spawned server process. Its `out_` holds standard-output bytes not yet split into lines: every
 * read appends to it, and next_line and take_lines remove whole lines from its front. Standard
 * error is drained into `err_` between reads, and standard_error returns it.
 */
#include "tests/campaign/campaign.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/table.h"
#include "tests/support/seed.h"
#include "wire/json.h"

namespace campaign {

std::string server_binary() { return CAMPAIGN_SERVER; }
std::string qrm_binary() { return CAMPAIGN_QRM; }
std::string writer_binary() { return CAMPAIGN_WRITER; }

std::uint64_t campaign_seed() {
  std::uint64_t seed = 0;
  auto text = platform::get_env(test_support::kSeedVariable);
  bool given = false;
  if (text && !text->empty()) {
    const char* end = text->data() + text->size();
    // from_chars must consume the whole text: for "42x" it stops at 'x', so stop != end and a
    // fresh seed is used. An unset or empty variable also gets a fresh seed, but without the
    // message.
    auto [stop, error] = std::from_chars(text->data(), end, seed);
    given = error == std::errc() && stop == end;
    if (!given)
      std::fprintf(stderr, "%s is not a decimal number: a fresh seed is used\n",
                   test_support::kSeedVariable);
  }
  if (!given) {
    std::random_device device;
    // Two draws make 64 bits: the first is shifted into the upper half and the second is ORed into
    // the lower.
    seed = (std::uint64_t{device()} << 32) | device();
  }
  std::fprintf(stderr, "seed=%llu (replay with %s=%llu)\n", static_cast<unsigned long long>(seed),
               test_support::kSeedVariable, static_cast<unsigned long long>(seed));
  return seed;
}

std::vector<std::string> table_files(const std::string& dir) {
  std::vector<std::string> tables;
  auto names = platform::list_directory(dir);
  if (!names) return tables;
  for (const std::string& name : *names) {
    // "calls.qrm.pre-3" matches the second test, while "calls.qrm-next" fails both, so building
    // files are left out.
    if (name.ends_with(".qrm") || name.find(".qrm.pre-") != std::string::npos) {
      tables.push_back(name);
    }
  }
  // Sorting makes the verification order and the reports independent of the order of the directory
  // listing.
  std::sort(tables.begin(), tables.end());
  return tables;
}

std::optional<std::string> qrm_verify(const std::string& path) {
  auto run =
      platform::run_to_end(test_support::clean_child(qrm_binary(), {"verify", path}), "", 60s);
  if (!run) return "qrm did not start: " + run.error().message;
  if (run->timed_out) return "qrm verify timed out";
  // On a failed exit the message is qrm's standard output followed by its standard error.
  if (!run->status.success()) return "qrm verify: " + run->out + run->err;
  return std::nullopt;
}

std::vector<std::string> unsound_tables(const std::string& dir) {
  std::vector<std::string> unsound;
  for (const std::string& name : table_files(dir)) {
    if (auto said = qrm_verify(dir + "/" + name)) unsound.push_back(name + ": " + *said);
  }
  return unsound;
}

std::expected<std::vector<std::string>, std::string> live_texts(const std::string& path,
                                                                std::string_view column) {
  // Opened afresh, never through a kept snapshot: what the file holds now is what is judged.
  auto table = qrm::open_table(path);
  if (!table) return std::unexpected(path + ": " + std::string(qrm::error_name(table.error())));
  const auto position = qrm::field_position(*table, column);
  if (!position) return std::unexpected(path + ": no column " + std::string(column));
  std::vector<std::string> texts;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    // A null cell reads as "", so a null and an empty text are indistinguishable here.
    texts.push_back(row.text(position).value_or(""));
  });
  return texts;
}

std::optional<std::string> unheld_billed_text(const std::string& root,
                                              const std::set<std::string>& held) {
  auto ledger = qrm::open_table(root + "/calls.qrm");
  if (!ledger) return "calls.qrm: " + std::string(qrm::error_name(ledger.error()));
  const auto verb = qrm::field_position(*ledger, "verb");
  const auto status = qrm::field_position(*ledger, "status");
  const auto args = qrm::field_position(*ledger, "args");
  std::optional<std::string> found;
  chassis::for_each_live_row(*ledger, [&](const chassis::RowReader& row) {
    // Once one offending row is found, every later row is skipped, so only the first is reported.
    if (found || row.text(verb) != "phone_text" || row.text(status) != "ok") return;
    auto arguments = wire::json_parse(row.text(args).value_or(""));
    const wire::JsonValue* body = arguments ? wire::json_member(*arguments, "body") : nullptr;
    const std::string at = "calls.qrm row " + std::to_string(row.row());
    // Arguments that do not parse, or a body that is missing or not a string, also count as a
    // finding.
    if (body == nullptr || body->as_string() == nullptr) {
      found = at + " bills a text without a body";
    } else if (!held.contains(*body->as_string())) {
      found = at + " bills a text the inbox does not hold: " + *body->as_string();
    }
  });
  return found;
}

std::string initialize_request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"campaign","version":"1"}}})";
}

std::string tool_call(int id, std::string_view tool, std::string_view arguments_json) {
  // The tool name is quoted, but arguments_json is spliced in verbatim, so it must already be a
  // JSON object's text.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":)" + wire::quote_json_text(tool) +
         R"(,"arguments":)" + std::string(arguments_json) + "}}";
}

std::optional<Reply> parse_reply(std::string_view line) {
  auto json = wire::json_parse(line);
  if (!json) return std::nullopt;
  const wire::JsonValue* id = wire::json_member(*json, "id");
  // A line with no numeric id, such as a notification, yields nullopt.
  if (id == nullptr || !id->as_number()) return std::nullopt;
  Reply reply;
  reply.id = static_cast<std::int64_t>(*id->as_number());
  const wire::JsonValue* result = wire::json_member(*json, "result");
  // An error response has no "result": the reply keeps ok false and an empty text.
  if (result == nullptr) return reply;
  const wire::JsonValue* error = wire::json_member(*result, "isError");
  // A missing isError counts as success. {"isError":true} gives false, and so does a non-boolean
  // isError that value_or turns into false.
  reply.ok = error == nullptr || !error->as_bool().value_or(false);
  const wire::JsonValue* content = wire::json_member(*result, "content");
  if (content && content->as_array() && !content->as_array()->empty()) {
    // Only the first content element's "text" is kept.
    const wire::JsonValue* text = wire::json_member(content->as_array()->front(), "text");
    if (text && text->as_string()) reply.text = *text->as_string();
  }
  return reply;
}

std::expected<StdioServer, std::string> StdioServer::start(
    const std::vector<std::string>& args, const test_support::Environment& variables) {
  auto child = platform::Child::spawn(test_support::clean_child(server_binary(), args, variables));
  if (!child) return std::unexpected("tarnwick-mcp did not start: " + child.error().message);
  return StdioServer(std::move(*child));
}

bool StdioServer::send(std::string_view line) {
  // A newline is appended to the line, and false means the write failed or did not finish within
  // 10 s.
  return child_.write_stdin(std::string(line) + "\n", 10s).has_value();
}

void StdioServer::drain_stderr() {
  for (;;) {
    // A zero wait takes only what is already in the pipe; the loop stops at no data, end or error.
    auto got = child_.read_stderr(err_, 0ms);
    if (!got || *got != platform::ReadOutcome::kData) return;
  }
}

std::optional<std::string> StdioServer::next_line(std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered by an earlier read are returned without waiting.
    if (auto end = out_.find('\n'); end != std::string::npos) {
      std::string line = out_.substr(0, end);
      out_.erase(0, end + 1);
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return std::nullopt;
    drain_stderr();
    // Each read waits at most 100 ms, so standard error is drained between slices. With a 250 ms
    // time-out the slices are 100, 100 and 50 ms.
    auto got = child_.read_stdout(
        out_, std::min<std::chrono::milliseconds>(
                  100ms, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now)));
    if (!got || *got == platform::ReadOutcome::kEnd) {
      // At the end of output, a partial last line stays in out_ and nullopt is returned. If the
      // final read brought a newline, the loop runs again and returns that line.
      if (out_.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}

void StdioServer::read_until(std::chrono::steady_clock::time_point until) {
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    drain_stderr();
    auto got = child_.read_stdout(
        out_, std::min<std::chrono::milliseconds>(
                  20ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
    // The loop stops early once standard output ends, leaving the bytes in out_ unsplit.
    if (!got || *got == platform::ReadOutcome::kEnd) return;
  }
}

platform::ExitStatus StdioServer::kill() {
  const platform::ExitStatus status = child_.kill();
  for (;;) {
    // After the kill, each read waits up to a second, until the pipe gives no more data.
    auto got = child_.read_stdout(out_, 1000ms);
    if (!got || *got != platform::ReadOutcome::kData) break;
  }
  drain_stderr();
  return status;
}

std::optional<platform::ExitStatus> StdioServer::finish(std::chrono::milliseconds timeout) {
  // Closing standard input signals the end of requests. read_until may return before the time-out
  // if output ends first.
  child_.close_stdin();
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  read_until(give_up);
  auto status = child_.wait(1000ms);
  drain_stderr();
  // A failed wait, or no status after a further second, means the process is still running; it is
  // killed and nullopt is returned.
  if (!status || !*status) {
    kill();
    return std::nullopt;
  }
  return **status;
}

std::vector<std::string> StdioServer::take_lines() {
  std::vector<std::string> lines;
  // A trailing line without a newline stays in out_.
  for (auto end = out_.find('\n'); end != std::string::npos; end = out_.find('\n')) {
    lines.push_back(out_.substr(0, end));
    out_.erase(0, end + 1);
  }
  return lines;
}

}  // namespace campaign
