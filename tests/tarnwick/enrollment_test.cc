/*
 * Tests for enrolling lines: which names are refused before anything is written, how a line's bcid
 * and number follow from name, kind and seat, and how module lines take their identity from a
 * file's contents. Re-enrolling what the directory already holds returns the held line with
 * newly_enrolled false and writes no row; row counts and the stored time check this. The module
 * tests build real files, copies, FIFOs and sparse files in the fixture's folder. They hold each
 * call to a time limit, so a blocking read fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/special_files.h"
#include "tests/tarnwick/directory_fixture.h"

namespace tarnwick {
namespace {

using testing::DirectoryTest;

// Replaces the whole file with the bytes, creating it when absent; the module tests rewrite files
// in place this way to change what a module line hashes to.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(CheckEnrollmentName, RefusesEmptyOptionLikeAndReservedNames) {
  struct Case {
    const char* name;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"",
       "REFUSED at sender: empty enrollment name; missing join: enroll -> named directory "
       "identity; nothing held"},
      {"  ",
       "REFUSED at sender: empty enrollment name; missing join: enroll -> named directory "
       "identity; nothing held"},
      {"-x",
       "REFUSED at sender: enrollment name '-x' starts with '-'; missing join: option -> "
       "enroll argument; nothing held"},
      {"\t-x ",
       "REFUSED at sender: enrollment name '-x' starts with '-'; missing join: option "
       "-> enroll argument; nothing held"},
      {"Whois",
       "REFUSED at sender: enrollment name 'Whois' is a tarnwick verb; missing join: "
       "verb -> distinct directory identity; nothing held"},
      {"RIZODEZ-CONVERGE",
       "REFUSED at sender: enrollment name 'RIZODEZ-CONVERGE' is a tarnwick "
       "verb; missing join: verb -> distinct directory identity; nothing held"},
      {" run ",
       "REFUSED at sender: enrollment name 'run' is a tarnwick verb; missing join: verb "
       "-> distinct directory identity; nothing held"},
      {"horizon-converge",
       "REFUSED at sender: enrollment name 'horizon-converge' is a tarnwick "
       "verb; missing join: verb -> distinct directory identity; nothing held"},
      {"whoisx", nullptr},
      {"x-", nullptr},
      {"alice", nullptr},
  };
  // Names are trimmed of surrounding whitespace before each check, and the refusal quotes the
  // trimmed name. Verbs match without regard to case, but only as the whole name, so whoisx is
  // accepted; x- is accepted because only a leading dash is refused.
  for (const Case& c : cases) {
    auto refusal = check_enrollment_name(c.name);
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal)) << c.name;
    }
  }
}

TEST_F(DirectoryTest, RefusedNamesWriteNothing) {
  const Directory directory = open();
  auto refused = enroll_line(directory, "Whois", "agent", std::nullopt, 1);
  ASSERT_FALSE(refused.has_value());
  // enroll_line returns exactly the checker's refusal text, and the table still has no rows.
  EXPECT_EQ(refused.error(), *check_enrollment_name("Whois"));
  EXPECT_EQ(row_count(directory.path), 0u);

  auto accepted = enroll_line(directory, "whoisx", "agent", std::nullopt, 1);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(accepted->newly_enrolled);
}

TEST_F(DirectoryTest, EnrollingTwiceGivesTheSameLineAndOneRow) {
  const Directory directory = open();
  auto first = enroll_line(directory, "alice", "agent", std::nullopt, 10);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->newly_enrolled);
  // The bcid comes from name, kind and seat, and the number from the bcid, so the second call with
  // the same three inputs finds this same line.
  EXPECT_EQ(first->line.bcid, line_bcid("alice", "agent", std::nullopt));
  EXPECT_EQ(first->line.number, number_of(first->line.bcid));
  EXPECT_EQ(first->line.seat, std::nullopt);

  auto second = enroll_line(directory, "alice", "agent", std::nullopt, 20);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->newly_enrolled);
  EXPECT_EQ(second->line, first->line);
  EXPECT_EQ(row_count(directory.path), 1u);

  auto lines = read_lines(directory);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, std::vector<Line>{first->line});
  auto table = qrm::open_table(directory.path);
  ASSERT_TRUE(table.has_value());
  // Row 0, column 5 is enrolled_at. Its 8 stored bytes start with 10, the low byte of the first
  // call's time, so the second call with time 20 left the row untouched.
  auto at = qrm::read_cell(*table, 0, 5);
  ASSERT_TRUE(at.has_value());
  ASSERT_EQ(at->bytes.size(), 8u);
  EXPECT_EQ(at->bytes[0], 10);  // the first enrolment's time
}

TEST_F(DirectoryTest, DifferentSeatsAreDifferentLines) {
  const Directory directory = open();
  auto s1 = enroll_line(directory, "alice", "agent", "s1", 1);
  auto s2 = enroll_line(directory, "alice", "agent", "s2", 2);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_TRUE(s1->newly_enrolled && s2->newly_enrolled);
  // The seat is part of the identity: the same name and kind under seats s1 and s2 give two bcids,
  // two numbers and two rows, read back in enrolment order.
  EXPECT_NE(s1->line.bcid, s2->line.bcid);
  EXPECT_NE(s1->line.number, s2->line.number);
  EXPECT_EQ(s2->line.seat, "s2");

  auto lines = read_lines(directory);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<Line>{s1->line, s2->line}));
}

TEST_F(DirectoryTest, ModuleLinesFollowTheContentOfTheirFile) {
  const Directory directory = open();
  std::filesystem::create_directories(folder_ / "a");
  std::filesystem::create_directories(folder_ / "b");
  const std::string original = file("a/mod.py");
  write_file(original, "print('hi')\n");

  // A module's seat is stored as the canonical path, so the dot-dot spelling becomes a/mod.py;
  // canonical requires the file to exist.
  auto first = enroll_line(directory, "mod", "module", file("a/../a/mod.py"), 1);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->newly_enrolled);
  EXPECT_EQ(first->line.seat, std::filesystem::canonical(original).string());
  const qrm::Digest content = qrm::sha256(std::string_view("print('hi')\n"));
  // The bcid's 16 bytes equal the first 16 bytes of the SHA-256 of the file's contents, not a hash
  // of the name, kind or seat.
  EXPECT_TRUE(std::equal(first->line.bcid.begin(), first->line.bcid.end(), content.begin()));
  EXPECT_EQ(first->line.number, number_of(first->line.bcid));

  // An unchanged copy, under another name and kind spelling, is the first line.
  const std::string copy = file("b/copy.py");
  std::filesystem::copy_file(original, copy);
  // Kind matches without regard to case, and for a module neither name nor seat enters the
  // identity, so the copy returns the first line unchanged, seat included.
  auto again = enroll_line(directory, "other", "Module", copy, 2);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->newly_enrolled);
  EXPECT_EQ(again->line, first->line);

  // Changed content is a new line.
  write_file(copy, "print('bye')\n");
  auto changed = enroll_line(directory, "other", "module", copy, 3);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(changed->newly_enrolled);
  EXPECT_NE(changed->line.bcid, first->line.bcid);
  EXPECT_NE(changed->line.number, first->line.number);
  EXPECT_EQ(changed->line.seat, std::filesystem::canonical(copy).string());
  EXPECT_EQ(row_count(directory.path), 2u);

  // Lines are matched by what their files hold now, not by the content they were enrolled with.
  write_file(original, "print('edited')\n");
  const std::string fresh = file("b/fresh.py");
  write_file(fresh, "print('edited')\n");
  // Enrolled modules are matched by what their files hold now. original now holds what fresh
  // holds, so fresh returns the first line and no row is written.
  auto edited = enroll_line(directory, "fresh", "module", fresh, 4);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_FALSE(edited->newly_enrolled);
  EXPECT_EQ(edited->line, first->line);
  EXPECT_EQ(row_count(directory.path), 2u);

  // A module whose file is gone is passed over; the copy still finds its own line.
  std::filesystem::remove(original);
  auto copy_again = enroll_line(directory, "other", "module", copy, 5);
  ASSERT_TRUE(copy_again.has_value()) << copy_again.error();
  EXPECT_FALSE(copy_again->newly_enrolled);
  // The removed file's line is skipped without an error, and the copy's own line is found by its
  // changed contents.
  EXPECT_EQ(copy_again->line, changed->line);
}

TEST_F(DirectoryTest, ModuleRefusalsWriteNothing) {
  const Directory directory = open();
  auto no_path = enroll_line(directory, "mod", "MODULE", std::nullopt, 1);
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error(),
            "REFUSED at sender: module enrollment has no path; missing join: module content -> "
            "path view; nothing held");

  const std::string missing = file("gone.py");
  auto unreadable = enroll_line(directory, "mod", "module", missing, 1);
  ASSERT_FALSE(unreadable.has_value());
  // A missing file reports the system's error text after the path.
  EXPECT_EQ(unreadable.error(), "module content " + missing + ": No such file or directory");

  // For a folder, only the message prefix is fixed.
  auto folder = enroll_line(directory, "mod", "module", folder_.string(), 1);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("module content " + folder_.string() + ": "))
      << folder.error();
  // None of the three refusals wrote a row.
  EXPECT_EQ(row_count(directory.path), 0u);
}

// A module file is hashed as it is read, and only a regular file of at most 1 GiB is: a huge
// file, an endless device or a FIFO that no one writes is refused at once, never read into
// memory or waited on.
TEST_F(DirectoryTest, ModuleFilesThatCannotBeHashedAreRefusedAtOnce) {
  const Directory directory = open();
  const std::string fifo = file("fifo.py");
  test_support::make_fifo(fifo);
  const std::string huge = file("huge.py");
  test_support::make_sparse_file(huge, std::uint64_t{1} << 40);
  const std::string just_over = file("over.py");
  // A file one byte past 1 << 30 is refused with the same cause as one of 1 << 40.
  test_support::make_sparse_file(just_over, (std::uint64_t{1} << 30) + 1);
  struct Case {
    std::string seat;
    std::string cause;
  };
  const Case cases[] = {
      {huge, "larger than 1 GiB, the most a module file may hold"},
      {just_over, "larger than 1 GiB, the most a module file may hold"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
  };
  // Each call must return within five seconds. Reading /dev/zero to the end, or waiting on the
  // unwritten FIFO, would run past that and fail the test as waited on.
  for (const Case& c : cases) {
    std::expected<Enrolment, std::string> enrolled;
    ASSERT_TRUE(test_support::returns_within(
        std::chrono::seconds(5),
        [&] { enrolled = enroll_line(directory, "m", "module", c.seat, 1); }, {fifo}))
        << c.seat << " was waited on";
    ASSERT_FALSE(enrolled.has_value()) << c.seat;
    EXPECT_EQ(enrolled.error(), "module content " + c.seat + ": " + c.cause);
  }
  EXPECT_EQ(row_count(directory.path), 0u);

  // An enrolled module whose file became a FIFO is passed over when another is enrolled.
  const std::string moved = file("moved.py");
  write_file(moved, "print('hi')\n");
  ASSERT_TRUE(enroll_line(directory, "moved", "module", moved, 2).has_value());
  std::filesystem::remove(moved);
  // The enrolled file is replaced by a FIFO at the same path, so matching against enrolled modules
  // meets it and must pass over it without blocking.
  test_support::make_fifo(moved);
  const std::string other = file("other.py");
  write_file(other, "print('other')\n");
  std::expected<Enrolment, std::string> enrolled;
  ASSERT_TRUE(test_support::returns_within(
      std::chrono::seconds(5),
      [&] { enrolled = enroll_line(directory, "other", "module", other, 3); }, {moved}));
  // Since the FIFO is passed over, other matches nothing and becomes a new line, leaving two rows.
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  EXPECT_TRUE(enrolled->newly_enrolled);
  EXPECT_EQ(row_count(directory.path), 2u);
}

}  // namespace
}  // namespace tarnwick
