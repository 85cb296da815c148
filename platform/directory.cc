// Names in the file system: durable renames and removals, directories, path texts.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/fd_io.h"
#include "platform/file.h"

namespace platform {
namespace {

constexpr mode_t kNewDirectoryMode = 0755;

std::expected<void, OsError> sync_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  // The error is taken before close_fd so that the close cannot change the errno being reported.
  const OsError error = r == 0 ? OsError{} : last_os_error();
  detail::close_fd(fd);
  if (r != 0) return std::unexpected(error);
  return {};
}

bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

std::expected<void, OsError> unlink_name(const std::string& path) {
  // An armed unlink fault fails the call with EIO before the file system is touched, so the name
  // stays in place.
  if (detail::fault_fires(detail::FaultPoint::kUnlink)) return std::unexpected(os_error_from(EIO));
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

// renameat2 with RENAME_NOREPLACE; EINVAL where the file system does not offer it.
int rename_no_replace(const std::string& from, const std::string& to) {
  // A forced fallback reports EINVAL, just as a file system without RENAME_NOREPLACE would, which
  // sends rename_no_replace_durable down its link-then-unlink path.
  if (detail::link_rename_forced()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

// rename(2) replaces any existing target. The target's directory is synced first, then the
// source's only when it differs: "a/x" to "b/y" syncs "b" then "a", while "a/x" to "a/y" syncs "a"
// once. A failed first sync returns before the second.
std::expected<void, OsError> rename_durable(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  const std::string to_dir = parent_directory(to);
  if (auto synced = sync_directory(to_dir); !synced) return synced;
  const std::string from_dir = parent_directory(from);
  if (from_dir != to_dir) return sync_directory(from_dir);
  return {};
}

std::expected<void, OsError> rename_no_replace_durable(const std::string& from,
                                                       const std::string& to) {
  if (rename_no_replace(from, to) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_os_error());
    // A file system without RENAME_NOREPLACE: link(2) refuses an existing name just as
    // atomically; the old name is dropped after. The new name is made durable either way,
    // since it is in place even when dropping the old one fails.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
    // Both steps run before either result is reported, so the new name is synced even when the
    // unlink fails. An unlink error is returned ahead of a sync error.
    auto dropped = unlink_name(from);
    auto synced = sync_parent_directory(to);
    if (!dropped) return dropped;
    return synced;
  }
  return sync_parent_directory(to);
}

std::expected<void, OsError> link_durable(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return sync_parent_directory(to);
}

std::expected<void, OsError> remove_durable(const std::string& path) {
  if (auto removed = unlink_name(path); !removed) return removed;
  return sync_parent_directory(path);
}

std::expected<void, OsError> sync_parent_directory(const std::string& path) {
  return sync_directory(parent_directory(path));
}

std::expected<void, OsError> make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), kNewDirectoryMode) != 0) return std::unexpected(last_os_error());
  return {};
}

// stat follows symbolic links, so the pair names the file a link points to, not the link.
std::expected<FileIdentity, OsError> identity_of(const std::string& path) {
  struct stat st;
  if (!stat_path(path, st)) return std::unexpected(last_os_error());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Any stat failure, such as a denied search permission, reads as absent here, not only ENOENT.
bool path_exists(const std::string& path) {
  struct stat st;
  return stat_path(path, st);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

std::expected<std::vector<std::string>, OsError> list_directory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(last_os_error());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only a nonzero errno tells them
    // apart. That is why errno is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_os_error());
      break;
    }
    // Names come in readdir's order, unsorted.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

std::expected<std::string, OsError> canonical_path(const std::string& path) {
  // realpath with a null buffer allocates the result with malloc, which is why free is the
  // deleter. The path must exist for it to resolve.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) return std::unexpected(last_os_error());
  return std::string(resolved.get());
}

// dirname(3) without its habit of writing into the argument.
std::string parent_directory(const std::string& path) {
  // A worked example: "a/b//" trims to "a/b", the last slash is at 1, and the result is "a".
  // "a//b" gives "a" as well, "/x" gives "/", and "x" or "" gives ".".
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators name no entry
  // For "///" the trim stops at end 1, the slash is found at 0, and "/" is returned.
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return ".";
  std::size_t dir_end = slash;
  while (dir_end > 0 && path[dir_end - 1] == '/') --dir_end;
  if (dir_end == 0) return "/";
  return path.substr(0, dir_end);
}

std::string join_path(const std::string& dir, const std::string& name) {
  // The name is not checked, so an absolute name is appended as it stands: "d" and "/x" give
  // "d//x".
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace platform
