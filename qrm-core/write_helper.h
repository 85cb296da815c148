// A thread of a writer's own that runs its background jobs one after another (private to the
// store). A bulk append hands a batch of leaves to hash every few thousand rows; a thread
// kept for the writer's life spares starting one per batch.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qrm {

class WriterHelper {
 public:
  WriterHelper() {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: jobs run on the caller.
    }
  }
  // Runs the jobs still queued, then ends the thread.
  ~WriterHelper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  WriterHelper(const WriterHelper&) = delete;
  WriterHelper& operator=(const WriterHelper&) = delete;

  template <typename Result, typename Job>
  std::future<Result> run(Job job) {
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
    std::future<Result> done = task->get_future();
    if (!thread_.joinable()) {
      (*task)();
      return done;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return done;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace qrm
