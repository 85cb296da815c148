/*
 * Checks the capability store: appended rows read back field by field, validation of a presented
 * token follows the last row stored for its SHA-256 hash, a presented line merges the row's
 * ceilings with its plan's, an older table layout is migrated on the next append, and store
 * failures come back as error text. Each test works in the chassis root prepared by the
 * ChassisTest fixture. The `store` helper hashes a plain token and appends a row. `error_of` folds
 * a validation into one string, so most expectations compare plain text.
 */
#include "tarnwick-mcp/access/capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chassis/environment.h"
#include "chassis_fixture.h"
#include "hashing/sha256.h"

namespace tarnwick_mcp::testing {
namespace {

class CapabilitiesTest : public ChassisTest {
 protected:
  // Stores a capability row for token and returns its row number.
  std::uint64_t store(std::string kind, std::string token, std::int64_t expires_at,
                      std::string label = "lab", std::string line = "alice",
                      std::string plan = "user") {
    CapabilityValues v;
    v.kind = std::move(kind);
    v.label = std::move(label);
    v.line = std::move(line);
    v.plan = std::move(plan);
    // Only the SHA-256 hex digest of the token is stored, yet the tests validate with the plain
    // token, so validation hashes what it is given before matching.
    v.token_sha256 = qrm::sha256_hex(token);
    v.expires_at = expires_at;
    auto row = append_capability_row(v);
    // A failed append is reported with the store's error text, but the helper still returns, so
    // the calling test goes on.
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error());
    // On failure this returns ~0ull, the largest uint64, which no append in these tests reaches,
    // so a check such as EXPECT_EQ(store(...), 1u) fails visibly instead of matching by chance.
    return row.value_or(~0ull);
  }
  std::string error_of(std::string_view token) {
    auto r = validate_capability(token);
    // Success becomes "valid" and failure becomes its message, so each outcome is one EXPECT_EQ on
    // a string.
    return r ? "valid" : r.error();
  }
};

// Writes a fully filled row and a bare row that sets only kind and hash. read_capabilities must
// return both in append order, numbered 0 and 1, with absent optional fields empty.
TEST_F(CapabilitiesTest, AppendedRowsReadBackWithEveryField) {
  CapabilityValues v;
  v.kind = "cap";
  v.label = "ops";
  v.line = "alice";
  v.plan = "fleet";
  v.token_sha256 = std::string(64, 'a');
  v.expires_at = 123;
  v.scope = "our";
  v.for_bcid = std::string(32, 'b');
  v.minted_by = "cli";
  v.per_minute = 5;
  v.per_day = -1;  // a negative ceiling is not written
  v.single_use = true;
  // The first append into an empty table gets row number 0, and the next one below gets 1.
  ASSERT_EQ(append_capability_row(v), 0u);
  CapabilityValues bare;
  bare.kind = "revoked";
  bare.token_sha256 = v.token_sha256;
  ASSERT_EQ(append_capability_row(bare), 1u);

  std::vector<CapabilityRow> rows = read_capabilities();
  ASSERT_EQ(rows.size(), 2u);
  const CapabilityRow& r = rows[0];
  EXPECT_EQ(r.row, 0u);
  EXPECT_EQ(r.kind, "cap");
  EXPECT_EQ(r.label, "ops");
  EXPECT_EQ(r.plan, "fleet");
  EXPECT_EQ(r.expires_at, 123);
  // by_cell is composed on append from the row's line, a colon and the chassis name. The bare row
  // has an empty line, so its by_cell starts with the colon.
  EXPECT_EQ(r.by_cell, "alice:" + chassis::chassis_name());
  // at is stamped by the append itself, since the test never sets it, so only its being positive
  // is checked.
  EXPECT_GT(r.at, 0);
  EXPECT_EQ(r.scope, "our");
  EXPECT_EQ(r.for_bcid, std::string(32, 'b'));
  EXPECT_EQ(r.minted_by, "cli");
  EXPECT_EQ(r.per_minute, 5);
  // The per_day of -1 set above reads back as an empty optional, not as -1.
  EXPECT_FALSE(r.per_day.has_value());
  EXPECT_EQ(r.single_use, true);
  // The bare row set none of the optional fields, so each reads back disengaged or false.
  EXPECT_FALSE(rows[1].scope || rows[1].for_bcid || rows[1].minted_by || rows[1].per_minute ||
               rows[1].single_use);
  EXPECT_EQ(rows[1].by_cell, ":" + chassis::chassis_name());
}

// Appends rows for several tokens, then validates each one. Only the last row carrying a hash
// decides: a revocation overrides an earlier cap, and a later cap overrides the revocation.
TEST_F(CapabilitiesTest, ValidationFollowsTheLastRowOfTheHash) {
  EXPECT_EQ(error_of("vm_nothing"), "no such capability");  // no table at all
  // This is one second in the past, in the microseconds wall_clock_us returns. The 3'600'000'000
  // below is one hour ahead.
  const std::int64_t past = platform::wall_clock_us() - 1'000'000;
  // An expires_at of 0 means no expiry: vm_forever and vm_back validate even though 0 is long past
  // as a time.
  store("cap", "vm_forever", 0, "forever");
  store("cap", "vm_later", platform::wall_clock_us() + 3'600'000'000, "later");
  store("cap", "vm_old", past, "old");
  store("cap", "vm_gone", past, "gone");
  // vm_gone's last row is a revocation. Its message says revoked and names the label, although the
  // expiry is past as well.
  store("revoked", "vm_gone", past, "gone");
  store("cap", "vm_back", 0, "back");
  store("revoked", "vm_back", 0, "back");
  store("cap", "vm_back", 0, "back-again");  // a later "cap" row of the same hash decides

  // Blanks and the line feed around the token are trimmed before hashing. The result is the
  // matching cap row itself, row 0 with its label.
  auto forever = validate_capability("  vm_forever \n");
  ASSERT_TRUE(forever.has_value());
  EXPECT_EQ(forever->label, "forever");
  EXPECT_EQ(forever->row, 0u);
  EXPECT_EQ(error_of("vm_later"), "valid");
  EXPECT_EQ(error_of("vm_old"), "capability 'old' expired");
  EXPECT_EQ(error_of("vm_gone"), "capability 'gone' is revoked");
  EXPECT_EQ(error_of("vm_back"), "valid");
  EXPECT_EQ(error_of("vm_unknown"), "no such capability");
  // An empty token matches no stored hash and gets the same error as an unknown one.
  EXPECT_EQ(error_of(""), "no such capability");
}

// Enrolls alice and writes a plans table whose metered plan supplies a per-minute ceiling of 7. It
// then checks that capability_presented_line fills ceilings the row lacks from the plan and keeps
// the row's own.
TEST_F(CapabilitiesTest, PresentedLineCarriesTheCapabilityAndPlanCeilings) {
  tarnwick::Line alice = enroll(root(), "alice");
  write_rows(path("plans.qrm"), plan_fields(),
             {{T("plan"), T("metered"), T("phone_dir"), T("t"), N(1), N(7), N(70)}});
  CapabilityValues v;
  v.kind = "cap";
  v.label = "m1";
  // The declared line is in capitals yet resolves to alice's enrolled bcid, while declared keeps
  // the text as stored.
  v.line = "ALICE";
  v.plan = "metered";
  v.token_sha256 = qrm::sha256_hex("vm_metered");
  v.per_day = 3;
  v.single_use = true;
  ASSERT_TRUE(append_capability_row(v).has_value());

  auto line = capability_presented_line(" vm_metered ");
  ASSERT_TRUE(line.has_value()) << line.error();
  ASSERT_TRUE(line->line.has_value());
  EXPECT_EQ(line->line->bcid, alice.bcid);
  EXPECT_EQ(line->declared, "ALICE");
  // via joins "cap:" with the row's label.
  EXPECT_EQ(line->via, "cap:m1");
  EXPECT_EQ(line->plan, "metered");
  EXPECT_EQ(line->hash, qrm::sha256_hex("vm_metered"));
  EXPECT_EQ(line->per_minute, 7);  // the plan's, the row has none
  EXPECT_EQ(line->per_day, 3);     // the row's own
  EXPECT_TRUE(line->single_use);

  auto row = validate_capability("vm_metered");
  ASSERT_TRUE(row.has_value());
  // The exact string pins validation_result's key order and shows the merged ceilings serialized
  // as numbers.
  EXPECT_EQ(wire::json_write(validation_result(*row)),
            "{\"ok\":true,\"line\":\"ALICE\",\"plan\":\"metered\",\"chassis\":" +
                wire::quote_json_text(chassis::chassis_name()) + ",\"hash\":\"" +
                qrm::sha256_hex("vm_metered") +
                "\",\"per_minute\":7,\"per_day\":3,\"single_use\":true}");

  // This line was never enrolled, yet it still yields a presented line. The line has no resolved
  // value, the display form is the declared name, unset ceilings serialize as null and single_use
  // as false.
  store("cap", "vm_stranger", 0, "s", "stranger", "user");
  auto stranger = capability_presented_line("vm_stranger");
  ASSERT_TRUE(stranger.has_value());
  EXPECT_FALSE(stranger->line.has_value());
  EXPECT_EQ(display_form(*stranger), "stranger");
  auto stranger_row = validate_capability("vm_stranger");
  EXPECT_NE(wire::json_write(validation_result(*stranger_row))
                .find("\"per_minute\":null,\"per_day\":null,\"single_use\":false}"),
            std::string::npos);
  EXPECT_EQ(capability_presented_line("vm_none").error(), "no such capability");
}

// Writes caps.qrm in an older ten-field layout without scope, per_minute, per_day or single_use,
// and checks it is readable as it is. One append then sets the old file aside under a
// caps.qrm.pre-limits- name and rewrites the table with 14 fields. The old row is carried over
// with its stored by_cell and at.
TEST_F(CapabilitiesTest, AnEarlierCapsLayoutIsMigratedOnAppend) {
  write_rows(path("caps.qrm"),
             {chassis::text_field("kind"), chassis::text_field("label"),
              chassis::text_field("line"), chassis::text_field("plan"),
              chassis::text_field("token_sha256"), chassis::timestamp_field("expires_at"),
              chassis::text_field("by_cell"), chassis::timestamp_field("at"),
              chassis::text_field("for_bcid", true), chassis::text_field("minted_by", true)},
             {{T("cap"), T("old"), T("alice"), T("user"), T(qrm::sha256_hex("vm_old")), N(0),
               T("alice:x"), N(5), T("abc"), T("cli")}});
  EXPECT_EQ(error_of("vm_old"), "valid");  // readable before the migration too

  // The new row is numbered after the carried-over one, so it is row 1.
  EXPECT_EQ(store("cap", "vm_new", 0, "new"), 1u);
  std::size_t aside = 0;
  // Counts files set aside by the migration. Exactly one must carry the pre-limits- prefix.
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("caps.qrm.pre-limits-")) ++aside;
  }
  EXPECT_EQ(aside, 1u);
  auto table = chassis::open_for_reading(path("caps.qrm"));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->fields().size(), 14u);
  std::vector<CapabilityRow> rows = read_capabilities();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "old");
  EXPECT_EQ(rows[0].by_cell, "alice:x");
  EXPECT_EQ(rows[0].at, 5);
  EXPECT_EQ(rows[0].for_bcid, "abc");
  EXPECT_EQ(rows[0].minted_by, "cli");
  // Fields the old layout lacked read back empty on the carried-over row.
  EXPECT_FALSE(rows[0].scope || rows[0].per_minute || rows[0].single_use);
  EXPECT_EQ(error_of("vm_old"), "valid");
  EXPECT_EQ(error_of("vm_new"), "valid");
}

TEST_F(CapabilitiesTest, AppendReportsTheStoreErrors) {
  // A caps.qrm held by another writer: the append fails and writes nothing.
  store("cap", "vm_a", 0);
  {
    // While this writer stays open on caps.qrm, the append's own open fails with QRM_E_IO,
    // prefixed by the table's path.
    auto holder = qrm::open_writer(path("caps.qrm"));
    ASSERT_TRUE(holder.has_value());
    CapabilityValues v;
    v.kind = "cap";
    auto refused = append_capability_row(v);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), path("caps.qrm") + ": QRM_E_IO");
  }
  // Once the holder is closed, only vm_a's row is present, so the refused append wrote nothing.
  EXPECT_EQ(read_capabilities().size(), 1u);

  // A root where the table cannot be created.
  ::setenv("DORSK_ROOT", path("missing-dir").c_str(), 1);
  // DORSK_ROOT now names a directory that does not exist. Creating caps.qrm there fails, and the
  // error is prefixed "create caps.qrm".
  CapabilityValues v;
  v.kind = "cap";
  auto refused = append_capability_row(v);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "create caps.qrm: QRM_E_IO");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
