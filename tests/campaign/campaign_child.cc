// A table writer for the crash campaign to kill: it opens (or creates) PATH and writes rows of
// test::HeapRow (row n holds HeapRow(n)) forever, in the pattern of its mode, reporting on
// stdout what the parent needs to judge the file after the kill:
//   O <rows>  opened, with <rows> committed
//   T <row>   about to tombstone <row>
//   A <rows>  about to commit <rows> rows in all
//   C <rows>  commit returned
//   E <step> <code>  a store call failed (the campaign counts it as a fault)
//
//   campaign_child append PATH SEED     a table with room to spare: a few rows per commit
//   campaign_child growth PATH SEED     a table made with room for 4 rows: a bulk first load,
//                                       then batches large enough that most commits grow it and
//                                       move a heap holding committed values
//   campaign_child tombstone PATH SEED  each commit tombstones a few live rows n with
//                                       n % 3 == 1 (kTombstoneEvery) and appends one to three
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "qrm-core/table.h"
#include "qrm-core/write.h"
#include "tests/campaign/writer_modes.h"
#include "tests/qrm/child_report.h"
#include "tests/qrm/test_util.h"

namespace {

using qrm::test::fail;
using qrm::test::say;

// The live rows the tombstone mode may still kill, oldest first.
std::vector<std::uint64_t> doomed_rows(const std::string& path) {
  std::vector<std::uint64_t> rows;
  auto table = qrm::open_table(path);
  if (!table) return rows;
  for (std::uint64_t r = 0; r < table->record_count(); ++r) {
    auto state = qrm::check_row(*table, r);
    if (campaign::may_tombstone(campaign::WriterMode::kTombstone, r) && state &&
        *state == qrm::RowState::kLive) {
      rows.push_back(r);
    }
  }
  return rows;
}

int run(campaign::WriterMode mode, const std::string& path, std::uint64_t seed) {
  const std::uint64_t room = mode == campaign::WriterMode::kGrowth ? 4 : 4096;
  std::vector<std::uint64_t> doomed;
  if (mode == campaign::WriterMode::kTombstone) doomed = doomed_rows(path);
  auto writer = platform::path_exists(path)
                    ? qrm::open_writer(path)
                    : qrm::create_table(path, qrm::test::heap_schema(), room);
  if (!writer) return fail("open", writer.error());
  say('O', writer->state().record_count);
  std::mt19937_64 rng(seed);
  std::size_t next_doomed = 0;
  for (;;) {
    const std::uint64_t committed = writer->state().record_count;
    std::uint64_t batch = 1 + rng() % 4;
    if (mode == campaign::WriterMode::kGrowth) {
      // Past kGrowthCeiling rows the table only takes small batches, so that a file kept for
      // several kills stays small enough to check after each.
      batch = committed == 0                         ? 300 + rng() % 1500
              : committed < campaign::kGrowthCeiling ? committed / 2 + rng() % (committed + 1)
                                                     : 1 + rng() % 4;
    } else if (mode == campaign::WriterMode::kTombstone) {
      batch = 1 + rng() % 3;
      for (std::uint64_t k = 1 + rng() % 8; k > 0 && next_doomed < doomed.size(); --k) {
        const std::uint64_t row = doomed[next_doomed++];
        say('T', row);
        if (auto t = qrm::tombstone_row(*writer, row); !t) return fail("tombstone", t.error());
      }
    }
    for (std::uint64_t n = committed; n < committed + batch; ++n) {
      const qrm::test::HeapRow row(n);
      if (auto a = qrm::append_row(*writer, row.values()); !a) return fail("append", a.error());
      if (campaign::may_tombstone(mode, n)) doomed.push_back(n);
    }
    say('A', committed + batch);
    if (auto c = qrm::commit(*writer); !c) return fail("commit", c.error());
    say('C', committed + batch);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto mode = argc == 4 ? campaign::writer_mode(argv[1]) : std::nullopt;
  if (!mode) {
    std::fprintf(stderr, "usage: campaign_child append|growth|tombstone PATH SEED\n");
    return 2;
  }
  return run(*mode, argv[2], std::stoull(argv[3]));
}
