// What a line hears (its subscriptions, those it inherits by delegation, less its mutes), and
// subscribing and unsubscribing.
#include <map>
#include <span>

#include "qrm-core/value.h"
#include "qrm-core/write.h"
#include "tarnwick/phone.h"
#include "tarnwick/phone_rows.h"
#include "wire/text.h"

namespace tarnwick {
namespace {

namespace subs_column {
constexpr std::size_t kOwner = 0;
constexpr std::size_t kSource = 1;
}  // namespace subs_column
namespace deleg_column {
constexpr std::size_t kUser = 0;
constexpr std::size_t kAgent = 1;
constexpr std::size_t kInherit = 2;
}  // namespace deleg_column
namespace mutes_column {
constexpr std::size_t kAgent = 0;
constexpr std::size_t kSource = 1;
}  // namespace mutes_column

// The sources of the live subscription rows of one owner.
std::set<std::string> sources_of(const qrm::Table& subs, const Bcid& owner) {
  std::set<std::string> sources;
  rows::for_each_live(subs, [&](std::uint64_t row) {
    if (rows::holds(subs, row, subs_column::kOwner, owner)) {
      sources.insert(rows::text_at(subs, row, subs_column::kSource));
    }
  });
  return sources;
}

// The users whose last delegation row to the agent inherits.
std::set<Bcid> inheriting_users(const qrm::Table& deleg, const Bcid& agent) {
  std::map<Bcid, bool> inherits;
  rows::for_each_live(deleg, [&](std::uint64_t row) {
    if (!rows::holds(deleg, row, deleg_column::kAgent, agent)) return;
    if (auto user = rows::bcid_at(deleg, row, deleg_column::kUser)) {
      inherits[*user] = rows::bool_at(deleg, row, deleg_column::kInherit);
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
  auto subs = rows::open_snapshot(tables.subs);
  if (!subs) return std::unexpected(subs.error());
  std::set<std::string> sources = sources_of(*subs, owner);
  return std::vector<std::string>(sources.begin(), sources.end());
}

std::expected<std::set<std::string>, std::string> hears(const PhoneTables& tables,
                                                        const Bcid& line) {
  auto subs = rows::open_snapshot(tables.subs);
  if (!subs) return std::unexpected(subs.error());
  auto deleg = rows::open_snapshot(tables.deleg);
  if (!deleg) return std::unexpected(deleg.error());
  auto mutes = rows::open_snapshot(tables.mutes);
  if (!mutes) return std::unexpected(mutes.error());

  // One pass over the subscriptions serves the line and every user it inherits from;
  // inheritance is one level deep, so the users' own delegations are not followed.
  const std::set<Bcid> users = inheriting_users(*deleg, line);
  std::set<std::string> heard;
  rows::for_each_live(*subs, [&](std::uint64_t row) {
    auto owner = rows::bcid_at(*subs, row, subs_column::kOwner);
    if (owner && (*owner == line || users.contains(*owner))) {
      heard.insert(rows::text_at(*subs, row, subs_column::kSource));
    }
  });

  rows::for_each_live(*mutes, [&](std::uint64_t row) {
    if (heard.empty() || !rows::holds(*mutes, row, mutes_column::kAgent, line)) return;
    heard.erase(rows::text_at(*mutes, row, mutes_column::kSource));
  });
  return heard;
}

std::expected<bool, std::string> subscribe(const PhoneTables& tables, const Bcid& owner,
                                           std::string_view source) {
  auto current = subscriptions_of(tables, owner);
  if (!current) return std::unexpected(current.error());
  for (const std::string& s : *current) {
    if (s == source) return false;
  }

  auto writer = qrm::open_writer(tables.subs);
  if (!writer) return std::unexpected(rows::store_failure(writer.error()));
  const qrm::Value values[] = {qrm::Value::fixed(std::span<const std::uint8_t>(owner)),
                               qrm::Value::variable(source)};
  if (auto appended = qrm::append_row(*writer, values); !appended) {
    return std::unexpected(rows::store_failure(appended.error()));
  }
  if (auto committed = qrm::commit(*writer); !committed) {
    return std::unexpected(rows::store_failure(committed.error()));
  }
  return true;
}

std::expected<std::uint64_t, std::string> unsubscribe(const PhoneTables& tables, const Bcid& owner,
                                                      std::string_view source) {
  std::vector<std::uint64_t> matching;
  {
    auto subs = rows::open_snapshot(tables.subs);
    if (!subs) return std::unexpected(subs.error());
    rows::for_each_live(*subs, [&](std::uint64_t row) {
      if (!rows::holds(*subs, row, subs_column::kOwner, owner)) return;
      // Sources compare as read (decoded with replacement), as subscriptions_of shows them.
      const std::string_view raw = rows::raw_at(*subs, row, subs_column::kSource);
      if (raw == source ||
          (!wire::is_valid_utf8(raw) && wire::utf8_with_replacement(raw) == source)) {
        matching.push_back(row);
      }
    });
  }
  if (matching.empty()) return 0;

  auto writer = qrm::open_writer(tables.subs);
  if (!writer) return std::unexpected(rows::store_failure(writer.error()));
  for (std::uint64_t row : matching) {
    if (auto dead = qrm::tombstone_row(*writer, row); !dead) {
      return std::unexpected(rows::store_failure(dead.error()));
    }
  }
  if (auto committed = qrm::commit(*writer); !committed) {
    return std::unexpected(rows::store_failure(committed.error()));
  }
  return matching.size();
}

}  // namespace tarnwick
