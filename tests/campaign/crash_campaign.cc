// The crash campaign, run by hand (scripts/campaign crash [KILLS]): processes that write
// tables are killed with SIGKILL after random delays, and after every kill the tables must
// open, pass `qrm verify`, and hold everything their writer saw committed.
//
//   crash_campaign WORKDIR [KILLS]      (1000 kills by default)
//
// The kinds of kill, in a fixed rotation so that each gets its share:
//   qrm append / growth / tombstone   campaign_child writing a table in that mode; it reports
//                                     what it committed and tombstoned (writer_modes.h)
//   migration serve                   the server started as the authority on a root whose
//                                     calls.qrm and plans.qrm have their older layouts, killed
//                                     while its first call migrates them
//   migration cap mint                `cap mint` on a root whose caps.qrm has its older layout
//   phone seat                        a stdio seat texting the other line and reading its inbox,
//                                     the requests queued at once; an acknowledged text must be
//                                     in the inbox, and a ledger row of a text that went out
//                                     "ok" must have its text there too
// Every random choice comes from the seed printed first; what also depends on timing (where a
// kill lands) may differ on a replay. Exit status 0 when no kill left a fault.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "platform/process.h"
#include "qrm-core/table.h"
#include "qrm-core/write.h"
#include "tarnwick-mcp/access/ledger.h"
#include "tarnwick/directory.h"
#include "tests/campaign/campaign.h"
#include "tests/campaign/writer_modes.h"
#include "tests/qrm/test_util.h"
#include "wire/json.h"

namespace campaign {
namespace {

using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

// What one kill found wrong: empty when nothing.
using Fault = std::string;

std::chrono::microseconds uniform_us(Rng& rng, std::chrono::microseconds most) {
  return std::chrono::microseconds(
      std::uniform_int_distribution<long long>(0, std::max<long long>(0, most.count()))(rng));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

// ---- the qrm writer kinds -------------------------------------------------------------------

// What the parent knows of one writer's file across its kills.
struct WriterFile {
  std::string path;
  int kills = 0;
  std::uint64_t confirmed = 0;            // rows of the last commit a writer saw return
  std::uint64_t attempted = 0;            // rows a writer was about to commit, at most
  std::set<std::uint64_t> in_flight;      // tombstoned since the last commit that returned
  std::set<std::uint64_t> announced;      // every row a writer set out to tombstone
  std::set<std::uint64_t> dead_for_sure;  // tombstoned before a commit that returned
};

class WriterKind {
 public:
  WriterKind(WriterMode mode, std::string dir, int kills_per_file)
      : mode_(mode), dir_(std::move(dir)), kills_per_file_(kills_per_file) {}

  std::uint64_t commits_seen() const { return commits_seen_; }

  // A fault ends the file: what the parent knows of it no longer holds.
  Fault kill_once(Rng& rng) {
    Fault fault = attempt(rng);
    if (!fault.empty()) file_.kills = kills_per_file_;
    return fault;
  }

 private:
  Fault attempt(Rng& rng) {
    if (file_.path.empty() || file_.kills == kills_per_file_) {
      file_ = WriterFile{};
      file_.path = dir_ + "/" + std::string(mode_name(mode_)) + std::to_string(files_++) + ".qrm";
    }
    ++file_.kills;
    platform::SpawnOptions options = test_support::clean_child(
        writer_binary(), {std::string(mode_name(mode_)), file_.path, std::to_string(rng())});
    options.pipe_stdin = false;
    options.pipe_stderr = false;
    auto child = platform::Child::spawn(options);
    if (!child) return "the writer did not start: " + child.error().message;

    // Killed once it has opened the table (so that kills land in its writes), and one time in
    // four only after a commit: a fresh table's first commit ends a bulk load that a slow run
    // may not finish within the random delay, and without a commit no row is at stake.
    std::string out;
    const std::string_view wait_for = rng() % 4 == 0 ? "\nC " : "\n";
    const auto give_up = Clock::now() + 30s;
    while (out.find(wait_for) == std::string::npos && Clock::now() < give_up) {
      auto got = child->read_stdout(out, 100ms);
      if (!got || *got == platform::ReadOutcome::kEnd) break;
    }
    // Growth commits are large: its kills are spread wider, to land in them too.
    const auto stop_at =
        Clock::now() + uniform_us(rng, mode_ == WriterMode::kGrowth ? 300ms : 30ms);
    for (auto now = Clock::now(); now < stop_at; now = Clock::now()) {
      auto got = child->read_stdout(
          out, std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - now));
      if (!got || *got == platform::ReadOutcome::kEnd) break;
    }
    const platform::ExitStatus status = child->kill();
    for (;;) {
      auto got = child->read_stdout(out, 1000ms);
      if (!got || *got != platform::ReadOutcome::kData) break;
    }
    if (status.exited)
      return "the writer ended by itself (" + std::to_string(status.code) + "): " + out;
    if (Fault fault = fold(out); !fault.empty()) return fault;
    if (Fault fault = judge(); !fault.empty()) return fault;
    auto table = qrm::open_table(file_.path);
    file_.confirmed = file_.attempted = table->record_count();
    return {};
  }

  // Takes in what the writer reported before it died.
  Fault fold(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    std::vector<std::uint64_t> since_commit;
    while (std::getline(lines, line)) {
      if (line.starts_with("E ")) return "the writer failed: " + line;
      if (line.size() < 3 || lines.eof()) continue;  // a line cut by the kill
      const std::uint64_t n = std::stoull(line.substr(2));
      switch (line[0]) {
        case 'O':
          if (n != file_.confirmed) {
            return "the writer opened " + std::to_string(n) + " rows, the last judge saw " +
                   std::to_string(file_.confirmed);
          }
          break;
        case 'T':
          file_.in_flight.insert(n);
          file_.announced.insert(n);
          since_commit.push_back(n);
          break;
        case 'A':
          file_.attempted = std::max(file_.attempted, n);
          break;
        case 'C':
          file_.confirmed = n;
          file_.in_flight.clear();
          file_.dead_for_sure.insert(since_commit.begin(), since_commit.end());
          since_commit.clear();
          ++commits_seen_;
          break;
      }
    }
    return {};
  }

  // Everything that must hold of the file after the kill.
  Fault judge() {
    const std::string& path = file_.path;
    auto table = qrm::open_table(path);
    if (!table) return "open: " + std::string(qrm::error_name(table.error()));
    const std::uint64_t rows = table->record_count();
    if (rows < file_.confirmed) {
      return "committed rows lost: " + std::to_string(rows) + " < " +
             std::to_string(file_.confirmed);
    }
    if (rows > file_.attempted) {
      return "uncommitted rows visible: " + std::to_string(rows) + " > " +
             std::to_string(file_.attempted);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
      auto state = qrm::check_row(*table, r);
      const std::string at = "row " + std::to_string(r) + ": ";
      if (!state) return at + std::string(qrm::error_name(state.error()));
      const bool dead = *state == qrm::RowState::kTombstoned;
      if (dead && !(may_tombstone(mode_, r) && file_.announced.contains(r))) {
        return at + "dead, but never tombstoned";
      }
      if (!dead && file_.dead_for_sure.contains(r)) return at + "its committed tombstone is gone";
      if (!qrm::test::row_matches(*table, r, r)) return at + "not the row written";
    }
    if (!qrm::test::commit_digest_holds(*table, file_.in_flight)) {
      return "the commit's digest is not the table's";
    }
    if (auto writer = qrm::open_writer(path); !writer) {
      return "open as writer: " + std::string(qrm::error_name(writer.error()));
    } else if (writer->state().record_count != rows) {
      return "the writer sees " + std::to_string(writer->state().record_count) + " rows";
    }
    if (auto unsound = qrm_verify(path)) return *unsound;
    return {};
  }

  WriterMode mode_;
  std::string dir_;
  int kills_per_file_;
  int files_ = 0;
  WriterFile file_;
  std::uint64_t commits_seen_ = 0;
};

// ---- the migrations -------------------------------------------------------------------------

// A table of an older layout, its rows keyed by `key` ("old-0", "old-1", ...): text columns
// hold text, the others numbers, nullable columns null.
struct OldTable {
  std::string file;
  std::string key;
  std::vector<qrm::FieldSpec> fields;
  std::vector<std::string> later_columns;  // what the current layout adds
};

std::vector<qrm::FieldSpec> sixteen_field_ledger() {
  const auto current = tarnwick_mcp::ledger_fields();
  return {current.begin(), current.end() - 1};
}

const OldTable kOldCalls{"calls.qrm", "receipt_id", sixteen_field_ledger(), {"peer"}};
const OldTable kOldPlans{
    "plans.qrm",
    "name",
    {chassis::text_field("kind"), chassis::text_field("name"), chassis::text_field("tools"),
     chassis::text_field("by_cell"), chassis::timestamp_field("at")},
    {"per_minute", "per_day"}};
const OldTable kOldCaps{
    "caps.qrm",
    "label",
    {chassis::text_field("kind"), chassis::text_field("label"), chassis::text_field("line"),
     chassis::text_field("plan"), chassis::text_field("token_sha256"),
     chassis::timestamp_field("expires_at"), chassis::text_field("by_cell"),
     chassis::timestamp_field("at"), chassis::text_field("for_bcid", true),
     chassis::text_field("minted_by", true)},
    {"scope", "per_minute", "per_day", "single_use"}};

std::vector<std::string> old_keys(std::uint64_t rows) {
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; n < rows; ++n) keys.push_back("old-" + std::to_string(n));
  return keys;
}

Fault seed_old_table(const std::string& root, const OldTable& old, std::uint64_t rows) {
  const std::uint8_t text_tag = chassis::text_field("t").type_tag;
  const std::vector<std::string> keys = old_keys(rows);
  auto made = chassis::create_table_with(
      root + "/" + old.file, old.fields, std::max<std::uint64_t>(rows, 16),
      [&](chassis::TableWriter& writer) {
        for (std::uint64_t n = 0; n < rows; ++n) {
          std::vector<qrm::Value> row;
          for (const qrm::FieldSpec& field : old.fields) {
            if (field.name == old.key) {
              row.push_back(qrm::Value::variable(keys[n]));
            } else if (field.nullable()) {
              row.push_back(qrm::Value::null());
            } else if (field.type_tag == text_tag) {
              row.push_back(qrm::Value::variable(field.name));
            } else {
              row.push_back(qrm::Value::signed64(static_cast<std::int64_t>(n)));
            }
          }
          if (auto appended = writer.append(row); !appended) {
            return std::expected<void, chassis::StoreError>(std::unexpected(appended.error()));
          }
        }
        return std::expected<void, chassis::StoreError>();
      });
  if (!made || !*made) {
    return "seeding " + old.file + ": " + (made ? "taken" : chassis::located_error(made.error()));
  }
  return {};
}

bool has_columns(const std::string& path, const std::vector<std::string>& columns) {
  auto table = qrm::open_table(path);
  return table && std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
           return qrm::field_position(*table, c).has_value();
         });
}

// The old rows, and nothing else before them, are the first live rows at path (the current
// layout may have more after them); every aside of the table holds exactly the old rows.
Fault judge_old_rows(const std::string& root, const OldTable& old,
                     const std::vector<std::string>& keys) {
  auto at_path = live_texts(root + "/" + old.file, old.key);
  if (!at_path) return at_path.error();
  if (at_path->size() < keys.size() || !std::equal(keys.begin(), keys.end(), at_path->begin())) {
    return old.file + " lost old rows: " + std::to_string(at_path->size()) + " live rows";
  }
  for (const std::string& name : table_files(root)) {
    if (!name.starts_with(old.file + ".pre-")) continue;
    auto aside = live_texts(root + "/" + name, old.key);
    if (!aside || *aside != keys) return name + " is not the whole old table";
  }
  return {};
}

class MigrationKind {
 public:
  // serve: calls.qrm and plans.qrm migrated by the first call of an authority's stdio seat;
  // otherwise caps.qrm migrated by `cap mint`.
  MigrationKind(bool serve, std::string dir) : serve_(serve), dir_(std::move(dir)) {}

  std::uint64_t left_old() const { return left_old_; }
  std::uint64_t left_new() const { return left_new_; }

  Fault kill_once(Rng& rng, int kill) {
    const std::string root = dir_ + "/" + (serve_ ? "serve" : "mint") + std::to_string(kill);
    if (!calibrated_) {
      if (Fault fault = calibrate(root); !fault.empty()) return fault;
    }
    const std::uint64_t rows = 500 + rng() % (kMostRows - 500);
    if (Fault fault = seed(root, rows); !fault.empty()) return fault;

    // One kill in five anywhere in the run; the others in the part of it that migrates.
    const bool anywhere = rng() % 5 == 0;
    const auto started = Clock::now();
    auto server = StdioServer::start(arguments(), environment(root));
    if (!server) return server.error();
    if (serve_ &&
        (!server->send(initialize_request(0)) || !server->send(tool_call(1, "phone_dir", "{}")))) {
      return "the server took no requests";
    }
    server->read_until(started + (anywhere ? uniform_us(rng, lead_ + work_ + work_ / 4)
                                           : lead_ + uniform_us(rng, work_ + work_ / 4)));
    if (server->kill().exited) ++ended_first_;
    if (Fault fault = judge(root, rows, true); !fault.empty()) return fault;
    // The next start finishes the migration and clears what the killed one left half-built.
    if (auto whole = run_whole(root); !whole) return "the run after the kill: " + whole.error();
    if (Fault fault = judge(root, rows, false); !fault.empty())
      return "after the next run: " + fault;
    std::filesystem::remove_all(root);
    return {};
  }

  std::uint64_t ended_first() const { return ended_first_; }

 private:
  std::vector<std::string> arguments() const {
    if (serve_) return {"serve", "--stdio", "--role", "authority"};
    return {"cap", "mint", "--line", "alice", "--label", "campaign"};
  }
  static test_support::Environment environment(const std::string& root) {
    return {{"DORSK_ROOT", root}, {"ORVANE_PLAN", "fleet"}};
  }
  const std::vector<const OldTable*>& tables() const {
    static const std::vector<const OldTable*> kServe = {&kOldCalls, &kOldPlans};
    static const std::vector<const OldTable*> kMint = {&kOldCaps};
    return serve_ ? kServe : kMint;
  }

  Fault seed(const std::string& root, std::uint64_t rows) const {
    std::filesystem::create_directories(root);
    for (const OldTable* old : tables()) {
      if (Fault fault = seed_old_table(root, *old, rows); !fault.empty()) return fault;
    }
    if (!serve_) {
      // `cap mint` names an enrolled line, on a chassis that `phonebook` names the authority.
      auto directory = tarnwick::open_directory(root + "/tarnwick.qrm");
      if (!directory) return "directory: " + directory.error();
      auto enrolled = tarnwick::enroll_line(*directory, "alice", "agent", "seat1", 1);
      if (!enrolled) return "enrol: " + enrolled.error();
      const std::vector<qrm::FieldSpec> dns_fields = {chassis::text_field("name"),
                                                      chassis::text_field("value")};
      auto dns = chassis::create_table_with(
          root + "/dns.qrm", dns_fields, 4, [](chassis::TableWriter& writer) {
            const qrm::Value row[] = {qrm::Value::variable("phonebook"),
                                      qrm::Value::variable("127.0.0.1:7070")};
            auto appended = writer.append(row);
            if (!appended) {
              return std::expected<void, chassis::StoreError>(std::unexpected(appended.error()));
            }
            return std::expected<void, chassis::StoreError>();
          });
      if (!dns || !*dns) return "dns.qrm could not be seeded";
    }
    return {};
  }

  // A run left alone: how long it took to its first answer and to its end.
  struct Took {
    std::chrono::microseconds first_answer{0};
    std::chrono::microseconds end{0};
  };
  std::expected<Took, Fault> run_whole(const std::string& root) const {
    const auto started = Clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    };
    auto server = StdioServer::start(arguments(), environment(root));
    if (!server) return std::unexpected(server.error());
    Took took;
    if (serve_) {
      if (!server->send(initialize_request(0)) || !server->send(tool_call(1, "phone_dir", "{}")) ||
          !server->next_line(60s)) {
        return std::unexpected("no answer to initialize: " + server->standard_error());
      }
      took.first_answer = since();
      if (!server->next_line(120s)) {
        return std::unexpected("no answer to the call: " + server->standard_error());
      }
    }
    auto status = server->finish(120s);
    took.end = since();
    if (!status) return std::unexpected("did not end within 120 s");
    if (!status->success()) {
      return std::unexpected("exit " + std::to_string(status->code) + " signal " +
                             std::to_string(status->signal) + ": " + server->standard_error());
    }
    return took;
  }

  // Where the kills go: the migrations take what a run on old tables of kMostRows rows takes
  // beyond a run on old tables without rows (four fifths of whose start-up is the lead).
  Fault calibrate(const std::string& root) {
    const std::string small = root + "-small", large = root + "-large";
    if (Fault fault = seed(small, 0); !fault.empty()) return fault;
    if (Fault fault = seed(large, kMostRows); !fault.empty()) return fault;
    auto quick = run_whole(small);
    auto slow = run_whole(large);
    if (!quick || !slow) return "untimed run: " + (quick ? slow.error() : quick.error());
    lead_ = (serve_ ? quick->first_answer : quick->end) * 4 / 5;
    work_ = std::max(slow->end - lead_, std::chrono::microseconds(1000));
    std::printf(
        "migration %s: %llu old rows take %lld ms, of which %lld ms before the "
        "migration\n",
        serve_ ? "serve" : "cap mint", static_cast<unsigned long long>(kMostRows),
        static_cast<long long>(slow->end.count() / 1000),
        static_cast<long long>(lead_.count() / 1000));
    std::filesystem::remove_all(small);
    std::filesystem::remove_all(large);
    calibrated_ = true;
    return {};
  }

  Fault judge(const std::string& root, std::uint64_t rows, bool after_kill) {
    if (auto unsound = unsound_tables(root); !unsound.empty()) return joined(unsound);
    const std::vector<std::string> keys = old_keys(rows);
    for (const OldTable* old : tables()) {
      if (Fault fault = judge_old_rows(root, *old, keys); !fault.empty()) return fault;
      const std::string path = root + "/" + old->file;
      const bool migrated = has_columns(path, old->later_columns);
      if (after_kill) {
        ++(migrated ? left_new_ : left_old_);
        continue;
      }
      if (!migrated) return old->file + " still has its older layout";
      for (const std::string& name : table_files(root)) {
        if (name.starts_with(old->file + ".") && name.ends_with("-next")) {
          return name + " was left after a whole run";
        }
      }
    }
    return {};
  }

  bool serve_;
  std::string dir_;
  static constexpr std::uint64_t kMostRows = 8000;
  bool calibrated_ = false;
  std::chrono::microseconds lead_{0}, work_{0};
  std::uint64_t left_old_ = 0, left_new_ = 0, ended_first_ = 0;
};

// ---- the phone through the server -----------------------------------------------------------

class PhoneKind {
 public:
  explicit PhoneKind(std::string dir) : root_(std::move(dir) + "/phone") {}

  std::size_t acknowledged() const { return acknowledged_.size(); }

  Fault kill_once(Rng& rng, int kill) {
    if (!prepared_) {
      if (Fault fault = prepare(); !fault.empty()) return fault;
    }
    const bool alice = rng() % 2 == 0;
    const std::string line = alice ? "alice" : "bob";
    const std::string other = alice ? "bob" : "alice";
    auto server = StdioServer::start(
        {"serve", "--stdio", "--role", "authority"},
        {{"DORSK_ROOT", root_}, {"ORVANE_PHONE", line}, {"ORVANE_PLAN", "fleet"}});
    if (!server) return server.error();
    auto started = Clock::now();
    if (!server->send(initialize_request(0))) return "the seat took no requests";
    std::map<std::int64_t, std::string> bodies;  // request id → text body
    for (int id = 1; id <= kRequests; ++id) {
      std::string request;
      if (rng() % 3 == 0) {
        request = tool_call(id, "phone_inbox", "{}");
      } else {
        const std::string body = "k" + std::to_string(kill) + "-" + std::to_string(id);
        bodies[id] = body;
        sent_.insert(body);
        request =
            tool_call(id, "phone_text", R"({"to":")" + other + R"(","body":")" + body + R"("})");
      }
      if (!server->send(request)) return "the seat took no requests";
    }
    // One kill in five anywhere from the start; the others while the requests are answered.
    std::vector<std::string> lines;
    auto window = lead_ + work_ + work_ / 4;
    if (rng() % 5 != 0) {
      auto first = server->next_line(60s);
      if (!first) return "no answer to initialize: " + server->standard_error();
      lines.push_back(*first);
      started = Clock::now();
      window = work_ + work_ / 4;
    }
    server->read_until(started + uniform_us(rng, window));
    server->kill();
    for (std::string& line : server->take_lines()) lines.push_back(std::move(line));
    for (const std::string& text : lines) {
      auto reply = parse_reply(text);
      if (!reply) continue;
      auto body = bodies.find(reply->id);
      if (body == bodies.end()) continue;
      if (!reply->ok) return "a text was refused: " + reply->text;
      acknowledged_.insert(body->second);
    }
    return judge();
  }

 private:
  static constexpr int kRequests = 12;

  Fault prepare() {
    std::filesystem::create_directories(root_);
    auto directory = tarnwick::open_directory(root_ + "/tarnwick.qrm");
    if (!directory) return "directory: " + directory.error();
    for (const char* name : {"alice", "bob"}) {
      auto enrolled = tarnwick::enroll_line(*directory, name, "human", "seat1", 1);
      if (!enrolled) return std::string("enrol ") + name + ": " + enrolled.error();
    }
    // How long a seat takes for its requests when left alone.
    auto server = StdioServer::start(
        {"serve", "--stdio", "--role", "authority"},
        {{"DORSK_ROOT", root_}, {"ORVANE_PHONE", "alice"}, {"ORVANE_PLAN", "fleet"}});
    if (!server) return server.error();
    const auto started = Clock::now();
    if (!server->send(initialize_request(0))) return "the seat took no requests";
    for (int id = 1; id <= kRequests; ++id) {
      if (!server->send(tool_call(id, "phone_inbox", "{}"))) return "the seat took no requests";
    }
    if (!server->next_line(60s)) return "no answer to initialize: " + server->standard_error();
    lead_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    auto status = server->finish(120s);
    if (!status || !status->success())
      return "the untimed seat failed: " + server->standard_error();
    work_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started) - lead_;
    std::printf("phone seat: start-up takes %lld ms, %d requests %lld ms\n",
                static_cast<long long>(lead_.count() / 1000), kRequests,
                static_cast<long long>(work_.count() / 1000));
    prepared_ = true;
    return {};
  }

  Fault judge() const {
    if (auto unsound = unsound_tables(root_); !unsound.empty()) return joined(unsound);
    auto inbox = live_texts(root_ + "/tarnwick-inbox.qrm", "body");
    if (!inbox) return inbox.error();
    const std::set<std::string> held(inbox->begin(), inbox->end());
    if (held.size() != inbox->size()) return "a text is held twice";
    for (const std::string& body : held) {
      if (!sent_.contains(body)) return "the inbox holds a text nobody sent: " + body;
    }
    for (const std::string& body : acknowledged_) {
      if (!held.contains(body)) return "an acknowledged text is lost: " + body;
    }
    if (auto unheld = unheld_billed_text(root_, held)) return *unheld;
    return {};
  }

  std::string root_;
  bool prepared_ = false;
  std::chrono::microseconds lead_{0}, work_{0};
  std::set<std::string> sent_;
  std::set<std::string> acknowledged_;
};

// ---- the rotation ---------------------------------------------------------------------------

struct Kind {
  std::string name;
  std::function<Fault(Rng&, int)> kill;
  int kills = 0;
  int faults = 0;
};

int run(const std::string& work, int total) {
  const std::uint64_t seed = campaign_seed();
  Rng rng(seed);
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);

  WriterKind append(WriterMode::kAppend, work, 25);
  WriterKind growth(WriterMode::kGrowth, work, 8);
  WriterKind tombstone(WriterMode::kTombstone, work, 25);
  MigrationKind serve(true, work);
  MigrationKind mint(false, work);
  PhoneKind phone(work);
  std::vector<Kind> kinds = {
      {"qrm append", [&](Rng& r, int) { return append.kill_once(r); }},
      {"qrm growth", [&](Rng& r, int) { return growth.kill_once(r); }},
      {"qrm tombstone", [&](Rng& r, int) { return tombstone.kill_once(r); }},
      {"migration serve (calls, plans)", [&](Rng& r, int k) { return serve.kill_once(r, k); }},
      {"migration cap mint (caps)", [&](Rng& r, int k) { return mint.kill_once(r, k); }},
      {"phone seat", [&](Rng& r, int k) { return phone.kill_once(r, k); }},
  };
  // Of every twenty kills: 4 append, 4 growth, 3 tombstone, 2 + 2 migration, 5 phone.
  constexpr int kRotation[20] = {0, 1, 5, 2, 3, 0, 1, 5, 4, 2, 0, 1, 5, 3, 0, 1, 5, 2, 4, 5};

  const auto start = Clock::now();
  for (int kill = 0; kill < total; ++kill) {
    Kind& kind = kinds[kRotation[kill % 20]];
    ++kind.kills;
    Fault fault = kind.kill(rng, kill);
    if (!fault.empty()) {
      ++kind.faults;
      std::printf("FAULT kill %d (%s, seed %llu): %s\n", kill, kind.name.c_str(),
                  static_cast<unsigned long long>(seed), fault.c_str());
    }
    if ((kill + 1) % 100 == 0) {
      std::printf(
          "%d kills, %lld s\n", kill + 1,
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
    }
    std::fflush(stdout);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(Clock::now() - start).count();

  int faults = 0;
  std::printf("\ncrash campaign: seed %llu, %d kills in %.1f s\n",
              static_cast<unsigned long long>(seed), total, seconds);
  for (const Kind& kind : kinds) {
    std::printf("  %-32s %5d kills  %3d faults\n", kind.name.c_str(), kind.kills, kind.faults);
    faults += kind.faults;
  }
  std::printf("  commits the writers saw return: append %llu, growth %llu, tombstone %llu\n",
              static_cast<unsigned long long>(append.commits_seen()),
              static_cast<unsigned long long>(growth.commits_seen()),
              static_cast<unsigned long long>(tombstone.commits_seen()));
  std::printf(
      "  migrations after the kill: serve left %llu tables old, %llu new (%llu runs ended before "
      "the kill); cap mint %llu old, %llu new (%llu ended first)\n",
      static_cast<unsigned long long>(serve.left_old()),
      static_cast<unsigned long long>(serve.left_new()),
      static_cast<unsigned long long>(serve.ended_first()),
      static_cast<unsigned long long>(mint.left_old()),
      static_cast<unsigned long long>(mint.left_new()),
      static_cast<unsigned long long>(mint.ended_first()));
  std::printf("  texts acknowledged to the seats (all still held): %zu\n", phone.acknowledged());
  std::printf("  faults: %d\n", faults);
  if (faults == 0) std::filesystem::remove_all(work);
  return faults == 0 ? 0 : 1;
}

}  // namespace
}  // namespace campaign

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: crash_campaign WORKDIR [KILLS]\n");
    return 2;
  }
  return campaign::run(argv[1], argc == 3 ? std::stoi(argv[2]) : 1000);
}
