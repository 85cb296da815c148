// What a line hears (its subscriptions, those it inherits by delegation, less its mutes), and
// subscribing and unsubscribing.
#include <map>
#include <span>

#include "chassis/tables.h"
#include "qrm-core/value.h"
#include "tarnwick/phone.h"
#include "wire/text.h"

namespace tarnwick {
namespace {

namespace subs_column {
// Subscription columns, in the order subscribe appends them: the owner's bcid as fixed bytes, then
// the source text.
constexpr std::size_t kOwner = 0;
constexpr std::size_t kSource = 1;
}  // namespace subs_column
namespace deleg_column {
// Delegation columns: the delegating user's bcid, the agent's bcid and a boolean saying whether
// the agent inherits that user's subscriptions.
constexpr std::size_t kUser = 0;
constexpr std::size_t kAgent = 1;
constexpr std::size_t kInherit = 2;
}  // namespace deleg_column
namespace mutes_column {
// Mute columns: the muting line, matched as agent, and the source it no longer hears.
constexpr std::size_t kAgent = 0;
constexpr std::size_t kSource = 1;
}  // namespace mutes_column

// The sources of the live subscription rows of one owner.
std::set<std::string> sources_of(const qrm::Table& subs, const Bcid& owner) {
  // A set, so a source held twice for the owner appears once and in sorted order.
  std::set<std::string> sources;
  chassis::for_each_live_row(subs, [&](const chassis::RowReader& row) {
    if (row.holds(subs_column::kOwner, owner)) {
      // A source that does not read as text counts as the empty source.
      sources.insert(row.text(subs_column::kSource).value_or(""));
    }
  });
  return sources;
}

// The users whose last delegation row to the agent inherits.
std::set<Bcid> inheriting_users(const qrm::Table& deleg, const Bcid& agent) {
  // Keyed by user, so a later row visited for the same user replaces the flag of an earlier one:
  // inherit true, then false, leaves that user out.
  std::map<Bcid, bool> inherits;
  chassis::for_each_live_row(deleg, [&](const chassis::RowReader& row) {
    if (!row.holds(deleg_column::kAgent, agent)) return;
    if (auto user = row.fixed<Bcid>(deleg_column::kUser)) {
      // A missing or unreadable inherit flag counts as false.
      inherits[*user] = row.boolean(deleg_column::kInherit).value_or(false);
    }
  });
  std::set<Bcid> users;
  for (const auto& [user, inherit] : inherits) {
    if (inherit) users.insert(user);
  }
  return users;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> subscriptions_of(const PhoneTables& tables,
                                                                      const Bcid& owner) {
  auto subs = chassis::read_table(tables.subs);
  if (!subs) return std::unexpected(chassis::store_failure(subs.error()));
  std::set<std::string> sources = sources_of(*subs, owner);
  // The vector is in the set's order: unique sources, ascending.
  return std::vector<std::string>(sources.begin(), sources.end());
}

std::expected<std::set<std::string>, std::string> hears(const PhoneTables& tables,
                                                        const Bcid& line) {
  auto subs = chassis::read_table(tables.subs);
  if (!subs) return std::unexpected(chassis::store_failure(subs.error()));
  // All three tables are read before any scan, and the first that fails gives the store's error
  // name.
  auto deleg = chassis::read_table(tables.deleg);
  if (!deleg) return std::unexpected(chassis::store_failure(deleg.error()));
  auto mutes = chassis::read_table(tables.mutes);
  if (!mutes) return std::unexpected(chassis::store_failure(mutes.error()));

  // One pass over the subscriptions serves the line and every user it inherits from;
  // inheritance is one level deep, so the users' own delegations are not followed.
  const std::set<Bcid> users = inheriting_users(*deleg, line);
  std::set<std::string> heard;
  // A row whose owner does not read as a bcid adds nothing.
  chassis::for_each_live_row(*subs, [&](const chassis::RowReader& row) {
    auto owner = row.fixed<Bcid>(subs_column::kOwner);
    if (owner && (*owner == line || users.contains(*owner))) {
      heard.insert(row.text(subs_column::kSource).value_or(""));
    }
  });

  // Mutes are matched on the line itself, so one line removes a source for every owner it hears
  // through. Example: heard {"a","b"} and a mute (line,"a") leaves {"b"}.
  chassis::for_each_live_row(*mutes, [&](const chassis::RowReader& row) {
    if (heard.empty() || !row.holds(mutes_column::kAgent, line)) return;
    heard.erase(row.text(mutes_column::kSource).value_or(""));
  });
  return heard;
}

std::expected<bool, std::string> subscribe(const PhoneTables& tables, const Bcid& owner,
                                           std::string_view source) {
  auto current = subscriptions_of(tables, owner);
  if (!current) return std::unexpected(current.error());
  for (const std::string& s : *current) {
    // Already subscribed: false, and nothing is written.
    if (s == source) return false;
  }

  const qrm::Value values[] = {qrm::Value::fixed(std::span<const std::uint8_t>(owner)),
                               qrm::Value::variable(source)};
  if (auto appended = chassis::append_and_commit(tables.subs, values); !appended) {
    return std::unexpected(chassis::store_failure(appended.error()));
  }
  return true;
}

std::expected<std::uint64_t, std::string> unsubscribe(const PhoneTables& tables, const Bcid& owner,
                                                      std::string_view source) {
  // The read snapshot ends with this block, before the write begins.
  std::vector<std::uint64_t> matching;
  {
    auto subs = chassis::read_table(tables.subs);
    if (!subs) return std::unexpected(chassis::store_failure(subs.error()));
    chassis::for_each_live_row(*subs, [&](const chassis::RowReader& row) {
      if (!row.holds(subs_column::kOwner, owner)) return;
      // Sources compare as read (decoded with replacement), as subscriptions_of shows them.
      const std::string_view raw = row.raw(subs_column::kSource).value_or("");
      if (raw == source ||
          (!wire::is_valid_utf8(raw) && wire::utf8_with_replacement(raw) == source)) {
        matching.push_back(row.row());
      }
    });
  }
  // No matching row: 0, and no commit is made.
  if (matching.empty()) return 0;

  // Every matching row is tombstoned in one commit; the first tombstone that fails is returned and
  // stops the rest.
  auto removed = chassis::write_and_commit(
      tables.subs, [&](chassis::TableWriter& writer) -> std::expected<void, chassis::StoreError> {
        for (std::uint64_t row : matching) {
          if (auto dead = writer.tombstone(row); !dead) return dead;
        }
        return {};
      });
  if (!removed) return std::unexpected(chassis::store_failure(removed.error()));
  // The count of rows removed, which is more than one when the owner held the same source in
  // several rows.
  return matching.size();
}

}  // namespace tarnwick
