// Identity proofs: the proven_by record an enrolment carries, the checks of its four schemes
// (oidc, bcid, m365, coffer), and the proofs table where every accepted proof joins the line
// it enrolled.
//
// Every function opens the tables it needs for the one call and closes them before returning,
// so rows other processes commit are seen at the next call. Errors are the texts the caller
// shows as they stand: a refusal already rendered by velmara::refusal_text, or a plain error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qrm-core/schema.h"
#include "tarnwick/directory.h"
#include "tarnwick/line.h"
#include "wire/json.h"

namespace tarnwick_mcp {

// The proofs table of a chassis that keeps its own identities table with the proof columns,
// and the one this program creates otherwise; both live in the chassis root.
inline constexpr std::string_view kIdentitiesFile = "identities.qrm";
inline constexpr std::string_view kIdentityProofsFile = "identity-proofs.qrm";
inline constexpr std::string_view kOidcProofsSpell = "oidc-proofs";

struct ProvenBy {
  std::string scheme;   // ASCII-lowercased
  std::string subject;  // trimmed
  std::string proof;    // trimmed; recorded as presented in the proofs table
};

// The `proven_by` argument, each member trimmed and a member that is not a JSON string empty.
// Refused (identity unproven) with "proven_by is required" when the member is missing or not
// an object, and with "proven_by needs subject and proof" when either is empty.
[[nodiscard]] std::expected<ProvenBy, std::string> read_proven_by(const wire::JsonValue& arguments);

// What the enrolment card shows of a proof: "sha256:" and the first 16 hex digits of the
// subject's SHA-256 for oidc (an e-mail address is not printed), the subject otherwise.
std::string proof_address(const ProvenBy& proven);

// The columns of the proofs table, in the order this program creates them.
std::span<const qrm::FieldSpec> proof_fields();

// The path proofs go to: identities.qrm in the chassis root when it opens and has the six proof
// columns (looked up by name, in any order), else identity-proofs.qrm beside it (which may not
// exist yet).
std::string proofs_table_path();

// The oidc presenter check, made before anything touches the directory: the presenter (a
// display form) must hold the oidc-proofs spell in sockets.qrm and the subject must contain
// "@". Other schemes pass untouched.
[[nodiscard]] std::expected<void, std::string> check_presenter(std::string_view presenter,
                                                               const ProvenBy& proven);

// Everything an enrolment must pass before its line is written, in this order: the presenter
// check above, then the duplicate check against the proofs table at proofs_path (when it
// exists: a live row with the same scheme, subject and identity name, compared
// ASCII-case-insensitively, refuses with "already enrolled: {number}" of the line it joins),
// then the scheme's own check. `proofs_path` is the proofs_table_path() the caller will also
// record into, so the check and the record see the same table.
[[nodiscard]] std::expected<void, std::string> check_proof(std::string_view presenter,
                                                           const ProvenBy& proven,
                                                           std::string_view name,
                                                           const tarnwick::Directory& directory,
                                                           const std::string& proofs_path);

// Appends the row (name, scheme, subject, bcid hex of line, proof, at) to the proofs table at
// proofs_path, creating it (room for 256 rows) when missing, and commits. Cells go by column
// name, so an identities.qrm with its columns in another order (or with further nullable
// columns) is written correctly. Errors: "create {file}: {code}", "{file}: {code}".
[[nodiscard]] std::expected<void, std::string> record_proof(const std::string& proofs_path,
                                                            std::string_view name,
                                                            const ProvenBy& proven,
                                                            const tarnwick::Line& line,
                                                            std::int64_t at);

}  // namespace tarnwick_mcp
