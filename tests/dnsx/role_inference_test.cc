/*
 * Tests how dnsx decides whether this machine is the authority or a spoke from dns.qrm in the
 * chassis root. The fixture points DORSK_ROOT at a fresh TempRoot for each test and restores the
 * previous value afterwards. Cases then rewrite dns.qrm and check the inferred role and, through
 * infer_role_with_reason, the reason text shown at start-up. TEST-NET-3 hosts test the
 * chassis-name rules without the listen probe succeeding.
 */
#include "dnsx/role_inference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "chassis/environment.h"
#include "platform/system.h"
#include "tests/dnsx/dns_table.h"

namespace {

using dnsx::testing::DnsRow;
using dnsx::testing::TempRoot;
using velmara::Role;

// Points the chassis root at a fresh directory for one test and restores DORSK_ROOT after.
class RoleInference : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is kept so that TearDown can put it back, or unset the variable if it had
    // none.
    saved_ = platform::get_env("DORSK_ROOT");
    ::setenv("DORSK_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DORSK_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("DORSK_ROOT");
    }
  }
  void write(const std::vector<DnsRow>& rows) {
    dnsx::testing::write_dns(root_.file("dns.qrm"), rows);
  }

  // Members are built before SetUp runs, so the directory already exists when DORSK_ROOT is
  // pointed at it.
  TempRoot root_;
  std::optional<std::string> saved_;
  const std::string chassis_ = chassis::chassis_name();
};

// Without a live phonebook row, whether there is no file at all or only other names, the role
// falls back to spoke.
TEST_F(RoleInference, WithoutPhonebookIsSpoke) {
  EXPECT_EQ(dnsx::infer_role(), Role::kSpoke);  // no dns.qrm at all
  write({{"door", "127.0.0.1:7070"}});
  EXPECT_EQ(dnsx::infer_role(), Role::kSpoke);
}

TEST_F(RoleInference, ListeningOnThePhonebookHostMakesTheAuthority) {
  write({{"phonebook", "127.0.0.1:7070"}});
  EXPECT_EQ(dnsx::infer_role(), Role::kAuthority);
}

// 203.0.113.0/24 (TEST-NET-3) is no machine's address: only a dns row can make it this one.
TEST_F(RoleInference, ChassisNamesDecideBeforeTheProbe) {
  struct Case {
    const char* what;
    std::vector<DnsRow> rows;
    Role role;
  } cases[] = {
      {"foreign host, no names", {{"phonebook", "203.0.113.9:7070"}}, Role::kSpoke},
      {"mesh name on the phonebook host",
       {{"phonebook", "door"}, {"door", "203.0.113.9:7070"}, {chassis_ + "-mesh", "203.0.113.9:1"}},
       Role::kAuthority},
      {"chassis name on the phonebook host",
       {{"phonebook", "203.0.113.9:7070"}, {chassis_, "203.0.113.9:22"}},
       Role::kAuthority},
      {"mesh name elsewhere, chassis name here",
       {{"phonebook", "203.0.113.9:7070"},
        {chassis_ + "-mesh", "203.0.113.8:1"},
        {chassis_, "203.0.113.9:22"}},
       Role::kAuthority},
      {"both names elsewhere",
       {{"phonebook", "203.0.113.9:7070"},
        {chassis_ + "-mesh", "203.0.113.8:1"},
        {chassis_, "203.0.113.90:22"}},
       Role::kSpoke},
      // Cut at the first ':', every bracketed IPv6 address would leave the same "[".
      {"IPv6 hosts compare whole",
       {{"phonebook", "[2001:db8::1]:7070"}, {chassis_ + "-mesh", "[2001:db8::2]:7070"}},
       Role::kSpoke},
      {"IPv6 mesh name on the phonebook host",
       {{"phonebook", "[2001:db8::1]:7070"}, {chassis_ + "-mesh", "[2001:db8::1]:9"}},
       Role::kAuthority},
  };
  for (const Case& c : cases) {
    // Removing the file first keeps rows from piling up across cases.
    std::filesystem::remove(root_.file("dns.qrm"));
    write(c.rows);
    EXPECT_EQ(velmara::role_name(dnsx::infer_role()), velmara::role_name(c.role)) << c.what;
  }
}

// The reason is what the operator reads at start-up: which of the steps decided, and on what.
TEST_F(RoleInference, SaysWhyItChose) {
  const std::string points = "inferred: phonebook points to 203.0.113.9:7070 in dns.qrm, ";
  const struct {
    std::vector<DnsRow> rows;  // none: no dns.qrm
    Role role;
    std::string reason;
  } cases[] = {
      {{}, Role::kSpoke, "the default without dns.qrm in the chassis root"},
      {{{"door", "127.0.0.1:7070"}},
       Role::kSpoke,
       "the default when phonebook does not resolve: dns.qrm has no live name 'phonebook'"},
      {{{"phonebook", "203.0.113.9:7070"}, {chassis_ + "-mesh", "203.0.113.9:1"}},
       Role::kAuthority,
       points + "where " + chassis_ + "-mesh points"},
      {{{"phonebook", "203.0.113.9:7070"}, {chassis_, "203.0.113.9:22"}},
       Role::kAuthority,
       points + "where this chassis's name " + chassis_ + " points"},
      {{{"phonebook", "127.0.0.1:7070"}},
       Role::kAuthority,
       "inferred: phonebook points to 127.0.0.1:7070 in dns.qrm, an address this machine can "
       "listen on"},
      {{{"phonebook", "203.0.113.9:7070"}}, Role::kSpoke, points + "not this machine"},
  };
  // Removing first and writing only non-empty row lists lets the first case run with no dns.qrm at
  // all.
  for (const auto& c : cases) {
    std::filesystem::remove(root_.file("dns.qrm"));
    if (!c.rows.empty()) write(c.rows);
    // Each reason names the step that decided. That is either the missing file, the resolver's own
    // error text, a matching mesh or chassis name, or the listen probe's answer for the phonebook
    // address.
    const dnsx::InferredRole inferred = dnsx::infer_role_with_reason();
    EXPECT_EQ(velmara::role_name(inferred.role), velmara::role_name(c.role)) << c.reason;
    EXPECT_EQ(inferred.reason, c.reason);
  }
}

}  // namespace
