// help and help {domain}: what the caller can reach through the cash line.
#include <algorithm>
#include <map>

#include "chassis/environment.h"
#include "chassis/table_rows.h"
#include "tarnwick-mcp/tools/cash/cash.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The tools a caller under the cash plan reaches beyond the table-listed ones.
constexpr std::string_view kCashPlanExtras[] = {"rmm_read", "rmm_history", "dnx_pull",
                                                "table_pull"};

// Domains sorted by bytes (std::string compares its chars as unsigned), each with its verbs in
// the order first met.
class Domains {
 public:
  void add(std::string_view domain) { verbs_.try_emplace(std::string(domain)); }
  void add(std::string_view domain, std::string_view verb) {
    std::vector<std::string>& verbs = verbs_[std::string(domain)];
    if (std::ranges::find(verbs, verb) == verbs.end()) verbs.emplace_back(verb);
  }
  // Through its cash name; a tool without one adds nothing.
  void add_tool(std::string_view tool) {
    const std::optional<std::string_view> name = cash_name_of(tool);
    if (!name) return;
    const std::size_t dot = name->find('.');
    add(name->substr(0, dot), name->substr(dot + 1));
  }

  std::string listing() const {
    std::string out = "domains:";
    for (const auto& [domain, verbs] : verbs_) out += " " + domain;
    return out;
  }
  std::optional<std::string> verbs_of(std::string_view domain) const {
    const auto found = verbs_.find(domain);
    if (found == verbs_.end()) return std::nullopt;
    return std::string(domain) + ": " + wire::join(found->second, " ");
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> verbs_;
};

// Every non-empty domain of waymark.qrm's live rows; nothing when the table cannot be read.
void add_route_domains(Domains& domains) {
  auto table = chassis::read_table(chassis::table_path("waymark.qrm"));
  if (!table) return;
  const auto column = qrm::field_position(*table, "domain");
  if (!column) return;
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    const std::optional<std::string> domain = row.text(column);
    if (domain && !domain->empty()) domains.add(*domain);
  });
}

}  // namespace

std::string cash_help(const ToolCall& call, const CashRoutes& routes,
                      std::optional<std::string_view> domain) {
  Domains domains;
  for (const std::string& tool : call.plan.tools) domains.add_tool(tool);
  if (call.plan.name == "cash") {
    for (std::string_view tool : routes.table_listed_tools()) domains.add_tool(tool);
    for (std::string_view tool : kCashPlanExtras) domains.add_tool(tool);
  }
  for (std::string_view verb : dnx_verbs()) domains.add("dnx", verb);
  for (const std::shared_ptr<Mount>& mount : call.state.mounts->list()) {
    domains.add(mount->name());
    for (const std::string& tool : mount->tool_names()) {
      if (!tool.empty()) domains.add(mount->name(), tool);
    }
  }
  add_route_domains(domains);

  if (!domain) return domains.listing();
  return domains.verbs_of(*domain).value_or("unknown domain: " + std::string(*domain));
}

}  // namespace tarnwick_mcp
