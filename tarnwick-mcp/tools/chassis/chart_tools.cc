// rmm_read and rmm_history: the chassis doctor's chart, rmm.qrm, of this chassis only.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chassis/environment.h"
#include "chassis/table_rows.h"
#include "platform/file.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/replication/replication.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tools/chassis/chassis_tools.h"
#include "velmara-wire/bodies.h"
#include "velmara-wire/refusal.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// The chart's table name without extension: read_held_table takes it bare, while the existence
// check in read_chart adds ".qrm".
constexpr std::string_view kChart = "rmm";
// The card body shows only the first 16 characters of the held root; the structured reply carries
// the root whole.
constexpr std::size_t kRootShown = 16;

// What one call sends: the rows, the note the card gives them, and the since root it answers.
struct ChartAnswer {
  std::vector<std::string> rows;
  std::string note;
  // Set only when the caller sent a non-empty since; rmm_read never sets it.
  std::optional<std::string> since;
};

// The latest row per subject (the `subject` column, else `metric`; without either every row
// stands alone), subjects in the order they first appear.
ChartAnswer latest_per_subject(const HeldTable& held) {
  // A subject column wins over metric; with neither, key_column stays empty and each row gets its
  // own "row:N" key below.
  auto key_column = qrm::field_position(held.table, "subject");
  if (!key_column) key_column = qrm::field_position(held.table, "metric");
  std::vector<std::size_t> latest;  // per subject, the index of its latest row in held.rows
  // Maps a subject key to its slot in latest, so slots keep first-appearance order while their row
  // index moves to later rows.
  std::unordered_map<std::string, std::size_t> slot_of;
  std::size_t index = 0;
  chassis::for_each_live_row(held.table, [&](const chassis::RowReader& row) {
    // A row whose key column has no text gets the key "", so all such rows share one subject.
    const std::string key =
        key_column ? row.text(key_column).value_or("") : "row:" + std::to_string(index);
    // For keys a, b, a at rows 0, 1, 2: a takes slot 0 with row 0, b takes slot 1 with row 1, then
    // a's slot is overwritten with row 2, giving latest = [2, 1].
    auto [slot, added] = slot_of.try_emplace(key, latest.size());
    if (added) {
      latest.push_back(index);
    } else {
      latest[slot->second] = index;
    }
    ++index;
  });
  ChartAnswer answer;
  for (std::size_t i : latest) answer.rows.push_back(held.rows[i]);
  answer.note = std::to_string(latest.size()) + " subject(s) of " +
                std::to_string(held.rows.size()) + " live row(s)";
  return answer;
}

// The rows after the prefix the holder of `since` has; every row when it sent none or one
// unknown here.
std::expected<ChartAnswer, std::string> rows_since(const HeldTable& held, std::string since) {
  ChartAnswer answer;
  const std::string live = std::to_string(held.rows.size());
  std::optional<std::uint64_t> held_rows;
  // With an empty since, held_rows stays empty and every live row is sent.
  if (!since.empty()) {
    auto matched = rows_held(held, since);
    // An error from rows_held ends the call with its message; no rows are sent.
    if (!matched) return std::unexpected(std::move(matched.error()));
    held_rows = *matched;
    answer.since = std::move(since);
  }
  if (held_rows) {
    // With 10 live rows and 7 held, rows 7 to 9 are sent and the note reads "7 already held of 10
    // live".
    answer.rows.assign(held.rows.begin() + static_cast<std::ptrdiff_t>(*held_rows),
                       held.rows.end());
    answer.note = std::to_string(*held_rows) + " already held of " + live + " live";
  } else {
    answer.rows = held.rows;
    answer.note = "root unknown here · all " + live + " row(s) sent";
  }
  return answer;
}

HandlerResult read_chart(const ToolCall& call, bool history) {
  const std::string here = chassis::chassis_name();
  const std::string asked = text_argument(call.arguments, "chassis");
  // The chassis argument is optional and compared without regard to case; any other name is
  // refused, not forwarded.
  if (!asked.empty() && !wire::ascii_iequals(asked, here)) {
    return std::unexpected(refused(velmara::RefusalClass::kNotThisChassis,
                                   asked + " is not " + here + "; ask its spoke"));
  }
  // Checked before reading so that a missing chart is a failure rather than an empty answer that
  // could read as healthy.
  if (!platform::path_exists(chassis::table_path(std::string(kChart) + ".qrm"))) {
    return std::unexpected(failed(
        "rmm.qrm is absent on " + here +
        ": Calibra has written no chart here (lien 1046). A chassis with no chart says so; it "
        "never answers 'healthy' by returning nothing"));
  }
  auto held = read_held_table(kChart);
  if (!held) return std::unexpected(failed(std::move(held.error())));

  // Only rmm_history reads the since argument; rmm_read always takes the latest row per subject.
  auto answer = history ? rows_since(*held, text_argument(call.arguments, "since"))
                        : std::expected<ChartAnswer, std::string>(latest_per_subject(*held));
  if (!answer) return std::unexpected(failed(std::move(answer.error())));

  // Counts the rows sent, not the live rows; the live count is in the note.
  const std::string sent = std::to_string(answer->rows.size()) + " row(s)";
  CardAnswer card;
  card.title = card_title(call.state.livery, "calibra", "RÉGLAGE");
  card.heading = card.title + std::string(kSeparator) + here + std::string(kSeparator) + sent +
                 std::string(kSeparator) + "by " + display_form(call.line);
  card.body = std::string(call.tool) + std::string(kSeparator) + here + std::string(kSeparator) +
              sent + std::string(kSeparator) + "root " + held->root.substr(0, kRootShown) + "\n" +
              answer->note +
              "\nthe rows are in structuredContent, in rmm.qrm's own field names, append order";
  card.what_changed = sent + " read" + std::string(kSeparator) + "nothing written";
  card.structured = velmara::write_chart_pull_reply(here, answer->since, held->root, answer->rows);
  return card;
}

}  // namespace

// The two tools differ only in the history flag passed to read_chart.
HandlerResult rmm_read_tool(const ToolCall& call) { return read_chart(call, false); }
HandlerResult rmm_history_tool(const ToolCall& call) { return read_chart(call, true); }

}  // namespace tarnwick_mcp
