/*
 * Checks which strings dnsx treats as host-and-port address text, and how
 * platform::split_host_port separates a host from its port. The cases cover bracketed IPv6 hosts,
 * a leading plus sign, and ports at and just past the 16-bit limit.
 */
#include <gtest/gtest.h>

#include "dnsx/resolve.h"
#include "platform/net.h"

namespace {

// The text after the last colon decides. It must be one optional plus followed by digits worth at
// most 65535, so "host:65536" fails while the zero-padded 65535 passes. Blanks, a minus, a second
// plus or an empty port make the whole text a name.
TEST(AddressText, ClassifiesByThePortAfterTheLastColon) {
  struct Case {
    const char* text;
    bool address;
  } cases[] = {
      {"10.1.2.3:7070", true},
      {"[::1]:80", true},
      {"[fe80::1%2]:7070", true},
      {"host:+080", true},
      {"host:0000000000065535", true},  // leading zeros do not count against 16 bits
      {"door.example.net:0", true},
      {"host:65536", false},
      {"host:99999999999999999999", false},
      {"host:", false},
      {"host:+", false},
      {"host:++80", false},
      {"host:-80", false},
      {"host: 80", false},
      {"host:80 ", false},
      {"host:8x", false},
      {"10.0.0.7", false},
      {"[::1]", false},
      {"phonebook", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dnsx::is_address_text(c.text), c.address) << c.text;
}

TEST(AddressText, SplitsHostAndPortForTheResolver) {
  // The brackets are stripped from the host, and "+0070" reads as port 70.
  auto v6 = platform::split_host_port("[fd00::7]:+0070");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fd00::7");
  EXPECT_EQ(v6->port, 70);
  auto named = platform::split_host_port("door.mesh:7070");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host, "door.mesh");
  EXPECT_EQ(named->port, 7070);
  EXPECT_FALSE(platform::split_host_port("door.mesh"));
  EXPECT_FALSE(platform::split_host_port("door.mesh:70000"));
}

}  // namespace
