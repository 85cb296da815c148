// qrm: the operator's view of a table file.
//
//   qrm info FILE     superblock, current commit, trailer and schema
//   qrm rows FILE     one JSON object per live row, in row order
//   qrm verify FILE   full validation plus every row's check and every cell; exit 0 only when
//                     nothing is wrong, else one line per finding
//   qrm digest FILE   the mero digest of the table as 64 hex characters
//
// Exit status: 0 success (verify: clean), 1 the file is refused or verify found problems,
// 2 usage. Store errors are shown by their QRM_E_ names with the registry's explanation.
#include <cstdio>
#include <string>
#include <string_view>

#include "qrm-core/codes.h"
#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "wire/json.h"
#include "wire/text.h"

namespace {

constexpr int kOk = 0;
constexpr int kFound = 1;
constexpr int kUsage = 2;

std::string describe(qrm::Code code) {
  std::string out(qrm::error_name(code));
  if (const qrm::RegistryEntry* entry = qrm::find_registry_entry(code)) {
    out += " — ";
    out += entry->explanation;
  }
  return out;
}

int refuse(const std::string& path, qrm::Code code) {
  std::fprintf(stderr, "qrm: %s: %s\n", path.c_str(), describe(code).c_str());
  return kFound;
}

std::string type_name(std::uint8_t type_tag) {
  switch (type_tag) {
    case qrm::tag::kBool:
      return "BOOL";
    case qrm::tag::kU8:
      return "U8";
    case qrm::tag::kU16:
      return "U16";
    case qrm::tag::kU32:
      return "U32";
    case qrm::tag::kU64:
      return "U64";
    case qrm::tag::kU128:
      return "U128";
    case qrm::tag::kI8:
      return "I8";
    case qrm::tag::kI16:
      return "I16";
    case qrm::tag::kI32:
      return "I32";
    case qrm::tag::kI64:
      return "I64";
    case qrm::tag::kI128:
      return "I128";
    case qrm::tag::kTime64:
      return "TIME64";
    case qrm::tag::kTimestamp64:
      return "TIMESTAMP64";
    case qrm::tag::kFixedText:
      return "FIXED_TEXT";
    case qrm::tag::kFixedBytes:
      return "FIXED_BYTES";
    case qrm::tag::kText:
      return "TEXT";
    case qrm::tag::kBytes:
      return "BYTES";
    default:
      return "tag " + std::to_string(type_tag);
  }
}

using ull = unsigned long long;

int info(const std::string& path) {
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
  std::printf(
      "commit: generation %llu slot %c record_count %llu live_count %llu heap_offset %llu "
      "heap_len %llu row_cap %llu commit_flags 0x%x extent %llu\n",
      ull{cb.generation}, table->commit_slot() == qrm::layout::kCommitSlotA ? 'A' : 'B',
      ull{cb.record_count}, ull{cb.live_count}, ull{cb.heap_offset}, ull{cb.heap_len},
      ull{cb.row_cap}, cb.commit_flags, ull{table->committed_extent()});
  if (cb.trailer_valid()) {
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
                f.name.c_str(), type_name(f.type_tag).c_str(), f.offset, f.width, f.declared_len,
                f.scale, f.hint, f.nullable() ? " nullable" : "");
  }
  return kOk;
}

int rows(const std::string& path) {
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  for (std::uint64_t row = 0; row < table->record_count(); ++row) {
    auto state = qrm::check_row(*table, row);
    if (!state || *state != qrm::RowState::kLive) continue;
    std::printf("%s\n", wire::json_write(qrm::row_json(*table, row)).c_str());
  }
  return kOk;
}

int verify(const std::string& path) {
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  std::uint64_t findings = 0;
  auto report = [&](const std::string& where, qrm::Code code) {
    std::printf("%s: %s\n", where.c_str(), describe(code).c_str());
    ++findings;
  };
  if (table->superblock_from_copy()) report("superblock", qrm::Code::kHeaderCksum);
  std::uint64_t live = 0;
  for (std::uint64_t row = 0; row < table->record_count(); ++row) {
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
  if (findings == 0) {
    std::printf("ok: %llu rows, %llu live, generation %llu\n", ull{table->record_count()},
                ull{live}, ull{table->commit().generation});
    return kOk;
  }
  std::printf("%llu problem%s\n", ull{findings}, findings == 1 ? "" : "s");
  return kFound;
}

int digest(const std::string& path) {
  auto table = qrm::open_table(path);
  if (!table) return refuse(path, table.error());
  auto result = qrm::table_digest(*table);
  if (!result) return refuse(path, result.error());
  std::printf("%s\n", qrm::digest_hex(result->digest).c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qrm info|rows|verify|digest FILE\n");
    return kUsage;
  }
  const std::string_view command = argv[1];
  const std::string path = argv[2];
  if (command == "info") return info(path);
  if (command == "rows") return rows(path);
  if (command == "verify") return verify(path);
  if (command == "digest") return digest(path);
  std::fprintf(stderr, "qrm: unknown command '%s'\nusage: qrm info|rows|verify|digest FILE\n",
               argv[1]);
  return kUsage;
}
