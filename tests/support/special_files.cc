/*
 * Makes FIFOs and sparse files for tests, and runs a call on a worker thread against a deadline,
 * releasing it through the given FIFOs when it overruns.
 */
#include "tests/support/special_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace test_support {

void make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) {
    ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
  }
}

void make_sparse_file(const std::string& path, std::uint64_t size) {
  std::error_code error;
  // resize_file needs an existing file, so an empty one is made first; an existing file is resized
  // in place.
  if (!std::filesystem::exists(path, error)) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
  }
  std::filesystem::resize_file(path, size, error);
  if (error) ADD_FAILURE() << "resize " << path << ": " << error.message();
}

bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                    const std::vector<std::string>& fifos) {
  // The promise is shared with the worker, so it outlives this function when the worker is
  // detached.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([call, done] {
    call();
    done->set_value();
  });
  if (finished.wait_for(limit) == std::future_status::ready) {
    worker.join();
    return true;
  }
  for (const std::string& fifo : fifos) {
    // O_NONBLOCK keeps this open from waiting when no reader is there. A reader blocked in open or
    // read wakes, and after the close it sees end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  if (finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    worker.join();
  } else {
    worker.detach();
  }
  return false;
}

}  // namespace test_support
