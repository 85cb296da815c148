#include "tarnwick-mcp/tools/phone/custody.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "chassis/programs.h"
#include "platform/process.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kCredentialMaterial = "credential-material";
constexpr std::string_view kCofferName = "coffer-name";

// The listing runs inside a tool call (every phone_dir and phone_whois takes one), so a secret
// store that hangs must not hang the server with it: past this the program is killed and the
// listing counts as failed.
constexpr std::chrono::milliseconds kListingTimeout{5000};

constexpr std::array<std::string_view, 4> kCredentialWords = {"pw", "token", "secret", "password"};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Any of the credential words as a whole piece of the text cut at every byte that is not an
// ASCII letter or digit.
bool has_credential_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !is_ascii_alnum(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_ascii_alnum(text[pos])) ++pos;
    if (pos == start) continue;
    const std::string piece = wire::ascii_lower(text.substr(start, pos - start));
    if (std::ranges::find(kCredentialWords, piece) != kCredentialWords.end()) return true;
  }
  return false;
}

// A key- or token-shaped run: 8 bytes or more holding a lower-case and an upper-case ASCII
// letter, a digit, and one of the base64 signs.
bool looks_like_key(std::string_view token) {
  if (token.size() < 8) return false;
  bool lower = false, upper = false, digit = false, sign = false;
  for (char c : token) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    sign = sign || c == '+' || c == '/' || c == '=';
  }
  return lower && upper && digit && sign;
}

// Tokens are the runs between Unicode white space; an invalid byte is not white space.
bool has_key_like_token(std::string_view text) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    std::optional<char32_t> c = wire::decode_utf8(text, pos);
    if (c && wire::is_unicode_space(*c)) {
      if (looks_like_key(text.substr(start, at - start))) return true;
      start = pos;
    }
  }
  return looks_like_key(text.substr(start));
}

// Every occurrence is tried: a name buried in a longer word first may stand alone later.
bool has_whole_word(std::string_view lowered_text, std::string_view lowered_name) {
  for (std::size_t at = lowered_text.find(lowered_name); at != std::string_view::npos;
       at = lowered_text.find(lowered_name, at + 1)) {
    const std::size_t end = at + lowered_name.size();
    const bool open_before = at == 0 || !is_ascii_alnum(lowered_text[at - 1]);
    const bool open_after = end == lowered_text.size() || !is_ascii_alnum(lowered_text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> custody_finding(std::string_view text,
                                           const std::vector<std::string>& coffer_names) {
  if (has_credential_word(text) || wire::to_lower(text).find("private key") != std::string::npos ||
      has_key_like_token(text)) {
    return std::string(kCredentialMaterial);
  }
  const std::string lowered = wire::ascii_lower(text);
  for (const std::string& name : coffer_names) {
    const std::string_view trimmed = wire::trim(name);
    // An empty name would occur everywhere; it names nothing.
    if (trimmed.empty()) continue;
    if (has_whole_word(lowered, wire::ascii_lower(trimmed))) return std::string(kCofferName);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> coffer_listing() {
  platform::SpawnOptions options;
  options.program = chassis::program_path("coffer");
  options.args = {"list"};
  options.pipe_stdin = false;
  auto run = platform::run_to_end(options, {}, kListingTimeout);
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;

  const std::string out = wire::utf8_with_replacement(run->out);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = wire::trim(line);
    if (!line.empty()) names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

}  // namespace tarnwick_mcp
