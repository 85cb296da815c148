// The closed registry of the table store's 30 error codes.
//
// Every store operation returns its result or exactly one Code. Codes 1-23 judge the bytes of
// a file or a value (the same bytes are always refused the same way); codes 100-106 judge an
// attempt (the OS failed, no commit is readable, an address does not name one row) and leave
// the file unjudged. People see a code by its constant name (error_name, "QRM_E_ROW_TORN");
// diagnostics may print the variant name (error_variant, "RowTorn"). The registry texts are
// part of the interface. Everything here is constant data: callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qrm {

enum class Code : std::uint8_t {
  kMagic = 1,
  kLineEndingMangled = 2,
  kVersion = 3,
  kTruncated = 4,
  kHeaderCksum = 5,
  kDataCksum = 6,
  kAlign = 7,
  kRecordLen = 8,
  kFieldOverlap = 9,
  kFieldRange = 10,
  kUnknownType = 11,
  kUnknownCriticalChunk = 12,
  kBlobRange = 13,
  kOverflow = 14,
  kUtf8 = 15,
  kTooManyFields = 16,
  kUnsupportedFeature = 17,
  kTypeMismatch = 18,
  kNullBit = 19,
  kRowCorrupt = 20,
  kRowTorn = 21,
  kValueRange = 22,
  kCapacity = 23,
  kCommitUnstable = 100,
  kNoValidCommit = 101,
  kIo = 102,
  kPinMismatch = 103,
  kMapStale = 104,
  kNoSuchAddress = 105,
  kAmbiguousAddress = 106,
};

struct RegistryEntry {
  Code code;
  std::string_view name;         // "QRM_E_MAGIC"
  std::string_view variant;      // "Magic"
  std::string_view section;      // section reference, e.g. "§4/§14.3"
  std::string_view explanation;  // one sentence
};

// The constant name, e.g. "QRM_E_ROW_TORN" for 21; "QRM_E_UNKNOWN" for a value outside the
// registry (no store operation produces one).
std::string_view error_name(Code code);
// The variant name, e.g. "RowTorn"; "Unknown" outside the registry.
std::string_view error_variant(Code code);
// The 30 entries, in code order.
std::span<const RegistryEntry> error_registry();
// The registry entry of a code, or nullptr outside the registry.
const RegistryEntry* find_registry_entry(Code code);

}  // namespace qrm
