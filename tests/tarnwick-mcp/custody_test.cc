// The custody screen and the secret-store listing behind it: the findings by case, the listing
// through the coffer stand-in, and the screen as phone_whois and phone_dir apply it.
#include "tarnwick-mcp/tools/phone/custody.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chassis_fixture.h"
#include "tarnwick-mcp/tools/phone/phone_tools.h"
#include "wire/json.h"

namespace tarnwick_mcp::testing {
namespace {

using Names = std::vector<std::string>;

TEST(CustodyScreen, FindsCredentialMaterialAndCofferNames) {
  const std::string cred = "credential-material";
  const std::string coffer = "coffer-name";
  struct Case {
    std::string text;
    Names names;
    std::optional<std::string> finding;
  };
  const Case cases[] = {
      {"", {}, std::nullopt},
      {"(298) 965-4321  alice [agent] @seat1  ◇0a1b2c3d4e5f", {}, std::nullopt},
      // Credential words, as whole pieces between anything but ASCII letters and digits.
      {"my_password", {}, cred},
      {"PW", {}, cred},
      {"x-SECRET-y", {}, cred},
      {"the Token is out", {}, cred},
      {"pwé", {}, cred},
      {"passwords tokenizer secrets pwd", {}, std::nullopt},
      // "private key", with one space, in any case.
      {"a Private Key here", {}, cred},
      {"PRIVATE KEY", {}, cred},
      {"private  key", {}, std::nullopt},
      {"privatekey", {}, std::nullopt},
      // Key-shaped tokens: 8 bytes or more with lower, upper, digit and one of + / =.
      {"aB3+xyz9", {}, cred},
      {"seat aB3/xyz9 end", {}, cred},
      {"zzzzzzz=Q1", {}, cred},
      {"aB3+xyz", {}, std::nullopt},         // 7 bytes
      {"aB3xyz99", {}, std::nullopt},        // no sign
      {"ab3+xyz9", {}, std::nullopt},        // no upper-case letter
      {"AB3+XYZ9", {}, std::nullopt},        // no lower-case letter
      {"aBc+xyzw", {}, std::nullopt},        // no digit
      {"aB3+\txyz9", {}, std::nullopt},      // split at a tab
      {"aB3+\u00A0xyz9", {}, std::nullopt},  // and at a no-break space (Unicode white space)
      {"aB3+\u3000xyz9", {}, std::nullopt},  // and at an ideographic space
      {"aB3+\u200Bxyz9", {}, cred},          // a zero-width space is not white space
      {"aB3+\xFFxyz9", {}, cred},            // nor is an invalid byte
      // Names of the secret store as whole words, ASCII-case-insensitively.
      {"the vault", {"vault"}, coffer},
      {"VAULT-1", {"vault"}, coffer},
      {"my_vault", {"Vault"}, coffer},
      {"vaulted xvault vault9", {"vault"}, std::nullopt},
      {"xvault then vault", {"vault"}, coffer},  // a later occurrence stands alone
      {"use db.main now", {"db.main"}, coffer},
      {"the vault", {"  Vault \t"}, coffer},  // names are trimmed
      {"anything at all", {"", "   ", "\t"}, std::nullopt},
      {"", {""}, std::nullopt},
      {"vault", {"nope", "vault"}, coffer},
      // Credential material is found first.
      {"secret vault", {"vault"}, cred},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(custody_finding(c.text, c.names), c.finding) << "text: " << c.text;
  }
}

class CofferListing : public ChassisTest {
 protected:
  void SetUp() override {
    ChassisTest::SetUp();
    write_text_rows(path("crates.qrm"), {"crate", "bin"}, {{"coffer", COFFER_STANDIN_BIN}});
  }
  void TearDown() override {
    for (const char* name :
         {"COFFER_STANDIN_NAMES", "COFFER_STANDIN_EXIT", "COFFER_STANDIN_HANG"}) {
      ::unsetenv(name);
    }
    ChassisTest::TearDown();
  }
  // The stand-in prints these bytes.
  void names_file(const std::string& bytes) {
    const std::string file = path("coffer-names.txt");
    std::ofstream(file, std::ios::binary) << bytes;
    ::setenv("COFFER_STANDIN_NAMES", file.c_str(), 1);
  }
};

TEST_F(CofferListing, NamesAreTheTrimmedNonEmptyLines) {
  names_file("alpha\r\n  beta  \n\n\t \r\nga\xFFmma\r\nlast");
  EXPECT_EQ(coffer_listing(), (Names{"alpha", "beta", "ga\uFFFDmma", "last"}));
  names_file("");
  EXPECT_EQ(coffer_listing(), Names{});  // an empty store lists nothing, and that is no failure
}

TEST_F(CofferListing, FailsWhenTheProgramFailsOrIsMissing) {
  EXPECT_EQ(coffer_listing(), std::nullopt);  // the stand-in exits 1 without its names file
  names_file("alpha\n");
  ::setenv("COFFER_STANDIN_EXIT", "3", 1);
  EXPECT_EQ(coffer_listing(), std::nullopt);  // output before a non-zero exit does not count
  ::unsetenv("COFFER_STANDIN_EXIT");
  EXPECT_EQ(coffer_listing(), Names{"alpha"});

  // Without its crates.qrm row the program is looked for under {root}/bin, where there is none.
  ASSERT_TRUE(std::filesystem::remove(path("crates.qrm")));
  EXPECT_EQ(coffer_listing(), std::nullopt);
}

TEST_F(CofferListing, AHungStoreIsKilledAndCountsAsFailed) {
  names_file("alpha\n");
  ::setenv("COFFER_STANDIN_HANG", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(coffer_listing(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

class CustodyThroughTools : public CofferListing {
 protected:
  void SetUp() override {
    CofferListing::SetUp();
    state_.role = velmara::Role::kAuthority;
    state_.directory = tarnwick::Directory{path("tarnwick.qrm")};
    enroll(root(), "alice", "human");
  }
  // The handler's refusal text, or "shown" when the answer went out.
  std::string answer(HandlerResult (*tool)(const ToolCall&), const std::string& arguments) {
    auto args = wire::json_parse(arguments);
    EXPECT_TRUE(args.has_value());
    PresentedLine presenter;
    presenter.declared = "ops";
    EffectivePlan plan{"fleet", {}};
    HandlerResult r = tool(ToolCall{state_, presenter, plan, "phone_whois", *args});
    return r ? "shown" : r.error().text();
  }
  ServerState state_;
};

TEST_F(CustodyThroughTools, WhoisAndDirRefuseWhatMustStayInCustody) {
  names_file("Vault\n");
  EXPECT_EQ(answer(phone_whois_tool, R"({"query":"alice"})"), "shown");
  EXPECT_EQ(answer(phone_dir_tool, R"({"all":true})"), "shown");

  enroll(root(), "vault", "table");
  EXPECT_EQ(answer(phone_whois_tool, R"({"query":"alice"})"), "shown");
  EXPECT_EQ(answer(phone_whois_tool, R"({"query":"vault"})"), "custody-refused: coffer-name");
  EXPECT_EQ(answer(phone_dir_tool, R"({"all":true})"), "custody-refused: coffer-name");

  // A failed listing has no names; the credential words still refuse.
  ::unsetenv("COFFER_STANDIN_NAMES");
  EXPECT_EQ(answer(phone_dir_tool, R"({"all":true})"), "shown");
  enroll(root(), "db_password", "table");
  EXPECT_EQ(answer(phone_whois_tool, R"({"query":"db_password"})"),
            "custody-refused: credential-material");
  EXPECT_EQ(answer(phone_dir_tool, R"({"all":true})"), "custody-refused: credential-material");
}

}  // namespace
}  // namespace tarnwick_mcp::testing
