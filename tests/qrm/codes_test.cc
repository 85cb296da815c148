/*
 * Checks the error-code registry against fixed values and against itself: lookups of names and
 * variants by code, the entry count, the section and text of chosen entries, that every code and
 * name is distinct and prefixed, and that a code without an entry reads as unknown.
 */
#include "qrm-core/codes.h"

#include <gtest/gtest.h>

#include <set>

namespace qrm {
namespace {

TEST(QrmCodes, RegistryNamesVariantsAndTexts) {
  EXPECT_EQ(error_name(Code::kRowTorn), "QRM_E_ROW_TORN");
  // Lookup goes by numeric value, so a cast integer finds the same name as the enumerator.
  EXPECT_EQ(error_name(static_cast<Code>(21)), "QRM_E_ROW_TORN");
  EXPECT_EQ(error_name(static_cast<Code>(102)), "QRM_E_IO");
  EXPECT_EQ(error_variant(Code::kRowTorn), "RowTorn");
  EXPECT_EQ(error_variant(Code::kUtf8), "Utf8");
  const auto registry = error_registry();
  ASSERT_EQ(registry.size(), 30u);
  EXPECT_EQ(static_cast<int>(registry[23].code), 100);
  EXPECT_EQ(registry[23].section, "§5");
  EXPECT_EQ(registry[25].explanation,
            "The operating system failed the attempt; the file remains unjudged.");
  EXPECT_EQ(registry[15].explanation,
            "field_count is capped at 1024 — the DoS bound, not a suggestion.");
  std::set<int> codes;
  std::set<std::string_view> names;
  for (const RegistryEntry& e : registry) {
    codes.insert(static_cast<int>(e.code));
    names.insert(e.name);
    EXPECT_EQ(error_name(e.code), e.name);
    EXPECT_TRUE(e.name.starts_with("QRM_E_"));
  }
  EXPECT_EQ(codes.size(), 30u);
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(*codes.rbegin(), 106);
  EXPECT_EQ(error_name(static_cast<Code>(50)), "QRM_E_UNKNOWN");
}

}  // namespace
}  // namespace qrm
