// The commands of the `qrm` operator tool, one function each; main (qrm_tool.cc) reads the
// command line and calls them.
//
// Every command prints its result on standard output and its diagnostics on standard error,
// each prefixed "qrm: " and naming the file (store errors by their QRM_E_ names with the
// registry's explanation, and the OS cause behind a QRM_E_IO), and returns the exit status:
// kOk, kFailed (the file or the input is refused, or verify found problems) or kUsage.
// Commands run on the main thread only; they keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qrm-core/codes.h"
#include "qrm-core/schema.h"

namespace qrm_tool {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Rows a new table reserves before its heap unless --rows says otherwise.
inline constexpr std::uint64_t kDefaultRowCapacity = 1024;

// What append reads at most: one line, and the whole input (every line is held until all are
// checked).
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
inline constexpr std::uint64_t kMaxInputBytes = std::uint64_t{1} << 30;

// Reading tables (inspect.cc). info: superblock, current commit, trailer and schema. rows: one
// JSON object per live row (row_json), in row order. verify: full validation plus every row's
// check and every cell, one line per finding; kOk only when nothing is wrong. digest: the mero
// digest as 64 hex characters.
int info(const std::string& path);
int rows(const std::string& path);
int verify(const std::string& path);
int digest(const std::string& path);

// Schemas (schema_json.cc). schema: the table's fields as the JSON array create takes, one
// field per line. create: a new table with the fields of the JSON array in schema_path,
// reserving row_capacity rows; never replaces an existing file.
int schema(const std::string& path);
int create(const std::string& path, const std::string& schema_path, std::uint64_t row_capacity);

// append (append.cc): the rows on standard input, one JSON object per line in the form rows
// prints, appended and committed together, or none of them. Every line is read and checked
// before the table's writer is opened, so other writers are kept out only while the rows are
// written, not while the input arrives.
int append(const std::string& path);

// The schema JSON: an array of {"name", "type", and optionally "len", "scale", "hint",
// "nullable"} in schema order. "type" is the registry's name, or the number of a tag the
// registry knows without a name; "len", "scale" and "hint" appear when they differ from what
// create derives when they are absent (0, the type's default scale, 0).
std::string schema_text(std::span<const qrm::Field> fields);
// The field specifications of a schema JSON text, or a message naming the first field at fault
// by its position (from 0) and name. Catches what layout_fields would refuse without naming a
// field (unknown keys and types, a missing or zero len, names equal when case is ignored).
[[nodiscard]] std::expected<std::vector<qrm::FieldSpec>, std::string> field_specs_from_json(
    std::string_view text);

// "QRM_E_NAME — explanation".
std::string describe(qrm::Code code);
// Prints "qrm: {where}: {describe(code)}", with the OS cause of a QRM_E_IO the store recorded
// since the last qrm::clear_io_cause(); returns kFailed.
int refuse(const std::string& where, qrm::Code code);
// Prints "qrm: {message}"; returns kFailed.
int fail(const std::string& message);

}  // namespace qrm_tool
