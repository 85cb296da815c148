/*
 * Provides the tests' shared helpers: a randomly named temporary directory removed with its
 * object, schema and row builders whose every cell derives from one number, and byte tools that
 * read and write whole files and patch little-endian fields. After a field is patched, the reseal
 * functions recompute the CRC32C that covers it. reseal_schema ends by resealing the superblock,
 * because the schema CRC it writes lies inside the superblock's covered bytes. commit_digest_holds
 * rebuilds the commit digest from each row's leaf with mero_digest and narrows the caller's
 * in_flight set on a match.
 */
#include "tests/qrm/test_util.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "hashing/crc32c.h"
#include "qrm-core/mero.h"
#include "qrm-core/types.h"

namespace qrm::test {

TempDir::TempDir() {
  std::random_device rd;
  // Two random numbers in the name make a clash between test processes unlikely.
  dir_ = std::filesystem::temp_directory_path() /
         ("qrm_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

FieldSpec field(std::string name, std::uint8_t type_tag, std::uint32_t declared_len,
                bool nullable) {
  FieldSpec spec;
  spec.name = std::move(name);
  spec.type_tag = type_tag;
  spec.declared_len = declared_len;
  // TEXT fields get hint 1 and every other type gets 0.
  spec.hint = type_tag == tag::kText ? 1 : 0;
  spec.field_flags = nullable ? layout::entry::kFlagNullable : 0;
  return spec;
}

std::vector<FieldSpec> heap_schema() {
  return {field("id", tag::kU64), field("name", tag::kText),
          field("note", tag::kBytes, 0, /*nullable=*/true), field("code", tag::kFixedBytes, 8)};
}

// Worked example for n = 27: id is 27,000,081 and name is 27 bytes of 'b' with the first byte then
// set to 'N'. note is 4 bytes of 0x1B and is not null, since 27 % 5 is 2. code holds the bytes of
// 27 XOR 0xA5A5A5A5A5A5A5A5, low byte first.
HeapRow::HeapRow(std::uint64_t n)
    : id(n * 1000003),
      name(n % 40, static_cast<char>('a' + n % 26)),
      note(n % 23, static_cast<char>(n & 0xFF)),
      note_null(n % 5 == 0),
      code(8, '\0') {
  for (int i = 0; i < 8; ++i) code[i] = static_cast<char>((n ^ 0xA5A5A5A5A5A5A5A5ull) >> (8 * i));
  if (!name.empty()) name[0] = 'N';
}

std::vector<Value> HeapRow::values() const {
  return {Value::number64(id), Value::variable(name),
          note_null ? Value::null() : Value::variable(note), Value::fixed(code)};
}

bool row_matches(const Table& table, std::uint64_t row, std::uint64_t n) {
  const HeapRow want(n);
  auto id = read_cell(table, row, 0);
  auto name = read_cell(table, row, 1);
  auto note = read_cell(table, row, 2);
  auto code = read_cell(table, row, 3);
  if (!id || !name || !note || !code) return false;
  // The id cell is decoded with this file's own le, not the store's reader.
  if (le(id->bytes, 0, 8) != want.id || name->text() != want.name || code->text() != want.code) {
    return false;
  }
  return want.note_null ? note->is_null() : (!note->is_null() && note->text() == want.note);
}

bool commit_digest_holds(const Table& table, std::set<std::uint64_t>& in_flight) {
  // A commit without a valid trailer has no digest to compare, so it passes.
  if (!table.commit().trailer_valid()) return true;
  const auto trailer = decode_trailer(
      table.image().subspan(table.commit_slot() + layout::kTrailerGap, layout::kTrailerSize));
  if (!trailer) return false;
  std::vector<Digest> live, live_with_in_flight;
  std::set<std::uint64_t> landed;
  // live gathers the leaves of rows that are not tombstoned. live_with_in_flight also keeps
  // tombstoned rows named in in_flight. landed records which of those in-flight tombstones are
  // already on the file.
  for (std::uint64_t r = 0; r < table.record_count(); ++r) {
    auto state = check_row(table, r);
    auto leaf = leaf_of_row(table, r);
    if (!state || !leaf) return false;
    const bool dead = *state == RowState::kTombstoned;
    if (!dead) live.push_back(*leaf);
    if (dead && in_flight.contains(r)) landed.insert(r);
    if (!dead || in_flight.contains(r)) live_with_in_flight.push_back(*leaf);
  }
  const Digest schema = schema_hash(table.fields());
  // The plain live set is tried first. A match means the commit already counts every tombstone, so
  // nothing is left waiting.
  if (trailer->digest == mero_digest(schema, live)) {
    in_flight.clear();
    return true;
  }
  // A match here means the commit predates the tombstones in landed, so in_flight keeps only
  // those.
  if (trailer->digest == mero_digest(schema, live_with_in_flight)) {
    in_flight = std::move(landed);
    return true;
  }
  return false;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  // Bytes are folded from the highest address down, so width 2 over the bytes 34 12 yields 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

void put_le(std::span<std::uint8_t> bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void reseal_superblock(std::vector<std::uint8_t>& image) {
  std::span<std::uint8_t> b(image);
  // The CRC32C of the first 120 bytes goes at 120 and its complement at 124. The full 128 bytes
  // are then copied to 0x3000, but only when the image reaches that far.
  const std::uint32_t crc = crc32c(b.first(120));
  put_le(b, 120, 4, crc);
  put_le(b, 124, 4, ~crc);
  if (image.size() >= 0x3000 + 128) std::copy_n(image.begin(), 128, image.begin() + 0x3000);
}

void reseal_schema(std::vector<std::uint8_t>& image) {
  std::span<std::uint8_t> b(image);
  const std::uint64_t offset = le(b, 64, 8);
  const std::uint64_t len = le(b, 72, 4);
  // The schema's offset (8 bytes at 64) and length (4 bytes at 72) are read from the image, and
  // the schema's CRC is written at 76.
  put_le(b, 76, 4, crc32c(b.subspan(offset, len)));
  reseal_superblock(image);
}

void reseal_commit(std::vector<std::uint8_t>& image, std::uint64_t slot) {
  std::span<std::uint8_t> b(image);
  // A commit block's CRC covers its first 60 bytes and is stored in the 4 bytes right after them.
  put_le(b, slot + 60, 4, crc32c(b.subspan(slot, 60)));
}

}  // namespace qrm::test
