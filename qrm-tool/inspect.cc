// The commands that read a table: info, rows, verify and digest.
#include <cstdio>
#include <string>

#include "qrm-core/blocks.h"
#include "qrm-core/codes.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "qrm-tool/qrm_tool.h"
#include "wire/json.h"
#include "wire/text.h"

namespace qrm_tool {
namespace {

using ull = unsigned long long;

// Falls back to the numeric tag when type_name returns empty, so a tag of 42 prints as "tag 42".
std::string shown_type(std::uint8_t type_tag) {
  const std::string_view name = qrm::type_name(type_tag);
  return name.empty() ? "tag " + std::to_string(type_tag) : std::string(name);
}

}  // namespace

// Prints the superblock, the current commit, the trailer when the commit says it is valid, then
// the schema hash and one line per field.
int info(const std::string& path) {
  qrm::clear_io_cause();
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  const qrm::Superblock& sb = table->superblock();
  const qrm::CommitBlock& cb = table->commit();
  std::printf("file %s\n", path.c_str());
  std::printf(
      "superblock%s: format %u.%u flags 0x%x required_features 0x%llx records_offset %llu "
      "stride %u field_count %u null_bitmap_len %u record_align_log2 %u schema_offset %llu "
      "schema_len %u identity_tag %llu file_id %s created_us %llu\n",
      table->superblock_from_copy() ? " (copy at 0x3000; primary damaged)" : "", sb.format_major,
      sb.format_minor, sb.flags, ull{sb.required_features}, ull{sb.records_offset}, sb.stride,
      sb.field_count, sb.null_bitmap_len, sb.record_align_log2, ull{sb.schema_offset},
      sb.schema_len, ull{sb.identity_tag}, wire::hex_lower(sb.file_id).c_str(), ull{sb.created_us});
  // The slot prints as A only when commit_slot() equals kCommitSlotA, and as B otherwise.
  std::printf(
      "commit: generation %llu slot %c record_count %llu live_count %llu heap_offset %llu "
      "heap_len %llu row_cap %llu commit_flags 0x%x extent %llu\n",
      ull{cb.generation}, table->commit_slot() == qrm::layout::kCommitSlotA ? 'A' : 'B',
      ull{cb.record_count}, ull{cb.live_count}, ull{cb.heap_offset}, ull{cb.heap_len},
      ull{cb.row_cap}, cb.commit_flags, ull{table->committed_extent()});
  if (cb.trailer_valid()) {
    // The trailer sits kTrailerGap bytes past the commit slot's offset in the image. One that does
    // not decode is printed as damaged, and info still succeeds.
    const auto bytes = table->image().subspan(table->commit_slot() + qrm::layout::kTrailerGap,
                                              qrm::layout::kTrailerSize);
    if (auto trailer = qrm::decode_trailer(bytes)) {
      std::printf("trailer: digest %s live %llu\n", qrm::digest_hex(trailer->digest).c_str(),
                  ull{trailer->live_count});
    } else {
      std::printf("trailer: damaged\n");
    }
  }
  std::printf("schema: hash %s\n", qrm::digest_hex(qrm::schema_hash(table->fields())).c_str());
  const auto fields = table->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const qrm::Field& f = fields[i];
    std::printf("  %zu %s %s offset %u width %u declared_len %u scale %u hint %u%s\n", i,
                f.name.c_str(), shown_type(f.type_tag).c_str(), f.offset, f.width, f.declared_len,
                f.scale, f.hint, f.nullable() ? " nullable" : "");
  }
  return kOk;
}

// Prints each row whose check passes and whose state is kLive as one JSON line. Rows that fail the
// check are passed over here and left for verify to report.
int rows(const std::string& path) {
  qrm::clear_io_cause();
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  for (std::uint64_t row = 0; row < table->record_count(); ++row) {
    auto state = qrm::check_row(*table, row);
    if (!state || *state != qrm::RowState::kLive) continue;
    std::printf("%s\n", wire::json_write(qrm::row_json(*table, row)).c_str());
  }
  return kOk;
}

// Every problem found adds one finding, and any finding makes the command return kFailed.
int verify(const std::string& path) {
  qrm::clear_io_cause();
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  std::uint64_t findings = 0;
  auto report = [&](const std::string& where, qrm::Code code) {
    std::printf("%s: %s\n", where.c_str(), describe(code).c_str());
    ++findings;
  };
  // Opening from the superblock copy counts as a finding even though the table opened.
  if (table->superblock_from_copy()) report("superblock", qrm::Code::kHeaderCksum);
  std::uint64_t live = 0;
  for (std::uint64_t row = 0; row < table->record_count(); ++row) {
    // A row that fails its check is reported once and its cells are not read. Otherwise each field
    // is read, and every unreadable cell is a separate finding.
    auto state = qrm::check_row(*table, row);
    if (!state) {
      report("row " + std::to_string(row), state.error());
      continue;
    }
    if (*state == qrm::RowState::kLive) ++live;
    for (std::size_t i = 0; i < table->fields().size(); ++i) {
      if (auto cell = qrm::read_cell(*table, row, i); !cell) {
        report("row " + std::to_string(row) + " field " + table->fields()[i].name, cell.error());
      }
    }
  }
  // Row checksums do not cover heap values or a state word flipped since the commit; the
  // commit's trailer does: the live rows must hash to its digest. A writer that stopped between
  // a tombstone and the commit counting it leaves the older slot cleared (not settled), and
  // such a file is sound but not yet counted, so the digest is then only reported.
  if (findings == 0) {
    const auto bytes = table->image().subspan(table->commit_slot() + qrm::layout::kTrailerGap,
                                              qrm::layout::kTrailerSize);
    // With no valid trailer there is nothing to compare against, so only a failure of table_digest
    // itself can add a finding.
    const auto trailer =
        table->commit().trailer_valid() ? qrm::decode_trailer(bytes) : std::nullopt;
    auto hashed = qrm::table_digest(*table);
    if (!hashed) {
      report("digest", hashed.error());
    } else if (trailer && (hashed->digest != trailer->digest || live != trailer->live_count)) {
      // Only when tombstones are settled is a mismatch a kDataCksum finding. Otherwise a note is
      // printed, no finding is added, and the command can still end ok.
      if (qrm::tombstones_settled(table->image())) {
        std::printf(
            "digest: the live rows hash to %s (%llu live), the commit holds %s (%llu live)\n",
            qrm::digest_hex(hashed->digest).c_str(), ull{live},
            qrm::digest_hex(trailer->digest).c_str(), ull{trailer->live_count});
        report("digest", qrm::Code::kDataCksum);
      } else {
        std::printf("note: rows tombstoned since generation %llu are not yet counted by a commit\n",
                    ull{table->commit().generation});
      }
    }
  }
  // The summary uses the live count gathered from kLive rows, not the count held in the commit
  // block.
  if (findings == 0) {
    std::printf("ok: %llu rows, %llu live, generation %llu\n", ull{table->record_count()},
                ull{live}, ull{table->commit().generation});
    return kOk;
  }
  // Pluralised by count, for example "1 problem" or "3 problems".
  std::printf("%llu problem%s\n", ull{findings}, findings == 1 ? "" : "s");
  return kFailed;
}

// Prints the hash of the live rows without comparing it with the trailer, which only verify does.
int digest(const std::string& path) {
  qrm::clear_io_cause();
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  auto result = qrm::table_digest(*table);
  if (!result) return refuse(path, result.error());
  std::printf("%s\n", qrm::digest_hex(result->digest).c_str());
  return kOk;
}

}  // namespace qrm_tool
