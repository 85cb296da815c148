// A writer process for the crash and two-process tests.
//
//   qrm_test_child crash PATH SEED
//                               opens (or creates) PATH and appends and commits batches of
//                               rows of test::HeapRow forever, their sizes drawn from SEED,
//                               reporting on stdout:
//                                 O <rows>  opened, with <rows> committed
//                                 T <row>   about to tombstone <row>
//                                 A <rows>  about to commit <rows> rows in all
//                                 C <rows>  commit returned
//   qrm_test_child hold PATH    opens PATH as the writer, prints "ready", and keeps it open
//                               until its stdin ends.
//   qrm_test_child create DIR   creates tables DIR/t0.qrm, DIR/t1.qrm, ... forever, printing
//                               "N <i>" after each creation returns.
//   qrm_test_child extend PATH ROWS SHIFT COMMIT [ROW...]
//                               opens PATH as the writer, tombstones each ROW, appends ROWS
//                               rows of test::HeapRow(n + SHIFT) (n: the row's number), then
//                               commits when COMMIT is 1 or drops the writer when it is 0;
//                               prints "D <record_count> <live_count>" of the writer's state,
//                               or "E <step> <code>".
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "qrm-core/write.h"
#include "tests/qrm/child_report.h"
#include "tests/qrm/test_util.h"

namespace {

using qrm::test::fail;
using qrm::test::say;

int crash(const std::string& path, std::uint64_t seed) {
  auto writer = platform::path_exists(path) ? qrm::open_writer(path)
                                            : qrm::create_table(path, qrm::test::heap_schema(), 4);
  if (!writer) return fail("open", writer.error());
  say('O', writer->state().record_count);
  std::mt19937_64 rng(seed);
  for (;;) {
    const std::uint64_t committed = writer->state().record_count;
    if (committed > 0 && (committed - 1) % 11 == 5) {
      say('T', committed - 1);
      if (auto t = qrm::tombstone_row(*writer, committed - 1); !t)
        return fail("tombstone", t.error());
    }
    // Mostly a few rows; a new table starts with a bulk load (its heap moves with growth
    // before anything in it is committed), and now and then a larger batch grows the table.
    const std::uint64_t batch = committed == 0    ? 300 + rng() % 1500
                                : rng() % 20 == 0 ? 50 + rng() % 450
                                                  : 1 + rng() % 4;
    for (std::uint64_t n = committed; n < committed + batch; ++n) {
      const qrm::test::HeapRow row(n);
      if (auto a = qrm::append_row(*writer, row.values()); !a) return fail("append", a.error());
    }
    say('A', committed + batch);
    if (auto c = qrm::commit(*writer); !c) return fail("commit", c.error());
    say('C', committed + batch);
  }
}

int create(const std::string& dir) {
  for (std::uint64_t i = 0;; ++i) {
    auto writer =
        qrm::create_table(dir + "/t" + std::to_string(i) + ".qrm", qrm::test::heap_schema(), 4);
    if (!writer) return fail("create", writer.error());
    say('N', i);
  }
}

int hold(const std::string& path) {
  auto writer = qrm::open_writer(path);
  if (!writer) return fail("open", writer.error());
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}

int extend(const std::string& path, std::uint64_t rows, std::uint64_t shift, bool commit,
           const std::vector<std::uint64_t>& tombstones) {
  auto writer = qrm::open_writer(path);
  if (!writer) return fail("open", writer.error());
  for (std::uint64_t row : tombstones) {
    if (auto t = qrm::tombstone_row(*writer, row); !t) return fail("tombstone", t.error());
  }
  const std::uint64_t first = writer->state().record_count;
  for (std::uint64_t n = first; n < first + rows; ++n) {
    const qrm::test::HeapRow row(n + shift);
    if (auto a = qrm::append_row(*writer, row.values()); !a) return fail("append", a.error());
  }
  if (commit) {
    if (auto c = qrm::commit(*writer); !c) return fail("commit", c.error());
  }
  std::printf("D %llu %llu\n", static_cast<unsigned long long>(writer->state().record_count),
              static_cast<unsigned long long>(writer->state().live_count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "extend") == 0) {
    std::vector<std::uint64_t> tombstones;
    for (int i = 6; i < argc; ++i) tombstones.push_back(std::stoull(argv[i]));
    return extend(argv[2], std::stoull(argv[3]), std::stoull(argv[4]),
                  std::strcmp(argv[5], "1") == 0, tombstones);
  }
  if (argc == 4 && std::strcmp(argv[1], "crash") == 0) return crash(argv[2], std::stoull(argv[3]));
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (std::strcmp(argv[1], "create") == 0) return create(argv[2]);
  return 2;
}
