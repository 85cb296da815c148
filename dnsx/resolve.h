// Name resolution over the chassis's dns table (dns.qrm): a name maps to addresses, and a value
// may name another name. Two resolvers read the table: resolve_first gives one address (the
// role decision at start-up), resolve_views gives every candidate address ranked by how near
// its route is.
//
// Nothing is cached: every call opens the table, reads it and closes it, so a replica pulled a
// moment ago is seen by the next call. The route check opens and closes one UDP socket per
// candidate and sends nothing. All functions are reentrant and may be called from any thread.
//
// Error texts (the whole message, shown as is):
//   "open dns.qrm: {QRM_E_ name}"                       the table cannot be opened
//   "dns.qrm lacks name/value"                          the schema has no name or value column
//   "dns.qrm has no live name '{name}'"                 a name with no usable row
//   "dns.qrm name chain from '{name}' exceeds 16 links" more than 16 names followed
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dnsx {

// How near an address is; the declaration order is the ranking.
enum class RouteClass { kThis, kSiteLocal, kRouted, kNoRoute };

// One candidate way to reach a name. scope is empty when the table has no scope column or the
// row's scope is empty.
struct View {
  std::string address;
  std::string scope;
  RouteClass route = RouteClass::kNoRoute;
};

// True when the text is an address: an IPv4 or bracketed IPv6 socket address with a port, or
// any text whose part after the last ':' is a port (decimal digits, optionally after one '+',
// fitting 16 bits). Anything else (a bare host, an IP address without port) is a name.
bool is_address_text(std::string_view text);

// Follows name through the table, at most 16 lookups; the value of the last live row whose
// name matches (ASCII case-insensitively) is taken as stored, and the first address text met
// is the answer.
[[nodiscard]] std::expected<std::string, std::string> resolve_first(const std::string& dns_path,
                                                                    std::string_view name);

// Every candidate address reachable from name (breadth first, values trimmed, each name visited
// once, at most 16 names), nearest route class first and, within a class, the later table row
// first. Never an empty list on success.
[[nodiscard]] std::expected<std::vector<View>, std::string> resolve_views(
    const std::string& dns_path, std::string_view name);

// The route check: resolves the address with the system resolver (":9" is appended when it has
// no port), selects a route to the first socket address with a UDP connect, and compares the
// chosen local address with it. Every failure is kNoRoute.
RouteClass route_class(std::string_view address);

// The view of an address given directly (a --from option): label as scope.
View view_for(std::string_view address, std::string_view label);

// "{address} ({scope}, {route word})", "-" for an empty scope: "10.1.2.3:7070 (wg0, site-local)".
std::string view_display(const View& view);

// "this", "site-local", "routed", "no route".
std::string_view route_word(RouteClass route);

}  // namespace dnsx
