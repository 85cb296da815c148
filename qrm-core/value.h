// Values a row is appended with, and cells a read returns.
//
// A Value does not own its bytes: fixed and variable values point at the caller's bytes, which
// must stay alive until the append that takes them returns. A Cell points into the image of
// the open table it was read from and lives as long as that table (or, for a mapped table,
// until the next remap). Both are small and trivially copyable.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qrm {

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber32, kNumber64, kFixed, kVariable };

  static Value null() { return Value(Kind::kNull); }
  static Value boolean(bool b) {
    Value v(Kind::kBool);
    v.number_ = b ? 1 : 0;
    return v;
  }
  // 32-bit and 64-bit numbers are stored as 4 or 8 little-endian bytes; signed numbers in
  // two's complement, time stamps as their signed count.
  static Value number32(std::uint32_t n) {
    Value v(Kind::kNumber32);
    v.number_ = n;
    return v;
  }
  static Value signed32(std::int32_t n) { return number32(static_cast<std::uint32_t>(n)); }
  static Value number64(std::uint64_t n) {
    Value v(Kind::kNumber64);
    v.number_ = n;
    return v;
  }
  static Value signed64(std::int64_t n) { return number64(static_cast<std::uint64_t>(n)); }
  // The exact bytes of a fixed cell (their count must equal the field's width).
  static Value fixed(std::span<const std::uint8_t> bytes) { return Value(Kind::kFixed, bytes); }
  static Value fixed(std::string_view bytes) { return fixed(as_bytes(bytes)); }
  // The bytes of a TEXT or BYTES cell.
  static Value variable(std::span<const std::uint8_t> bytes) {
    return Value(Kind::kVariable, bytes);
  }
  static Value variable(std::string_view bytes) { return variable(as_bytes(bytes)); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  std::uint64_t number() const { return number_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The bytes the value contributes to a cell and to its mero leaf: 1 for a boolean, 4 or 8
  // little-endian for numbers, the bytes themselves otherwise; nothing for null.
  std::size_t encoded_size() const;
  void encode(std::uint8_t* out) const;

 private:
  explicit Value(Kind kind) : kind_(kind) {}
  Value(Kind kind, std::span<const std::uint8_t> bytes)
      : kind_(kind), data_(bytes.data()), size_(bytes.size()) {}
  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  Kind kind_;
  std::uint64_t number_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline std::size_t Value::encoded_size() const {
  switch (kind_) {
    case Kind::kNull:
      return 0;
    case Kind::kBool:
      return 1;
    case Kind::kNumber32:
      return 4;
    case Kind::kNumber64:
      return 8;
    default:
      return size_;
  }
}

inline void Value::encode(std::uint8_t* out) const {
  switch (kind_) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      *out = static_cast<std::uint8_t>(number_);
      return;
    case Kind::kNumber32: {
      const auto n = static_cast<std::uint32_t>(number_);
      std::memcpy(out, &n, 4);  // little-endian host (byte_order.h asserts it)
      return;
    }
    case Kind::kNumber64:
      std::memcpy(out, &number_, 8);
      return;
    default:
      if (size_ != 0) std::memcpy(out, data_, size_);
      return;
  }
}

struct Cell {
  enum class Kind : std::uint8_t { kNull, kFixed, kVariable };
  Kind kind = Kind::kNull;
  std::span<const std::uint8_t> bytes;  // empty for null

  bool is_null() const { return kind == Kind::kNull; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

}  // namespace qrm
