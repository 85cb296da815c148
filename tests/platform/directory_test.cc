/*
 * Tests the platform layer's durable naming and directory helpers on real files, using a fresh
 * TestDir for each test. write_text builds every fixture file in four steps: it creates a writer,
 * writes at offset 0, syncs the data and then syncs the parent directory, so later checks run on
 * names and contents that are already flushed. The rename-without-replace cases run twice through
 * a Bool parameter. One run uses the atomic rename; the other sets fault::force_link_rename so the
 * link-then-unlink path runs. TearDown calls fault::reset so neither a forced mode nor an armed
 * fault reaches later tests. The path-text cases touch no files and check only string results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/platform/test_dir.h"

namespace platform {
namespace {

using testing::TestDir;

// An ASSERT inside a void helper returns only from this helper, not from the calling test. The
// failure is still recorded, and the test goes on.
void write_text(const std::string& path, const std::string& text) {
  auto file = File::create_writer(path);
  ASSERT_TRUE(file.has_value()) << path;
  ASSERT_TRUE(
      file->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
          .has_value());
  ASSERT_TRUE(file->sync_data().has_value());
  // This step follows the data sync, so both the contents and the new name are flushed before any
  // test depends on them.
  ASSERT_TRUE(sync_parent_directory(path).has_value());
}

TEST(DurableNames, RenameReplacesTheTargetAndRemoveDeletes) {
  TestDir dir;
  write_text(dir.file("new"), "fresh");
  write_text(dir.file("old"), "stale");
  // The target already exists. After the call, old must hold new's bytes and the name new must be
  // gone.
  ASSERT_TRUE(rename_durable(dir.file("new"), dir.file("old")).has_value());
  EXPECT_FALSE(path_exists(dir.file("new")));
  EXPECT_EQ(read_text_file(dir.file("old")).value(), "fresh");

  // Across directories: both parents are flushed, and the contents travel.
  ASSERT_TRUE(make_directory(dir.file("aside")).has_value());
  ASSERT_TRUE(rename_durable(dir.file("old"), dir.file("aside/old.pre-x-1")).has_value());
  EXPECT_EQ(read_text_file(dir.file("aside/old.pre-x-1")).value(), "fresh");

  ASSERT_TRUE(remove_durable(dir.file("aside/old.pre-x-1")).has_value());
  EXPECT_FALSE(path_exists(dir.file("aside/old.pre-x-1")));

  // A second remove of the same name fails with not_found instead of succeeding. The same error
  // kind comes back for a missing rename source and for a path whose parent directory does not
  // exist.
  EXPECT_TRUE(remove_durable(dir.file("aside/old.pre-x-1")).error().not_found());
  EXPECT_TRUE(rename_durable(dir.file("nothing"), dir.file("x")).error().not_found());
  EXPECT_TRUE(sync_parent_directory(dir.file("no-such-dir/x")).error().not_found());
}

class RenameWithoutReplace : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: the file system offers no atomic no-replace rename, so the link-then-unlink
  // fallback runs.
  void SetUp() override { fault::force_link_rename(GetParam()); }
  void TearDown() override { fault::reset(); }
};

TEST_P(RenameWithoutReplace, NeverTakesAnExistingName) {
  TestDir dir;
  write_text(dir.file("a"), "first");
  write_text(dir.file("b"), "second");
  // Renaming b onto the existing a must fail with already_exists and leave both files' contents
  // unchanged, in both the atomic and the fallback run.
  auto refused = rename_no_replace_durable(dir.file("b"), dir.file("a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().already_exists());
  EXPECT_EQ(read_text_file(dir.file("a")).value(), "first");
  EXPECT_EQ(read_text_file(dir.file("b")).value(), "second");

  ASSERT_TRUE(rename_no_replace_durable(dir.file("b"), dir.file("c")).has_value());
  EXPECT_FALSE(path_exists(dir.file("b")));
  EXPECT_EQ(read_text_file(dir.file("c")).value(), "second");
}

TEST_P(RenameWithoutReplace, FailureToDropTheOldNameIsReported) {
  TestDir dir;
  write_text(dir.file("b"), "second");
  // Arms a failure for the next unlink. The atomic run is still expected to succeed, so only the
  // fallback run is affected.
  fault::fail_nth_unlink(1);
  auto moved = rename_no_replace_durable(dir.file("b"), dir.file("c"));
  // value_or("") keeps a failed read as a plain mismatch instead of stopping the test.
  EXPECT_EQ(read_text_file(dir.file("c")).value_or(""), "second");
  if (!GetParam()) {
    ASSERT_TRUE(moved.has_value());  // one atomic rename, nothing to drop
    EXPECT_FALSE(path_exists(dir.file("b")));
    return;
  }
  // The new name was made and the old one stays: both name the file.
  ASSERT_FALSE(moved.has_value());
  // The injected unlink failure comes back as EIO, even though the file can already be reached as
  // c.
  EXPECT_EQ(moved.error().code, EIO);
  EXPECT_EQ(read_text_file(dir.file("b")).value_or(""), "second");
}

// The name generator gives the two runs readable suffixes: Atomic for false and Fallback for true.
INSTANTIATE_TEST_SUITE_P(DurableNames, RenameWithoutReplace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fallback" : "Atomic"; });

TEST(Directories, MakeListAndClassify) {
  TestDir dir;
  ASSERT_TRUE(make_directory(dir.file("sub")).has_value());
  // Making a directory that already exists is an error, not a no-op.
  EXPECT_TRUE(make_directory(dir.file("sub")).error().already_exists());
  write_text(dir.file("a.qrm"), "a");
  write_text(dir.file("sub/b.qrm"), "b");

  auto names = list_directory(dir.path());
  ASSERT_TRUE(names.has_value());
  // Listing order is not relied on, so the names are sorted first. The listing holds only direct
  // children: sub/b.qrm, "." and ".." do not appear.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.qrm", "sub"}));
  EXPECT_TRUE(list_directory(dir.file("sub")).value() == std::vector<std::string>{"b.qrm"});
  EXPECT_TRUE(list_directory(dir.file("missing")).error().not_found());

  struct Case {
    std::string path;
    bool exists, regular, directory;
  };
  for (const Case& c :
       {Case{dir.file("a.qrm"), true, true, false}, Case{dir.file("sub"), true, false, true},
        Case{dir.file("missing"), false, false, false}}) {
    EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
    EXPECT_EQ(is_regular_file(c.path), c.regular) << c.path;
    EXPECT_EQ(is_directory(c.path), c.directory) << c.path;
  }
}

TEST(Directories, CanonicalPathResolvesLinksAndDots) {
  TestDir dir;
  ASSERT_TRUE(make_directory(dir.file("real")).has_value());
  write_text(dir.file("real/t"), "t");
  // std::filesystem::canonical supplies the expected text, so canonical_path must match the
  // standard library's resolution through the symlink.
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string expected = std::filesystem::canonical(dir.file("real/t")).string();
  EXPECT_EQ(canonical_path(dir.file("link/t")).value(), expected);
  EXPECT_EQ(canonical_path(dir.file("real/../link/./t")).value(), expected);
  // A missing last component behind a valid link reports not_found.
  EXPECT_TRUE(canonical_path(dir.file("link/missing")).error().not_found());
}

TEST(PathText, ParentJoinAndAbsolute) {
  struct Parent {
    std::string path, parent;
  };
  // Trailing and doubled slashes do not count as components: a/b/ gives a, a//b gives a, and //a
  // gives /. A bare name or empty text gives ".", and / is its own parent.
  for (const Parent& c :
       {Parent{"/root/tables/dns.qrm", "/root/tables"}, Parent{"dns.qrm", "."}, Parent{"", "."},
        Parent{"/dns.qrm", "/"}, Parent{"/", "/"}, Parent{"a/b/", "a"}, Parent{"a//b", "a"},
        Parent{"//a", "/"}, Parent{"./a", "."}}) {
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
  }
  EXPECT_EQ(join_path("/root", "dns.qrm"), "/root/dns.qrm");
  // A trailing slash on the base is not doubled, and an empty base yields the name alone.
  EXPECT_EQ(join_path("/root/", "dns.qrm"), "/root/dns.qrm");
  EXPECT_EQ(join_path("", "dns.qrm"), "dns.qrm");
  EXPECT_TRUE(is_absolute_path("/bin/x"));
  EXPECT_FALSE(is_absolute_path("bin/x"));
  // Empty text is not absolute.
  EXPECT_FALSE(is_absolute_path(""));
}

}  // namespace
}  // namespace platform
