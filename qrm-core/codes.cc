/*
 * A fixed table maps each error Code to its printable forms, and three lookups read it.
 * find_registry_entry scans for a code's entry, error_name and error_variant turn that entry into
 * text with a fallback for a code not in the table, and error_registry hands out the whole table.
 * Each entry holds the Code, its QRM_E_ name, a shorter variant name and two further strings: a
 * reference and a one-sentence rule. The table is constexpr, so all lookups read the same constant
 * data and none of them changes it.
 */
#include "qrm-core/codes.h"

#include <array>

namespace qrm {
namespace {

// The bound of 30 must match the number of entries listed: a longer list fails to compile. Lookups
// scan in listed order and stop at the first match, so a second entry with an already-listed Code
// could never be found.
constexpr std::array<RegistryEntry, 30> kRegistry = {{
    {Code::kMagic, "QRM_E_MAGIC", "Magic", "§4/§14.3",
     "A file that does not begin with the eight magic bytes is not QRM."},
    {Code::kLineEndingMangled, "QRM_E_LINE_ENDING_MANGLED", "LineEndingMangled", "§4",
     "The PNG-style tripwire: a text-mode transfer that ate the CR is detected, not misread."},
    {Code::kVersion, "QRM_E_VERSION", "Version", "§4",
     "A newer format_major is refused; majors are incompatible by definition."},
    {Code::kTruncated, "QRM_E_TRUNCATED", "Truncated", "§14.3",
     "A file shorter than its own committed extent is refused before any offset in it is "
     "trusted."},
    {Code::kHeaderCksum, "QRM_E_HEADER_CKSUM", "HeaderCksum", "§4/§6",
     "Superblock and schema regions must match their CRCs; a tampered header is a refused "
     "header."},
    {Code::kDataCksum, "QRM_E_DATA_CKSUM", "DataCksum", "§10.3",
     "A row whose seeded CRC fails loses ITSELF, never the table."},
    {Code::kAlign, "QRM_E_ALIGN", "Align", "§3/§14.3",
     "Region offsets keep their declared alignment; misalignment is structural corruption."},
    {Code::kRecordLen, "QRM_E_RECORD_LEN", "RecordLen", "§14.3",
     "record_count may not exceed row_cap, and a raw layout may not disagree with stride."},
    {Code::kFieldOverlap, "QRM_E_FIELD_OVERLAP", "FieldOverlap", "§6",
     "No two fields may claim the same record bytes."},
    {Code::kFieldRange, "QRM_E_FIELD_RANGE", "FieldRange", "§6/§14.3",
     "Every field must lie inside the record; the record region may not invade the heap."},
    {Code::kUnknownType, "QRM_E_UNKNOWN_TYPE", "UnknownType", "§7.1",
     "Reserved out-of-line tags are refused; unknown tags are never guessed at."},
    {Code::kUnknownCriticalChunk, "QRM_E_UNKNOWN_CRITICAL_CHUNK", "UnknownCriticalChunk", "§14.2",
     "An unknown chunk marked CRITICAL refuses the file; skipping it would be silent "
     "misreading."},
    {Code::kBlobRange, "QRM_E_BLOB_RANGE", "BlobRange", "§9.3",
     "A varlen ref is bounds-checked at the moment of dereference, in arithmetic that cannot "
     "wrap."},
    {Code::kOverflow, "QRM_E_OVERFLOW", "Overflow", "§14.3",
     "Any offset computation that would wrap u64 is itself the refusal."},
    {Code::kUtf8, "QRM_E_UTF8", "Utf8", "§6/§7.1",
     "Bytes declared text must be UTF-8; names must be valid and case-fold unique."},
    {Code::kTooManyFields, "QRM_E_TOO_MANY_FIELDS", "TooManyFields", "§6",
     "field_count is capped at 1024 — the DoS bound, not a suggestion."},
    {Code::kUnsupportedFeature, "QRM_E_UNSUPPORTED_FEATURE", "UnsupportedFeature", "§4",
     "An unknown required_features bit refuses the file; optional bits may be ignored, "
     "required ones may not."},
    {Code::kTypeMismatch, "QRM_E_TYPE_MISMATCH", "TypeMismatch", "§7",
     "A cell's shape must match its declared type — on write as on read."},
    {Code::kNullBit, "QRM_E_NULL_BIT", "NullBit", "§10.1",
     "NULL into a non-nullable field is refused; a sort key may not be nullable."},
    {Code::kRowCorrupt, "QRM_E_ROW_CORRUPT", "RowCorrupt", "§8.1",
     "A state word outside the registry, or failing its complement, marks the row "
     "untrustworthy."},
    {Code::kRowTorn, "QRM_E_ROW_TORN", "RowTorn", "§8.1",
     "A row a dead writer never finished is torn — distinct from corrupt, because it means "
     "something different."},
    {Code::kValueRange, "QRM_E_VALUE_RANGE", "ValueRange", "§7.1/§14.3",
     "Values outside their type's law (BOOL > 1, TIME64 past midnight, padding after NUL) are "
     "refused per cell."},
    {Code::kCapacity, "QRM_E_CAPACITY", "Capacity", "§3 (erratum 23)",
     "An append past row_cap is a visible refusal — growth is explicit (Tallow::grow), never "
     "silent."},
    {Code::kCommitUnstable, "QRM_E_COMMIT_UNSTABLE", "CommitUnstable", "§5",
     "Both commit blocks unreadable across retries condemns the attempt, not the file."},
    {Code::kNoValidCommit, "QRM_E_NO_VALID_COMMIT", "NoValidCommit", "§5",
     "No commit has ever succeeded here; there is nothing yet to read."},
    {Code::kIo, "QRM_E_IO", "Io", "—",
     "The operating system failed the attempt; the file remains unjudged."},
    {Code::kPinMismatch, "QRM_E_PIN_MISMATCH", "PinMismatch", "qrm-gen",
     "The file is not the dependency this code was compiled against; the binding fails, not "
     "the file."},
    {Code::kMapStale, "QRM_E_MAP_STALE", "MapStale", "§12.4",
     "The view is shorter than the newest commit claims: the file is fine, the mapping is "
     "behind — remap."},
    {Code::kNoSuchAddress, "QRM_E_NO_SUCH_ADDRESS", "NoSuchAddress", "§13/§19",
     "A portable tombstone names a live mero leaf; absence refuses the attempt rather than "
     "guessing an ordinal."},
    {Code::kAmbiguousAddress, "QRM_E_AMBIGUOUS_ADDRESS", "AmbiguousAddress", "§13/§19",
     "Two content-identical live rows share one mero leaf; address deletion refuses rather than "
     "choosing an ordinal."},
}};

}  // namespace

// A linear scan of the table. The result points into static storage that lives for the whole
// program, or is nullptr when no entry carries the code.
const RegistryEntry* find_registry_entry(Code code) {
  for (const RegistryEntry& entry : kRegistry) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// For a code with no entry, the fallback "QRM_E_UNKNOWN" is returned instead of an empty view, so
// callers always get printable text; every view returned points at a string literal.
std::string_view error_name(Code code) {
  const RegistryEntry* entry = find_registry_entry(code);
  return entry != nullptr ? entry->name : "QRM_E_UNKNOWN";
}

// The same lookup as error_name, with "Unknown" as the fallback for a code that has no entry.
std::string_view error_variant(Code code) {
  const RegistryEntry* entry = find_registry_entry(code);
  return entry != nullptr ? entry->variant : "Unknown";
}

// The span covers the whole static array, all 30 entries in listed order, for callers that list
// every code rather than look one up.
std::span<const RegistryEntry> error_registry() { return kRegistry; }

}  // namespace qrm
