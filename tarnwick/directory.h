// The directory of lines: tarnwick.qrm, an append-only table of enrolments. Every operation
// opens the table afresh; only which rows hold which name and bcid is remembered between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hashing/sha256.h"
#include "qrm-core/table.h"
#include "tarnwick/line.h"

namespace tarnwick {

// The phone's content address: SHA-256 over the number of parts, then each part's length in
// bytes and its bytes (counts and lengths as unsigned 64-bit little-endian), so no two
// different part lists frame to the same bytes.
[[nodiscard]] qrm::Digest framed_digest(std::span<const std::string_view> parts);

// The identity of the line (name, kind, seat); an absent seat frames as the empty seat.
[[nodiscard]] Bcid line_bcid(std::string_view name, std::string_view kind,
                             std::optional<std::string_view> seat);

// The line's number, "(NXX) NXX-XXXX", derived from the bcid.
[[nodiscard]] std::string number_of(const Bcid& bcid);

// TARNWICK_DB when set and non-empty, else the chassis table path of "tarnwick.qrm".
[[nodiscard]] std::string directory_path();

// A table beside the directory named from its stem: ("/d/tarnwick.qrm", "-inbox.qrm") gives
// "/d/tarnwick-inbox.qrm"; a file name without a stem uses "tarnwick".
[[nodiscard]] std::string companion_path(const std::string& directory_path,
                                         std::string_view suffix);

struct Directory {
  std::string path;
};

// Creates the table (its six columns, room for 256 rows) when no file is at path; an existing
// file is left as it is. A creation failure is the store's error name ("QRM_E_IO").
[[nodiscard]] std::expected<Directory, std::string> open_directory(const std::string& path);

// The current lines: the newest live row of each bcid, ordered by that row, oldest first. Rows
// that are torn, dead or unreadable are skipped; a null text reads as empty and invalid UTF-8
// is replaced. A table that cannot be opened gives the store's error name.
[[nodiscard]] std::expected<std::vector<Line>, std::string> read_lines(const Directory& directory);

// The line a key names: the digits of a number, a bcid hex prefix of more than 3 digits, or a
// name (ASCII case-insensitive); when several match, the newest wins. Absent when none does.
// A key that can only be a name is looked up through the process's indexes of the directory,
// which read only the rows added since the last lookup and the rows named so.
[[nodiscard]] std::expected<std::optional<Line>, std::string> resolve_line(
    const Directory& directory, std::string_view key);

// One reading of the directory (a snapshot). Resolving a key turns only the answer into a
// Line, so a lookup in a large directory costs a pass over its rows and no allocation per row.
class DirectoryReader {
 public:
  [[nodiscard]] static std::expected<DirectoryReader, std::string> open(const Directory& directory);
  // The current lines, as read_lines gives them.
  [[nodiscard]] std::vector<Line> lines() const;
  // The line resolve_line gives for key; absent when none matches.
  [[nodiscard]] std::optional<Line> match(std::string_view key) const;
  // The line whose bcid this is; absent when the directory has none.
  [[nodiscard]] std::optional<Line> line_with(const Bcid& bcid) const;

 private:
  explicit DirectoryReader(qrm::Table table) : table_(std::move(table)) {}
  template <class Visit>
  void for_each_line_row(Visit&& visit) const;
  qrm::Table table_;
};

// The refusal text when the name cannot be enrolled; absent when it can.
[[nodiscard]] std::optional<std::string> check_enrollment_name(std::string_view name);

struct Enrolment {
  Line line;
  bool newly_enrolled = false;
};

// Enrols the line (name, kind, seat) unless a line with its bcid is already there, which is
// then returned with newly_enrolled false and nothing written. A "module" line (kind compared
// ASCII case-insensitively) needs its file's path as the seat: its bcid is the content id of
// the file (first 16 bytes of its SHA-256), its seat the canonical path, and an enrolled module
// whose file now holds the same content is returned instead. Errors: the name refusal, the
// module refusals ("module content {path}: {error}", "module path {path}: {error}"), or the
// store's error name when the table cannot be read, opened for writing, appended or committed.
[[nodiscard]] std::expected<Enrolment, std::string> enroll_line(
    const Directory& directory, std::string_view name, std::string_view kind,
    std::optional<std::string_view> seat, std::int64_t enrolled_at);

}  // namespace tarnwick
