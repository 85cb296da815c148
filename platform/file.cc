// File handles, mappings and snapshots. Directory and path calls are in directory.cc.
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd_io.h"

namespace platform {
namespace {

constexpr mode_t kNewFileMode = 0644;

// pread/pwrite take a signed offset; larger offsets would wrap negative.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Pieces read_file_in_pieces hands over.
constexpr std::size_t kPieceSize = 256 * 1024;

OsError not_regular_error() { return OsError{EINVAL, "not a regular file"}; }

// Opens a regular file. The open is non-blocking, since opening a FIFO for reading waits for a
// writer, and anything but a regular file is refused before it is used: a FIFO would block its
// first read just as long, and a device such as /dev/zero never ends. O_NOCTTY keeps a terminal
// named by mistake from becoming ours. Regular files then read and write as blocking ones.
std::expected<int, OsError> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd >= 0) break;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  struct stat st;
  std::optional<OsError> refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = last_os_error();
  } else if (!S_ISREG(st.st_mode)) {
    refusal = not_regular_error();
  } else if (::fcntl(fd, F_SETFL, flags & (O_APPEND | O_DIRECT | O_NOATIME)) != 0) {
    // The status flags F_SETFL sets are these and O_NONBLOCK (and O_ASYNC, never asked for):
    // setting the ones asked for clears O_NONBLOCK without reading them back first.
    refusal = last_os_error();
  }
  if (refusal) {
    detail::close_fd(fd);
    return std::unexpected(std::move(*refusal));
  }
  return fd;
}

// The single-writer lock. flock belongs to the open file description, so a second open of
// the same file in this process is refused just like one in another process, and the lock
// vanishes with the process however it ends.
std::expected<void, OsError> lock_writer(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<int, OsError> open_locked(const std::string& path, int flags, mode_t mode) {
  auto fd = open_fd(path, flags, mode);
  if (!fd) return std::unexpected(fd.error());
  int handle = *fd;
  if (auto locked = lock_writer(handle); !locked) {
    detail::close_fd(handle);
    return std::unexpected(locked.error());
  }
  return handle;
}

std::expected<std::uint64_t, OsError> fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, OsError> pread_full(int fd, std::uint64_t offset,
                                               std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > kMaxOffset) break;  // nothing can be stored there
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    detail::close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { detail::close_fd(fd_); }

std::expected<File, OsError> File::open_read(const std::string& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File, OsError> File::create_writer(const std::string& path) {
  auto fd = open_locked(path, O_RDWR | O_CREAT | O_EXCL, kNewFileMode);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<File, OsError> File::open_writer(const std::string& path) {
  auto fd = open_locked(path, O_RDWR, 0);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

std::expected<std::uint64_t, OsError> File::size() const { return fd_size(fd_); }

std::expected<FileIdentity, OsError> File::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<std::size_t, OsError> File::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) const {
  return pread_full(fd_, offset, out);
}

std::expected<void, OsError> File::write_at(std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) {
  if (detail::fault_fires(detail::FaultPoint::kWrite)) return std::unexpected(os_error_from(EIO));
  if (offset > kMaxOffset || bytes.size() > kMaxOffset - offset) {
    return std::unexpected(os_error_from(EFBIG));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // A regular file that accepts nothing without an error is out of room in some way the
    // kernel did not name; looping would spin.
    if (n == 0) return std::unexpected(os_error_from(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, OsError> File::set_size(std::uint64_t size) {
  if (size > kMaxOffset) return std::unexpected(os_error_from(EFBIG));
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, OsError> File::reserve(std::uint64_t size) {
  if (size == 0) return {};
  if (size > kMaxOffset) return std::unexpected(os_error_from(EFBIG));
  for (;;) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    // Reservation is an optimisation: file systems without it still accept the writes.
    if (e == EOPNOTSUPP || e == ENOSYS) return {};
    return std::unexpected(os_error_from(e));
  }
}

std::expected<void, OsError> File::sync_data() {
  if (detail::fault_fires(detail::FaultPoint::kSync)) return std::unexpected(os_error_from(EIO));
  for (;;) {
    if (::fdatasync(fd_) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

namespace {

// The views kept between holders (see Mapping). Eight covers the tables one request maps; a
// view goes back to the system after kHandoutsOfAView handouts, which amortises its teardown
// and first faults over that many calls while bounding the touched pages it keeps resident.
constexpr std::size_t kKeptViews = 8;
constexpr std::uint32_t kHandoutsOfAView = 32;

struct Region {
  void* base;
  std::size_t length;
  Region(void* b, std::size_t l) : base(b), length(l) {}
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() { ::munmap(base, length); }
};

struct KeptView {
  // A kept view holds its inode, so no other file can be given this number while it is kept.
  dev_t device;
  ino_t inode;
  std::shared_ptr<const Region> region;
  std::uint32_t handouts;
};

std::mutex kept_views_lock;
std::vector<KeptView> kept_views;  // most recently handed out first

// A kept view of the file at exactly `length` bytes, if one may be handed out again. A view of
// the file at another length, or one that has served its handouts, is retired into `retired`
// (unmapped by the caller once the lock is released, and only when no holder is left).
std::shared_ptr<const Region> kept_view(const struct stat& st, std::size_t length,
                                        std::vector<std::shared_ptr<const Region>>& retired) {
  std::lock_guard guard(kept_views_lock);
  auto found = std::ranges::find_if(kept_views, [&](const KeptView& kept) {
    return kept.device == st.st_dev && kept.inode == st.st_ino;
  });
  if (found == kept_views.end()) return nullptr;
  if (found->region->length != length || found->handouts >= kHandoutsOfAView) {
    retired.push_back(std::move(found->region));
    kept_views.erase(found);
    return nullptr;
  }
  ++found->handouts;
  std::rotate(kept_views.begin(), found, found + 1);
  return kept_views.front().region;
}

void keep_view(const struct stat& st, std::shared_ptr<const Region> region,
               std::vector<std::shared_ptr<const Region>>& retired) {
  std::lock_guard guard(kept_views_lock);
  // Another thread may have kept a view of the same file meanwhile; the newer one stays.
  for (auto it = kept_views.begin(); it != kept_views.end();) {
    if (it->device == st.st_dev && it->inode == st.st_ino) {
      retired.push_back(std::move(it->region));
      it = kept_views.erase(it);
    } else {
      ++it;
    }
  }
  kept_views.insert(kept_views.begin(), KeptView{st.st_dev, st.st_ino, std::move(region), 1});
  if (kept_views.size() > kKeptViews) {
    retired.push_back(std::move(kept_views.back().region));
    kept_views.pop_back();
  }
}

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : region_(std::move(other.region_)),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    region_ = std::move(other.region_);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

std::expected<Mapping, OsError> Mapping::map_read_only(const File& file, std::uint64_t length) {
  // Pages past the end of the file raise SIGBUS when touched, so the view stops at the length
  // the file has now; a caller asking for more sees a shorter view.
  struct stat st;
  if (::fstat(file.native_handle(), &st) != 0) return std::unexpected(last_os_error());
  const std::uint64_t wanted = std::min(length, static_cast<std::uint64_t>(st.st_size));
  Mapping mapping;
  if (wanted == 0) return mapping;
  if (wanted > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(os_error_from(ENOMEM));
  }
  const auto size = static_cast<std::size_t>(wanted);
  std::vector<std::shared_ptr<const Region>> retired;  // unmapped on return, outside the lock
  auto region = kept_view(st, size, retired);
  if (!region) {
    // A mapping holds the open file it was made from, and a writer's lock lives as long as its
    // open file does: a view made from the writer's own handle would keep the file locked
    // after the writer closed it. So a view to keep is made from a handle of its own on the
    // same file; where none can be had, the view is made from the caller's handle and dies
    // with its last holder.
    int own = ::open(("/proc/self/fd/" + std::to_string(file.native_handle())).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat own_st;
    const bool same_file = own >= 0 && ::fstat(own, &own_st) == 0 && own_st.st_dev == st.st_dev &&
                           own_st.st_ino == st.st_ino;
    void* p =
        ::mmap(nullptr, size, PROT_READ, MAP_SHARED, same_file ? own : file.native_handle(), 0);
    if (own >= 0) detail::close_fd(own);
    if (p == MAP_FAILED) return std::unexpected(last_os_error());
    region = std::make_shared<const Region>(p, size);
    if (same_file) keep_view(st, region, retired);
  }
  mapping.data_ = static_cast<const std::uint8_t*>(region->base);
  mapping.length_ = size;
  mapping.region_ = std::move(region);
  return mapping;
}

namespace {

// The pieces of an open file from its start to its end; the count of bytes handed over.
std::expected<std::uint64_t, OsError> read_pieces(
    const File& file, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::uint8_t>)>& consume) {
  std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPieceSize]);
  if (!piece) return std::unexpected(os_error_from(ENOMEM));
  std::uint64_t total = 0;
  for (;;) {
    auto got = file.read_at(total, std::span(piece.get(), kPieceSize));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return total;
    // The end is where reading ends, not the length taken at the start: a file of the kernel's
    // reports 0 and yet has contents, and any file may grow meanwhile.
    if (*got > max_bytes - total) {
      return std::unexpected(os_error_from(EFBIG));
    }
    consume(std::span<const std::uint8_t>(piece.get(), *got));
    total += *got;
  }
}

std::expected<File, OsError> open_within(const std::string& path, std::uint64_t max_bytes,
                                         std::uint64_t& size) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  auto length = file->size();
  if (!length) return std::unexpected(length.error());
  if (*length > max_bytes) return std::unexpected(os_error_from(EFBIG));
  size = *length;
  return std::move(*file);
}

}  // namespace

std::expected<std::uint64_t, OsError> read_file_in_pieces(
    const std::string& path, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::uint8_t>)>& consume) {
  std::uint64_t size = 0;
  auto file = open_within(path, max_bytes, size);
  if (!file) return std::unexpected(file.error());
  return read_pieces(*file, max_bytes, consume);
}

std::expected<std::vector<std::uint8_t>, OsError> read_file(const std::string& path,
                                                            std::uint64_t max_bytes) {
  std::uint64_t size = 0;
  auto file = open_within(path, max_bytes, size);
  if (!file) return std::unexpected(file.error());
  try {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    auto got = file->read_at(0, bytes);
    if (!got) return std::unexpected(got.error());
    bytes.resize(*got);  // the file may have shrunk since fstat
    if (size != 0) return bytes;
    // Kernel-generated files (/proc, /sys) report length 0 yet have contents: read to the end.
    auto rest = read_pieces(*file, max_bytes, [&](std::span<const std::uint8_t> piece) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    });
    if (!rest) return std::unexpected(rest.error());
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_from(ENOMEM));
  }
}

std::expected<std::string, OsError> read_text_file(const std::string& path,
                                                   std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  try {
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_from(ENOMEM));
  }
}

}  // namespace platform
