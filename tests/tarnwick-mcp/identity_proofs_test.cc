// phone_enroll and the identity proofs behind it: the refusals in their order, the four
// schemes, the duplicate check, where proofs are recorded, and one enrolment end to end
// through the built server.
#include "tarnwick-mcp/tools/phone/identity_proofs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chassis/tables.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "platform/system.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"
#include "tarnwick/directory.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

// One proofs-table row as read back by proof_rows. Its fields mirror the table's column names.
struct ProofRow {
  std::string identity, scheme, subject, line_bcid, proof_addr;
  std::int64_t at = 0;
};

// The live rows of a proofs table, cells found by column name.
std::vector<ProofRow> proof_rows(const std::string& file) {
  // A table that cannot be opened yields no rows, so a proofs file that was never created counts
  // as zero rows.
  std::vector<ProofRow> rows;
  auto table = chassis::open_for_reading(file);
  if (!table) return rows;
  // Cells are found by column name, so the same reader works for identity-proofs.qrm and for an
  // identities.qrm whose columns come in another order.
  auto at = [&](std::string_view column) { return qrm::field_position(*table, column); };
  chassis::for_each_live_row(*table, [&](const chassis::RowReader& r) {
    rows.push_back(
        {r.text(at("identity")).value_or("<null>"), r.text(at("scheme")).value_or("<null>"),
         r.text(at("subject")).value_or("<null>"), r.text(at("line_bcid")).value_or("<null>"),
         r.text(at("proof_addr")).value_or("<null>"), r.i64(at("at")).value_or(-1)});
  });
  return rows;
}

std::string enrol_args(const std::string& name, const std::string& scheme,
                       const std::string& subject, const std::string& extra = "") {
  // `extra` goes in right after kind and must begin with a comma. Nothing is escaped, so the
  // arguments must not contain quotes. For example, ("carol","bcid","alice") gives
  // {"name":"carol","kind":"agent","proven_by":{"scheme":"bcid","subject":"alice","proof":"receipt-1"}}.
  return R"({"name":")" + name + R"(","kind":"agent")" + extra + R"(,"proven_by":{"scheme":")" +
         scheme + R"(","subject":")" + subject + R"(","proof":"receipt-1"}})";
}

class Enrol : public ChassisTest {
 protected:
  void SetUp() override {
    ChassisTest::SetUp();
    // Alice's line is enrolled first so that bcid subjects have something to resolve. It is also
    // the one line the refusal test expects to remain.
    alice_ = enroll(root(), "alice");
    state_.role = velmara::Role::kAuthority;
    state_.directory = tarnwick::Directory{path("tarnwick.qrm")};
    presenter_.declared = "ops";
    presenter_.via = "desk";
    write_text_rows(path("crates.qrm"), {"crate", "bin"}, {{"coffer", COFFER_STANDIN_BIN}});
  }
  void TearDown() override {
    ::unsetenv("COFFER_STANDIN_NAMES");
    ::unsetenv("COFFER_STANDIN_EXIT");
    ChassisTest::TearDown();
  }

  HandlerResult call(const std::string& arguments) {
    auto args = wire::json_parse(arguments);
    EXPECT_TRUE(args.has_value()) << arguments;
    EffectivePlan plan{"fleet", {}};
    // Calls the tool handler directly with the fixture's state and presenter, bypassing the
    // server's framing.
    return phone_enroll_tool(ToolCall{state_, presenter_, plan, "phone_enroll", *args});
  }
  // The refusal or error text, or "enrolled {name} {number}" from the card.
  std::string outcome(const std::string& arguments) {
    // Success and failure are folded into one string so the table-driven cases can compare a
    // single value.
    HandlerResult r = call(arguments);
    if (!r) return r.error().text();
    auto structured = wire::json_parse(r->structured.value_or(""));
    if (!structured) return "unparsable structured content";
    const wire::JsonValue* name = wire::json_member(*structured, "name");
    const wire::JsonValue* number = wire::json_member(*structured, "number");
    return "enrolled " + (name && name->as_string() ? *name->as_string() : "?") + " " +
           (number && number->as_string() ? *number->as_string() : "?");
  }
  std::optional<tarnwick::Line> line_named(const std::string& key) {
    // The lookup itself is expected to succeed. A line that is absent gives nullopt without a
    // failure, but a failed lookup also gives nullopt and records a failure.
    auto found = tarnwick::resolve_line(*state_.directory, key);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  std::string number_of(const std::string& name) {
    auto line = line_named(name);
    // The placeholder includes the name, so a mismatched assertion shows which line was missing.
    return line ? line->number : "<no line " + name + ">";
  }
  void names_file(const std::string& bytes) {
    const std::string file = path("coffer-names.txt");
    // The bytes are written as given, including CRLF and padding, so the scheme's trimming is what
    // gets tested.
    std::ofstream(file, std::ios::binary) << bytes;
    ::setenv("COFFER_STANDIN_NAMES", file.c_str(), 1);
  }

  tarnwick::Line alice_;
  ServerState state_;
  PresentedLine presenter_;
};

TEST_F(Enrol, EachRefusalHasItsTextAndWritesNothing) {
  const std::string verb_refusal =
      "name refused: REFUSED at sender: enrollment name 'whois' is a tarnwick verb; missing join: "
      "verb -> distinct directory identity; nothing held";
  struct Case {
    std::string arguments;
    std::string text;
  };
  // The cases trace the check order: name, then kind, then the shape of proven_by, then the
  // scheme. "whois" is refused for its name despite a valid proof. " Agent " passes the kind
  // check, so its failure comes from the missing proven_by.
  const Case cases[] = {
      {enrol_args("whois", "bcid", "alice"), verb_refusal},
      {R"({"name":"  ","kind":"agent"})",
       "name refused: REFUSED at sender: empty enrollment name; missing join: enroll -> named "
       "directory identity; nothing held"},
      {R"({"name":"carol","kind":"robot"})",
       "name refused: kind 'robot' is outside human|agent|module|table|persona"},
      {R"({"name":"carol"})", "name refused: kind '' is outside human|agent|module|table|persona"},
      {R"({"name":"carol","kind":" Agent "})", "identity unproven: proven_by is required"},
      {R"({"name":"carol","kind":"agent","proven_by":"bcid:alice"})",
       "identity unproven: proven_by is required"},
      {R"({"name":"carol","kind":"agent","proven_by":{"scheme":"bcid","subject":"alice","proof":" "}})",
       "identity unproven: proven_by needs subject and proof"},
      {R"({"name":"carol","kind":"agent","proven_by":{"scheme":"bcid","subject":7,"proof":"p"}})",
       "identity unproven: proven_by needs subject and proof"},
      {enrol_args("carol", "oidc", "carol@example.org"),
       "identity unproven: oidc receipt presenter lacks oidc-proofs socket"},
      {enrol_args("carol", "pgp", "alice"), "identity unproven: unknown proof scheme 'pgp'"},
      {enrol_args("carol", "", "alice"), "identity unproven: unknown proof scheme ''"},
      {enrol_args("carol", "bcid", "nobody"),
       "identity unproven: bcid subject nobody did not resolve"},
      {enrol_args("carol", "m365", "carol@corp.example"),
       "identity unproven: m365-users.qrm: QRM_E_IO"},
      {enrol_args("carol", "coffer", "vault"),  // the stand-in fails without its names file
       "identity unproven: coffer subject vault did not resolve"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.arguments), c.text) << c.arguments;

  // After every refusal the directory still holds only alice's line, and no proofs table has been
  // created.
  auto lines = tarnwick::read_lines(*state_.directory);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_FALSE(platform::path_exists(path("identity-proofs.qrm")));
}

TEST_F(Enrol, TheRoleThenTheOidcPresenterThenTheDirectory) {
  state_.role = velmara::Role::kSpoke;
  // The role is checked before anything else.
  EXPECT_EQ(outcome(enrol_args("whois", "bcid", "alice")),
            "not this role: phone_enroll is served by the authority");

  state_.role = velmara::Role::kAuthority;
  state_.directory.reset();
  // The oidc presenter check comes before the directory is needed; the other schemes meet the
  // missing directory first.
  EXPECT_EQ(outcome(enrol_args("carol", "oidc", "carol@example.org")),
            "identity unproven: oidc receipt presenter lacks oidc-proofs socket");
  // Without a directory, a bcid enrolment gets the same text as the spoke role.
  EXPECT_EQ(outcome(enrol_args("carol", "bcid", "nobody")),
            "not this role: phone_enroll is served by the authority");
}

TEST_F(Enrol, OidcCardAndProofRow) {
  // Seat "OPS" and value "On" still grant the spell, so both compare without regard to case here.
  write_socket_rows(root(), {{"OPS", "oidc-proofs", "On"}});
  // The spell is present, but the subject "carol" is refused as not an email.
  EXPECT_EQ(outcome(enrol_args("carol", "oidc", "carol")),
            "identity unproven: oidc subject is not an email");

  // The two clock readings bracket the call, so the recorded "at" must fall between them.
  const std::int64_t before = platform::wall_clock_us();
  // Name, kind, seat, scheme, subject and proof all arrive padded or mixed-case, and the card and
  // row show them trimmed, with kind and scheme lowercased.
  HandlerResult r =
      call(R"({"name":" carol ","kind":"Agent","seat":" s9 ","proven_by":)"
           R"({"scheme":" OIDC ","subject":" carol@example.org ","proof":" receipt-1 "}})");
  const std::int64_t after = platform::wall_clock_us();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto carol = line_named("carol");
  ASSERT_TRUE(carol.has_value());
  EXPECT_EQ(carol->kind, "agent");
  EXPECT_EQ(carol->seat, "s9");
  const std::string hex = tarnwick::bcid_hex(carol->bcid);
  // For oidc the card shows "sha256:" plus the first 16 hex characters of the subject's hash
  // rather than the subject itself, while the proof row keeps the full subject.
  const std::string address = "sha256:" + qrm::sha256_hex("carol@example.org").substr(0, 16);

  EXPECT_EQ(r->heading, "ENRÔLER · carol · by ops");
  EXPECT_EQ(r->body, carol->number + "\n◇" + hex + " · proof oidc:" + address);
  EXPECT_EQ(r->what_changed, "tarnwick.qrm line + identity-proofs.qrm proof join");
  // The card's bcid is the first 16 hex characters of the line's bcid.
  EXPECT_EQ(r->bcid, hex.substr(0, 16));
  EXPECT_EQ(r->structured,
            R"({"number":")" + carol->number + R"(","bcid":")" + hex +
                R"(","name":"carol","kind":"agent","seat":"s9","proven_by":{"scheme":"oidc",)"
                R"("subject":"carol@example.org","proof":"receipt-1"}})");

  auto rows = proof_rows(path("identity-proofs.qrm"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].identity, "carol");
  EXPECT_EQ(rows[0].scheme, "oidc");
  EXPECT_EQ(rows[0].subject, "carol@example.org");
  EXPECT_EQ(rows[0].line_bcid, hex);
  EXPECT_EQ(rows[0].proof_addr, "receipt-1");
  EXPECT_GE(rows[0].at, before);
  EXPECT_LE(rows[0].at, after);

  // A later "off" row withdraws the spell.
  write_socket_rows(root(), {{"ops", "oidc-proofs", "off"}});
  EXPECT_EQ(outcome(enrol_args("dora", "oidc", "dora@example.org")),
            "identity unproven: oidc receipt presenter lacks oidc-proofs socket");
}

TEST_F(Enrol, BcidM365AndCofferSchemes) {
  write_text_rows(path("m365-users.qrm"), {"display", "upn", "oid"},
                  {{"Erin", "Erin@Corp.example", "5f0c-11aa"}});
  // The CRLF and surrounding spaces are trimmed, so "vault-main" and "ops-key" become listable
  // names.
  names_file("vault-main\r\n  ops-key \n");
  struct Case {
    std::string name, scheme, subject;
    bool enrols;
  };
  // bcid resolves by number or by name ("ALICE"). m365 matches upn or oid without regard to case.
  // coffer matches trimmed names without regard to case. A subject that matches no entry fails.
  const Case cases[] = {
      {"dave", "bcid", alice_.number, true},
      {"erin", "bcid", "ALICE", true},
      {"fay", "m365", "erin@corp.EXAMPLE", true},
      {"gus", "m365", "5F0C-11AA", true},
      {"hal", "m365", "frank@corp.example", false},
      {"ivy", "coffer", "VAULT-MAIN", true},
      {"jo", "coffer", "ops-key", true},
      {"kim", "coffer", "vault", false},
  };
  for (const Case& c : cases) {
    HandlerResult r = call(enrol_args(c.name, c.scheme, c.subject));
    if (!c.enrols) {
      EXPECT_EQ(r ? "enrolled" : r.error().text(),
                "identity unproven: " + c.scheme + " subject " + c.subject + " did not resolve");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    auto line = line_named(c.name);
    ASSERT_TRUE(line.has_value()) << c.name;
    // The body shows the subject as the caller typed it, for example "ALICE", not as it was
    // matched.
    EXPECT_EQ(r->body, line->number + "\n◇" + tarnwick::bcid_hex(line->bcid) + " · proof " +
                           c.scheme + ":" + c.subject);
  }
  // Six of the eight cases enrolled, and the two that failed recorded no proof.
  EXPECT_EQ(proof_rows(path("identity-proofs.qrm")).size(), 6u);

  // A store that fails to list holds nothing.
  ::setenv("COFFER_STANDIN_EXIT", "1", 1);
  EXPECT_EQ(outcome(enrol_args("lea", "coffer", "vault-main")),
            "identity unproven: coffer subject vault-main did not resolve");

  // m365-users.qrm must carry both columns.
  const std::vector<std::string> layouts[] = {{"upn"}, {"oid"}};
  const std::string lacks[] = {"oid", "upn"};
  // Each layout lacks one column, and the refusal names the one that is missing.
  for (int i = 0; i < 2; ++i) {
    std::filesystem::remove(path("m365-users.qrm"));
    write_text_rows(path("m365-users.qrm"), layouts[i], {{"5f0c-11aa"}});
    EXPECT_EQ(outcome(enrol_args("mo", "m365", "5f0c-11aa")),
              "identity unproven: m365-users.qrm lacks " + lacks[i]);
  }
}

TEST_F(Enrol, TheSameProofEnrolsOnce) {
  const std::string first = outcome(enrol_args("carol", "bcid", "alice"));
  EXPECT_EQ(first, "enrolled carol " + number_of("carol"));
  // Name, scheme and subject compare ASCII-case-insensitively.
  EXPECT_EQ(outcome(enrol_args("carol", "bcid", "alice")),
            "already enrolled: " + number_of("carol"));
  EXPECT_EQ(outcome(enrol_args("CAROL", "BCID", "Alice")),
            "already enrolled: " + number_of("carol"));
  EXPECT_EQ(proof_rows(path("identity-proofs.qrm")).size(), 1u);

  // Another subject is another proof: the same line comes back and the proof joins it too.
  EXPECT_EQ(outcome(enrol_args("carol", "bcid", alice_.number)), first);
  EXPECT_EQ(proof_rows(path("identity-proofs.qrm")).size(), 2u);

  // A proof row joining a line the directory does not hold.
  const std::string ghost(32, '0');
  write_rows(path("identity-proofs.qrm"), {},
             {{T("ghost"), T("bcid"), T("alice"), T(ghost), T("p"), N(1)}});
  // The duplicate check finds the ghost row, fails to find its line, and refuses without creating
  // one.
  EXPECT_EQ(outcome(enrol_args("ghost", "bcid", "alice")),
            "identity unproven: proof joins missing line " + ghost);
  EXPECT_FALSE(line_named("ghost").has_value());
}

TEST_F(Enrol, ProofsGoToIdentitiesOnlyWhenItHasTheProofColumns) {
  // This identities.qrm has only three columns, so proofs still go to identity-proofs.qrm and
  // identities.qrm keeps its one row.
  write_text_rows(path("identities.qrm"), {"identity", "scheme", "subject"},
                  {{"zed", "bcid", "alice"}});
  HandlerResult r = call(enrol_args("carol", "bcid", "alice"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->what_changed, "tarnwick.qrm line + identity-proofs.qrm proof join");
  EXPECT_EQ(proof_rows(path("identity-proofs.qrm")).size(), 1u);
  EXPECT_EQ(proof_rows(path("identities.qrm")).size(), 1u);

  // The six columns in another order, with one more: proofs go there, cells by name.
  std::filesystem::remove(path("identities.qrm"));
  std::filesystem::remove(path("identity-proofs.qrm"));
  // All six proof columns, reordered, plus a nullable note. Proofs are recorded here instead, and
  // identity-proofs.qrm is never created.
  write_rows(path("identities.qrm"),
             {chassis::timestamp_field("at"), chassis::text_field("note", true),
              chassis::text_field("line_bcid"), chassis::text_field("subject"),
              chassis::text_field("scheme"), chassis::text_field("proof_addr"),
              chassis::text_field("identity")},
             {});
  r = call(enrol_args("dave", "bcid", "alice"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->what_changed, "tarnwick.qrm line + identities.qrm proof join");
  EXPECT_FALSE(platform::path_exists(path("identity-proofs.qrm")));
  auto rows = proof_rows(path("identities.qrm"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].identity, "dave");
  EXPECT_EQ(rows[0].scheme, "bcid");
  EXPECT_EQ(rows[0].subject, "alice");
  EXPECT_EQ(rows[0].line_bcid, tarnwick::bcid_hex(line_named("dave")->bcid));
  EXPECT_EQ(rows[0].proof_addr, "receipt-1");
  // ... and the duplicate check reads it.
  EXPECT_EQ(outcome(enrol_args("dave", "bcid", "alice")), "already enrolled: " + number_of("dave"));
}

TEST_F(Enrol, AProofsTableLackingAColumnRefusesBeforeAnyLineIsWritten) {
  struct Case {
    std::vector<std::string> columns;
    std::string text;
  };
  // The columns are checked as scheme, subject, line_bcid and identity, and the first one missing
  // is named. With only "identity" present, scheme is reported.
  const Case cases[] = {
      {{"subject", "line_bcid", "identity"}, "proof table lacks scheme"},
      {{"scheme", "line_bcid", "identity"}, "proof table lacks subject"},
      {{"scheme", "subject", "identity"}, "proof table lacks line_bcid"},
      {{"scheme", "subject", "line_bcid"}, "proof table lacks identity"},
      {{"identity"}, "proof table lacks scheme"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("identity-proofs.qrm"));
    write_text_rows(path("identity-proofs.qrm"), c.columns, {});
    EXPECT_EQ(outcome(enrol_args("carol", "bcid", "alice")), c.text);
    // The refusal comes before the directory is written, so no line exists.
    EXPECT_FALSE(line_named("carol").has_value());
  }
}

TEST_F(Enrol, AProofThatCannotBeRecordedIsReportedWithTheLineKept) {
  // The duplicate check's four columns are there, but a required fifth cannot be filled.
  write_text_rows(path("identity-proofs.qrm"),
                  {"scheme", "subject", "line_bcid", "identity", "witness"}, {});
  // The error carries the table's own error code.
  EXPECT_EQ(outcome(enrol_args("carol", "bcid", "alice")), "identity-proofs.qrm: QRM_E_NULL_BIT");
  // The line written before the failed proof stays in the directory.
  EXPECT_TRUE(line_named("carol").has_value());
}

// The built server, as an agent host drives it: an authority whose seat "ops" holds the
// phone_enroll gem and the oidc-proofs spell.
TEST(EnrolThroughTheServer, CardStructuredContentAndProofRow) {
  // A fresh root for this server run.
  TempRoot root;
  write_socket_rows(root.path(), {{"ops", "phone_enroll", "on"}, {"ops", "oidc-proofs", "on"}});
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_enroll",)"
      R"("arguments":{"name":"carol","kind":"human","proven_by":)"
      R"({"scheme":"oidc","subject":"carol@example.org","proof":"receipt-1"}}}})";
  // The same call is sent twice on standard input. The environment points the server at the
  // temporary root and sets ORVANE_PHONE to "ops", the seat the card names as "by ops".
  Outcome o = run_server({"serve", "--stdio", "--role", "authority"}, call + "\n" + call + "\n",
                         {{"DORSK_ROOT", root.path()}, {"ORVANE_PHONE", "ops"}});
  ASSERT_EQ(o.exit_code, 0) << o.err;

  std::vector<wire::JsonValue> replies;
  // Each line of output is one JSON reply. Any trailing text without a line feed is ignored.
  for (std::size_t start = 0, nl; (nl = o.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    auto reply = wire::json_parse(o.out.substr(start, nl - start));
    ASSERT_TRUE(reply.has_value());
    replies.push_back(*reply);
  }
  ASSERT_EQ(replies.size(), 2u) << o.out;
  auto result = [&](std::size_t i) { return wire::json_member(replies[i], "result"); };
  // The text of the first content item, or empty when there is none.
  auto card_text = [&](std::size_t i) -> std::string {
    const wire::JsonValue* content = wire::json_member(*result(i), "content");
    if (!content || !content->as_array() || content->as_array()->empty()) return "";
    const wire::JsonValue* text = wire::json_member(content->as_array()->front(), "text");
    return text && text->as_string() ? *text->as_string() : "";
  };
  ASSERT_NE(result(0), nullptr) << o.out;

  auto directory = tarnwick::open_directory(root.path() + "/tarnwick.qrm");
  ASSERT_TRUE(directory.has_value());
  auto carol = tarnwick::resolve_line(*directory, "carol");
  // Both the lookup and the line must be present.
  ASSERT_TRUE(carol.has_value() && carol->has_value());
  const std::string hex = tarnwick::bcid_hex((*carol)->bcid);
  const std::string number = (*carol)->number;

  EXPECT_EQ(*wire::json_member(*result(0), "isError"), wire::JsonValue(false));
  std::string rule;
  // The card's rule is 58 "─" characters.
  for (int i = 0; i < 58; ++i) rule += "─";
  const std::string card = card_text(0);
  // Heading, rule, number, bcid and the hashed oidc address, followed by the témoin line: seat,
  // tool, "calls.qrm 0", what changed and the short bcid.
  EXPECT_NE(card.find("\nENRÔLER · carol · by ops\n" + rule + "\n" + number + "\n◇" + hex +
                      " · proof oidc:sha256:" + qrm::sha256_hex("carol@example.org").substr(0, 16) +
                      "\n❧ témoin  ops · phone_enroll · calls.qrm 0 · tarnwick.qrm line + "
                      "identity-proofs.qrm proof join · ◇" +
                      hex.substr(0, 16)),
            std::string::npos)
      << card;
  // With no seat given, seat is written as null.
  EXPECT_EQ(wire::json_write(*wire::json_member(*result(0), "structuredContent")),
            R"({"number":")" + number + R"(","bcid":")" + hex +
                R"(","name":"carol","kind":"human","seat":null,"proven_by":{"scheme":"oidc",)"
                R"("subject":"carol@example.org","proof":"receipt-1"}})");

  // The second identical call is an error reporting the line already enrolled.
  EXPECT_EQ(*wire::json_member(*result(1), "isError"), wire::JsonValue(true));
  EXPECT_NE(card_text(1).find("\nalready enrolled: " + number + "\n"), std::string::npos)
      << card_text(1);

  auto rows = proof_rows(root.path() + "/identity-proofs.qrm");
  // Two calls still leave one proof row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].identity, "carol");
  EXPECT_EQ(rows[0].line_bcid, hex);
  EXPECT_EQ(rows[0].proof_addr, "receipt-1");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
