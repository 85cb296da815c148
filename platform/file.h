// Files: the single-writer discipline, positioned reads and writes, durable flushes,
// snapshots, read-only mappings, renames and directory listings.
//
// Writers admit only readers: a file opened as a writer holds an exclusive advisory lock for
// as long as the File lives, and a second writer, in this process or another, fails to open
// with an error whose would_block() is true. Readers take no lock; they never block a writer
// and are never blocked.
//
// Durability: sync_data() makes written bytes durable. Creating, renaming or removing a name
// is made durable by the *_durable calls, which also flush the parent directory.
//
// Kinds of file: every open here (File, read_file, read_file_in_pieces) takes only a regular file
// and refuses anything else (a FIFO, a device such as /dev/zero, a socket, a directory) with an
// error whose message is "not a regular file". The open itself never waits: a FIFO that no one
// writes is refused at once rather than blocking its opener until a writer comes.
//
// All calls are safe from any thread on distinct File objects; one File is not to be used
// from two threads at once. Paths are UTF-8 texts as the OS writes them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace platform {

// Which file a name or a handle refers to now: two equal identities are the same file (while
// either is open or mapped, no other file can be given its identity).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Open an existing file read-only. Takes no lock.
  [[nodiscard]] static std::expected<File, OsError> open_read(const std::string& path);
  // Create a new file (fails if the name exists) for reading and writing, holding the writer
  // lock. The new name is not yet durable: call sync_parent_directory(path) once the first
  // contents are flushed.
  [[nodiscard]] static std::expected<File, OsError> create_writer(const std::string& path);
  // Open an existing file for reading and writing, holding the writer lock.
  [[nodiscard]] static std::expected<File, OsError> open_writer(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] std::expected<std::uint64_t, OsError> size() const;
  [[nodiscard]] std::expected<FileIdentity, OsError> identity() const;

  // Read exactly out.size() bytes at offset, or fewer only at the end of the file; returns
  // the count read. Retries short reads and EINTR.
  [[nodiscard]] std::expected<std::size_t, OsError> read_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> out) const;
  // Write all bytes at offset (retrying short writes and EINTR), extending the file if needed.
  [[nodiscard]] std::expected<void, OsError> write_at(std::uint64_t offset,
                                                      std::span<const std::uint8_t> bytes);
  // Set the file's length; new bytes read as zero.
  [[nodiscard]] std::expected<void, OsError> set_size(std::uint64_t size);
  // Allocate disk blocks for [0, size) without changing the file's length, so later writes
  // there need no block allocation. Where the file system cannot, a successful no-op.
  [[nodiscard]] std::expected<void, OsError> reserve(std::uint64_t size);
  // Make written data durable (fdatasync).
  [[nodiscard]] std::expected<void, OsError> sync_data();

  int native_handle() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A read-only view of the first `length` bytes of a file, shared with the file (later writes
// by a writer become visible). Never maps past the end of the file; length 0 is an empty view.
//
// Views of one file at one length may be one view: a view is kept for a while after its last
// holder lets it go and is handed out again to the next caller who maps the same file (device
// and inode) at the same length. The bytes seen are the file's either way; what is saved is the
// mapping, its teardown and the faults of its first touches, which cost far more than the few
// pages most callers read. A kept view pins its file (a removed file's blocks are freed when the
// view is retired), at most a handful of views are kept, and each is retired after a few dozen
// handouts, so the pages callers touched do not stay resident for ever.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() = default;

  [[nodiscard]] static std::expected<Mapping, OsError> map_read_only(const File& file,
                                                                     std::uint64_t length);
  std::span<const std::uint8_t> bytes() const { return {data_, length_}; }

 private:
  std::shared_ptr<const void> region_;  // unmapped when its last view and its keeper let go
  const std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

// The most read_file takes unless told otherwise.
inline constexpr std::uint64_t kMaxReadFileBytes = std::uint64_t{1} << 30;

// The whole file as it is now, copied into memory (a snapshot that later in-place writes do
// not change). A file longer than max_bytes is refused with EFBIG, before anything is read when
// its length says so (a file of the kernel's, which reports length 0, as soon as the read passes
// the bound); memory that cannot be had is ENOMEM.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, OsError> read_file(
    const std::string& path, std::uint64_t max_bytes = kMaxReadFileBytes);
[[nodiscard]] std::expected<std::string, OsError> read_text_file(
    const std::string& path, std::uint64_t max_bytes = kMaxReadFileBytes);
// Reads the file from its start to its end and hands the bytes to `consume` a piece at a time,
// so that a file is digested in a fixed amount of memory whatever its length. Returns the count
// of bytes handed over. A file longer than max_bytes is refused with EFBIG, like read_file
// (consume may then have seen the pieces before the bound).
[[nodiscard]] std::expected<std::uint64_t, OsError> read_file_in_pieces(
    const std::string& path, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::uint8_t>)>& consume);

// rename(2) with atomic replace, then a flush of the destination's parent directory (and of
// the source's when it differs).
[[nodiscard]] std::expected<void, OsError> rename_durable(const std::string& from,
                                                          const std::string& to);
// Gives `from` the name `to` only if no file has that name (atomically: of two callers racing
// for one name, exactly one succeeds; the other fails with already_exists()), then flushes
// the directory. Both names must be in the same directory. On a file system without an atomic
// no-replace rename, `to` is linked to the file and `from` unlinked after; should that unlink
// fail, its error is returned and both names are left naming the file (`to` already as on
// success), for the caller to remove `from`.
[[nodiscard]] std::expected<void, OsError> rename_no_replace_durable(const std::string& from,
                                                                     const std::string& to);
// Gives the file named `from` the further name `to` (link(2): when `to` exists it fails with
// already_exists() and nothing changes), then flushes the directory of `to`. Both names must be
// on one file system.
[[nodiscard]] std::expected<void, OsError> link_durable(const std::string& from,
                                                        const std::string& to);
// unlink(2), then a flush of the parent directory.
[[nodiscard]] std::expected<void, OsError> remove_durable(const std::string& path);
// Flush the directory that holds path, so that a new or renamed name survives a crash.
[[nodiscard]] std::expected<void, OsError> sync_parent_directory(const std::string& path);
[[nodiscard]] std::expected<void, OsError> make_directory(const std::string& path);

bool path_exists(const std::string& path);
// The file the name refers to now (symbolic links followed).
[[nodiscard]] std::expected<FileIdentity, OsError> identity_of(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
// Names in a directory, without "." and "..", in no particular order.
[[nodiscard]] std::expected<std::vector<std::string>, OsError> list_directory(
    const std::string& path);
// realpath(3).
[[nodiscard]] std::expected<std::string, OsError> canonical_path(const std::string& path);
// The directory part of a path ("." when there is none) and the joining of two parts with '/'.
std::string parent_directory(const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);
bool is_absolute_path(const std::string& path);

// Fault injection for crash and error tests. When armed, the n-th following write_at (or
// sync_data, or removal of a name by unlink) call in this process fails with EIO instead of
// doing anything; n counts from 1. 0 disarms. Counters are process-wide and thread-safe.
// force_link_rename makes rename_no_replace_durable take its fallback for file systems without
// an atomic no-replace rename. reset disarms everything, process.h's spawn faults included.
namespace fault {
void fail_nth_write(std::uint64_t n);
void fail_nth_sync(std::uint64_t n);
void fail_nth_unlink(std::uint64_t n);
void force_link_rename(bool on);
void reset();
}  // namespace fault

}  // namespace platform
