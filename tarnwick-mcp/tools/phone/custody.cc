#include "tarnwick-mcp/tools/phone/custody.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "chassis/programs.h"
#include "platform/process.h"
#include "tarnwick-mcp/screen/text_screen.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kCredentialMaterial = "credential-material";
constexpr std::string_view kCofferName = "coffer-name";

// The listing runs inside a tool call (every phone_dir and phone_whois takes one), so a secret
// store that hangs must not hang the server with it: past this the program is killed and the
// listing counts as failed.
constexpr std::chrono::milliseconds kListingTimeout{5000};

}  // namespace

std::optional<std::string> custody_finding(std::string_view text,
                                           const std::vector<std::string>& coffer_names) {
  // Tokens are judged as they stand, nothing trimmed from their ends.
  const auto key_shaped_token = [&] {
    bool found = false;
    for_each_token(text, [&](std::string_view token) { found = found || is_key_shaped(token); });
    return found;
  };
  if (has_credential_word(text) || mentions_private_key(text) || key_shaped_token()) {
    return std::string(kCredentialMaterial);
  }
  if (any_occurs_as_word(text, coffer_names)) return std::string(kCofferName);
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
