// The peer of the phone round trip: the same conversation kept in SQLite, answered the way our
// server answers it, so the comparison weighs the storage and not the loop around it. It reads
// one JSON-RPC request per line on standard input and writes one answer per line on standard
// output, parsing and writing JSON with the project's wire library as the server does, and
// knows `initialize` and the tools/call of phone_text {to, body} and phone_inbox {} / {all}.
//
// Storage: phone.sqlite in the chassis root, in WAL mode with synchronous=FULL, through
// prepared statements. phone_text is one transaction (the text and its ledger row);
// phone_inbox is one select of the unread texts, then one transaction (the ledger row and the
// cursor move).
//
//   sqlite_phone_peer seed ROOT LINES TEXTS   the database of phone_bench's seeded chassis
//   sqlite_phone_peer serve                   a session (DORSK_ROOT, ORVANE_PHONE)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bench/phone/phone_chassis.h"
#include "platform/standard_streams.h"
#include "wire/json.h"

namespace {

using phone_bench::check;

// A request line may grow to 16 MiB (16 * 1024 * 1024 bytes) without a line feed before serve ends
// the process, so a stream with no line feeds cannot grow the buffer without bound.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// Milliseconds a statement waits on a database locked by another connection before SQLite reports
// it busy: 10,000 is ten seconds.
constexpr int kBusyWaitMs = 10000;

// Wall-clock microseconds since the epoch; one value stamps both a text's sent_at and its ledger
// row's called_at, and two calls in the same microsecond get the same stamp.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Owns one prepared statement for the life of its connection; each use chains bind, step and
// reset, and reset must follow every step so the statement can run again with fresh bindings.
class Statement {
 public:
  // A statement that cannot be prepared ends the process with SQLite's message: a peer missing a
  // statement could not answer like the server.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    check(sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_STATIC makes SQLite keep the pointer and not a copy, so the text must stay alive until
  // the last step that reads it; every caller binds a member, an argument or a value living
  // through the same expression as its step.
  Statement& bind(int i, std::string_view text) {
    sqlite3_bind_text(statement_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& bind(int i, std::int64_t n) {
    sqlite3_bind_int64(statement_, i, n);
    return *this;
  }
  // Whether a row came; a failure is an error text for the answer.
  std::expected<bool, std::string> step() {
    // SQLITE_ROW means a row is ready to read and SQLITE_DONE that the statement has finished; any
    // other code becomes the connection's error text, which the tools turn into the answer's error
    // instead of ending the session.
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  // A NULL column yields an empty string; the byte count is read after sqlite3_column_text, so it
  // is the length of that text form.
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  // reset rewinds the statement and clear_bindings sets every parameter back to NULL, so a value
  // bound for one call cannot carry into the next.
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Opens or creates phone.sqlite in the chassis root and makes the schema on every open, so either
// seed or serve may be the first to run on a root.
class Database {
 public:
  explicit Database(const std::string& root) {
    const std::string path = root + "/phone.sqlite";
    // Every failure while opening or making the schema ends the process: a database without its
    // tables leaves nothing to measure.
    check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "open " + path);
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    // WAL with synchronous=FULL flushes the log on each commit, so every phone_text and
    // phone_inbox pays one durable commit.
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA synchronous=FULL");
    run("CREATE TABLE IF NOT EXISTS lines(name TEXT PRIMARY KEY, number TEXT NOT NULL)");
    // seq is the INTEGER PRIMARY KEY, so an insert that names no seq takes the next number and
    // sqlite3_last_insert_rowid returns it.
    run("CREATE TABLE IF NOT EXISTS texts(seq INTEGER PRIMARY KEY, recipient TEXT NOT NULL,"
        " sender TEXT NOT NULL, body TEXT NOT NULL, sent_at INTEGER NOT NULL)");
    // Both inbox selects filter on recipient and order by seq, which this index serves.
    run("CREATE INDEX IF NOT EXISTS texts_by_recipient ON texts(recipient, seq)");
    // One row per line holding the highest seq its inbox has listed; a line with no row has listed
    // nothing.
    run("CREATE TABLE IF NOT EXISTS cursors(line TEXT PRIMARY KEY, seq INTEGER NOT NULL)");
    // The ledger: one row per tool call, whose row number bill hands back as the call count.
    run("CREATE TABLE IF NOT EXISTS calls(row INTEGER PRIMARY KEY, called_at INTEGER NOT NULL,"
        " caller TEXT NOT NULL, tool TEXT NOT NULL, outcome TEXT NOT NULL)");
  }
  ~Database() { sqlite3_close(db_); }

  sqlite3* handle() const { return db_; }
  // For schema and seed statements, where a failure ends the process; the message names the
  // statement and SQLite's text, which is empty when SQLite gave none.
  void run(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    const std::string why = std::string(sql) + ": " + (message ? message : "");
    sqlite3_free(message);
    check(rc == SQLITE_OK, why);
  }
  // A statement of a transaction, whose failure is the answer's error.
  std::expected<void, std::string> exec(const char* sql) {
    // Used for BEGIN, COMMIT and ROLLBACK inside a call, where a failure must reach the answer
    // rather than end the session.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return {};
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Writes the same lines and seeded_texts as phone_bench::seed does into our tables, inside one
// transaction so the whole seeding costs a single commit.
void seed(const std::string& root, int lines, int texts) {
  Database db(root);
  db.run("BEGIN");
  {
    Statement line(db.handle(), "INSERT INTO lines VALUES(?1, ?2)");
    for (int i = 0; i < lines; ++i) {
      const std::string name = phone_bench::line_name(i);
      // Line i gets the number 555-(1000+i): alice 555-1000, bob 555-1001, line-2 555-1002.
      check(line.bind(1, name).bind(2, "555-" + std::to_string(1000 + i)).step().has_value(),
            "seed a line");
      line.reset();
    }
    // Seeded texts are numbered from 0 in seeded order and all stamped sent_at 1, so an inbox
    // lists them in the order phone_bench produced them.
    Statement text(db.handle(), "INSERT INTO texts VALUES(?1, ?2, ?3, ?4, 1)");
    std::int64_t seq = 0;
    for (const phone_bench::SeededText& t : phone_bench::seeded_texts(lines, texts)) {
      // The recipient is stored by name, as phone_text stores `to`, so the inbox selects find
      // seeded and sent texts alike.
      const std::string to = phone_bench::line_name(t.to);
      check(text.bind(1, seq++).bind(2, to).bind(3, t.from).bind(4, t.body).step().has_value(),
            "seed a text");
      text.reset();
    }
  }
  db.run("COMMIT");
}

// One tool's outcome: the card text and the structured content, or an error text.
struct Outcome {
  // The card sent as the tool's text content; structured goes out as structuredContent.
  std::string text;
  wire::JsonValue structured;
};

// Answers phone_text and phone_inbox for one seat, the line the session acts as, through
// statements prepared once here and reused on every call.
class Phone {
 public:
  Phone(Database& db, std::string seat) : db_(db), seat_(std::move(seat)) {}

  // Checks the body and the recipient outside any transaction, then stores the text and its ledger
  // row inside one, so a refused text writes nothing.
  std::expected<Outcome, std::string> text(std::string_view to, std::string_view body) {
    // An empty body is refused before the database is touched and comes back as a tool error, not
    // a JSON-RPC error.
    if (body.empty()) return std::unexpected("an empty text is not a text");
    std::string number;
    {
      // The number is copied before reset releases the row, and the outcome is judged only after
      // reset, so the statement is left reusable on every path.
      auto found = find_line_.bind(1, to).step();
      if (found && *found) number = find_line_.text(0);
      find_line_.reset();
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected("no such line: " + std::string(to));
    }
    const std::int64_t at = now_us();
    auto stored = in_transaction([&]() -> std::expected<std::int64_t, std::string> {
      auto put = insert_text_.bind(1, to).bind(2, seat_).bind(3, body).bind(4, at).step();
      insert_text_.reset();
      if (!put) return std::unexpected(put.error());
      // The new text's seq must be read here: bill's insert into calls would replace the
      // connection's last insert rowid.
      const std::int64_t seq = sqlite3_last_insert_rowid(db_.handle());
      if (auto billed = bill("phone_text", at); !billed) return std::unexpected(billed.error());
      return seq;
    });
    if (!stored) return std::unexpected(stored.error());
    // For seq 101, change is "seq 101 · held", shown both on the card's last line and in
    // structuredContent.
    const std::string seq_text = std::to_string(*stored);
    const std::string change = "seq " + seq_text + " · held";
    Outcome out;
    out.text = "TEXTO · to " + std::string(to) + " " + number + " · from " + seat_ + "\n" +
               std::string(body) + "\nheld · the line reads it on its next inbox · seq " +
               seq_text + "\n" + seat_ + " · phone_text · " + change;
    out.structured = wire::JsonValue::object();
    out.structured.add("tool", "phone_text").add("body", std::string(body)).add("change", change);
    return out;
  }

  // Lists the seat's texts after its cursor, or all of them when `all` is set, then in one
  // transaction moves the cursor to the highest seq listed and writes the ledger row.
  std::expected<Outcome, std::string> inbox(bool all) {
    // Both statements take the seat's name as ?1; the flag only picks which of them runs.
    Statement& select = all ? whole_hold_ : unread_;
    select.bind(1, seat_);
    wire::JsonValue messages = wire::JsonValue::array();
    std::string listing;
    // -1 stands for nothing listed; rows arrive in seq order, so after the loop highest is the
    // last and largest seq shown.
    std::int64_t highest = -1;
    while (true) {
      auto row = select.step();
      if (!row) {
        // The statement is reset before the early return so the next inbox can run it.
        select.reset();
        return std::unexpected(row.error());
      }
      if (!*row) break;
      highest = select.integer(0);
      const std::string from = select.text(1);
      const std::string body = select.text(3);
      listing += "· #" + std::to_string(highest) + " " + from + " " + body + "\n";
      wire::JsonValue message = wire::JsonValue::object();
      message.add("id", highest).add("from", from).add("at", select.integer(2)).add("body", body);
      messages.push(std::move(message));
    }
    select.reset();
    const std::size_t shown = messages.as_array()->size();
    const std::int64_t at = now_us();
    auto billed = in_transaction([&]() -> std::expected<std::int64_t, std::string> {
      // With nothing listed the cursor row is left as it was; otherwise later unread lists start
      // after the highest seq shown.
      if (highest >= 0) {
        auto moved = move_cursor_.bind(1, seat_).bind(2, highest).step();
        move_cursor_.reset();
        if (!moved) return std::unexpected(moved.error());
      }
      // The ledger row number is the transaction's value and appears on the card as the call
      // count.
      return bill("phone_inbox", at);
    });
    if (!billed) return std::unexpected(billed.error());
    Outcome out;
    out.text = "BOÎTE · " + seat_ + " · " + std::to_string(shown) + " unread\n" + listing + seat_ +
               " · phone_inbox · calls " + std::to_string(*billed) + " · " + std::to_string(shown) +
               " shown";
    out.structured = wire::JsonValue::object();
    out.structured.add("messages", std::move(messages)).add("unread", shown);
    return out;
  }

 private:
  // The ledger row of a call: its row number.
  std::expected<std::int64_t, std::string> bill(std::string_view tool, std::int64_t at) {
    // Every ledger row is written with outcome "ok"; the row number comes from the shared
    // connection's last insert, so nothing may insert between this step and that read.
    auto put = insert_call_.bind(1, at).bind(2, seat_).bind(3, tool).bind(4, "ok").step();
    insert_call_.reset();
    if (!put) return std::unexpected(put.error());
    return sqlite3_last_insert_rowid(db_.handle());
  }

  template <class Work>
  auto in_transaction(Work&& work) -> decltype(work()) {
    if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    auto done = work();
    if (!done) {
      // The first failure is the one answered; a failed rollback leaves SQLite to undo the
      // transaction when the connection closes.
      (void)db_.exec("ROLLBACK");
      return done;
    }
    // A failed commit is rolled back so the connection is not left inside an open transaction when
    // the next call begins.
    if (auto committed = db_.exec("COMMIT"); !committed) {
      (void)db_.exec("ROLLBACK");
      return std::unexpected(committed.error());
    }
    return done;
  }

  Database& db_;
  std::string seat_;
  // These statements are built from db_, which is declared above them and therefore initialized
  // first; declaring it below them would prepare them on an unbound reference.
  Statement find_line_{db_.handle(), "SELECT number FROM lines WHERE name = ?1"};
  Statement insert_text_{db_.handle(),
                         "INSERT INTO texts(recipient, sender, body, sent_at) VALUES(?1,?2,?3,?4)"};
  Statement insert_call_{db_.handle(),
                         "INSERT INTO calls(called_at, caller, tool, outcome) VALUES(?1,?2,?3,?4)"};
  // Texts after the seat's cursor; coalesce gives a seat without a cursor row -1, so it reads from
  // seq 0; both uses of ?1 are the seat's name.
  Statement unread_{db_.handle(),
                    "SELECT seq, sender, sent_at, body FROM texts WHERE recipient = ?1 AND seq > "
                    "coalesce((SELECT seq FROM cursors WHERE line = ?1), -1) ORDER BY seq"};
  Statement whole_hold_{db_.handle(),
                        "SELECT seq, sender, sent_at, body FROM texts WHERE recipient = ?1 "
                        "ORDER BY seq"};
  // The line is the cursors primary key, so INSERT OR REPLACE keeps one row per line and
  // overwrites its seq.
  Statement move_cursor_{db_.handle(), "INSERT OR REPLACE INTO cursors(line, seq) VALUES(?1, ?2)"};
};

// Returns an empty string for a null object, a missing key or a non-string value, so a call
// without arguments reaches the tools with empty to and body.
std::string string_member(const wire::JsonValue* object, std::string_view key) {
  const wire::JsonValue* value = object ? wire::json_member(*object, key) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string();
}

wire::JsonValue error_object(int code, std::string message) {
  wire::JsonValue error = wire::JsonValue::object();
  error.add("code", code).add("message", std::move(message));
  return error;
}

// A tool's failure is still a result: isError true, the error text as its only content, and no
// structuredContent, which is added only on success.
wire::JsonValue tool_result(const std::expected<Outcome, std::string>& outcome) {
  wire::JsonValue content = wire::JsonValue::object();
  content.add("type", "text").add("text", outcome ? outcome->text : outcome.error());
  wire::JsonValue result = wire::JsonValue::object();
  result.add("content", wire::JsonValue::array().push(std::move(content)))
      .add("isError", !outcome.has_value());
  if (outcome) result.add("structuredContent", outcome->structured);
  return result;
}

// The answer to one request line; nothing for a notification.
std::optional<std::string> answer(Phone& phone, std::string_view line) {
  auto request = wire::json_parse(line);
  wire::JsonValue reply = wire::JsonValue::object();
  reply.add("jsonrpc", "2.0");
  // A line that does not parse gets parse error -32700 with id null, since no id can be read from
  // it.
  if (!request) {
    reply.add("id", nullptr).add("error", error_object(-32700, request.error()));
    return wire::json_write(reply);
  }
  const wire::JsonValue* id = wire::json_member(*request, "id");
  // A request without an id is a notification and gets no line back, so answers stay one-to-one
  // with the requests that expect them.
  if (id == nullptr) return std::nullopt;
  reply.add("id", *id);
  // A missing or non-string method becomes the empty string and falls through to method not found.
  const std::string method = string_member(&*request, "method");
  const wire::JsonValue* params = wire::json_member(*request, "params");
  if (method == "initialize") {
    wire::JsonValue info = wire::JsonValue::object();
    info.add("name", "sqlite-phone-peer").add("version", "1");
    wire::JsonValue result = wire::JsonValue::object();
    result.add("protocolVersion", "2025-06-18")
        .add("capabilities", wire::JsonValue::object())
        .add("serverInfo", std::move(info));
    reply.add("result", std::move(result));
  } else if (method == "tools/call") {
    const std::string tool = string_member(params, "name");
    const wire::JsonValue* arguments = params ? wire::json_member(*params, "arguments") : nullptr;
    if (tool == "phone_text") {
      reply.add("result", tool_result(phone.text(string_member(arguments, "to"),
                                                 string_member(arguments, "body"))));
    } else if (tool == "phone_inbox") {
      const wire::JsonValue* all = arguments ? wire::json_member(*arguments, "all") : nullptr;
      // `all` counts only when it is a JSON boolean true; any other value, or none, lists the
      // unread texts.
      reply.add("result", tool_result(phone.inbox(all && all->as_bool().value_or(false))));
    } else {
      // An unknown tool is a JSON-RPC error (-32602), not a tool result with isError.
      reply.add("error", error_object(-32602, "unknown tool " + tool));
    }
  } else {
    reply.add("error", error_object(-32601, "method not found: " + method));
  }
  return wire::json_write(reply);
}

// Reads standard input in 64 KiB blocks and answers each complete line in arrival order until end
// of input or a failed read.
void serve() {
  const char* root = std::getenv("DORSK_ROOT");
  const char* seat = std::getenv("ORVANE_PHONE");
  check(root != nullptr && seat != nullptr, "serve needs DORSK_ROOT and ORVANE_PHONE");
  Database db(root);
  Phone phone(db, seat);
  std::string pending;
  // Where the next search for a line feed starts, so bytes already searched are not scanned again
  // after each read.
  std::size_t scanned = 0;
  char block[64 * 1024];
  while (true) {
    const std::size_t nl = pending.find('\n', scanned);
    if (nl == std::string::npos) {
      // Checked only when the buffer holds no line feed, so the cap bounds the one incomplete
      // line.
      check(pending.size() <= kMaxLineBytes, "a request line too long");
      scanned = pending.size();
      auto n = platform::read_standard_input(block);
      // End of input or a failed read ends the session normally; a last line without a line feed
      // is never answered.
      if (!n || *n == 0) return;
      pending.append(block, *n);
      continue;
    }
    if (auto reply = answer(phone, std::string_view(pending).substr(0, nl))) {
      *reply += '\n';
      check(platform::write_standard_output(*reply).has_value(), "write an answer");
    }
    // The answered line and its line feed leave the buffer, and the next search starts from its
    // head.
    pending.erase(0, nl + 1);
    scanned = 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "seed") {
    // std::atoi reads a non-number as 0, which seeds no lines or no texts.
    seed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "serve") {
    serve();
    return 0;
  }
  // Any other argument list prints the usage and exits with status 2.
  std::fprintf(stderr, "usage: sqlite_phone_peer seed ROOT LINES TEXTS | serve\n");
  return 2;
}
