// Enrolling lines: the name check and the idempotent append, with module lines keyed by the
// content of their file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "qrm-core/value.h"
#include "tarnwick/directory.h"
#include "tarnwick/directory_schema.h"
#include "wire/text.h"

namespace tarnwick {
namespace {

// The verbs of the phone's command line, which no line may be named.
constexpr std::array<std::string_view, 22> kReservedVerbs = {"whoami",
                                                             "enroll",
                                                             "retire",
                                                             "dir",
                                                             "yellow",
                                                             "whois",
                                                             "send",
                                                             "call",
                                                             "pickup",
                                                             "calls",
                                                             "inbox",
                                                             "subscribe",
                                                             "deliver",
                                                             "delegate",
                                                             "mute",
                                                             "streams",
                                                             "rizodez-converge",
                                                             "horizon-converge",
                                                             "ask",
                                                             "install",
                                                             "apps",
                                                             "run"};

constexpr std::string_view kModuleWithoutPath =
    "REFUSED at sender: module enrollment has no path; missing join: module content -> path "
    "view; nothing held";

// The most a module file may hold: a program file is far smaller, and a larger one is taken
// for what it would be at that size, a mistake or a trap.
constexpr std::uint64_t kMaxModuleBytes = std::uint64_t{1} << 30;
constexpr std::string_view kModuleTooLarge = "larger than 1 GiB, the most a module file may hold";

// First 16 bytes of the plain SHA-256 of the file's bytes, hashed as they are read. Only a
// regular file is read (a FIFO or a device is refused without waiting on it); the failure is the
// text shown after "module content {path}: ".
std::expected<Bcid, std::string> content_id(const std::string& path) {
  qrm::Sha256State state;
  qrm::sha256_init(state);
  auto read = platform::read_file_in_pieces(
      path, kMaxModuleBytes,
      [&](std::span<const std::uint8_t> piece) { qrm::sha256_update(state, piece); });
  if (!read) {
    if (read.error().code == EFBIG) return std::unexpected(std::string(kModuleTooLarge));
    return std::unexpected(read.error().message);
  }
  const qrm::Digest digest = qrm::sha256_final(state);
  Bcid id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

bool is_module_kind(std::string_view kind) { return wire::ascii_iequals(kind, "module"); }

// The module line for the file at seat: an enrolled module whose file now holds the same
// content, else a new line keyed by that content and the file's canonical path.
std::expected<Enrolment, std::string> module_candidate(const Directory& directory,
                                                       std::string_view name, std::string_view kind,
                                                       const std::string& path) {
  auto id = content_id(path);
  if (!id) return std::unexpected("module content " + path + ": " + id.error());
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::unexpected("module path " + path + ": " + canonical.error().message);

  auto lines = read_lines(directory);
  if (!lines) return std::unexpected(lines.error());
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (!is_module_kind(it->kind) || !it->seat) continue;
    auto now = content_id(*it->seat);
    if (now && *now == *id) return Enrolment{std::move(*it), false};
  }

  Line line;
  line.number = number_of(*id);
  line.name = std::string(name);
  line.kind = std::string(kind);
  line.seat = wire::utf8_with_replacement(*canonical);
  line.bcid = *id;
  return Enrolment{std::move(line), true};
}

std::expected<void, std::string> append_line(const Directory& directory, const Line& line,
                                             std::int64_t enrolled_at) {
  const std::array<qrm::Value, 6> values = {
      qrm::Value::variable(line.number),
      qrm::Value::fixed(std::span<const std::uint8_t>(line.bcid)),
      qrm::Value::variable(line.name),
      qrm::Value::variable(line.kind),
      line.seat ? qrm::Value::variable(*line.seat) : qrm::Value::null(),
      qrm::Value::signed64(enrolled_at)};
  static_assert(column::kEnrolledAt + 1 == std::tuple_size_v<decltype(values)>);
  if (auto row = chassis::append_and_commit(directory.path, values); !row) {
    return std::unexpected(chassis::store_failure(row.error()));
  }
  return {};
}

}  // namespace

std::optional<std::string> check_enrollment_name(std::string_view name) {
  const std::string_view trimmed = wire::trim(name);
  if (trimmed.empty()) {
    return "REFUSED at sender: empty enrollment name; missing join: enroll -> named directory "
           "identity; nothing held";
  }
  if (trimmed.front() == '-') {
    return "REFUSED at sender: enrollment name '" + std::string(trimmed) +
           "' starts with '-'; missing join: option -> enroll argument; nothing held";
  }
  for (std::string_view verb : kReservedVerbs) {
    if (wire::ascii_iequals(trimmed, verb)) {
      return "REFUSED at sender: enrollment name '" + std::string(trimmed) +
             "' is a tarnwick verb; missing join: verb -> distinct directory identity; nothing "
             "held";
    }
  }
  return std::nullopt;
}

std::expected<Enrolment, std::string> enroll_line(const Directory& directory, std::string_view name,
                                                  std::string_view kind,
                                                  std::optional<std::string_view> seat,
                                                  std::int64_t enrolled_at) {
  if (auto refusal = check_enrollment_name(name)) return std::unexpected(std::move(*refusal));

  Line line;
  if (is_module_kind(kind)) {
    if (!seat) return std::unexpected(std::string(kModuleWithoutPath));
    auto candidate = module_candidate(directory, name, kind, std::string(*seat));
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    if (!candidate->newly_enrolled) return std::move(*candidate);
    line = std::move(candidate->line);
  } else {
    line.bcid = line_bcid(name, kind, seat);
    line.number = number_of(line.bcid);
    line.name = std::string(name);
    line.kind = std::string(kind);
    if (seat) line.seat = std::string(*seat);
  }

  auto lines = read_lines(directory);
  if (!lines) return std::unexpected(lines.error());
  for (Line& existing : *lines) {
    if (existing.bcid == line.bcid) return Enrolment{std::move(existing), false};
  }

  if (auto appended = append_line(directory, line, enrolled_at); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return Enrolment{std::move(line), true};
}

}  // namespace tarnwick
