#include "dnsx/role_inference.h"

#include <string>
#include <string_view>

#include "chassis/environment.h"
#include "dnsx/resolve.h"
#include "platform/file.h"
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

InferredRole infer_role_with_reason() {
  const std::string dns_path = chassis::table_path("dns.qrm");
  if (!platform::path_exists(dns_path)) {
    return {velmara::Role::kSpoke, "the default without dns.qrm in the chassis root"};
  }
  auto phonebook = dnsx::resolve_first(dns_path, "phonebook");
  if (!phonebook) {
    return {velmara::Role::kSpoke,
            "the default when phonebook does not resolve: " + phonebook.error()};
  }
  const std::string host = address_host(*phonebook);
  const std::string chassis = chassis::chassis_name();
  const std::string points = "inferred: phonebook points to " + *phonebook + " in dns.qrm";
  if (resolves_to_host(dns_path, chassis + "-mesh", host)) {
    return {velmara::Role::kAuthority, points + ", where " + chassis + "-mesh points"};
  }
  if (resolves_to_host(dns_path, chassis, host)) {
    return {velmara::Role::kAuthority,
            points + ", where this chassis's name " + chassis + " points"};
  }
  if (platform::probe_listen(host)) {
    return {velmara::Role::kAuthority, points + ", an address this machine can listen on"};
  }
  return {velmara::Role::kSpoke, points + ", not this machine"};
}

velmara::Role infer_role() { return infer_role_with_reason().role; }

}  // namespace dnsx
