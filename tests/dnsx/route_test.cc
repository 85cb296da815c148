/*
 * Tests dnsx::route_class, which ranks an address text by how this machine would reach it. Also
 * covered are the view display and route word helpers, and the platform listen, probe and address
 * functions they rest on. Loopback addresses give the this, site-local and routed classes without
 * a network. Text that does not parse or resolve falls to no route.
 */
#include <gtest/gtest.h>

#include "dnsx/resolve.h"
#include "platform/net.h"

namespace {

using dnsx::RouteClass;

TEST(RouteClass, RanksLoopbackAddressesAndFailures) {
  struct Case {
    const char* address;
    RouteClass route;
  } cases[] = {
      {"127.0.0.1:9", RouteClass::kThis},
      {"127.0.0.1", RouteClass::kThis},         // no port: ":9" is appended
      {"127.0.0.1: +09 ", RouteClass::kThis},   // the port is read trimmed
      {"localhost:7070", RouteClass::kThis},    // host names go through the system resolver
      {"127.0.0.2:9", RouteClass::kSiteLocal},  // answered from 127.0.0.1, same /24
      {"127.1.0.1:9", RouteClass::kRouted},
      {"no-such-host.invalid:80", RouteClass::kNoRoute},
      {"no-such-host.invalid", RouteClass::kNoRoute},
      {"[127.0.0.1:9", RouteClass::kNoRoute},
      {"", RouteClass::kNoRoute},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsx::route_word(dnsx::route_class(c.address)), dnsx::route_word(c.route))
        << c.address;
  }
}

TEST(RouteClass, Ipv6Loopback) {
  platform::SocketAddress v6_loopback;
  v6_loopback.family = platform::AddressFamily::kIpv6;
  v6_loopback.ip[15] = 1;
  v6_loopback.port = 9;
  // When ::1 has no local route the test is skipped rather than failed.
  if (!platform::route_local_address(v6_loopback)) GTEST_SKIP() << "no IPv6 on this machine";
  EXPECT_EQ(dnsx::route_class("[::1]:9"), RouteClass::kThis);
  EXPECT_EQ(dnsx::route_class("[::1]"), RouteClass::kThis);  // "1]" is no port: ":9" appended
}

TEST(Views, DisplayAndDirectAddress) {
  EXPECT_EQ(dnsx::view_display({"10.1.2.3:7070", "wg0", RouteClass::kSiteLocal}),
            "10.1.2.3:7070 (wg0, site-local)");
  // An empty scope is shown as "-".
  EXPECT_EQ(dnsx::view_display({"a:1", "", RouteClass::kNoRoute}), "a:1 (-, no route)");
  EXPECT_EQ(dnsx::route_word(RouteClass::kThis), "this");
  EXPECT_EQ(dnsx::route_word(RouteClass::kRouted), "routed");

  // view_for classifies the given address on the spot and keeps the scope text as given.
  const dnsx::View from = dnsx::view_for("127.0.0.1:7070", "--from");
  EXPECT_EQ(from.address, "127.0.0.1:7070");
  EXPECT_EQ(from.scope, "--from");
  EXPECT_EQ(from.route, RouteClass::kThis);
}

TEST(Platform, ListenProbeAndLocalAddress) {
  // Port 0 lets the system choose a free port, which local_address then reports.
  auto loopback = platform::resolve_address_text("127.0.0.1:0");
  ASSERT_TRUE(loopback) << loopback.error().message;
  auto listener = platform::TcpListener::listen(*loopback);
  ASSERT_TRUE(listener) << listener.error().message;
  auto bound = listener->local_address();
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(platform::address_text(*bound), "127.0.0.1:" + std::to_string(bound->port));

  // probe_listen takes a bare host without a port and succeeds only where this machine can listen.
  EXPECT_TRUE(platform::probe_listen("127.0.0.1"));
  // TEST-NET-3 belongs to no machine, so nothing can listen there.
  EXPECT_FALSE(platform::probe_listen("203.0.113.9"));
  EXPECT_FALSE(platform::probe_listen("no-such-host.invalid"));
}

}  // namespace
