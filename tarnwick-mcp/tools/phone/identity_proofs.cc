/*
 * Validates and records the identity proof an enrolment carries. read_proven_by turns the
 * proven_by argument into a ProvenBy. check_proof then runs the presenter check, the duplicate
 * check against the proofs table (only when that file exists) and the scheme's own check, stopping
 * at the first failure. record_proof appends the accepted proof after the line is written.
 * proofs_table_path picks the table once per enrolment, and the caller must hand that same path to
 * both check_proof and record_proof.
 */
#include "tarnwick-mcp/tools/phone/identity_proofs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "chassis/environment.h"
#include "chassis/tables.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "qrm-core/table.h"
#include "tarnwick-mcp/access/sockets.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tools/phone/custody.h"
#include "tarnwick/retirement.h"
#include "velmara-wire/refusal.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

// Resolved under the chassis root by table_path and read only by check_m365.
constexpr std::string_view kM365File = "m365-users.qrm";
// Passed to ensure_table, so it matters only when record_proof creates the proofs table.
constexpr std::uint64_t kProofsRowCapacity = 256;
// 16 hex digits are 64 of the digest's 256 bits.
constexpr std::size_t kOidcAddressDigits = 16;

// identities.qrm is used as the proofs table only when every one of these names is a field in it;
// these are the names proof_fields creates.
constexpr std::array<std::string_view, 6> kProofColumns = {"identity",  "scheme",     "subject",
                                                           "line_bcid", "proof_addr", "at"};

// Every check failure in this file except a duplicate comes out as an identity-unproven refusal
// with this detail.
std::unexpected<std::string> unproven(std::string_view detail) {
  return std::unexpected(velmara::refusal_text(velmara::RefusalClass::kIdentityUnproven, detail));
}

// Example: scheme "m365" and subject "x" give the detail "m365 subject x did not resolve".
std::unexpected<std::string> did_not_resolve(const ProvenBy& proven) {
  return unproven(proven.scheme + " subject " + proven.subject + " did not resolve");
}

// The line a proof row joins is looked up as any key is, so a retired or superseded line is
// followed to the line that now stands for it.
std::expected<void, std::string> check_duplicate(const ProvenBy& proven, std::string_view name,
                                                 const tarnwick::Directory& directory,
                                                 const std::string& proofs_path) {
  // A file that exists but cannot be read fails the enrolment with the store error; it is not
  // treated as an empty table.
  auto table = chassis::read_table(proofs_path);
  if (!table) {
    return std::unexpected(
        chassis::store_error(chassis::file_name_of(proofs_path), table.error().code));
  }
  // Looked for in this order, so the first missing one is the one named.
  constexpr std::array<std::string_view, 4> kNeeded = {"scheme", "subject", "line_bcid",
                                                       "identity"};
  std::array<std::optional<std::size_t>, 4> at;
  for (std::size_t i = 0; i < kNeeded.size(); ++i) {
    at[i] = qrm::field_position(*table, kNeeded[i]);
    if (!at[i]) return std::unexpected("proof table lacks " + std::string(kNeeded[i]));
  }
  const auto [scheme_at, subject_at, bcid_at, identity_at] = at;
  std::optional<std::string> joined;  // the last matching row decides
  // Only scheme, subject and identity name are compared, ASCII-case-insensitively; the proof text
  // plays no part. A missing cell reads as "", so it matches only an empty argument.
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    if (wire::ascii_iequals(row.text(scheme_at).value_or(""), proven.scheme) &&
        wire::ascii_iequals(row.text(subject_at).value_or(""), proven.subject) &&
        wire::ascii_iequals(row.text(identity_at).value_or(""), name)) {
      joined = row.text(bcid_at).value_or("");
    }
  });
  if (!joined) return {};

  // A joined bcid with no current line refuses as unproven; one that resolves refuses as already
  // enrolled, naming the number of the line that now stands for it.
  auto line = tarnwick::resolve_current(directory, *joined);
  if (!line) return std::unexpected(line.error());
  if (!*line) return unproven("proof joins missing line " + *joined);
  return std::unexpected(
      velmara::refusal_text(velmara::RefusalClass::kAlreadyEnrolled, (*line)->number));
}

std::expected<void, std::string> check_m365(const ProvenBy& proven) {
  auto table = chassis::read_table(chassis::table_path(kM365File));
  // A missing table or column is an unproven refusal rather than a plain error.
  if (!table) return unproven(chassis::store_error(kM365File, table.error().code));
  const auto upn = qrm::field_position(*table, "upn");
  if (!upn) return unproven(std::string(kM365File) + " lacks upn");
  const auto oid = qrm::field_position(*table, "oid");
  if (!oid) return unproven(std::string(kM365File) + " lacks oid");
  bool found = false;
  // The subject resolves when it equals the upn or the oid of any live row. Example: "Ann@X"
  // matches upn "ann@x".
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& row) {
    found = found || wire::ascii_iequals(row.text(upn).value_or(""), proven.subject) ||
            wire::ascii_iequals(row.text(oid).value_or(""), proven.subject);
  });
  if (!found) return did_not_resolve(proven);
  return {};
}

std::expected<void, std::string> check_scheme(const ProvenBy& proven,
                                              const tarnwick::Directory& directory) {
  // Exact comparisons are enough because read_proven_by lowercases the scheme, so "BCID" arrives
  // as "bcid".
  if (proven.scheme == "bcid") {
    auto line = tarnwick::resolve_current(directory, proven.subject);
    if (!line) return std::unexpected(line.error());
    if (!*line) return did_not_resolve(proven);
    return {};
  }
  if (proven.scheme == "m365") return check_m365(proven);
  if (proven.scheme == "oidc") return {};  // vouched for by the presenter check
  if (proven.scheme == "coffer") {
    // A listing that cannot be produced counts as empty, so every coffer proof then fails as not
    // resolved.
    const std::vector<std::string> names = coffer_listing().value_or(std::vector<std::string>{});
    const bool held = std::ranges::any_of(
        names, [&](const std::string& n) { return wire::ascii_iequals(n, proven.subject); });
    if (!held) return did_not_resolve(proven);
    return {};
  }
  // An empty scheme lands here as well.
  return unproven("unknown proof scheme '" + proven.scheme + "'");
}

}  // namespace

std::expected<ProvenBy, std::string> read_proven_by(const wire::JsonValue& arguments) {
  const wire::JsonValue* value = wire::json_member(arguments, "proven_by");
  // A proven_by that is present but not an object gets the same refusal as one that is missing.
  if (value == nullptr || value->as_object() == nullptr) return unproven("proven_by is required");
  ProvenBy proven;
  proven.scheme = wire::ascii_lower(text_argument(*value, "scheme"));
  proven.subject = text_argument(*value, "subject");
  proven.proof = text_argument(*value, "proof");
  // The scheme is not checked here; an unknown or empty scheme is refused later by check_scheme.
  if (proven.subject.empty() || proven.proof.empty()) {
    return unproven("proven_by needs subject and proof");
  }
  return proven;
}

std::string proof_address(const ProvenBy& proven) {
  if (proven.scheme == "oidc") {
    return "sha256:" + qrm::sha256_hex(proven.subject).substr(0, kOidcAddressDigits);
  }
  return proven.subject;
}

std::span<const qrm::FieldSpec> proof_fields() {
  // Static, so the span returned stays valid for the life of the program.
  static const std::vector<qrm::FieldSpec> kFields = {
      chassis::text_field("identity"),   chassis::text_field("scheme"),
      chassis::text_field("subject"),    chassis::text_field("line_bcid"),
      chassis::text_field("proof_addr"), chassis::timestamp_field("at"),
  };
  return kFields;
}

std::string proofs_table_path() {
  const std::string identities = chassis::table_path(kIdentitiesFile);
  // Opened only to probe its columns; a table that does not open falls back without an error.
  if (auto table = chassis::read_table(identities)) {
    const bool has_all = std::ranges::all_of(kProofColumns, [&](std::string_view column) {
      return qrm::field_position(*table, column).has_value();
    });
    if (has_all) return identities;
  }
  // Returned whether or not the file exists yet; record_proof creates it on first use.
  return chassis::table_path(kIdentityProofsFile);
}

std::expected<void, std::string> check_presenter(std::string_view presenter,
                                                 const ProvenBy& proven) {
  if (proven.scheme != "oidc") return {};
  const Spells spells = socketed_spells(presenter);
  // The presenter must hold the spell among the grants socketed to it.
  if (std::ranges::find(spells.grants, kOidcProofsSpell) == spells.grants.end()) {
    return unproven("oidc receipt presenter lacks " + std::string(kOidcProofsSpell) + " socket");
  }
  if (proven.subject.find('@') == std::string::npos) {
    return unproven("oidc subject is not an email");
  }
  return {};
}

std::expected<void, std::string> check_proof(std::string_view presenter, const ProvenBy& proven,
                                             std::string_view name,
                                             const tarnwick::Directory& directory,
                                             const std::string& proofs_path) {
  // The first failing check's error is returned, and the later checks do not run.
  if (auto presented = check_presenter(presenter, proven); !presented) return presented;
  // A table that is not there yet holds no proof to collide with.
  if (platform::path_exists(proofs_path)) {
    if (auto fresh = check_duplicate(proven, name, directory, proofs_path); !fresh) return fresh;
  }
  // Reached only when no duplicate row joined an existing line.
  return check_scheme(proven, directory);
}

std::expected<void, std::string> record_proof(const std::string& proofs_path, std::string_view name,
                                              const ProvenBy& proven, const tarnwick::Line& line,
                                              std::int64_t at) {
  if (auto made = chassis::ensure_table(proofs_path, proof_fields(), kProofsRowCapacity); !made) {
    return made;
  }
  // Stored as the full hex, which is the key check_duplicate later resolves.
  const std::string bcid = tarnwick::bcid_hex(line.bcid);
  const chassis::NamedCell cells[] = {
      {"identity", qrm::Value::variable(name)},
      {"scheme", qrm::Value::variable(proven.scheme)},
      {"subject", qrm::Value::variable(proven.subject)},
      {"line_bcid", qrm::Value::variable(bcid)},
      {"proof_addr", qrm::Value::variable(proven.proof)},
      {"at", qrm::Value::signed64(at)},
  };
  if (auto row = chassis::append_and_commit(proofs_path, cells); !row) {
    return std::unexpected(
        chassis::store_error(chassis::file_name_of(proofs_path), row.error().code));
  }
  return {};
}

}  // namespace tarnwick_mcp
