// A line: an addressable party of the directory (a person, an agent seat, a table with a
// switchboard, a module file), as every phone operation passes it around.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

// A line's 16-byte identity, derived from what the line is (never assigned by a counter).
using Bcid = std::array<std::uint8_t, 16>;

struct Line {
  std::string number;               // "(NXX) NXX-XXXX", derived from the bcid
  std::string name;                 // as enrolled
  std::string kind;                 // "persona", "module", "human", "agent", "table", ...
  std::optional<std::string> seat;  // a seat or host name, a module's file path; may be absent
  Bcid bcid{};

  friend bool operator==(const Line&, const Line&) = default;
};

// 32 lowercase hexadecimal digits, first byte first.
std::string bcid_hex(const Bcid& bcid);

}  // namespace tarnwick
