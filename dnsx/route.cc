// The route check and the display of views.
#include <algorithm>
#include <cstddef>

#include "dnsx/resolve.h"
#include "platform/net.h"
#include "wire/text.h"

namespace dnsx {
namespace {

// The same leading bytes of the two addresses: the first three octets of IPv4 (a /24), the
// first 64 bits of IPv6.
bool same_site(const platform::SocketAddress& a, const platform::SocketAddress& b) {
  const std::size_t prefix = a.family == platform::AddressFamily::kIpv4 ? 3 : 8;
  return std::equal(a.ip.begin(), a.ip.begin() + prefix, b.ip.begin());
}

}  // namespace

RouteClass route_class(std::string_view address) {
  std::string text(address);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos ||
      !platform::parse_port(wire::trim(std::string_view(text).substr(colon + 1)))) {
    text += ":9";
  }
  // The port may carry blanks around it here, which the resolver would refuse.
  const std::size_t last = text.rfind(':');
  auto port = platform::parse_port(wire::trim(std::string_view(text).substr(last + 1)));
  std::string_view host = std::string_view(text).substr(0, last);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto target = platform::resolve_first_address(std::string(host), *port);
  if (!target) return RouteClass::kNoRoute;
  auto local = platform::route_local_address(*target);
  if (!local) return RouteClass::kNoRoute;
  if (local->family != target->family) return RouteClass::kRouted;
  if (std::ranges::equal(local->ip_bytes(), target->ip_bytes())) return RouteClass::kThis;
  if (same_site(*local, *target)) return RouteClass::kSiteLocal;
  return RouteClass::kRouted;
}

View view_for(std::string_view address, std::string_view label) {
  return View{std::string(address), std::string(label), route_class(address)};
}

std::string_view route_word(RouteClass route) {
  switch (route) {
    case RouteClass::kThis:
      return "this";
    case RouteClass::kSiteLocal:
      return "site-local";
    case RouteClass::kRouted:
      return "routed";
    case RouteClass::kNoRoute:
      break;
  }
  return "no route";
}

std::string view_display(const View& view) {
  return view.address + " (" + (view.scope.empty() ? std::string("-") : view.scope) + ", " +
         std::string(route_word(view.route)) + ")";
}

}  // namespace dnsx
