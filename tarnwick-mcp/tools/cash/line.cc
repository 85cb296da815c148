// The cash line's grammar: words, the arguments built from them, the byte range of a read, the
// cash names and the cuts on a character boundary. Pure.
#include <algorithm>
#include <limits>

#include "tarnwick-mcp/tools/cash/cash.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Sets one member of the arguments. A name met again takes the later value in the place of the
// first, so the object never holds a name twice: the server's handlers would read the first of
// two and a mounted server (a JSON parser that keeps the last) the other.
void put(wire::JsonValue& arguments, std::string key, wire::JsonValue value) {
  for (auto& member : *arguments.as_object()) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  arguments.add(std::move(key), std::move(value));
}

struct CashName {
  std::string_view name;
  std::string_view tool;
};

constexpr CashName kCashNames[] = {
    {"phone.dir", "phone_dir"},
    {"phone.whois", "phone_whois"},
    {"phone.text", "phone_text"},
    {"phone.inbox", "phone_inbox"},
    {"phone.read", "phone_read"},
    {"phone.call", "phone_call"},
    {"phone.subscribe", "phone_subscribe"},
    {"phone.unsubscribe", "phone_unsubscribe"},
    {"phone.ask", "phone_ask"},
    {"pool.ask", "pool_ask"},
    {"chassis.run", "chassis_run"},
    {"chassis.seats", "chassis_seats"},
    {"chassis.desk_job", "desk_job"},
    {"chassis.fleet_show", "fleet_show"},
    {"door.who", "door_who"},
    {"door.spokes", "door_spokes"},
    {"door.health", "door_health"},
    {"door.phone_enroll", "phone_enroll"},
    {"door.pool_admit", "pool_admit"},
    {"door.mcp_mount", "mcp_mount"},
    {"door.mcp_unmount", "mcp_unmount"},
    {"door.mcp_mounts", "mcp_mounts"},
    {"door.dnx_pull", "dnx_pull"},
    {"door.table_pull", "table_pull"},
    {"door.rmm_read", "rmm_read"},
    {"door.rmm_history", "rmm_history"},
    {"door.cap_mint", "cap_mint"},
    {"door.cap_revoke", "cap_revoke"},
    {"door.peer_mint", "peer_mint"},
    {"door.peer_revoke", "peer_revoke"},
};

// The member that holds a tool's positional words (chassis_run's are split in two).
std::string_view positional_member(std::string_view tool) {
  if (tool == "phone_read") return "id";
  if (tool == "phone_whois") return "query";
  if (tool == "mcp_unmount") return "name";
  return "args";
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Unsigned decimal digits; a value past 64 bits stays at the largest.
std::optional<std::uint64_t> byte_offset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<std::string> cash_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> scalar = wire::decode_utf8(line, pos);
    if (scalar && wire::is_unicode_space(*scalar)) {
      if (at > start) words.emplace_back(line.substr(start, at - start));
      start = pos;
    }
  }
  if (line.size() > start) words.emplace_back(line.substr(start));
  return words;
}

wire::JsonValue arguments_from_words(std::string_view tool, std::span<const std::string> words) {
  wire::JsonValue arguments = wire::JsonValue::object();
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with("--")) {
      positional.push_back(word);
      continue;
    }
    std::string key = word.substr(2);
    std::ranges::replace(key, '-', '_');
    if (i + 1 == words.size()) {
      put(arguments, std::move(key), true);
      continue;
    }
    const std::string& value = words[++i];
    put(arguments, std::move(key),
        value == "true" ? wire::JsonValue(true) : wire::JsonValue(value));
  }
  if (positional.empty()) return arguments;

  if (tool == "chassis_run") {
    wire::JsonValue rest = wire::JsonValue::array();
    for (std::size_t i = 1; i < positional.size(); ++i) rest.push(positional[i]);
    put(arguments, "cmd", positional.front());
    put(arguments, "args", std::move(rest));
    return arguments;
  }
  std::string name(positional_member(tool));
  if (positional.size() == 1) {
    put(arguments, std::move(name), positional.front());
  } else {
    wire::JsonValue all = wire::JsonValue::array();
    for (std::string_view word : positional) all.push(word);
    put(arguments, std::move(name), std::move(all));
  }
  return arguments;
}

std::expected<ByteRange, std::string> parse_byte_range(std::string_view word,
                                                       std::uint64_t length) {
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return std::unexpected("range needs a:b");
  const std::optional<std::uint64_t> a = byte_offset(word.substr(0, colon));
  if (!a) return std::unexpected("range start must be a byte offset");
  const std::optional<std::uint64_t> b = byte_offset(word.substr(colon + 1));
  if (!b) return std::unexpected("range end must be a byte offset");
  const std::uint64_t start = std::min(*a, length);
  if (*b < start) return std::unexpected("range end precedes start");
  return ByteRange{start, std::min(*b, length)};
}

bool is_object_address(std::string_view word) {
  return word.size() == 64 && std::ranges::all_of(word, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string_view> tool_of_cash_name(std::string_view name) {
  for (const CashName& n : kCashNames) {
    if (n.name == name) return n.tool;
  }
  return std::nullopt;
}

std::optional<std::string_view> cash_name_of(std::string_view tool) {
  for (const CashName& n : kCashNames) {
    if (n.tool == tool) return n.name;
  }
  return std::nullopt;
}

std::string_view cut_on_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A UTF-8 sequence is at most four bytes: a boundary lies within three steps back, unless
  // the bytes there are no UTF-8 at all.
  std::size_t cut = max_bytes;
  while (cut > 0 && max_bytes - cut < 3 && is_continuation(text[cut])) --cut;
  if (is_continuation(text[cut])) cut = max_bytes;
  return text.substr(0, cut);
}

std::string record_head(std::string_view answer) {
  if (answer.size() <= kRecordHeadBytes) return std::string(answer);
  return std::string(cut_on_character(answer, kRecordHeadBytes)) + "…";
}

}  // namespace tarnwick_mcp
