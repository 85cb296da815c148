/*
 * Tests the platform layer's File handle, read-only Mapping, whole-file reads and fault injection
 * on real files. Small helpers convert between text and byte spans, build files through
 * create_writer, and read them back by asking for the size and then calling read_at. The
 * writer-lock tests spawn this same binary with testing::kHoldWriterFlag, so a second process
 * holds the lock or is refused it, and they read its one-line report from stdout. The fault tests
 * arm fail_nth_write or fail_nth_sync counters. The fixture's TearDown calls fault::reset so an
 * armed counter cannot fire in a later test.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/platform/helper_modes.h"
#include "tests/platform/test_dir.h"
#include "tests/support/special_files.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::TestDir;

// The span points into the text's own storage, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads from offset 0 for the size reported first, then resizes to the count read_at returned, so
// a shorter read drops the unused tail. If a call fails, the expectations record the failure and
// the result is empty instead of the test stopping.
std::string read_all(const File& file) {
  auto size = file.size();
  EXPECT_TRUE(size.has_value());
  std::vector<std::uint8_t> buffer(size.value_or(0));
  auto got = file.read_at(0, buffer);
  EXPECT_TRUE(got.has_value());
  buffer.resize(got.value_or(0));
  return text_of(buffer);
}

// On failure it returns a default File so callers can continue. The writer is moved out, so its
// lock goes with the returned handle.
File make_file(const std::string& path, std::string_view contents) {
  auto writer = File::create_writer(path);
  EXPECT_TRUE(writer.has_value()) << path;
  if (!writer) return File();
  EXPECT_TRUE(writer->write_at(0, bytes_of(contents)).has_value());
  return std::move(*writer);
}

// A helper process holding (or failing to take) the writer lock on a path.
Child start_lock_holder(const std::string& path) {
  auto self = executable_path();
  EXPECT_TRUE(self.has_value());
  auto child =
      Child::spawn({.program = self.value_or(""), .args = {testing::kHoldWriterFlag, path}});
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : Child();
}

// Keeps reading until a newline arrives, a read fails, or a read reports anything other than
// kData. The 30-second limit on each read keeps a silent child from hanging the test. Any text
// after the first newline that came in the same read stays in the result.
std::string read_line(Child& child) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    auto r = child.read_stdout(out, std::chrono::seconds(30));
    if (!r || *r != ReadOutcome::kData) break;
  }
  return out;
}

TEST(WriterLock, SecondWriterInThisProcessIsRefusedAndReadersAreNot) {
  TestDir dir;
  const std::string path = dir.file("t.qrm");
  {
    File writer = make_file(path, "committed");

    // While the lock is held, open_writer fails at once with would_block instead of waiting.
    // create_writer reports already_exists because the path is already there.
    auto again = File::open_writer(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().would_block()) << again.error().message;

    auto created = File::create_writer(path);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().already_exists());

    auto reader = File::open_read(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(read_all(*reader), "committed");

    // Moving the writer keeps the lock with the moved-to handle.
    File moved = std::move(writer);
    EXPECT_FALSE(writer.is_open());
    EXPECT_FALSE(File::open_writer(path).has_value());
  }
  // writer and moved are both destroyed at the end of the block, which frees the lock, so this
  // open succeeds and sees the committed bytes.
  auto after = File::open_writer(path);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(read_all(*after), "committed");
}

TEST(WriterLock, ExcludesWritersAcrossProcesses) {
  TestDir dir;
  const std::string path = dir.file("t.qrm");
  {
    File writer = make_file(path, "ours");
    // The helper is expected to exit with code 3 and print "refused" followed by the errno value,
    // which must be EWOULDBLOCK.
    auto refused =
        run_to_end({.program = executable_path().value(), .args = {testing::kHoldWriterFlag, path}},
                   {}, std::chrono::seconds(30));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status.code, 3);
    EXPECT_EQ(refused->out, "refused " + std::to_string(EWOULDBLOCK) + "\n");
  }

  Child holder = start_lock_holder(path);
  // The holder prints "locked" once it has the lock. Waiting for that line makes sure the checks
  // below run only after the lock is taken.
  ASSERT_EQ(read_line(holder), "locked\n");
  auto second = File::open_writer(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().would_block());
  auto reader = File::open_read(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_all(*reader), "ours");

  // A writer that dies without closing anything releases the file.
  EXPECT_EQ(holder.kill().signal, 9);
  // kill uses signal 9, so no cleanup runs in the child. The lock is still free afterwards, which
  // shows it ends with the process.
  EXPECT_TRUE(File::open_writer(path).has_value());
}

TEST(WriterLock, ChildrenDoNotInheritTheWriter) {
  TestDir dir;
  const std::string path = dir.file("t.qrm");
  // The writer lives on the heap so it can be closed with reset while the spawned cat is still
  // running.
  auto writer = std::make_unique<File>(make_file(path, "x"));
  auto cat = Child::spawn({.program = "/bin/cat"});
  ASSERT_TRUE(cat.has_value());
  writer.reset();
  // Had the child kept a copy of the descriptor, the lock would outlive our close.
  EXPECT_TRUE(File::open_writer(path).has_value());
}

TEST(FileIo, PositionedWritesAndReadsStopAtTheEnd) {
  TestDir dir;
  File file = make_file(dir.file("f"), "hello");
  // Writing at offset 10, past the 5-byte end, leaves a gap of five zero bytes and makes the size
  // 15.
  ASSERT_TRUE(file.write_at(10, bytes_of("world")).has_value());
  EXPECT_EQ(file.size().value(), 15u);
  EXPECT_EQ(read_all(file), std::string("hello\0\0\0\0\0world", 15));

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::string expected;
  };
  // Each read returns only the bytes that exist. Offset 12 with length 10 yields 3 bytes (rld),
  // and offsets 15 (the end) and 1000 both succeed with 0 bytes. The buffer is prefilled with
  // 0xEE, and only the first got bytes are compared.
  for (const Case& c : {Case{0, 5, "hello"}, Case{3, 9, std::string("lo\0\0\0\0\0wo", 9)},
                        Case{12, 10, "rld"}, Case{15, 4, ""}, Case{1000, 4, ""}}) {
    std::vector<std::uint8_t> out(c.length, 0xEE);
    auto got = file.read_at(c.offset, out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(std::span(out).first(*got)), c.expected) << "offset " << c.offset;
  }
}

TEST(FileIo, SetSizeZeroFillsAndReserveKeepsTheLength) {
  TestDir dir;
  File file = make_file(dir.file("f"), "hello");
  ASSERT_TRUE(file.set_size(4096).has_value());
  // Growing to 4096 pads the 5 bytes with 4091 zeros; shrinking to 4 then cuts off the o.
  EXPECT_EQ(read_all(file), "hello" + std::string(4091, '\0'));
  ASSERT_TRUE(file.set_size(4).has_value());
  EXPECT_EQ(read_all(file), "hell");
  // reserve asks for 1 MiB of space, but the reported size must stay at 4.
  ASSERT_TRUE(file.reserve(1 << 20).has_value());
  EXPECT_EQ(file.size().value(), 4u);
  ASSERT_TRUE(file.sync_data().has_value());
}

TEST(FileIo, ReadOnlyHandleRefusesWrites) {
  TestDir dir;
  make_file(dir.file("f"), "abc");
  auto reader = File::open_read(dir.file("f"));
  ASSERT_TRUE(reader.has_value());
  auto wrote = reader->write_at(0, bytes_of("z"));
  ASSERT_FALSE(wrote.has_value());
  // A handle opened only for reading refuses the write with EBADF.
  EXPECT_EQ(wrote.error().code, EBADF);
  EXPECT_TRUE(File::open_read(dir.file("missing")).error().not_found());
}

TEST(Mapping, ViewsTheFileUpToItsLength) {
  TestDir dir;
  File writer = make_file(dir.file("m"), "0123456789");
  auto reader = File::open_read(dir.file("m"));
  ASSERT_TRUE(reader.has_value());

  auto whole = Mapping::map_read_only(*reader, 1 << 20);  // asks past the end: clamped
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(text_of(whole->bytes()), "0123456789");

  // A smaller limit cuts the view at 4 bytes.
  auto part = Mapping::map_read_only(*reader, 4);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(text_of(part->bytes()), "0123");

  // The view is shared with the file: a writer's later bytes show through.
  ASSERT_TRUE(writer.write_at(2, bytes_of("AB")).has_value());
  EXPECT_EQ(text_of(whole->bytes()), "01AB456789");

  Mapping moved = std::move(*whole);
  // The moved-from Mapping is left with an empty view, while the moved-to one shows the same
  // bytes.
  EXPECT_TRUE(whole->bytes().empty());
  EXPECT_EQ(text_of(moved.bytes()), "01AB456789");

  // A zero limit and a zero-length file both give a successful mapping with an empty view, not an
  // error.
  auto empty = Mapping::map_read_only(*reader, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bytes().empty());
  File zero = make_file(dir.file("zero"), "");
  auto of_empty_file = Mapping::map_read_only(zero, 100);
  ASSERT_TRUE(of_empty_file.has_value());
  EXPECT_TRUE(of_empty_file->bytes().empty());
}

// Views are kept and handed out again between holders; none of that may show: a writer's lock
// ends with the writer whatever was mapped through it, and every view shows the file at the
// path as it is now.
TEST(Mapping, AKeptViewShowsTheFileAsItIsAndHoldsNoLock) {
  TestDir dir;
  const std::string path = dir.file("m");
  std::optional<Mapping> held;
  {
    File writer = make_file(path, "0123456789");
    // through_writer is dropped at the end of this block. kept is moved into held and outlives the
    // writer that mapped it.
    auto through_writer = Mapping::map_read_only(writer, 10);
    ASSERT_TRUE(through_writer.has_value());
    auto kept = Mapping::map_read_only(writer, 10);
    ASSERT_TRUE(kept.has_value());
    held = std::move(*kept);
  }
  // The writer is gone, with views of its handle both dropped and still held.
  auto next_writer = File::open_writer(path);
  ASSERT_TRUE(next_writer.has_value()) << next_writer.error().message;
  ASSERT_TRUE(next_writer->write_at(0, bytes_of("AB")).has_value());
  // held shows the next writer's AB, so the view tracks the file's current contents instead of a
  // copy taken at map time.
  EXPECT_EQ(text_of(held->bytes()), "AB23456789");
  auto reader = File::open_read(path);
  ASSERT_TRUE(reader.has_value());
  for (int i = 0; i < 100; ++i) {  // past any number of handouts of one view
    auto again = Mapping::map_read_only(*reader, 10);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(text_of(again->bytes()), "AB23456789") << i;
  }

  // A longer file is seen whole.
  ASSERT_TRUE(next_writer->write_at(10, bytes_of("ab")).has_value());
  // After the file grows to 12 bytes, a mapping with the 1 MiB limit shows all 12 bytes.
  auto longer = Mapping::map_read_only(*reader, 1 << 20);
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(text_of(longer->bytes()), "AB23456789ab");

  // Another file of the same length put in its place is another file.
  next_writer = File();
  const std::string other = dir.file("other");
  {
    File writer = make_file(other, "zyxwvutsrqpo");
  }
  // After the rename, the path names a different 12-byte file. A fresh mapping shows its contents,
  // while longer still shows the old file's bytes.
  ASSERT_TRUE(rename_durable(other, path).has_value());
  auto replaced = File::open_read(path);
  ASSERT_TRUE(replaced.has_value());
  auto fresh = Mapping::map_read_only(*replaced, 1 << 20);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(text_of(fresh->bytes()), "zyxwvutsrqpo");
  EXPECT_EQ(text_of(longer->bytes()), "AB23456789ab");  // a held view keeps its own file
}

TEST(Snapshot, ReadFileIsACopyThatLaterWritesDoNotChange) {
  TestDir dir;
  const std::string path = dir.file("s");
  File writer = make_file(path, "before");
  // read_file copies the bytes at call time. Overwriting with seven bytes afterwards leaves the
  // snapshot at "before", while a new read_text_file sees "AFTER!!".
  auto snapshot = read_file(path);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_TRUE(writer.write_at(0, bytes_of("AFTER!!")).has_value());
  EXPECT_EQ(text_of(*snapshot), "before");
  EXPECT_EQ(read_text_file(path).value(), "AFTER!!");
  EXPECT_TRUE(read_file(dir.file("missing")).error().not_found());
}

TEST(FileKinds, NothingButARegularFileOpensAndNoOpenWaits) {
  TestDir dir;
  const std::string fifo = dir.file("fifo");
  test_support::make_fifo(fifo);
  struct Case {
    const char* what;
    std::function<std::optional<OsError>(const std::string&)> open;
  };
  // Turns any result into an optional error, so the four open calls can share one Case type.
  auto error_of = [](const auto& result) -> std::optional<OsError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"open_read", [&](const std::string& p) { return error_of(File::open_read(p)); }},
      {"open_writer", [&](const std::string& p) { return error_of(File::open_writer(p)); }},
      {"read_file", [&](const std::string& p) { return error_of(read_file(p)); }},
      {"read_text_file", [&](const std::string& p) { return error_of(read_text_file(p)); }},
  };
  // A FIFO and /dev/zero are both not regular files. Opening a FIFO for reading can block until a
  // writer appears, so each call runs under returns_within with a 5-second limit, and the FIFO
  // path is passed to it as well.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    for (const Case& c : cases) {
      std::optional<OsError> error;
      const bool prompt = test_support::returns_within(5s, [&] { error = c.open(path); }, {fifo});
      ASSERT_TRUE(prompt) << c.what << " " << path << " waited";
      ASSERT_TRUE(error.has_value()) << c.what << " " << path << " opened";
      EXPECT_EQ(error->message, "not a regular file") << c.what << " " << path;
    }
  }
}

TEST(Snapshot, LengthIsJudgedBeforeAnythingIsRead) {
  TestDir dir;
  const std::string huge = dir.file("huge");
  // A sparse file of 2^40 bytes checked against a 1 MiB limit must be refused with EFBIG. seen
  // stays 0, which shows that no piece reaches the callback.
  test_support::make_sparse_file(huge, std::uint64_t{1} << 40);
  auto refused = read_file(huge, 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EFBIG);
  std::uint64_t seen = 0;
  auto streamed = read_file_in_pieces(
      huge, 1 << 20, [&](std::span<const std::uint8_t> piece) { seen += piece.size(); });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().code, EFBIG);
  EXPECT_EQ(seen, 0u);

  // Within the bound the pieces are the file, in order.
  const std::string text(300000, 'x');
  File writer = make_file(dir.file("t"), text + "end");
  std::string joined;
  // With the limit equal to the file's 300003 bytes, the read succeeds and returns that count. A
  // limit one byte short fails with EFBIG, so the limit is inclusive.
  auto whole =
      read_file_in_pieces(dir.file("t"), text.size() + 3,
                          [&](std::span<const std::uint8_t> piece) { joined += text_of(piece); });
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(*whole, text.size() + 3);
  EXPECT_EQ(joined, text + "end");
  EXPECT_EQ(read_file(dir.file("t"), text.size() + 2).error().code, EFBIG);
}

class FaultInjection : public ::testing::Test {
 protected:
  void TearDown() override { fault::reset(); }
};

TEST_F(FaultInjection, FailsExactlyTheNthWriteAndSync) {
  TestDir dir;
  File file = make_file(dir.file("f"), "");
  // Only the second write after arming fails, with EIO. The writes before and after it succeed,
  // and the failed write leaves zeros at offsets 2 and 3.
  fault::fail_nth_write(2);
  EXPECT_TRUE(file.write_at(0, bytes_of("aa")).has_value());
  auto second = file.write_at(2, bytes_of("bb"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EIO);
  EXPECT_TRUE(file.write_at(4, bytes_of("cc")).has_value());
  EXPECT_EQ(read_all(file), std::string("aa\0\0cc", 6));  // the failed write left nothing

  // fail_nth_sync(1) fails only the next sync; the sync after it succeeds.
  fault::fail_nth_sync(1);
  auto sync = file.sync_data();
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error().code, EIO);
  EXPECT_TRUE(file.sync_data().has_value());

  // reset disarms a pending write failure, so the next write succeeds.
  fault::fail_nth_write(1);
  fault::reset();
  EXPECT_TRUE(file.write_at(0, bytes_of("x")).has_value());
}

TEST_F(FaultInjection, OneFailureAmongConcurrentWriters) {
  TestDir dir;
  constexpr int kThreads = 4;
  constexpr int kWritesEach = 200;
  std::vector<File> files;
  for (int t = 0; t < kThreads; ++t) files.push_back(make_file(dir.file(std::to_string(t)), ""));
  // Four threads make 200 writes each, and the 400th of the 800 writes is armed to fail. Whichever
  // thread makes that write, exactly one failure must be counted in total.
  fault::fail_nth_write(kThreads * kWritesEach / 2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        if (!files[t].write_at(i, bytes_of("w"))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 1);
}

}  // namespace
}  // namespace platform
