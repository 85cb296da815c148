// The one-shot commands through the built binary: cap mint/list/revoke, whoami, card TOOL;
// and the livery they render with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "tarnwick-mcp/access/capabilities.h"
#include "tarnwick-mcp/cards/cards.h"
#include "tarnwick-mcp/startup/cli.h"
#include "tests/support/child_environment.h"

namespace tarnwick_mcp::testing {
namespace {

// One hour in microseconds (3600 s × 1,000,000). The expires_at − at differences below are
// compared in this unit, so the 5e6 tolerance used with it allows five seconds between the two
// stamps.
constexpr std::int64_t kHour = 3'600'000'000;

// Repeats the glyph n times, so n counts glyphs, not bytes: rule(58, "─") is 58 characters but 174
// bytes, matching a card line that is 58 characters wide.
std::string rule(std::size_t n, std::string_view glyph) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

// Runs the built server binary against the temporary chassis root that ChassisTest provides.
// Helpers read caps.qrm back and search the root's files.
class CommandsTest : public ChassisTest {
 protected:
  // Runs the binary on this chassis root as the seat `phone` (blank: no line).
  Outcome run(const std::vector<std::string>& args, const std::string& phone = "") {
    // Standard input is empty, and DORSK_ROOT points the child at this test's root, so the child
    // reads and writes only there.
    return run_server(args, "", {{"DORSK_ROOT", root()}, {"ORVANE_PHONE", phone}});
  }
  // Re-read on each call, so every use sees the rows appended by the latest child run.
  std::vector<CapabilityRow> caps() { return read_capabilities(); }
  // Walks every entry under the root recursively and searches each one's full bytes for the
  // needle, returning true on the first hit. It proves a minted token is written nowhere on disk.
  bool any_file_holds(const std::string& needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Each cap subcommand is refused on a spoke with exit code 2, empty standard output and a message
// naming the phonebook authority. Argument-count errors are checked apart because they print the
// general usage text instead.
TEST_F(CommandsTest, CapCommandsAreRefusedOffTheAuthority) {
  // No dns.qrm: the role infers to spoke.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"cap", "mint", "--line", "alice"},
       "tarnwick-mcp: not on this plan: only the phonebook authority mints caps\n"},
      {{"cap", "list"},
       "tarnwick-mcp: not on this plan: caps are held by the phonebook authority\n"},
      {{"cap", "revoke", "x"},
       "tarnwick-mcp: not on this plan: only the phonebook authority revokes caps\n"},
  };
  for (const auto& [args, text] : cases) {
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, text);
  }
  // The refusals come before the capability table is touched: caps.qrm is not even created.
  EXPECT_FALSE(platform::path_exists(path("caps.qrm")));
  // Wrong argument counts are the usage, whatever the role.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cap"},
                                             {"cap", "list", "x"},
                                             {"cap", "revoke"},
                                             {"card"},
                                             {"card", "a", "b"},
                                             {"whoami", "x"}}) {
    // The whole usage text is compared, and the failing argument list is printed to tell which
    // case broke.
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, usage_text()) << ::testing::PrintToString(args);
  }
}

// On an authority with alice enrolled, mint prints the token once on stdout and a summary on
// stderr. List shows every row, and revoke appends rows rather than removing any.
TEST_F(CommandsTest, MintListAndRevokeOnTheAuthority) {
  make_authority(root());
  enroll(root(), "alice");

  Outcome minted = run({"cap", "mint", "--line", "alice"});
  ASSERT_EQ(minted.exit_code, 0) << minted.err;
  // 67 token characters plus the newline: "vm_" followed by 64 lower-case hex digits.
  ASSERT_EQ(minted.out.size(), 68u) << minted.out;
  const std::string token = minted.out.substr(0, 67);
  EXPECT_TRUE(token.starts_with("vm_"));
  // Searching from index 3 skips the "vm_" prefix; npos means every remaining character is a
  // lower-case hex digit.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(minted.out.back(), '\n');
  EXPECT_EQ(minted.err,
            "minted: caps.qrm row 0 · line alice · plan client · 24 h · label unlabelled · the "
            "token above is shown ONCE; only its hash is stored\n");
  // The token text must appear nowhere under the root, so only its digest can have been stored.
  EXPECT_FALSE(any_file_holds(token));

  // Reading the token back: a plain mint is kind cap, scope our, minted_by cli, reusable, and
  // lasts 24 hours within the five-second tolerance.
  auto valid = validate_capability(token);
  ASSERT_TRUE(valid.has_value()) << valid.error();
  EXPECT_EQ(valid->kind, "cap");
  EXPECT_EQ(valid->scope, "our");
  EXPECT_EQ(valid->minted_by, "cli");
  EXPECT_EQ(valid->single_use, false);
  EXPECT_NEAR(static_cast<double>(valid->expires_at - valid->at), 24.0 * kHour, 5e6);

  // Options come in another order here, with an upper-case line and an unreadable --ttl-h "x". The
  // summary echoes the line as typed and falls back to 24 h, while the stored row (checked next)
  // carries the enrolled spelling alice.
  Outcome second = run({"cap", "mint", "--label", "ops-key-with-a-long-name", "--line", "ALICE",
                        "--plan", "fleet", "--ttl-h", "x"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err,
            "minted: caps.qrm row 1 · line ALICE · plan fleet · 24 h · label "
            "ops-key-with-a-long-name · the token above is shown ONCE; only its hash is stored\n");
  EXPECT_EQ(caps().back().line, "alice");
  EXPECT_NEAR(static_cast<double>(caps().back().expires_at - caps().back().at), 24.0 * kHour, 5e6);

  // Revocation appends a revoked row (row 2). A second revoke of the same label is not refused: it
  // appends row 3, carrying the same hash as the row 0 mint.
  Outcome revoked = run({"cap", "revoke", "unlabelled"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.out, "revoked: caps.qrm row 2\n");
  Outcome again = run({"cap", "revoke", "unlabelled"});
  EXPECT_EQ(again.out, "revoked: caps.qrm row 3\n");
  EXPECT_EQ(validate_capability(token).error(), "capability 'unlabelled' is revoked");
  EXPECT_EQ(caps()[3].minted_by, "cli");
  EXPECT_EQ(caps()[3].token_sha256, caps()[0].token_sha256);

  // Labels match case-sensitively: 'Unlabelled' finds nothing, giving exit 2 with nothing on
  // stdout.
  Outcome unknown = run({"cap", "revoke", "Unlabelled"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "tarnwick-mcp: no live capability labelled 'Unlabelled'\n");
  EXPECT_EQ(unknown.out, "");

  // Rebuilds the expected listing from the rows themselves. Kind is padded to 8, label to 18
  // (longer labels stay whole), line to 22 and plan to 8. Then come the first 12 hex digits of the
  // hash, an ellipsis and the raw expires_at. Revoked rows are listed as well.
  Outcome list = run({"cap", "list"});
  EXPECT_EQ(list.exit_code, 0);
  std::string expected;
  for (const CapabilityRow& row : caps()) {
    // The kinds here are cap (3) and revoked (7), so 8 − size never underflows.
    std::string kind = row.kind + std::string(8 - row.kind.size(), ' ');
    std::string label =
        row.label.size() < 18 ? row.label + std::string(18 - row.label.size(), ' ') : row.label;
    // The line column is alice for every row, since both mints resolved to the enrolled line.
    // "alice" plus 17 spaces fills 22, then one separating space follows.
    expected += kind + " " + label + " alice                  " +
                (row.plan == "client" ? "client  " : "fleet   ") + " sha " +
                row.token_sha256.substr(0, 12) + "… expires " + std::to_string(row.expires_at) +
                "\n";
  }
  EXPECT_EQ(list.out, expected);
  // The 24-character label overflows its 18-character column. The rest of the row shifts right by
  // one separating space rather than the label being cut.
  EXPECT_NE(list.out.find("\ncap      ops-key-with-a-long-name alice "), std::string::npos);
  EXPECT_NE(list.out.find("\nrevoked  unlabelled         alice                  client   sha "),
            std::string::npos);
}

TEST_F(CommandsTest, ListShowsOneLinePerRowWithControlCharactersEscaped) {
  make_authority(root());
  struct Case {
    std::string label;
    std::string shown;
  };
  // Case 1's label imitates a second listing row; unescaped, its newline would put a forged "cap
  // root" row into the output.
  const Case cases[] = {
      {"plain", "plain"},
      {"ops\ncap      root               alice", "ops\\ncap      root               alice"},
      {"tab\there", "tab\\there"},
      {"cr\rx", "cr\\rx"},
      {"esc\x1b[2Kx", "esc\\x1b[2Kx"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\nslash", "back\\\\nslash"},
      {"nel\u0085x", "nel\\u0085x"},
      {"ls\u2028x", "ls\\u2028x"},
      {"rlo\u202etxt.exe", "rlo\\u202etxt.exe"},
      {"café", "café"},
  };
  // A column padded with spaces to its width in characters, as cap list pads.
  auto column = [](const std::string& text, std::size_t width) {
    // Counts UTF-8 characters by counting bytes that are not continuation bytes (10xxxxxx). "café"
    // is 5 bytes but 4 characters, so it gets 14 spaces to reach 18.
    auto chars = static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    // No truncation: text already at or past the width gets no padding.
    return text + std::string(width > chars ? width - chars : 0, ' ');
  };
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool forged_line = i == 1;  // the line column is escaped as well
    CapabilityValues v;
    v.kind = "cap";
    v.label = cases[i].label;
    v.line = forged_line ? "al\nice" : "alice";
    v.plan = "user";
    // A distinct digest per row (sha256 of "0", "1", …), so each row's 12-digit prefix differs.
    v.token_sha256 = qrm::sha256_hex(std::string_view(std::to_string(i)));
    // Rows are appended straight to the table rather than minted, and no expiry is set, which is
    // why the expected text says "expires 0". The plan user pads to "user    ".
    ASSERT_TRUE(append_capability_row(v).has_value());
    expected += "cap      " + column(cases[i].shown, 18) + " " +
                column(forged_line ? "al\\nice" : "alice", 22) + " user     sha " +
                v.token_sha256.substr(0, 12) + "… expires 0\n";
  }
  Outcome list = run({"cap", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, expected);
  // One newline per row: no escaped label or line added a line of its own.
  EXPECT_EQ(std::ranges::count(list.out, '\n'), std::ssize(cases));
}

// A mint whose token cannot be written must not leave a live capability behind. The command exits
// 2, names the write error, and a revoked row follows the minted one.
TEST_F(CommandsTest, MintWhoseTokenCannotBeShownFailsAndRevokesTheCapability) {
  make_authority(root());
  enroll(root(), "alice");
  struct Case {
    std::string redirection;  // what the shell does to the command's standard output
    int cause;
  };
  // /dev/full opens fine, but every write to it fails with ENOSPC. ">&-" closes descriptor 1, so
  // writes fail with EBADF.
  const Case cases[] = {{">/dev/full", ENOSPC}, {">&-", EBADF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirection);
    // Rows already present. The mint lands at first_row and its revocation at first_row + 1,
    // across both cases.
    const std::size_t first_row = caps().size();
    // The shell exists only to apply the redirection. exec replaces it with the server ("$0") and
    // its arguments ("$@"), so the server runs with the broken standard output and its own exit
    // code is the one returned.
    platform::SpawnOptions options =
        test_support::clean_child("/bin/sh",
                                  {"-c", "exec \"$0\" \"$@\" " + c.redirection, server_binary(),
                                   "cap", "mint", "--line", "alice", "--label", "unseen"},
                                  {{"DORSK_ROOT", root()}});
    auto result = platform::run_to_end(options, "", std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status.code, 2);
    EXPECT_EQ(result->err, "tarnwick-mcp: the token could not be written to standard output (" +
                               std::string(std::strerror(c.cause)) +
                               "); its capability was revoked at once (caps.qrm row " +
                               std::to_string(first_row + 1) + ")\n");
    // Nothing live is left behind: the minted row is followed by its revocation.
    std::vector<CapabilityRow> rows = caps();
    ASSERT_EQ(rows.size(), first_row + 2);
    EXPECT_EQ(rows[first_row].kind, "cap");
    EXPECT_EQ(rows[first_row + 1].kind, "revoked");
    // The revocation carries the same hash and label as the mint it cancels.
    EXPECT_EQ(rows[first_row + 1].token_sha256, rows[first_row].token_sha256);
    EXPECT_EQ(rows[first_row + 1].label, "unseen");
  }
}

// Two kinds of refusal that write nothing. A line absent from the directory gets a message
// suggesting the enroll command with this chassis's name as the seat. A missing --line, or --line
// without a value, gets the mint usage.
TEST_F(CommandsTest, MintRefusesUnknownLinesAndMissingOptions) {
  make_authority(root());
  Outcome nobody = run({"cap", "mint", "--line", "nobody"});
  EXPECT_EQ(nobody.exit_code, 2);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err,
            "tarnwick-mcp: no such line: nobody · enroll it first: tarnwick enroll "
            "\"nobody\" --seat " +
                chassis::chassis_name() + "\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cap", "mint"}, {"cap", "mint", "--plan", "user", "--line"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err,
              "tarnwick-mcp: cap mint --line <line> [--plan fleet|client|user] [--ttl-h 24] "
              "[--label <label>]\n");
  }
  // None of the refused mints appended a row.
  EXPECT_TRUE(caps().empty());
}

// A zero lifetime expires at the minting instant, so the token is rejected as expired at once. The
// largest unsigned 64-bit hour count saturates at the signed maximum instead of wrapping and stays
// valid. One more is unreadable and falls back to 24 hours.
TEST_F(CommandsTest, MintLifetimesZeroAndBeyondTheClock) {
  make_authority(root());
  enroll(root(), "alice");
  Outcome now = run({"cap", "mint", "--line", "alice", "--ttl-h", "0"});
  ASSERT_EQ(now.exit_code, 0) << now.err;
  EXPECT_NE(now.err.find(" · 0 h · "), std::string::npos);
  const CapabilityRow zero = caps().back();
  // A real timestamp, not 0, even though the lifetime asked for was zero.
  EXPECT_GT(zero.expires_at, 0);
  EXPECT_LE(zero.expires_at, zero.at);  // expires at the minting instant
  EXPECT_EQ(validate_capability(now.out.substr(0, 67)).error(), "capability 'unlabelled' expired");

  // 18446744073709551615 is 2^64 − 1 hours; converted to microseconds it cannot fit, so expires_at
  // is clamped to the largest int64_t.
  Outcome forever = run({"cap", "mint", "--line", "alice", "--ttl-h", "18446744073709551615"});
  ASSERT_EQ(forever.exit_code, 0) << forever.err;
  EXPECT_EQ(caps().back().expires_at, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(validate_capability(forever.out.substr(0, 67)).has_value());

  // Past the unsigned range the number is unreadable, like any other text: 24 hours.
  Outcome unreadable = run({"cap", "mint", "--line", "alice", "--ttl-h", "18446744073709551616"});
  ASSERT_EQ(unreadable.exit_code, 0);
  EXPECT_NE(unreadable.err.find(" · 24 h · "), std::string::npos);
}

// whoami prints one labelled line per field. Without dns.qrm (spoke), the declared phone is
// trimmed and taken as the line unresolved. That gives no number, the public plan with its two
// tools, and the built-in brand.
TEST_F(CommandsTest, WhoamiPrintsTheIdentityCard) {
  Outcome spoke = run({"whoami"}, "  alice ");
  EXPECT_EQ(spoke.exit_code, 0);
  EXPECT_EQ(spoke.err, "");
  EXPECT_EQ(spoke.out,
            "line      alice\n"
            "declared  alice\n"
            "number    (unenrolled)\n"
            "via       desk\n"
            "plan      public\n"
            "tools     phone_dir phone_whois\n"
            "brand     ⚜ Velmara Mobile — a line for every seat\n");

  // On an authority, the declared ALICE resolves to the enrolled alice, with her number and the
  // fleet plan's 22 tools. The livery rows supply the brand line, printed as glyph, brand, " — ",
  // motto.
  make_authority(root());
  tarnwick::Line alice = enroll(root(), "alice");
  write_text_rows(path("livery.qrm"), {"kind", "name", "fr", "glyph"},
                  {{"brand", "", "Orvane Tel", "⚜"}, {"motto", "", "always on", ""}});
  Outcome authority = run({"whoami"}, "ALICE");
  EXPECT_EQ(authority.exit_code, 0) << authority.err;
  EXPECT_EQ(
      authority.out,
      "line      alice\n"
      "declared  ALICE\n"
      "number    " +
          alice.number +
          "\n"
          "via       desk\n"
          "plan      fleet\n"
          "tools     cash rmm_read rmm_history phone_dir phone_whois phone_text phone_inbox "
          "phone_read phone_call phone_subscribe phone_unsubscribe phone_ask pool_ask desk_job "
          "chassis_seats chassis_run fleet_show mcp_mount mcp_unmount mcp_mounts dnx_pull "
          "table_pull\n"
          "brand     ⚜ Orvane Tel — always on\n");

  // With no ORVANE_PHONE the card says "no line" and "(none)". Only the part before the number
  // line is compared.
  Outcome nobody = run({"whoami"});
  EXPECT_EQ(nobody.out.substr(0, nobody.out.find("\nnumber")),
            "line      no line\ndeclared  (none)");
}

// The card command renders a tool preview with placeholder content. The header is filled with the
// rule glyph to 58 characters: "⚜ VELMARA MOBILE " (17) + 19 "═" + " a line for every seat" (22) =
// 58, the width of the "─" separator below.
TEST_F(CommandsTest, CardPreviewsATool) {
  Outcome plain = run({"card", "phone_text"}, "alice");
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out,
            "⚜ VELMARA MOBILE ═══════════════════ a line for every seat\n"
            "TEXTO · phone_text · by alice\n" +
                rule(58, "─") +
                "\n(the vocalist's line goes here)\n"
                "❧ témoin  alice · phone_text · calls.qrm 0 · example · ◇000000000000\n");

  // This livery renames the texto card, the brand and the motto, and sets three glyphs. The
  // receipt row also replaces the witness word "témoin" with "reçu".
  write_text_rows(path("livery.qrm"), {"kind", "name", "fr", "glyph"},
                  {{"card", "texto", "SMS", ""},
                   {"brand", "", "Acme", "⚜"},
                   {"motto", "", "m", ""},
                   {"glyph", "rule", "", "-"},
                   {"glyph", "bcid", "", "#"},
                   {"glyph", "receipt", "reçu", "✍"}});
  // With "Acme" the header is 7 + 49 + 2 = 58 characters, filled with "-", while the separator
  // stays "─", so the rule glyph styles only the header. No ORVANE_PHONE gives "by no line". Here
  // desk_job's preview carries the texto card's title, now SMS.
  Outcome styled = run({"card", "desk_job"});
  EXPECT_EQ(styled.out, "⚜ ACME " + rule(49, "-") +
                            " m\n"
                            "SMS · desk_job · by no line\n" +
                            rule(58, "─") +
                            "\n(the vocalist's line goes here)\n"
                            "✍ reçu  no line · desk_job · calls.qrm 0 · example · #000000000000\n");
}

// Each role reads identity differently under serve. The authority resolves the declared line in
// its directory; a spoke keeps the line as declared. A capability with no reachable authority is
// reported on stderr, but the seat still serves. The unknown tool "nope" is refused under the
// livery's renamed refuse card, NON.
TEST_F(CommandsTest, ServeOpensTheStateOfItsRole) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})"
      "\n";
  enroll(root(), "alice");
  write_text_rows(path("livery.qrm"), {"kind", "name", "fr", "glyph"},
                  {{"card", "refuse", "NON", ""}});

  // The authority resolves the declared line in its directory; every role wears the livery.
  Outcome authority = run_server({"serve", "--stdio", "--role", "authority"}, initialize,
                                 {{"DORSK_ROOT", root()},
                                  {"ORVANE_PHONE", " ALICE "},
                                  {"ORVANE_PLAN", ""},
                                  {"TARNWICK_DB", ""},
                                  {"VELMARA_CAP", ""}});
  EXPECT_EQ(authority.exit_code, 0) << authority.err;
  // " ALICE " is trimmed and resolved to the enrolled alice, with the fleet plan's 22 tools, the
  // same set whoami lists.
  EXPECT_NE(authority.out.find("as alice via desk (fleet plan, 22 tools)"), std::string::npos)
      << authority.out;
  EXPECT_NE(authority.out.find("NON · nope"), std::string::npos);

  // A spoke holds no directory: the declared name stands unresolved.
  Outcome spoke = run_server({"serve", "--stdio", "--role", "spoke"}, initialize,
                             {{"DORSK_ROOT", root()},
                              {"ORVANE_PHONE", "ALICE"},
                              {"ORVANE_PLAN", ""},
                              {"VELMARA_CAP", ""}});
  EXPECT_EQ(spoke.exit_code, 0) << spoke.err;
  EXPECT_NE(spoke.out.find("as ALICE via desk (public plan, 2 tools)"), std::string::npos);
  EXPECT_NE(spoke.out.find("NON · nope"), std::string::npos);

  // A capability no authority vouches for (no phonebook here) presents no line; the seat runs.
  for (const char* role : {"spoke", "hub"}) {
    // VELMARA_CAP is set, but without dns.qrm no authority can check it. It presents no line,
    // falls to the public plan, and the child still exits 0.
    Outcome capped = run_server({"serve", "--stdio", "--role", role}, initialize,
                                {{"DORSK_ROOT", root()}, {"VELMARA_CAP", "vm_x"}});
    EXPECT_EQ(capped.exit_code, 0) << capped.err;
    EXPECT_NE(capped.out.find("as no line via authority-refused (public plan, 2 tools)"),
              std::string::npos)
        << capped.out;
    EXPECT_NE(
        capped.err.find("tarnwick-mcp: VELMARA_CAP not validated by the authority: open dns.qrm: "),
        std::string::npos)
        << capped.err;
  }

  // A directory that cannot be created stops the authority, and whoami with it.
  make_authority(root());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"serve", "--stdio", "--role", "authority"}, {"whoami"}}) {
    // TARNWICK_DB under a directory that does not exist makes the table open fail with QRM_E_IO,
    // exiting 2 with nothing on stdout. serve has already printed its role and root lines; whoami
    // prints nothing before the error.
    Outcome broken = run_server(
        args, initialize, {{"DORSK_ROOT", root()}, {"TARNWICK_DB", path("no-dir/tarnwick.qrm")}});
    EXPECT_EQ(broken.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(broken.out, "");
    const std::string startup = args[0] == "serve" ? "tarnwick-mcp: role authority, from --role\n"
                                                     "tarnwick-mcp: chassis root " +
                                                         root() + "\n"
                                                   : "";
    EXPECT_EQ(broken.err, startup + "tarnwick-mcp: QRM_E_IO\n");
  }
}

// serve says at start-up which role it took and why, the chassis root, and what it did to each
// table it opened; standard output keeps to JSON-RPC (nothing, for no input).
TEST_F(CommandsTest, ServeNamesItsRoleRootAndTablesAtStartUp) {
  // Runs with empty stdin, so serve reads no requests and ends. The child must exit 0 with nothing
  // on stdout; the returned stderr is the start-up report.
  auto startup = [&](const std::vector<std::string>& args) {
    Outcome o = run_server(args, "", {{"DORSK_ROOT", root()}});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    return o.err;
  };
  auto role = [&](const std::string& text) {
    return "tarnwick-mcp: role " + text + "\ntarnwick-mcp: chassis root " + root() + "\n";
  };
  // The nine phone tables in the order they are reported, each with its verb: "created" on a fresh
  // root, "opened" once they exist.
  auto phone_tables = [](const std::string& verb) {
    std::string lines;
    for (const char* file : {"tarnwick.qrm", "tarnwick-inbox.qrm", "tarnwick-cursors.qrm",
                             "tarnwick-subs.qrm", "tarnwick-deleg.qrm", "tarnwick-mutes.qrm",
                             "tarnwick-apps.qrm", "tarnwick-calls.qrm", "tarnwick-pickups.qrm"}) {
      lines += "tarnwick-mcp: " + verb + " " + file + "\n";
    }
    return lines;
  };
  const std::vector<std::string> authority = {"serve", "--stdio", "--role", "authority"};
  // The first start on a fresh root creates all nine tables and, with no livery.qrm, says it uses
  // the built-in livery.
  EXPECT_EQ(startup(authority), role("authority, from --role") + phone_tables("created") +
                                    "tarnwick-mcp: no livery.qrm: the built-in livery\n");
  // An empty but well-formed livery.qrm is enough to be reported as opened. The tables made by the
  // previous run are now opened, not created.
  write_text_rows(path("livery.qrm"), {"kind", "name", "fr", "glyph"}, {});
  const std::string livery = "tarnwick-mcp: opened livery.qrm\n";
  EXPECT_EQ(startup(authority), role("authority, from --role") + phone_tables("opened") + livery);

  // Inferred: the authority's lines are all of it; a spoke's start-up pull speaks after them.
  make_authority(root());
  EXPECT_EQ(startup({"serve", "--stdio"}),
            role("authority, inferred: phonebook points to 127.0.0.1:7070 in dns.qrm, an "
                 "address this machine can listen on") +
                phone_tables("opened") + livery);
  const struct {
    std::vector<std::vector<std::string>> dns;  // no rows: no dns.qrm
    std::string role;
  } spokes[] = {
      {{}, "spoke, the default without dns.qrm in the chassis root"},
      {{{"door", "127.0.0.1:7070"}},
       "spoke, the default when phonebook does not resolve: dns.qrm has no live name "
       "'phonebook'"},
      // TEST-NET-3: no machine's address.
      {{{"phonebook", "203.0.113.9:7070"}},
       "spoke, inferred: phonebook points to 203.0.113.9:7070 in dns.qrm, not this machine"},
  };
  // The three spoke inferences: no dns.qrm, a dns.qrm without a phonebook name, and one pointing
  // at an address this machine does not have. The file is removed first so the empty case really
  // has none. Only the prefix is compared.
  for (const auto& c : spokes) {
    std::filesystem::remove(path("dns.qrm"));
    if (!c.dns.empty()) write_text_rows(path("dns.qrm"), {"name", "value"}, c.dns);
    const std::string err = startup({"serve", "--stdio"});
    EXPECT_TRUE(err.starts_with(role(c.role) + livery)) << err;
  }
}

// load_livery starts from the defaults and applies rows in order, so for a repeated key the last
// row wins. Rows it does not take (a brand with another glyph, glyph "other", a kind spelt
// "Motto") change nothing.
TEST_F(CommandsTest, LiveryRowsOverrideTheDefaultsInOrder) {
  const Livery defaults;
  Livery missing = load_livery(root());
  EXPECT_EQ(missing.brand, defaults.brand);
  EXPECT_EQ(missing.motto, defaults.motto);

  write_text_rows(path("livery.qrm"), {"kind", "name", "fr", "glyph"},
                  {
                      {"brand", "", "Starline", "★"},  // only the fleur-de-lis names a brand
                      {"brand", "", "Orvane", "⚜"},
                      {"motto", "", "first", ""},
                      {"motto", "", "second", ""},
                      {"card", "refuse", "NON", ""},
                      {"card", "refuse", "NEIN", ""},
                      {"glyph", "bcid", "", "#"},
                      {"glyph", "text", "", "T"},
                      {"glyph", "call", "", "C"},
                      {"glyph", "rule", "", "="},
                      {"glyph", "witness", "vu", "W"},
                      {"glyph", "receipt", "reçu", "R"},
                      {"glyph", "other", "x", "X"},
                      {"Motto", "", "ignored", ""},
                  });
  // witness and receipt rows set the same glyph and word. The later receipt row leaves R and reçu,
  // overriding W and vu.
  Livery l = load_livery(root());
  EXPECT_EQ(l.brand, "Orvane");
  EXPECT_EQ(l.motto, "second");
  EXPECT_EQ(l.glyph, "⚜");
  // card_title gives the last matching card row's fr (NEIN over NON), or the fallback passed in
  // when the livery has no row for that card.
  EXPECT_EQ(card_title(l, "refuse", "REFUSÉ"), "NEIN");
  EXPECT_EQ(card_title(l, "texto", "TEXTO"), "TEXTO");
  EXPECT_EQ(l.bcid_glyph, "#");
  EXPECT_EQ(l.text_glyph, "T");
  EXPECT_EQ(l.call_glyph, "C");
  EXPECT_EQ(l.rule_glyph, "=");
  EXPECT_EQ(l.witness_glyph, "R");
  EXPECT_EQ(l.witness_word, "reçu");

  // A table lacking one of the four columns leaves every default.
  std::filesystem::remove(path("livery.qrm"));
  // Without the glyph column the whole table is ignored, even a usable motto row.
  write_text_rows(path("livery.qrm"), {"kind", "name", "fr"}, {{"motto", "", "lost"}});
  EXPECT_EQ(load_livery(root()).motto, defaults.motto);
}

}  // namespace
}  // namespace tarnwick_mcp::testing
