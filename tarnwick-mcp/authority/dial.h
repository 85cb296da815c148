// Dialling the views of `phonebook` one after another: the authority client's exchanges and a
// spoke's replica pulls both go through it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chassis/environment.h"
#include "dnsx/resolve.h"

namespace tarnwick_mcp::authority_detail {

// Why one view did not serve. `final` ends the dialling with this failure as it stands (the
// authority has answered for good: it refused the capability, or took a notification); any
// other failure is recorded and the next view is tried.
struct ViewError {
  std::string text;
  bool final = false;
  std::uint16_t status = 0;  // the HTTP status the view answered, when not 200
};

// The views of `phonebook` in the chassis's dns table, nearest first, or the resolver's text.
inline std::expected<std::vector<dnsx::View>, std::string> phonebook_views() {
  return dnsx::resolve_views(chassis::table_path("dns.qrm"), "phonebook");
}

// Tries attempt(view) for each view in order and gives the first success. A final failure is
// returned at once; when every view failed the text is the recorded "{view display}: {error}"
// joined with "; ", or "no live view to dial" when there was no view.
template <typename Attempt>
auto dial_views(const std::vector<dnsx::View>& views, Attempt&& attempt)
    -> decltype(attempt(views.front())) {
  std::string failures;
  for (const dnsx::View& view : views) {
    auto answered = attempt(view);
    if (answered || answered.error().final) return answered;
    if (!failures.empty()) failures += "; ";
    failures += dnsx::view_display(view) + ": " + answered.error().text;
  }
  if (views.empty()) failures = "no live view to dial";
  return std::unexpected(ViewError{std::move(failures)});
}

}  // namespace tarnwick_mcp::authority_detail
