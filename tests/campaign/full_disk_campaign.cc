// The full-disk run, by hand (scripts/campaign full-disk mounts a small tmpfs in a private mount
// namespace and runs this on it):
//
//   full_disk_campaign DIR      DIR: an empty directory on a small file system of its own
//
// A filler file takes all the space but a headroom, then tables are written until the store
// refuses: appends with commits, growth, creation of tables (the store's calls, and the `qrm`
// tool's create and append), and a stdio seat of the server texting. Each time the failure
// must be an error that says what happened (every text met is printed), nothing committed
// before it may be lost, every table must pass `qrm verify`, and once the filler is deleted
// the next write must succeed. Exit status 0 when all of that held.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "platform/file.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/table.h"
#include "qrm-core/write.h"
#include "tarnwick/directory.h"
#include "tests/campaign/campaign.h"
#include "tests/qrm/test_util.h"
#include "wire/json.h"

namespace campaign {
namespace {

using Fault = std::string;

// The texts the failures said, each with how often.
std::map<std::string, int> g_texts;
int g_faults = 0;

// Removes what a case wrote when it found no fault, so that the next case starts with the
// file system's space; what a faulty case left stays for a look.
class CaseFiles {
 public:
  explicit CaseFiles(std::vector<std::string> paths)
      : paths_(std::move(paths)), faults_before_(g_faults) {}
  ~CaseFiles() {
    if (g_faults != faults_before_) return;
    for (const std::string& path : paths_) std::filesystem::remove_all(path);
  }

 private:
  std::vector<std::string> paths_;
  int faults_before_;
};

void fault(const std::string& where, const std::string& what) {
  ++g_faults;
  std::printf("FAULT %s: %s\n", where.c_str(), what.c_str());
}

// The store's code and, when it has one, the OS failure behind it.
std::string store_text(qrm::Code code) {
  std::string text(qrm::error_name(code));
  if (auto cause = qrm::last_io_cause()) text += " (" + cause->message + ")";
  return text;
}

// The filler: every byte the file system gives, then all but `headroom` of them kept.
class Filler {
 public:
  Filler(const std::string& dir, std::uintmax_t headroom) : path_(dir + "/filler") {
    std::vector<char> block(64 * 1024, 'f');
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) return;
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    if (!error) std::filesystem::resize_file(path_, size - std::min(size, headroom), error);
  }
  ~Filler() { release(); }
  void release() { std::filesystem::remove(path_); }

 private:
  std::string path_;
};

// Whether the table at path holds exactly rows HeapRow(0..rows) and passes `qrm verify`.
Fault judge_heap_table(const std::string& path, std::uint64_t rows) {
  auto table = qrm::open_table(path);
  if (!table) return "open: " + std::string(qrm::error_name(table.error()));
  if (table->record_count() != rows) {
    return "holds " + std::to_string(table->record_count()) + " rows, " + std::to_string(rows) +
           " were committed";
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (!qrm::test::row_matches(*table, r, r)) return "row " + std::to_string(r) + " changed";
  }
  if (auto said = qrm_verify(path)) return *said;
  return {};
}

// Appends rows of test::HeapRow to the table at path, committing each batch, until the store
// refuses: the text of the refusal, and how many rows the last commit that returned holds.
struct Refusal {
  std::string text;
  std::uint64_t committed = 0;
};
std::expected<Refusal, Fault> append_until_refused(const std::string& path, bool growth) {
  auto writer = qrm::open_writer(path);
  if (!writer) return std::unexpected("open_writer: " + store_text(writer.error()));
  Refusal refusal;
  refusal.committed = writer->state().record_count;
  for (int round = 0; round < 100000; ++round) {
    const std::uint64_t first = writer->state().record_count;
    const std::uint64_t batch = growth ? std::max<std::uint64_t>(first, 64) : 1 + round % 7;
    for (std::uint64_t n = first; n < first + batch; ++n) {
      const qrm::test::HeapRow row(n);
      qrm::clear_io_cause();
      if (auto a = qrm::append_row(*writer, row.values()); !a) {
        refusal.text = "append: " + store_text(a.error());
        return refusal;
      }
    }
    qrm::clear_io_cause();
    if (auto c = qrm::commit(*writer); !c) {
      refusal.text = "commit: " + store_text(c.error());
      return refusal;
    }
    refusal.committed = first + batch;
  }
  return std::unexpected(std::string("the store never refused"));
}

std::expected<void, Fault> append_one(const std::string& path) {
  qrm::clear_io_cause();
  auto writer = qrm::open_writer(path);
  if (!writer) return std::unexpected("open_writer: " + store_text(writer.error()));
  const qrm::test::HeapRow row(writer->state().record_count);
  if (auto a = qrm::append_row(*writer, row.values()); !a) {
    return std::unexpected("append: " + store_text(a.error()));
  }
  if (auto c = qrm::commit(*writer); !c) {
    return std::unexpected("commit: " + store_text(c.error()));
  }
  return {};
}

// Appends and growth: a table with committed rows, the disk filled to the headroom.
void store_writes(const std::string& dir, bool growth, std::uintmax_t headroom) {
  const std::string where = std::string(growth ? "growth" : "append") + " with " +
                            std::to_string(headroom / 1024) + " KiB left";
  const std::string path =
      dir + "/" + (growth ? "grow" : "append") + std::to_string(headroom) + ".qrm";
  const CaseFiles files({path});
  {
    auto writer = qrm::create_table(path, qrm::test::heap_schema(), growth ? 4 : 1024);
    if (!writer) return fault(where, "create: " + store_text(writer.error()));
  }
  if (auto one = append_one(path); !one) return fault(where, one.error());
  Filler filler(dir, headroom);
  auto refused = append_until_refused(path, growth);
  if (!refused) return fault(where, refused.error());
  ++g_texts["store " + refused->text];
  std::printf("%s: refused after %llu committed rows: %s\n", where.c_str(),
              static_cast<unsigned long long>(refused->committed), refused->text.c_str());
  if (Fault f = judge_heap_table(path, refused->committed); !f.empty()) return fault(where, f);
  // Still full: a new writer is refused too, and takes nothing away.
  if (auto again = append_one(path); again) {
    std::printf("%s: a new writer still found room for a row\n", where.c_str());
    ++refused->committed;
  } else {
    ++g_texts["store " + again.error()];
  }
  if (Fault f = judge_heap_table(path, refused->committed); !f.empty()) return fault(where, f);
  filler.release();
  if (auto after = append_one(path); !after) {
    return fault(where, "with space again: " + after.error());
  }
  if (Fault f = judge_heap_table(path, refused->committed + 1); !f.empty()) {
    fault(where, "with space again: " + f);
  }
}

// Creation: tables made until the store refuses. Every name a table holds then opens, and a
// creation succeeds once there is room.
void store_creation(const std::string& dir, std::uintmax_t headroom) {
  const std::string where = "create with " + std::to_string(headroom / 1024) + " KiB left";
  const std::string sub = dir + "/create" + std::to_string(headroom);
  const CaseFiles files({sub});
  std::filesystem::create_directories(sub);
  Filler filler(dir, headroom);
  int made = 0;
  for (;; ++made) {
    if (made == 100000) return fault(where, "the store never refused");
    const std::string path = sub + "/t" + std::to_string(made) + ".qrm";
    qrm::clear_io_cause();
    auto writer = qrm::create_table(path, qrm::test::heap_schema(), 64);
    if (!writer) {
      ++g_texts["store create: " + store_text(writer.error())];
      std::printf("%s: refused after %d tables: create: %s\n", where.c_str(), made,
                  store_text(writer.error()).c_str());
      break;
    }
  }
  // The server's creation (built under a name of its own, published whole).
  auto seeded = chassis::create_table_with(
      sub + "/seeded.qrm", qrm::test::heap_schema(), 4096, [](chassis::TableWriter& writer) {
        for (std::uint64_t n = 0; n < 4096; ++n) {
          const qrm::test::HeapRow row(n);
          if (auto a = writer.append(row.values()); !a) {
            return std::expected<void, chassis::StoreError>(std::unexpected(a.error()));
          }
        }
        return std::expected<void, chassis::StoreError>();
      });
  if (seeded) {
    std::printf("%s: create_table_with still found room\n", where.c_str());
  } else {
    ++g_texts["chassis " + chassis::diagnostic("create_table_with", seeded.error())];
    if (platform::path_exists(sub + "/seeded.qrm")) {
      fault(where, "a failed create_table_with left seeded.qrm");
    }
  }
  if (auto unsound = unsound_tables(sub); !unsound.empty()) {
    for (const std::string& line : unsound) fault(where, line);
  }
  filler.release();
  auto writer = qrm::create_table(sub + "/after.qrm", qrm::test::heap_schema(), 64);
  if (!writer) fault(where, "with space again: " + store_text(writer.error()));
}

// The operator tool: `qrm create` and `qrm append` on a full disk say why on stderr.
void tool_writes(const std::string& dir) {
  const std::string where = "qrm tool";
  const std::string schema = dir + "/heap.json";
  const std::string table = dir + "/tool.qrm";
  const CaseFiles files({schema, table, dir + "/tool2.qrm"});
  {
    std::ofstream out(schema);
    out << R"([{"name":"id","type":"U64"},{"name":"name","type":"TEXT","hint":1}])" << "\n";
  }
  auto run = [](const std::vector<std::string>& args, const std::string& input) {
    return platform::run_to_end(test_support::clean_child(qrm_binary(), args), input, 60s);
  };
  auto made = run({"create", table, "--schema", schema, "--rows", "4"}, "");
  if (!made || !made->status.success()) return fault(where, "create with room failed");
  std::string rows;
  for (int n = 0; n < 2000; ++n) {
    rows += R"({"id":)" + std::to_string(n) + R"(,"name":"row number )" + std::to_string(n) +
            " of the tool's table\"}\n";
  }
  Filler filler(dir, 16 * 1024);
  auto appended = run({"append", table}, rows);
  if (!appended) return fault(where, "qrm did not start");
  if (appended->status.success()) {
    std::printf("%s: append of 2000 rows still found room\n", where.c_str());
  } else {
    ++g_texts["qrm append: " + appended->err.substr(0, appended->err.find('\n'))];
    auto table_now = qrm::open_table(table);
    if (!table_now || table_now->record_count() != 0) {
      fault(where, "a refused append (all or none) left rows");
    }
  }
  auto created = run({"create", dir + "/tool2.qrm", "--schema", schema, "--rows", "100000"}, "");
  if (created && !created->status.success()) {
    ++g_texts["qrm create: " + created->err.substr(0, created->err.find('\n'))];
    if (platform::path_exists(dir + "/tool2.qrm")) fault(where, "a refused create left its file");
  }
  if (auto said = qrm_verify(table)) fault(where, *said);
  filler.release();
  auto again = run({"append", table}, rows);
  if (!again || !again->status.success()) fault(where, "append with space again failed");
}

// A stdio seat texting until the disk is full, then again once there is room.
void phone_writes(const std::string& dir, std::uintmax_t headroom) {
  const std::string where = "phone with " + std::to_string(headroom / 1024) + " KiB left";
  const std::string root = dir + "/phone" + std::to_string(headroom);
  const CaseFiles files({root});
  std::filesystem::create_directories(root);
  {
    auto directory = tarnwick::open_directory(root + "/tarnwick.qrm");
    if (!directory) return fault(where, "directory: " + directory.error());
    for (const char* name : {"alice", "bob"}) {
      auto enrolled = tarnwick::enroll_line(*directory, name, "human", "seat1", 1);
      if (!enrolled) return fault(where, "enrol: " + enrolled.error());
    }
  }
  auto seat = StdioServer::start(
      {"serve", "--stdio", "--role", "authority"},
      {{"DORSK_ROOT", root}, {"ORVANE_PHONE", "alice"}, {"ORVANE_PLAN", "fleet"}});
  if (!seat) return fault(where, seat.error());
  if (!seat->send(initialize_request(0)) || !seat->next_line(60s)) {
    return fault(where, "no answer to initialize: " + seat->standard_error());
  }
  std::set<std::string> acknowledged;
  int id = 1;
  auto text = [&](const std::string& body) -> std::optional<Reply> {
    if (!seat->send(tool_call(id++, "phone_text", R"({"to":"bob","body":")" + body + R"("})"))) {
      return std::nullopt;
    }
    auto line = seat->next_line(60s);
    if (!line) return std::nullopt;
    return parse_reply(*line);
  };
  // One text while there is room: every table the seat writes exists before the disk fills.
  if (auto first = text("room"); !first || !first->ok) return fault(where, "the first text failed");
  acknowledged.insert("room");
  Filler filler(dir, headroom);
  std::optional<Reply> refused;
  std::string refused_body;
  for (int n = 0; n < 20000 && !refused; ++n) {
    const std::string body = "full-" + std::to_string(n);
    auto reply = text(body);
    if (!reply) return fault(where, "no answer: " + seat->standard_error());
    if (reply->ok) {
      acknowledged.insert(body);
    } else {
      refused = reply;
      refused_body = body;
    }
  }
  if (!refused) return fault(where, "20000 texts never filled the disk");
  ++g_texts["phone_text card: " + refused->text];
  std::printf("%s: refused after %zu texts\n", where.c_str(), acknowledged.size());
  auto judge = [&](const std::string& when) {
    if (auto unsound = unsound_tables(root); !unsound.empty()) {
      for (const std::string& line : unsound) fault(where + when, line);
    }
    auto inbox = live_texts(root + "/tarnwick-inbox.qrm", "body");
    if (!inbox) return fault(where + when, inbox.error());
    const std::set<std::string> held(inbox->begin(), inbox->end());
    for (const std::string& body : acknowledged) {
      if (!held.contains(body)) return fault(where + when, "acknowledged text lost: " + body);
    }
    if (auto unheld = unheld_billed_text(root, held)) fault(where + when, *unheld);
    // The refusal says nothing changed: its text is not held either.
    if (held.contains(refused_body)) fault(where + when, "the refused text is held");
  };
  judge("");
  filler.release();
  auto after = text("after");
  if (!after || !after->ok) {
    fault(where, "with space again: " + (after ? after->text : seat->standard_error()));
  } else {
    acknowledged.insert("after");
  }
  auto status = seat->finish(60s);
  if (!status || !status->success()) fault(where, "the seat did not end cleanly");
  // What the server told its operator on stderr while the disk was full, each text once (the
  // numbers in it, rows and times, set aside).
  std::string line;
  for (char c : seat->standard_error() + "\n") {
    if (c != '\n') {
      if (!std::isdigit(static_cast<unsigned char>(c)) || line.empty() || line.back() != '#') {
        line += std::isdigit(static_cast<unsigned char>(c)) ? '#' : c;
      }
      continue;
    }
    if (!line.empty()) ++g_texts["server stderr: " + line];
    line.clear();
  }
  judge(" after space returned");
}

int run(const std::string& dir) {
  constexpr std::uintmax_t kKiB = 1024;
  for (std::uintmax_t headroom : {0 * kKiB, 16 * kKiB, 64 * kKiB, 256 * kKiB, 1024 * kKiB}) {
    store_writes(dir, false, headroom);
    store_writes(dir, true, headroom);
    store_creation(dir, headroom);
  }
  tool_writes(dir);
  for (std::uintmax_t headroom : {0 * kKiB, 64 * kKiB, 512 * kKiB}) {
    phone_writes(dir, headroom);
  }
  std::printf("\nfull-disk: the texts of the refusals (how often):\n");
  for (const auto& [text, count] : g_texts) std::printf("  %4d  %s\n", count, text.c_str());
  std::printf("full-disk: %d faults\n", g_faults);
  return g_faults == 0 ? 0 : 1;
}

}  // namespace
}  // namespace campaign

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: full_disk_campaign DIR\n");
    return 2;
  }
  return campaign::run(argv[1]);
}
