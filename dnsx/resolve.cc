// The two resolvers over dns.qrm.
#include "dnsx/resolve.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>

#include "chassis/tables.h"
#include "platform/net.h"
#include "qrm-core/table.h"
#include "wire/text.h"

namespace dnsx {
namespace {

// Bounds both resolvers: resolve_first counts lookups and resolve_views counts distinct names
// visited. chain_too_long writes the number 16 as text, so the two must change together.
constexpr int kMaxLinks = 16;

// The live rows of dns.qrm, read once per resolution.
struct DnsRow {
  // The row's position from row.row(). resolve_views uses it to break ties, so within one route
  // class a later row ranks first.
  std::uint64_t index = 0;
  std::string name;
  std::string value;  // a null cell reads as empty
  std::string scope;  // empty without a scope column
};

// The name and value columns are checked before any row is read, so a schema without them fails
// even on an empty table. A missing scope column gives empty scopes, not an error.
std::expected<std::vector<DnsRow>, std::string> read_dns(const std::string& dns_path) {
  auto table = chassis::read_table(dns_path);
  if (!table) return std::unexpected(chassis::store_error("open dns.qrm", table.error().code));
  const auto name_at = qrm::field_position(*table, "name");
  const auto value_at = qrm::field_position(*table, "value");
  if (!name_at || !value_at) return std::unexpected(std::string("dns.qrm lacks name/value"));
  const auto scope_at = qrm::field_position(*table, "scope");
  std::vector<DnsRow> rows;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    auto name = row.text(name_at);
    if (!name) return;  // a row without a name answers no name
    rows.push_back(DnsRow{row.row(), std::move(*name), row.text(value_at).value_or(""),
                          scope_at ? row.text(scope_at).value_or("") : ""});
  });
  return rows;
}

std::string no_live_name(std::string_view name) {
  return "dns.qrm has no live name '" + std::string(name) + "'";
}

std::string chain_too_long(std::string_view name) {
  return "dns.qrm name chain from '" + std::string(name) + "' exceeds 16 links";
}

}  // namespace

bool is_address_text(std::string_view text) {
  // Only the text after the last ':' is tested. "host:7070" is an address, while "[fd00::1]" is a
  // name because "1]" is no port.
  const std::size_t colon = text.rfind(':');
  return colon != std::string_view::npos && platform::parse_port(text.substr(colon + 1));
}

std::expected<std::string, std::string> resolve_first(const std::string& dns_path,
                                                      std::string_view name) {
  auto rows = read_dns(dns_path);
  if (!rows) return std::unexpected(rows.error());
  std::string current(name);
  // Each lookup scans every row. A cycle such as a→b→a keeps looping until the sixteenth lookup
  // and then fails with chain_too_long.
  for (int lookup = 0; lookup < kMaxLinks; ++lookup) {
    const DnsRow* last = nullptr;
    for (const DnsRow& row : *rows) {
      // The last matching row wins, so a later row overrides earlier ones for the same name. Its
      // value is used untrimmed.
      if (wire::ascii_iequals(row.name, current)) last = &row;
    }
    // Reports the name that failed at this step, which can be a link in the chain rather than the
    // requested name.
    if (last == nullptr) return std::unexpected(no_live_name(current));
    if (is_address_text(last->value)) return last->value;
    current = last->value;
  }
  return std::unexpected(chain_too_long(name));
}

std::expected<std::vector<View>, std::string> resolve_views(const std::string& dns_path,
                                                            std::string_view name) {
  auto rows = read_dns(dns_path);
  if (!rows) return std::unexpected(rows.error());

  struct Candidate {
    std::uint64_t index;
    View view;
  };
  std::deque<std::string> queue{std::string(name)};
  std::vector<std::string> visited;
  std::vector<Candidate> candidates;
  std::optional<std::string> first_dead_end;

  while (!queue.empty()) {
    std::string current = std::move(queue.front());
    queue.pop_front();
    const bool seen = std::any_of(visited.begin(), visited.end(), [&](const std::string& v) {
      return wire::ascii_iequals(v, current);
    });
    if (seen) continue;
    // This runs after the seen check, so only new names count. A seventeenth distinct name fails
    // the whole call even when candidates were already found.
    if (visited.size() == kMaxLinks) return std::unexpected(chain_too_long(name));
    visited.push_back(current);

    bool matched = false;
    for (const DnsRow& row : *rows) {
      if (!wire::ascii_iequals(row.name, current)) continue;
      const std::string_view value = wire::trim(row.value);
      // Blank values do not set matched, so a name whose rows are all blank counts as a dead end.
      if (value.empty()) continue;
      matched = true;
      if (!is_address_text(value)) {
        queue.emplace_back(value);
        continue;
      }
      // Duplicates are compared exactly on the trimmed text. The first row met keeps its index and
      // scope.
      const bool duplicate =
          std::any_of(candidates.begin(), candidates.end(),
                      [&](const Candidate& c) { return c.view.address == value; });
      if (duplicate) continue;
      candidates.push_back(
          Candidate{row.index, View{std::string(value), row.scope, route_class(value)}});
    }
    if (!matched && !first_dead_end) first_dead_end = current;
  }

  if (candidates.empty())
    return std::unexpected(no_live_name(first_dead_end.value_or(std::string(name))));
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Swapping the indexes sorts route ascending and index descending. For example, site-local
    // candidates from rows 3 and 7 come out as row 7, then row 3. Each row yields at most one
    // candidate, so indexes are distinct and the order is total.
    return std::tuple(a.view.route, b.index) < std::tuple(b.view.route, a.index);
  });
  std::vector<View> views;
  views.reserve(candidates.size());
  for (Candidate& c : candidates) views.push_back(std::move(c.view));
  return views;
}

}  // namespace dnsx
