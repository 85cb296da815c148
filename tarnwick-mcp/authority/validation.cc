// Validating a bearer capability with the authority (cap_validate), and the presented line of
// what it validated.
#include <algorithm>
#include <limits>

#include "hashing/sha256.h"
#include "platform/system.h"
#include "tarnwick-mcp/authority/answer.h"
#include "tarnwick-mcp/authority/dial.h"
#include "tarnwick-mcp/authority/http_client.h"
#include "velmara-wire/refusal.h"

namespace tarnwick_mcp {
namespace {

using authority_detail::ViewError;

// The age in whole seconds that an entry may reach and still answer without an exchange.
constexpr std::int64_t kFreshSeconds = 59;
constexpr std::uint16_t kUnauthorized = 401;

// {"jsonrpc":"2.0","id":1,"method":"cap_validate","params":{"cap":TOKEN}}
std::string cap_validate_body(std::string_view token) {
  // The request id is always 1, since each exchange carries one request on its own connection.
  wire::JsonValue params = wire::JsonValue::object();
  params.add("cap", std::string(token));
  wire::JsonValue body = wire::JsonValue::object();
  body.add("jsonrpc", "2.0").add("id", 1).add("method", "cap_validate").add("params", params);
  return wire::json_write(body);
}

// A missing or non-string member reads as empty, which read_reply treats as incomplete for line
// and plan.
std::string string_member(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* v = wire::json_member(object, key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

// A number truncated to 64 unsigned bits: negative or not a number gives 0, beyond the range
// the maximum; a member that is missing or not a number is no ceiling.
std::optional<std::uint64_t> ceiling_member(const wire::JsonValue& object, std::string_view key) {
  const wire::JsonValue* v = wire::json_member(object, key);
  std::optional<double> n = v ? v->as_number() : std::nullopt;
  if (!n) return std::nullopt;
  // Written as !(n > 0) so that zero, negatives and NaN all give 0. For example, 3.7 gives 3, and
  // 1e20, being at or above 2^64, gives the maximum.
  if (!(*n > 0)) return 0;
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  if (*n >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*n);
}

// What one view's reply to cap_validate says.
std::expected<ValidatedIdentity, ViewError> read_reply(std::string_view body) {
  auto reply = wire::json_parse(body);
  if (!reply) return std::unexpected(ViewError{"authority cap_validate: " + reply.error()});
  if (const wire::JsonValue* result = wire::json_member(*reply, "result")) {
    const wire::JsonValue* ok = wire::json_member(*result, "ok");
    // ok must be exactly true; a missing ok or any other value is a final refusal, so no further
    // view is asked.
    if (!ok || ok->as_bool() != true) {
      return std::unexpected(
          ViewError{velmara::refusal_text(velmara::RefusalClass::kCapabilityRefused), true});
    }
    ValidatedIdentity identity;
    identity.per_minute = ceiling_member(*result, "per_minute");
    identity.per_day = ceiling_member(*result, "per_day");
    identity.line = string_member(*result, "line");
    identity.plan = string_member(*result, "plan");
    identity.chassis = string_member(*result, "chassis");
    identity.hash = string_member(*result, "hash");
    const wire::JsonValue* single_use = wire::json_member(*result, "single_use");
    // Only a boolean true sets single use; a missing member or any other value leaves it off.
    identity.single_use = single_use && single_use->as_bool() == true;
    // chassis and hash may come back empty; only line and plan are required.
    if (identity.line.empty() || identity.plan.empty()) {
      return std::unexpected(ViewError{"authority cap_validate returned incomplete identity"});
    }
    return identity;
  }
  // An error member is passed on as its JSON text and is not final, so the next view is tried.
  if (const wire::JsonValue* error = wire::json_member(*reply, "error")) {
    return std::unexpected(ViewError{wire::json_write(*error)});
  }
  return std::unexpected(ViewError{"authority cap_validate returned no result"});
}

// One view: the exchange, then its reply. The authority's door refuses a capability it does
// not hold live with 401 before cap_validate can answer, so a 401 is the authority's refusal
// and no other view is asked.
std::expected<ValidatedIdentity, ViewError> validate_at(const dnsx::View& view,
                                                        std::string_view body,
                                                        std::string_view token) {
  auto posted = post_to_authority(view.address, body, token);
  if (!posted) {
    // A 401 becomes the capability refusal. It is marked final and keeps its status, which ends
    // the dialling.
    if (posted.error().status == kUnauthorized) {
      return std::unexpected(ViewError{
          velmara::refusal_text(velmara::RefusalClass::kCapabilityRefused), true, kUnauthorized});
    }
    // Other statuses, a 202 among them, are not final here, so the dialling moves on to the next
    // view.
    return std::unexpected(ViewError{std::move(posted.error().text), false, posted.error().status});
  }
  return read_reply(*posted);
}

// Ceilings beyond the signed range stand as the largest signed one: no count reaches either.
std::optional<std::int64_t> signed_ceiling(std::optional<std::uint64_t> n) {
  if (!n) return std::nullopt;
  // For example, a per_day of 2^63 becomes 2^63 - 1.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(*n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// The default reads the process's monotonic clock; the other constructor accepts any clock.
ValidationCache::ValidationCache() : ValidationCache(platform::monotonic_us) {}
ValidationCache::ValidationCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<ValidatedIdentity> ValidationCache::fresh(const std::string& digest) const {
  std::lock_guard hold(mutex_);
  auto found = entries_.find(digest);
  if (found == entries_.end()) return std::nullopt;
  // The age is truncated to whole seconds before the comparison: 59,999,999 us gives 59 and is
  // still fresh, while 60,000,000 us gives 60 and is not.
  if ((clock_() - found->second.at_us) / 1'000'000 > kFreshSeconds) return std::nullopt;
  return found->second.identity;
}

void ValidationCache::record(const std::string& digest, ValidatedIdentity identity) {
  // The entry is stamped when recorded, after the exchange, so the exchange's own duration does
  // not count against its freshness.
  std::int64_t now = clock_();
  std::lock_guard hold(mutex_);
  entries_.insert_or_assign(digest, Entry{std::move(identity), now});
}

ValidationCache& process_validation_cache() {
  // A function-local static, built on first use; C++ makes that initialisation thread-safe.
  static ValidationCache cache;
  return cache;
}

std::expected<ValidatedIdentity, std::string> validate_with_authority(std::string_view token) {
  return validate_with_authority(process_validation_cache(), token);
}

std::expected<ValidatedIdentity, std::string> validate_with_authority(ValidationCache& cache,
                                                                      std::string_view token) {
  // The cache is keyed by digest, so it holds no raw token.
  const std::string digest = qrm::sha256_hex(token);
  // Two callers that miss at once both dial the authority; the later record wins.
  if (auto cached = cache.fresh(digest)) return std::move(*cached);

  auto views = authority_detail::phonebook_views();
  // A resolver failure is returned as its bare text, without the "unresolved (...)" wrapping of
  // the offline answer.
  if (!views) return std::unexpected(std::move(views.error()));
  const std::string body = cap_validate_body(token);
  auto identity = authority_detail::dial_views(
      *views, [&](const dnsx::View& view) { return validate_at(view, body, token); });
  if (!identity) return std::unexpected(std::move(identity.error().text));
  cache.record(digest, *identity);
  return std::move(*identity);
}

PresentedLine presented_line_of(const ValidatedIdentity& identity) {
  PresentedLine line;
  line.declared = identity.line;
  line.via = "\nauthority:" + identity.chassis;
  line.plan = identity.plan;
  line.hash = identity.hash;
  // Each ceiling is clamped into the signed range by signed_ceiling; a missing ceiling stays
  // absent.
  line.per_minute = signed_ceiling(identity.per_minute);
  line.per_day = signed_ceiling(identity.per_day);
  line.single_use = identity.single_use;
  return line;
}

}  // namespace tarnwick_mcp
