// The table store next to SQLite (WAL, synchronous=FULL, prepared statements), on the same
// 17-field ledger rows, in one run:
//   bulk_append     100,000 rows appended and committed once, into a new file
//   single_commit   1,000 rows, each appended and committed alone (time per row)
//   full_read       opening a 100,000-row table and reading every cell of every row
//   table_digest    the mero digest of a 100,000-row table (rows per second)
//   reopen_append_commit
//                   what billing one tool call costs: open_writer, one append, commit and
//                   drop, on a table of 100,000 rows and on one of 100 (time per call); for
//                   SQLite, a one-row transaction on a 100,000-row table through a connection
//                   kept open
// Files live under QRM_BENCH_DIR, by default a directory next to the executable, so that
// flushes reach a real disk. After the Google Benchmark report, prints
//   RATIO qrm_<case> <sqlite_time / our_time>   (medians; above 1: ours is faster)
//   RATE qrm_table_digest <rows/s>
//   LATENCY qrm_reopen_append_commit_<rows> <median microseconds per call>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/system.h"
#include "qrm-core/mero.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"

namespace {

// Rows of the bulk, read and digest tables and of the larger reopen table.
constexpr int kBulkRows = 100000;
constexpr int kSingleRows = 1000;
// Each of the 200 calls in a repetition is timed and kept on its own.
constexpr int kReopenCalls = 200;  // per repetition
// The capacity a ledger-like table is created with; growth beyond it doubles.
constexpr std::uint64_t kCapacity = 1024;

// Set by main before any case runs; every file the cases make lives under it.
std::filesystem::path g_dir;
// Keyed "qrm_" or "sqlite_" plus the case, the names main reads back for its medians and ratios.
std::map<std::string, std::vector<double>> g_seconds;  // per case, one entry per repetition

// Hands the sample to Google Benchmark as manual time and keeps it for the medians printed after
// the report.
void record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetIterationTime(seconds);
  g_seconds[name].push_back(seconds);
}

double elapsed(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Removes an earlier file of that name with SQLite's -wal and -shm files, so each case starts from
// nothing; a file that is not there is not an error.
std::string fresh(const std::string& name) {
  const auto path = g_dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return path.string();
}

// One ledger row: 17 fields, two of them usually long enough for the heap.
struct Row {
  // Every field is derived from n alone, so row n is the same for both stores and on every run: n
  // = 7 gives line-1007, chassis_run (7 % 3 = 1), operator, a detail, ok true; n = 0 gives
  // phone_text, standard, an empty detail and ok false.
  explicit Row(std::uint64_t n)
      : line("line-" + std::to_string(1000 + n % 9000)),
        tool(n % 3 == 0   ? "phone_text"
             : n % 3 == 1 ? "chassis_run"
                          : "phone_inbox"),
        plan(n % 2 == 0 ? "standard" : "operator"),
        cap_sha(32, static_cast<char>(n % 251)),
        detail(n % 4 == 0 ? "" : "detail " + std::to_string(n) + " with some words of text"),
        witness("witness · line-" + std::to_string(n % 9000) + " · phone_text · row " +
                std::to_string(n)),
        session(16, static_cast<char>(n % 13)),
        seat("seat-" + std::to_string(n % 64)),
        id(n),
        at(1700000000000000 + static_cast<std::int64_t>(n) * 1000),
        status(static_cast<std::int32_t>(n % 5)),
        duration(static_cast<std::int64_t>(n % 100000)),
        bytes_in(static_cast<std::uint32_t>(n * 7)),
        bytes_out(static_cast<std::uint32_t>(n * 13)),
        ok(n % 10 != 0),
        cost(static_cast<std::int64_t>(n % 1000) - 500),
        flags(static_cast<std::uint16_t>(n)) {}
  std::string line, tool, plan, cap_sha, detail, witness, session, seat;
  std::uint64_t id;
  std::int64_t at;
  std::int32_t status;
  std::int64_t duration;
  std::uint32_t bytes_in, bytes_out;
  bool ok;
  std::int64_t cost;
  // Handed to our table as two bytes, low byte first, and to SQLite as an integer.
  std::uint16_t flags;
};

// Seventeen fields in the order append_qrm passes its values and SQLite's columns take them; only
// detail is nullable, and only text fields get hint 1.
std::vector<qrm::FieldSpec> ledger_schema() {
  auto f = [](std::string name, std::uint8_t type_tag, std::uint32_t declared = 0,
              bool nullable = false) {
    qrm::FieldSpec spec;
    spec.name = std::move(name);
    spec.type_tag = type_tag;
    spec.declared_len = declared;
    spec.hint = type_tag == qrm::tag::kText ? 1 : 0;
    spec.field_flags = nullable ? qrm::layout::entry::kFlagNullable : 0;
    return spec;
  };
  namespace tag = qrm::tag;
  // cap_sha256 and session are fixed at 32 and 16 bytes, the lengths of Row's cap_sha and session
  // strings.
  return {f("id", tag::kU64),       f("at", tag::kTimestamp64),
          f("line", tag::kText),    f("tool", tag::kText),
          f("plan", tag::kText),    f("cap_sha256", tag::kFixedBytes, 32),
          f("status", tag::kI32),   f("duration_us", tag::kI64),
          f("bytes_in", tag::kU32), f("bytes_out", tag::kU32),
          f("ok", tag::kBool),      f("detail", tag::kText, 0, true),
          f("witness", tag::kText), f("session", tag::kFixedBytes, 16),
          f("seat", tag::kText),    f("cost", tag::kI64),
          f("flags", tag::kU16)};
}

// The values must follow ledger_schema's field order; an empty detail is written as null, as
// SQLite's insert binds NULL for it.
void append_qrm(qrm::Tallow& writer, const Row& r) {
  const std::uint8_t flags[2] = {static_cast<std::uint8_t>(r.flags),
                                 static_cast<std::uint8_t>(r.flags >> 8)};
  const qrm::Value values[] = {
      qrm::Value::number64(r.id),
      qrm::Value::signed64(r.at),
      qrm::Value::variable(r.line),
      qrm::Value::variable(r.tool),
      qrm::Value::variable(r.plan),
      qrm::Value::fixed(r.cap_sha),
      qrm::Value::signed32(r.status),
      qrm::Value::signed64(r.duration),
      qrm::Value::number32(r.bytes_in),
      qrm::Value::number32(r.bytes_out),
      qrm::Value::boolean(r.ok),
      r.detail.empty() ? qrm::Value::null() : qrm::Value::variable(r.detail),
      qrm::Value::variable(r.witness),
      qrm::Value::fixed(r.session),
      qrm::Value::variable(r.seat),
      qrm::Value::signed64(r.cost),
      qrm::Value::fixed(std::span<const std::uint8_t>(flags))};
  // Any failed append aborts the run, since a time taken over a half-written table measures the
  // wrong work.
  if (!qrm::append_row(writer, values)) std::abort();
}

qrm::Tallow create_qrm(const std::string& path) {
  auto writer = qrm::create_table(path, ledger_schema(), kCapacity);
  if (!writer) std::abort();
  return std::move(*writer);
}

// SQLite with a write-ahead log, full synchronous commits and a prepared insert.
class Sqlite {
 public:
  // Opens or creates the file with the same WAL and synchronous=FULL settings as the phone peer
  // and prepares the one insert every case reuses.
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec(
        "CREATE TABLE IF NOT EXISTS ledger(id INTEGER, at INTEGER, line TEXT, tool TEXT, plan "
        "TEXT, cap_sha256 BLOB, status INTEGER, duration_us INTEGER, bytes_in INTEGER, bytes_out "
        "INTEGER, ok INTEGER, detail TEXT, witness TEXT, session BLOB, seat TEXT, cost INTEGER, "
        "flags INTEGER)");
    // The 17 placeholders take the columns in the order of the CREATE TABLE above, which is
    // ledger_schema's order.
    sqlite3_prepare_v2(db_, "INSERT INTO ledger VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1,
                       &insert_, nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void insert(const Row& r) {
    // SQLITE_STATIC keeps pointers into r, which outlives the step below.
    auto text = [&](int i, const std::string& s) {
      sqlite3_bind_text(insert_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    };
    auto blob = [&](int i, const std::string& s) {
      sqlite3_bind_blob(insert_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    };
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(r.id));
    sqlite3_bind_int64(insert_, 2, r.at);
    text(3, r.line);
    text(4, r.tool);
    text(5, r.plan);
    blob(6, r.cap_sha);
    sqlite3_bind_int(insert_, 7, r.status);
    sqlite3_bind_int64(insert_, 8, r.duration);
    // The unsigned 32-bit counts go in as 64-bit integers so values above 2^31 keep their value.
    sqlite3_bind_int64(insert_, 9, r.bytes_in);
    sqlite3_bind_int64(insert_, 10, r.bytes_out);
    sqlite3_bind_int(insert_, 11, r.ok ? 1 : 0);
    if (r.detail.empty()) {
      sqlite3_bind_null(insert_, 12);
    } else {
      text(12, r.detail);
    }
    text(13, r.witness);
    blob(14, r.session);
    text(15, r.seat);
    sqlite3_bind_int64(insert_, 16, r.cost);
    sqlite3_bind_int(insert_, 17, r.flags);
    if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
    // Reset after each step so the next insert reuses the statement; bindings are not cleared
    // because every insert binds all 17.
    sqlite3_reset(insert_);
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

std::vector<Row> make_rows(int count) {
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) rows.emplace_back(static_cast<std::uint64_t>(n));
  return rows;
}

// Built on its first call and shared by every case after it.
const std::vector<Row>& bulk_rows() {
  static const std::vector<Row> rows = make_rows(kBulkRows);
  return rows;
}

// The timing covers creating the file, 100,000 appends, one commit and dropping the writer at the
// closing brace.
void BM_QrmBulkAppend(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = fresh("bulk.qrm");
    const auto start = std::chrono::steady_clock::now();
    {
      qrm::Tallow writer = create_qrm(path);
      for (const Row& r : bulk_rows()) append_qrm(writer, r);
      if (!qrm::commit(writer)) std::abort();
    }
    record(state, "qrm_bulk_append", elapsed(start));
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// The timing also covers opening the connection, making the schema and closing it at the brace.
void BM_SqliteBulkAppend(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = fresh("bulk.db");
    const auto start = std::chrono::steady_clock::now();
    {
      Sqlite db(path);
      db.exec("BEGIN");
      for (const Row& r : bulk_rows()) db.insert(r);
      db.exec("COMMIT");
    }
    record(state, "sqlite_bulk_append", elapsed(start));
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// The file is created before the clock starts; the sample is the mean per row, so 2 seconds over
// 1,000 rows records 2 ms.
void BM_QrmSingleCommit(benchmark::State& state) {
  const std::vector<Row> rows = make_rows(kSingleRows);
  for (auto _ : state) {
    const std::string path = fresh("single.qrm");
    qrm::Tallow writer = create_qrm(path);
    const auto start = std::chrono::steady_clock::now();
    for (const Row& r : rows) {
      append_qrm(writer, r);
      if (!qrm::commit(writer)) std::abort();
    }
    record(state, "qrm_single_commit", elapsed(start) / kSingleRows);
  }
}

// One BEGIN, insert and COMMIT per row, so each row pays a full commit.
void BM_SqliteSingleCommit(benchmark::State& state) {
  const std::vector<Row> rows = make_rows(kSingleRows);
  for (auto _ : state) {
    const std::string path = fresh("single.db");
    Sqlite db(path);
    const auto start = std::chrono::steady_clock::now();
    for (const Row& r : rows) {
      db.exec("BEGIN");
      db.insert(r);
      db.exec("COMMIT");
    }
    record(state, "sqlite_single_commit", elapsed(start) / kSingleRows);
  }
}

// The tables the read cases read, written once.
void ensure_read_tables() {
  // The flag makes the files be written once per process, by whichever read case runs first,
  // before its clock starts.
  static bool made = false;
  if (made) return;
  made = true;
  const std::string qrm_path = fresh("read.qrm");
  {
    qrm::Tallow writer = create_qrm(qrm_path);
    for (const Row& r : bulk_rows()) append_qrm(writer, r);
    if (!qrm::commit(writer)) std::abort();
  }
  Sqlite db(fresh("read.db"));
  db.exec("BEGIN");
  for (const Row& r : bulk_rows()) db.insert(r);
  db.exec("COMMIT");
}

// The timing includes opening the table; rows that fail check_row or are not live are skipped, and
// each cell adds its length plus its first byte so the reads cannot be optimized away.
void BM_QrmFullRead(benchmark::State& state) {
  ensure_read_tables();
  const std::string path = (g_dir / "read.qrm").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto table = qrm::open_table(path);
    if (!table) std::abort();
    std::uint64_t sum = 0;
    const std::size_t fields = table->fields().size();
    for (std::uint64_t row = 0; row < table->record_count(); ++row) {
      auto live = qrm::check_row(*table, row);
      if (!live || *live != qrm::RowState::kLive) continue;
      for (std::size_t f = 0; f < fields; ++f) {
        auto cell = qrm::read_cell(*table, row, f);
        // Empty cells, such as a null detail, add nothing.
        if (cell && !cell->bytes.empty()) sum += cell->bytes.size() + cell->bytes[0];
      }
    }
    benchmark::DoNotOptimize(sum);
    record(state, "qrm_full_read", elapsed(start));
  }
}

void BM_SqliteFullRead(benchmark::State& state) {
  ensure_read_tables();
  const std::string path = (g_dir / "read.db").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    // The read-only connection is opened inside the timing, as the table is in BM_QrmFullRead.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM ledger", -1, &select, nullptr);
    std::uint64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      // All 17 columns are read: integers add their value, text and blobs their length plus first
      // byte, NULL nothing.
      for (int c = 0; c < 17; ++c) {
        switch (sqlite3_column_type(select, c)) {
          case SQLITE_INTEGER:
            sum += static_cast<std::uint64_t>(sqlite3_column_int64(select, c));
            break;
          case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_column_text(select, c);
            sum += static_cast<std::uint64_t>(sqlite3_column_bytes(select, c)) + text[0];
            break;
          }
          case SQLITE_BLOB: {
            const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(select, c));
            sum += static_cast<std::uint64_t>(sqlite3_column_bytes(select, c)) + blob[0];
            break;
          }
          default:
            break;
        }
      }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    benchmark::DoNotOptimize(sum);
    record(state, "sqlite_full_read", elapsed(start));
  }
}

void BM_QrmTableDigest(benchmark::State& state) {
  ensure_read_tables();
  // The table is opened once before the loop, so only the digest is timed; items processed lets
  // the report give rows per second.
  auto table = qrm::open_table((g_dir / "read.qrm").string());
  if (!table) std::abort();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto digest = qrm::table_digest(*table);
    if (!digest) std::abort();
    benchmark::DoNotOptimize(digest->digest);
    record(state, "qrm_table_digest", elapsed(start));
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// The tables the reopen cases append to: 100,000 and 100 rows (ours), 100,000 (SQLite).
void ensure_reopen_tables() {
  // Ours: reopen100000.qrm and reopen100.qrm, the first 100,000 and the first 100 bulk rows;
  // SQLite: reopen.db with all 100,000.
  static bool made = false;
  if (made) return;
  made = true;
  for (int rows : {kBulkRows, 100}) {
    qrm::Tallow writer = create_qrm(fresh("reopen" + std::to_string(rows) + ".qrm"));
    for (int n = 0; n < rows; ++n) append_qrm(writer, bulk_rows()[static_cast<std::size_t>(n)]);
    if (!qrm::commit(writer)) std::abort();
  }
  Sqlite db(fresh("reopen.db"));
  db.exec("BEGIN");
  for (const Row& r : bulk_rows()) db.insert(r);
  db.exec("COMMIT");
}

// One sample per call; the first call of the process (which checks every row) is one of them.
void BM_QrmReopenAppendCommit(benchmark::State& state) {
  ensure_reopen_tables();
  // The Arg the case was registered with, 100,000 or 100.
  const auto rows = static_cast<int>(state.range(0));
  const std::string path = (g_dir / ("reopen" + std::to_string(rows) + ".qrm")).string();
  // Any count other than kBulkRows is labelled "100", so the registered Args must stay 100,000 and
  // 100.
  const std::string name =
      "qrm_reopen_append_commit_" + std::string(rows == kBulkRows ? "100k" : "100");
  const std::vector<Row> calls = make_rows(kReopenCalls);
  // Appended rows stay in the file, so the 100-row table grows by 200 rows each repetition and
  // holds 1,100 after five.
  for (auto _ : state) {
    double total = 0;
    for (const Row& r : calls) {
      const auto start = std::chrono::steady_clock::now();
      {
        auto writer = qrm::open_writer(path);
        if (!writer) std::abort();
        append_qrm(*writer, r);
        if (!qrm::commit(*writer)) std::abort();
      }
      const double seconds = elapsed(start);
      // Each call is kept as a sample of its own; the iteration time below is only their mean.
      g_seconds[name].push_back(seconds);
      total += seconds;
    }
    state.SetIterationTime(total / kReopenCalls);
  }
}

// The connection is opened once before the loop, so unlike the reopen case no open is timed; each
// call is BEGIN, one insert and COMMIT.
void BM_SqliteOneRowTransaction(benchmark::State& state) {
  ensure_reopen_tables();
  Sqlite db((g_dir / "reopen.db").string());
  const std::vector<Row> calls = make_rows(kReopenCalls);
  for (auto _ : state) {
    double total = 0;
    for (const Row& r : calls) {
      const auto start = std::chrono::steady_clock::now();
      db.exec("BEGIN");
      db.insert(r);
      db.exec("COMMIT");
      const double seconds = elapsed(start);
      // The key main pairs with qrm_reopen_append_commit_100k for the ratio.
      g_seconds["sqlite_reopen_append_commit_100k"].push_back(seconds);
      total += seconds;
    }
    state.SetIterationTime(total / kReopenCalls);
  }
}

// Every case runs one iteration per repetition, five repetitions, with its time supplied by record
// or SetIterationTime.
constexpr int kRepetitions = 5;
BENCHMARK(BM_QrmBulkAppend)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteBulkAppend)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrmSingleCommit)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteSingleCommit)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QrmFullRead)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFullRead)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrmTableDigest)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two instances, one per table size, each reaching the case as state.range(0).
BENCHMARK(BM_QrmReopenAppendCommit)
    ->Arg(kBulkRows)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteOneRowTransaction)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The mean of the two middle samples for an even count and 0 for none: {3, 1, 4, 2} sorts to {1,
// 2, 3, 4} and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // QRM_BENCH_DIR when set and not empty; else qrm-bench-files next to the executable, or under
  // the working directory when the executable's path is unknown.
  if (auto dir = platform::get_env("QRM_BENCH_DIR"); dir && !dir->empty()) {
    g_dir = *dir;
  } else {
    auto exe = platform::executable_path();
    g_dir = exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::current_path();
    g_dir /= "qrm-bench-files";
  }
  // Made before any case runs, since fresh and the ensure functions write into it.
  std::filesystem::create_directories(g_dir);
  // Initialize takes the library's own flags, such as a filter; a case filtered out leaves no
  // samples, and every line below skips a median of 0.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"bulk_append", "single_commit", "full_read"}) {
    const double ours = median(g_seconds[std::string("qrm_") + name]);
    const double peer = median(g_seconds[std::string("sqlite_") + name]);
    // SQLite's median over ours: SQLite at 120 ms and ours at 40 ms prints 3.00.
    if (ours > 0 && peer > 0) std::printf("RATIO qrm_%s %.2f\n", name, peer / ours);
  }
  const double digest = median(g_seconds["qrm_table_digest"]);
  // 100,000 rows over a 0.05 s median prints 2000000.
  if (digest > 0) std::printf("RATE qrm_table_digest %.0f\n", kBulkRows / digest);
  for (const char* rows : {"100k", "100"}) {
    const double call = median(g_seconds[std::string("qrm_reopen_append_commit_") + rows]);
    // Seconds are printed as microseconds: a 0.00025 s median prints 250.
    if (call > 0) std::printf("LATENCY qrm_reopen_append_commit_%s %.0f\n", rows, call * 1e6);
  }
  const double ours = median(g_seconds["qrm_reopen_append_commit_100k"]);
  const double peer = median(g_seconds["sqlite_reopen_append_commit_100k"]);
  if (ours > 0 && peer > 0) std::printf("RATIO qrm_reopen_append_commit_100k %.2f\n", peer / ours);
  // Passing an error code makes every removal below report failure there instead of throwing.
  std::error_code ignored;
  // These names cover every file the cases make, including SQLite's reopen.db and our
  // reopen100.qrm and reopen100000.qrm.
  for (const char* name : {"bulk", "single", "read", "reopen", "reopen100", "reopen100000"}) {
    for (const char* suffix : {".qrm", ".db", ".db-wal", ".db-shm"}) {
      std::filesystem::remove(g_dir / (std::string(name) + suffix), ignored);
    }
  }
  std::filesystem::remove(g_dir, ignored);  // only when nothing else is left in it
  return 0;
}
