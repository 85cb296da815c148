// phone_enroll: a new line in the directory, admitted only against an identity proof, which
// then joins the line in the proofs table.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "chassis/tables.h"
#include "platform/system.h"
#include "tarnwick-mcp/tool/arguments.h"
#include "tarnwick-mcp/tools/phone/identity_proofs.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"
#include "tarnwick/directory.h"
#include "velmara-wire/refusal.h"
#include "wire/text.h"

namespace tarnwick_mcp {
namespace {

constexpr std::string_view kTool = "phone_enroll";
constexpr std::array<std::string_view, 5> kKinds = {"human", "agent", "module", "table", "persona"};

std::unexpected<HandlerError> fail(std::string text) {
  return std::unexpected(failed(std::move(text)));
}

std::unexpected<HandlerError> refuse(velmara::RefusalClass refusal_class, std::string detail) {
  return std::unexpected(refused(refusal_class, std::move(detail)));
}

}  // namespace

HandlerResult phone_enroll_tool(const ToolCall& call) {
  using velmara::RefusalClass;
  // The role is checked before any argument is read.
  if (call.state.role != velmara::Role::kAuthority) {
    return refuse(RefusalClass::kNotThisRole, std::string(kTool) + " is served by the authority");
  }

  const std::string name = text_argument(call.arguments, "name");
  // check_enrollment_name returns the refusal text when the name is not accepted.
  if (auto refused = tarnwick::check_enrollment_name(name)) {
    return refuse(RefusalClass::kNameRefused, *refused);
  }
  // Lowercased before the lookup, so "Agent" is accepted and stored as "agent".
  const std::string kind = wire::ascii_lower(text_argument(call.arguments, "kind"));
  if (std::ranges::find(kKinds, kind) == kKinds.end()) {
    return refuse(RefusalClass::kNameRefused,
                  "kind '" + kind + "' is outside human|agent|module|table|persona");
  }

  auto proven = read_proven_by(call.arguments);
  // The error is already rendered refusal text and is passed on as a failure without change.
  if (!proven) return fail(std::move(proven.error()));
  const std::string presenter = display_form(call.line);
  // Runs before the directory is touched; check_proof repeats it with the same presenter.
  if (auto vouched = check_presenter(presenter, *proven); !vouched) {
    return fail(std::move(vouched.error()));
  }
  const std::string seat_text = text_argument(call.arguments, "seat");
  // An empty seat argument means the line has no seat.
  const std::optional<std::string_view> seat =
      seat_text.empty() ? std::nullopt : std::optional<std::string_view>(seat_text);

  // With no directory held, the refusal is the same as for the wrong role.
  if (!call.state.directory) {
    return refuse(RefusalClass::kNotThisRole, std::string(kTool) + " is served by the authority");
  }
  const tarnwick::Directory& directory = *call.state.directory;

  // Chosen once, so the duplicate check, the record and the card all name the same table.
  const std::string proofs_path = proofs_table_path();
  if (auto checked = check_proof(presenter, *proven, name, directory, proofs_path); !checked) {
    return fail(std::move(checked.error()));
  }

  // One timestamp serves both the new line and the proof row's at.
  const std::int64_t now = platform::wall_clock_us();
  auto enrolled = tarnwick::enroll_line(directory, name, kind, seat, now);
  // Any enroll_line error is reported as a name refusal.
  if (!enrolled) return refuse(RefusalClass::kNameRefused, enrolled.error());
  const tarnwick::Line& line = enrolled->line;

  // The line stays enrolled when this fails; the error says the proof was not joined.
  if (auto recorded = record_proof(proofs_path, name, *proven, line, now); !recorded) {
    return fail(std::move(recorded.error()));
  }

  const std::string bcid = tarnwick::bcid_hex(line.bcid);
  CardAnswer card;
  card.title = "ENRÔLER";
  card.heading = card.title + " · " + line.name + " · by " + presenter;
  // proof_address keeps an oidc e-mail out of the body, while the structured proof below carries
  // subject and proof as given.
  card.body =
      line.number + "\n◇" + bcid + " · proof " + proven->scheme + ":" + proof_address(*proven);
  card.what_changed = "tarnwick.qrm line + " + chassis::file_name_of(proofs_path) + " proof join";
  // The first 16 of the hex digits.
  card.bcid = bcid.substr(0, 16);

  wire::JsonValue proof = wire::JsonValue::object();
  proof.add("scheme", proven->scheme).add("subject", proven->subject).add("proof", proven->proof);
  wire::JsonValue structured = wire::JsonValue::object();
  structured.add("number", line.number)
      .add("bcid", bcid)
      .add("name", line.name)
      .add("kind", line.kind)
      .add("seat", line.seat ? wire::JsonValue(*line.seat) : wire::JsonValue())
      .add("proven_by", std::move(proof));
  card.structured = wire::json_write(structured);
  return card;
}

}  // namespace tarnwick_mcp
