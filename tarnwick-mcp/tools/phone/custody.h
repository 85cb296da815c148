// The custody screen: what may not leave the chassis in a text or a line's name (credential
// material, names held by the secret store), and the secret store's listing it checks against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_mcp {

// "credential-material" or "coffer-name" for the first finding in text, absent when the text
// may go out. `coffer_names` is the secret-store listing.
std::optional<std::string> custody_finding(std::string_view text,
                                           const std::vector<std::string>& coffer_names);
// The secret-store listing: the chassis program coffer run with `list`, one name per line.
// Absent when the program cannot be started, exits non-zero or does not finish in time.
std::optional<std::vector<std::string>> coffer_listing();

}  // namespace tarnwick_mcp
