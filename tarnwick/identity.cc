// Identities of lines: the framed digest, the bcid of (name, kind, seat) and the number a bcid
// is written as.
#include <algorithm>

#include "tarnwick/directory.h"

namespace tarnwick {
namespace {

// The word the namespace key of every bcid is derived from.
constexpr std::string_view kPlatformWord = "quillos";

void append_u64_le(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

void append_framed(std::string& out, std::string_view part) {
  append_u64_le(out, part.size());
  out += part;
}

Bcid first_16(const qrm::Digest& digest) {
  Bcid id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

}  // namespace

qrm::Digest framed_digest(std::span<const std::string_view> parts) {
  qrm::Sha256State state;
  qrm::sha256_init(state);
  std::string frame;
  append_u64_le(frame, parts.size());
  qrm::sha256_update(state, frame);
  for (std::string_view part : parts) {
    frame.clear();
    append_u64_le(frame, part.size());
    qrm::sha256_update(state, frame);
    qrm::sha256_update(state, part);
  }
  return qrm::sha256_final(state);
}

Bcid line_bcid(std::string_view name, std::string_view kind, std::optional<std::string_view> seat) {
  const std::string_view key_parts[] = {"", kPlatformWord};
  const Bcid key = first_16(framed_digest(key_parts));

  std::string identity;
  append_framed(identity, name);
  append_framed(identity, kind);
  append_framed(identity, seat.value_or(std::string_view{}));

  const std::string_view parts[] = {
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), identity};
  return first_16(framed_digest(parts));
}

std::string number_of(const Bcid& bcid) {
  std::uint64_t a = 0;
  for (int i = 7; i >= 0; --i) a = (a << 8) | bcid[i];
  int d[10];
  for (int& digit : d) {
    digit = static_cast<int>(a % 10);
    a /= 10;
  }
  // The first digit of the area code and of the exchange never read 0 or 1.
  d[0] = (d[0] & 7) + 2;
  d[3] = (d[3] & 7) + 2;
  std::string out = "(000) 000-0000";
  constexpr int kSlots[10] = {1, 2, 3, 6, 7, 8, 10, 11, 12, 13};
  for (int k = 0; k < 10; ++k) out[kSlots[k]] = static_cast<char>('0' + d[k]);
  return out;
}

}  // namespace tarnwick
