#include "dnsx/role_inference.h"

#include <string>
#include <string_view>

#include "chassis/environment.h"
#include "dnsx/resolve.h"
#include "platform/net.h"

namespace dnsx {
namespace {

// The host of an address text: the part before its first ':', or for a bracketed IPv6 address
// the text inside the brackets. Cutting "[fd00::1]:7070" at its first ':' would leave "[", the
// same for every IPv6 address, and make any two of them look like one host.
std::string address_host(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  return std::string(address.substr(0, address.find(':')));
}

bool resolves_to_host(const std::string& dns_path, const std::string& name,
                      const std::string& host) {
  auto address = dnsx::resolve_first(dns_path, name);
  return address && address_host(*address) == host;
}

}  // namespace

velmara::Role infer_role() {
  const std::string dns_path = chassis::table_path("dns.qrm");
  auto phonebook = dnsx::resolve_first(dns_path, "phonebook");
  if (!phonebook) return velmara::Role::kSpoke;
  const std::string host = address_host(*phonebook);
  const std::string chassis = chassis::chassis_name();
  if (resolves_to_host(dns_path, chassis + "-mesh", host)) return velmara::Role::kAuthority;
  if (resolves_to_host(dns_path, chassis, host)) return velmara::Role::kAuthority;
  return platform::probe_listen(host) ? velmara::Role::kAuthority : velmara::Role::kSpoke;
}

}  // namespace dnsx
