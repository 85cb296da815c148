/*
 * Tests the call ledger: bill_call appends one row per tool call to calls.qrm and returns that
 * row's index, while count_billed and billed_times read the rows back for a capability hash. The
 * first call on an empty root creates the table with seventeen fields. A later call that finds the
 * older sixteen-field table moves it aside and copies its rows before it appends. The tests read
 * the table back through rows_of and check each cell by field name. Some tests write rows directly
 * with append_rows, so that times and hashes are fixed.
 */
#include "tarnwick-mcp/access/ledger.h"

#include <gtest/gtest.h>

#include "chassis_fixture.h"
#include "hashing/sha256.h"
#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/row_json.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"
#include "wire/text.h"

namespace tarnwick_mcp::testing {
namespace {

// A well-formed 64-digit capability hash, used wherever a test needs a hash that the ledger
// accepts as an orient hash.
const std::string kHash = qrm::sha256_hex(std::string_view("vm_token"));

// The empty string is rejected, so a receipt with nothing between its prefix and its process
// suffix fails the check.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Matches the form in which row_json returns a 32-byte cell: "0x" followed by the hex digest, as
// compared at the result_sha256 checks.
std::string hex_of(const qrm::Digest& d) { return "0x" + qrm::digest_hex(d); }

// The call succeeds with a known body, so result_sha256 can be predicted. started_us is read from
// the monotonic clock, so a test can move it back to force a minimum duration_us.
BilledCall call_of(std::string_view tool, std::string_view args = "{}") {
  BilledCall call;
  call.tool = tool;
  call.arguments_json = args;
  call.verdict = "plan:user";
  call.ok = true;
  call.exit_code = 0;
  call.result_text = "the body";
  call.started_us = platform::monotonic_us();
  return call;
}

// A ledger row as a test writes it directly, with the given hash and time.
wire::JsonValue ledger_row(std::optional<std::string> orient_hex, std::int64_t called_at,
                           std::string_view verb = "phone_dir") {
  // The orient hash is written in the "0x"-prefixed form that row_json reads back, or as null. The
  // row has no organ_sha256 or peer cell; append_rows receives the field list separately.
  wire::JsonValue row = wire::JsonValue::object();
  row.add("receipt_id", "velmara-1-1")
      .add("orient_hash", orient_hex ? wire::JsonValue("0x" + *orient_hex) : wire::JsonValue())
      .add("domain", "velmara")
      .add("verb", verb)
      .add("args", "{}")
      .add("organ", "tarnwick-mcp")
      .add("space", "/")
      .add("space_source", "cwd")
      .add("warden_verdict", "plan:user")
      .add("status", "ok")
      .add("exit_code", 0)
      .add("result_sha256", wire::JsonValue())
      .add("secrets_used", "")
      .add("duration_us", 5)
      .add("called_at", called_at);
  return row;
}

class Ledger : public ChassisTest {};

// The returned index counts rows from zero, so the second call on the same table returns 1.
TEST_F(Ledger, FirstCallOnAFreshChassisCreatesTheTableAndBillsRowZero) {
  PresentedLine line;
  line.declared = "alice";
  // before and after bracket the wall clock around the first bill, so called_at must fall between
  // them.
  std::int64_t before = platform::wall_clock_us();
  BilledCall call = call_of("phone_text", R"({"to":"bob"})");
  // Moving the start 1500 µs back means duration_us must be at least 1500.
  call.started_us -= 1500;
  ASSERT_EQ(bill_call(line, call), std::uint64_t{0});
  std::int64_t after = platform::wall_clock_us();
  // A refused call still gets a row: ok=false becomes status "err", and the empty body is still
  // hashed rather than stored as null.
  BilledCall refused = call_of("nope");
  refused.verdict = "refused:not on this plan: unknown tool";
  refused.ok = false;
  refused.exit_code = 1;
  refused.result_text = "";
  ASSERT_EQ(bill_call(line, refused), std::uint64_t{1});

  // Opens the table directly to check the header that bill_call created, not only the row
  // contents.
  auto table = qrm::open_table(path("calls.qrm"));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->commit().row_cap, kLedgerInitialRows);
  struct FieldCase {
    std::string_view name;
    std::uint8_t tag;
    bool nullable;
  };
  const FieldCase expected[] = {
      {"receipt_id", qrm::tag::kText, false},
      {"orient_hash", qrm::tag::kFixedBytes, true},
      {"domain", qrm::tag::kText, false},
      {"verb", qrm::tag::kText, false},
      {"args", qrm::tag::kText, false},
      {"organ", qrm::tag::kText, false},
      {"organ_sha256", qrm::tag::kFixedBytes, true},
      {"space", qrm::tag::kText, false},
      {"space_source", qrm::tag::kText, false},
      {"warden_verdict", qrm::tag::kText, false},
      {"status", qrm::tag::kText, false},
      {"exit_code", qrm::tag::kI64, false},
      {"result_sha256", qrm::tag::kFixedBytes, true},
      {"secrets_used", qrm::tag::kText, false},
      {"duration_us", qrm::tag::kI64, false},
      {"called_at", qrm::tag::kTimestamp64, false},
      {"peer", qrm::tag::kText, true},
  };
  ASSERT_EQ(table->fields().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const qrm::Field& f = table->fields()[i];
    EXPECT_EQ(f.name, expected[i].name);
    EXPECT_EQ(f.type_tag, expected[i].tag) << f.name;
    EXPECT_EQ(f.nullable(), expected[i].nullable) << f.name;
    // Text fields carry hint 1 and every other type carries 0; the 32-byte width and the
    // microsecond scale are checked only for their own types.
    EXPECT_EQ(f.hint, f.type_tag == qrm::tag::kText ? 1 : 0) << f.name;
    if (f.type_tag == qrm::tag::kFixedBytes) {
      EXPECT_EQ(f.declared_len, 32u) << f.name;
    }
    if (f.type_tag == qrm::tag::kTimestamp64) {
      EXPECT_EQ(f.scale, 6) << f.name;
    }
  }

  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 2u);
  const wire::JsonValue& row = rows[0];
  std::string receipt = text(cell(row, "receipt_id"));
  // A receipt looks like "velmara-<digits>-<pid>". For "velmara-123-4567" with pid 4567, substr(8,
  // 16 - 8 - 5) gives "123".
  std::string pid_suffix = "-" + std::to_string(platform::process_id());
  ASSERT_TRUE(receipt.starts_with("velmara-") && receipt.ends_with(pid_suffix)) << receipt;
  EXPECT_TRUE(
      all_digits(std::string_view(receipt).substr(8, receipt.size() - 8 - pid_suffix.size())))
      << receipt;
  EXPECT_TRUE(cell(row, "orient_hash").is_null());
  EXPECT_EQ(text(cell(row, "domain")), "velmara");
  EXPECT_EQ(text(cell(row, "verb")), "phone_text");
  EXPECT_EQ(text(cell(row, "args")), R"({"to":"bob"})");
  EXPECT_EQ(text(cell(row, "organ")), "tarnwick-mcp");
  EXPECT_TRUE(cell(row, "organ_sha256").is_null());
  // With no space given, the ledger records the process's working directory and marks its source
  // as "cwd".
  EXPECT_EQ(text(cell(row, "space")), *platform::current_directory());
  EXPECT_EQ(text(cell(row, "space_source")), "cwd");
  EXPECT_EQ(text(cell(row, "warden_verdict")), "plan:user");
  EXPECT_EQ(text(cell(row, "status")), "ok");
  EXPECT_EQ(cell(row, "exit_code"), wire::JsonValue(0));
  EXPECT_EQ(text(cell(row, "result_sha256")), hex_of(qrm::sha256(std::string_view("the body"))));
  EXPECT_EQ(text(cell(row, "secrets_used")), "");
  EXPECT_GE(*cell(row, "duration_us").as_number(), 1500);
  EXPECT_GE(*cell(row, "called_at").as_number(), static_cast<double>(before));
  EXPECT_LE(*cell(row, "called_at").as_number(), static_cast<double>(after));
  EXPECT_TRUE(cell(row, "peer").is_null());

  EXPECT_EQ(text(cell(rows[1], "warden_verdict")), "refused:not on this plan: unknown tool");
  EXPECT_EQ(text(cell(rows[1], "status")), "err");
  EXPECT_EQ(cell(rows[1], "exit_code"), wire::JsonValue(1));
  EXPECT_EQ(text(cell(rows[1], "result_sha256")), hex_of(qrm::sha256(std::string_view(""))));
}

// Cases: an exact hash is stored as given; an upper-case hash is stored lower-cased; no hash is
// null; 63 digits is null; 64 characters that include 'g' is null. The peer is recorded on every
// row, whatever the hash.
TEST_F(Ledger, OrientHashIsTheCapabilityHashOnlyWhenItIsSixtyFourHexDigits) {
  struct Case {
    std::optional<std::string> hash;
    std::optional<std::string> stored;  // row_json's form of the cell, or null
  };
  std::string upper = wire::ascii_upper(kHash);
  const Case cases[] = {
      {kHash, "0x" + kHash},
      {upper, "0x" + kHash},
      {std::nullopt, std::nullopt},
      {kHash.substr(1), std::nullopt},
      {kHash.substr(1) + "g", std::nullopt},
  };
  for (const Case& c : cases) {
    PresentedLine line;
    line.hash = c.hash;
    line.peer = "10.0.0.7:5120";
    ASSERT_TRUE(bill_call(line, call_of("phone_dir")).has_value());
  }
  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const wire::JsonValue& stored = cell(rows[i], "orient_hash");
    if (cases[i].stored) {
      EXPECT_EQ(text(stored), *cases[i].stored) << i;
    } else {
      EXPECT_TRUE(stored.is_null()) << i;
    }
    EXPECT_EQ(text(cell(rows[i], "peer")), "10.0.0.7:5120");
  }
  // Only the first two cases stored the hash. count_billed finds both rows from either spelling,
  // so the query hash is case-normalised as well.
  EXPECT_EQ(count_billed(kHash, 0), 2u);
  EXPECT_EQ(count_billed(upper, 0), 2u);
}

// The cut counts Unicode scalars, never splits one, and keeps at most 2000 of them. 2500 "é" (5000
// bytes) keeps 2000 (4000 bytes). "{" plus 2100 emoji keeps "{" plus 1999 emoji. 1999 "a" plus
// "€x" keeps the whole three-byte "€" as the 2000th scalar.
TEST_F(Ledger, ArgumentsAreCutAtTwoThousandCharactersNotBytes) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string args;
    std::string stored;
  };
  const Case cases[] = {
      {repeat("a", 2000), repeat("a", 2000)},
      {repeat("a", 2001), repeat("a", 2000)},
      {repeat("é", 2500), repeat("é", 2000)},
      {"{" + repeat("😀", 2100), "{" + repeat("😀", 1999)},
      {repeat("a", 1999) + "€x", repeat("a", 1999) + "€"},
  };
  PresentedLine line;
  for (const Case& c : cases) {
    ASSERT_TRUE(bill_call(line, call_of("phone_text", c.args)).has_value());
  }
  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string stored = text(cell(rows[i], "args"));
    EXPECT_EQ(stored, cases[i].stored) << i;
    // Whatever the byte lengths, the stored scalar count is min(2000, the input count).
    EXPECT_EQ(wire::count_scalars(stored),
              std::min<std::size_t>(2000, wire::count_scalars(cases[i].args)));
  }
  // An invalid sequence counts as one character and is kept as it stands.
  EXPECT_EQ(wire::first_scalars("\xff\xfe"
                                "abc",
                                3),
            "\xff\xfe"
            "a");
}

// count_billed(hash, since) counts rows whose orient hash matches and whose called_at is at or
// after since. With kHash rows at 1000, 2000 and 3000, since=1001 gives 2 and since=3001 gives 0.
// The null row and the other-hash row at 3000 never count.
TEST_F(Ledger, CountBilledCountsTheHashFromTheGivenInstantOn) {
  std::string other = qrm::sha256_hex(std::string_view("another"));
  // With no calls.qrm present, the answer is zero rather than an error.
  EXPECT_EQ(count_billed(kHash, 0), 0u);  // no table yet
  append_rows(path("calls.qrm"), ledger_fields(),
              {ledger_row(kHash, 1000), ledger_row(kHash, 2000), ledger_row(std::nullopt, 3000),
               ledger_row(other, 3000), ledger_row(kHash, 3000)});
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 3}, {1000, 3}, {1001, 2}, {2000, 2}, {3000, 1}, {3001, 0},
  };
  for (const auto& [since, count] : cases) EXPECT_EQ(count_billed(kHash, since), count) << since;
  EXPECT_EQ(count_billed(other, 0), 1u);
  // Newest row first, as many as asked for; a row appended later with an earlier time (the
  // clock stepped back) is still the newest row, and counts wherever its time falls.
  EXPECT_EQ(billed_times(kHash, 0, 2), (std::vector<std::int64_t>{3000, 2000}));
  // The row appended at 500 is last in the table. billed_times orders by position, so this row
  // comes back first even with INT64_MIN as the lower bound.
  append_rows(path("calls.qrm"), ledger_fields(), {ledger_row(kHash, 500)});
  EXPECT_EQ(billed_times(kHash, INT64_MIN, 1), std::vector<std::int64_t>{500});
  EXPECT_EQ(count_billed(kHash, 0), 4u);
  EXPECT_EQ(count_billed(kHash, 1000), 3u);
  // Neither an empty hash nor a 62-digit hash matches any row.
  EXPECT_EQ(count_billed("", 0), 0u);
  EXPECT_EQ(count_billed(kHash.substr(2), 0), 0u);
}

// Dropping the last field (peer) reproduces the older sixteen-field layout. The bill returns index
// 2 because the two copied rows come first in the new table.
TEST_F(Ledger, SixteenFieldLedgerIsMovedAsideAndItsRowsCopied) {
  std::vector<qrm::FieldSpec> sixteen(ledger_fields().begin(), ledger_fields().end() - 1);
  ASSERT_EQ(sixteen.size(), 16u);
  append_rows(path("calls.qrm"), sixteen,
              {ledger_row(kHash, 1000, "phone_dir"), ledger_row(std::nullopt, 2000, "phone_text")});
  auto old_rows = rows_of(path("calls.qrm"));

  PresentedLine line;
  line.hash = kHash;
  ASSERT_EQ(bill_call(line, call_of("phone_inbox")), std::uint64_t{2});

  std::vector<std::string> aside;
  auto names = platform::list_directory(root());
  ASSERT_TRUE(names.has_value());
  for (const std::string& name : *names) {
    // The aside name is "calls.qrm.pre-peer-", which is 19 characters, followed only by digits, as
    // checked through substr(19).
    if (name.starts_with("calls.qrm.pre-peer-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(all_digits(std::string_view(aside[0]).substr(19))) << aside[0];
  // The aside file keeps the old rows unchanged. In the new table, each copied row equals its old
  // row with a null peer added.
  EXPECT_EQ(rows_of(path(aside[0])), old_rows);

  auto rows = rows_of(path("calls.qrm"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    wire::JsonValue with_peer = old_rows[i];
    with_peer.add("peer", wire::JsonValue());
    EXPECT_EQ(rows[i], with_peer) << i;
  }
  EXPECT_EQ(text(cell(rows[2], "verb")), "phone_inbox");
  // The copied kHash row and the new call both count, which gives 2.
  EXPECT_EQ(count_billed(kHash, 0), 2u);
  // The next call bills into the new table without another migration.
  ASSERT_EQ(bill_call(line, call_of("phone_read")), std::uint64_t{3});
}

// While another writer holds calls.qrm, billing fails with the path and QRM_E_IO. The next bill
// after release returns 1, so the failed call left no row.
TEST_F(Ledger, LedgerHeldByAnotherWriterOrNotCreatableIsAnError) {
  PresentedLine line;
  ASSERT_EQ(bill_call(line, call_of("phone_dir")), std::uint64_t{0});
  {
    auto holder = qrm::open_writer(path("calls.qrm"));
    ASSERT_TRUE(holder.has_value());
    auto billed = bill_call(line, call_of("phone_dir"));
    ASSERT_FALSE(billed.has_value());
    EXPECT_EQ(billed.error(), path("calls.qrm") + ": QRM_E_IO");
  }
  EXPECT_EQ(bill_call(line, call_of("phone_dir")), std::uint64_t{1});

  // The ledger's directory follows DORSK_ROOT at the time of the call. A directory that does not
  // exist makes table creation fail with the file name rather than the full path.
  ASSERT_EQ(setenv("DORSK_ROOT", path("missing/dir").c_str(), 1), 0);
  auto billed = bill_call(line, call_of("phone_dir"));
  ASSERT_FALSE(billed.has_value());
  EXPECT_EQ(billed.error(), "create calls.qrm: QRM_E_IO");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
