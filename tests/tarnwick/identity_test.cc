/*
 * Checks the helpers that turn a line's name, kind and seat into a 16-byte bcid, and that bcid
 * into a phone-style number and into hex. Each expected bcid is rebuilt by hand from SHA-256 and a
 * framing rule. The rule writes an 8-byte little-endian count of parts, then each part preceded by
 * its own 8-byte little-endian length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hashing/sha256.h"
#include "tarnwick/directory.h"

namespace tarnwick {
namespace {

// Lowest byte first, as the framing rule needs: 2 becomes the byte 0x02 followed by seven zero
// bytes.
std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// Prefixing each part with its length is what keeps "ab"+"c" apart from "a"+"bc" in the framed
// input.
std::string with_length(const std::string& part) { return le64(part.size()) + part; }

// Only bytes 0 to 7 come from a, lowest byte first, so the expected number depends on a alone.
Bcid bcid_with_low_word(std::uint64_t a) {
  Bcid id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(a >> (8 * i));
  for (int i = 8; i < 16; ++i) id[i] = 0xA5;  // the high half never shows in the number
  return id;
}

// The digits of 1234567890, lowest first, are 0 9 8 7 6 5 4 3 2 1. The expected "(298) 965-4321"
// keeps that order and changes only the first digit of the area code (0 shown as 2) and of the
// exchange (7 shown as 9).
TEST(NumberOf, DigitsOfTheLowWordLowestFirst) {
  struct Case {
    std::uint64_t a;
    const char* number;
  } cases[] = {
      {0, "(200) 200-0000"},          {1234567890, "(298) 965-4321"},
      {9, "(300) 200-0000"},           // 9 & 7 = 1: an area code never starts 0 or 1
      {9000, "(200) 300-0000"},        // the exchange likewise
      {UINT64_MAX, "(716) 355-9073"},  // 18446744073709551615: only the ten lowest digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_of(bcid_with_low_word(c.a)), c.number) << c.a;
  }
}

// The bcid rebuilt here from SHA-256 and the framing rule, not through framed_digest.
TEST(LineBcid, MatchesTheFramingRuleBuiltByHand) {
  // The key is the first 16 bytes of the digest over the two parts "" and "quillos", framed by the
  // same rule as the identity.
  const std::string key_frame = le64(2) + with_length("") + with_length("quillos");
  const qrm::Digest key_digest = qrm::sha256(key_frame);
  const std::string key(key_digest.begin(), key_digest.begin() + 16);

  auto expected_bcid = [&](const std::string& seat) {
    const std::string identity = with_length("alice") + with_length("agent") + with_length(seat);
    const qrm::Digest d = qrm::sha256(le64(2) + with_length(key) + with_length(identity));
    Bcid id{};
    std::copy_n(d.begin(), 16, id.begin());
    return id;
  };

  // An absent seat and an empty seat frame alike, so both give the bcid built with an empty seat
  // part.
  EXPECT_EQ(line_bcid("alice", "agent", std::nullopt), expected_bcid(""));
  EXPECT_EQ(line_bcid("alice", "agent", ""), expected_bcid(""));
  EXPECT_EQ(line_bcid("alice", "agent", "s1"), expected_bcid("s1"));
  EXPECT_NE(line_bcid("alice", "agent", "s1"), line_bcid("alice", "agent", "s2"));
  // No folding at this level.
  EXPECT_NE(line_bcid("Alice", "agent", std::nullopt), line_bcid("alice", "agent", std::nullopt));
  // Lengths keep the parts apart.
  EXPECT_NE(line_bcid("ab", "c", std::nullopt), line_bcid("a", "bc", std::nullopt));
}

TEST(FramedDigest, CountsAndLengthsFrameTheParts) {
  EXPECT_EQ(framed_digest({}), qrm::sha256(le64(0)));
  const std::string_view parts[] = {"ab", "", "c"};
  EXPECT_EQ(framed_digest(parts),
            qrm::sha256(le64(3) + with_length("ab") + with_length("") + with_length("c")));
}

TEST(BcidHex, LowercaseFirstByteFirst) {
  Bcid id{};
  id[0] = 0xAB;
  id[15] = 0x0F;
  EXPECT_EQ(bcid_hex(id), "ab00000000000000000000000000000f");
}

}  // namespace
}  // namespace tarnwick
