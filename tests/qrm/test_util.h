// Helpers shared by the table store tests: temporary directories, small schemas, and byte-level
// surgery on table files (patching a field and resealing the checksum that covers it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "qrm-core/blocks.h"
#include "qrm-core/schema.h"
#include "qrm-core/table.h"
#include "qrm-core/value.h"
#include "qrm-core/write.h"

namespace qrm::test {

// A fresh directory under the system temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

FieldSpec field(std::string name, std::uint8_t type_tag, std::uint32_t declared_len = 0,
                bool nullable = false);

// id U64, name TEXT, note BYTES (nullable), code FIXED_BYTES(8): a table with a heap.
std::vector<FieldSpec> heap_schema();
// One row of heap_schema with content derived from n: name of n % 40 bytes (inline up to 12,
// in the heap beyond), note null when n % 5 == 0.
struct HeapRow {
  explicit HeapRow(std::uint64_t n);
  std::uint64_t id;
  std::string name;
  std::string note;
  bool note_null;
  std::string code;
  std::vector<Value> values() const;
};
// True when row `row` of the table holds exactly HeapRow(n).
bool row_matches(const Table& table, std::uint64_t row, std::uint64_t n);

// Whether the current commit's digest is the digest of the table's live rows, or of those and
// the tombstoned rows in `in_flight` (a tombstone is on the file before the commit that counts
// it); true for a commit without a valid trailer. A killed writer's commit can land without
// its writer having said so, so on a match `in_flight` is cut to what the file shows waiting:
// nothing when the commit counts every dead row, else the rows whose tombstone landed.
bool commit_digest_holds(const Table& table, std::set<std::uint64_t>& in_flight);

std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes);

// Little-endian accessors written independently of the store's own, so layout tests do not
// check the store against itself.
std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, int width);
void put_le(std::span<std::uint8_t> bytes, std::size_t at, int width, std::uint64_t value);

// Reseal after patching: the primary superblock's CRC (and the copy, made identical), the
// schema CRC (then the superblocks), or one commit block's CRC.
void reseal_superblock(std::vector<std::uint8_t>& image);
void reseal_schema(std::vector<std::uint8_t>& image);
void reseal_commit(std::vector<std::uint8_t>& image, std::uint64_t slot);

}  // namespace qrm::test
