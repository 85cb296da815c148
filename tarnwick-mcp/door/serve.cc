// The accepting thread, the connection workers and the life of one connection.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/standard_streams.h"
#include "platform/system.h"
#include "tarnwick-mcp/door/door.h"
#include "tarnwick-mcp/tool/version.h"

namespace tarnwick_mcp {
namespace {

// How long a lingering close reads at most: enough for what a client typically still has in
// flight, not enough for a peer to keep a worker busy by streaming.
constexpr std::size_t kMaxDrainBytes = kMaxHeaderBytes;
// How often the accepting thread looks for a stop request while no connection comes.
constexpr platform::Milliseconds kStopPoll{100};
// How long the accepting thread rests after running out of descriptors or memory, unless a
// worker gives some back sooner: the failing connection stays queued, and trying again at once
// would only spin.
constexpr platform::Milliseconds kAcceptRest{100};

bool out_of_resources(const platform::OsError& error) {
  return error.code == EMFILE || error.code == ENFILE || error.code == ENOBUFS ||
         error.code == ENOMEM;
}

std::int64_t microseconds(platform::Milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::microseconds>(ms).count();
}

// The time left until deadline_us, rounded up to whole milliseconds; nothing once it passed.
std::optional<platform::Milliseconds> time_left(std::int64_t deadline_us) {
  const std::int64_t left = deadline_us - platform::monotonic_us();
  if (left <= 0) return std::nullopt;
  return platform::Milliseconds((left + 999) / 1000);
}

// The request's bytes from the connection: every receive waits at most the per-receive
// time-out, and never past the request's deadline.
class ConnectionSource : public ByteSource {
 public:
  ConnectionSource(platform::TcpConnection& connection, const DoorLimits& limits,
                   std::int64_t started_us)
      : connection_(connection),
        per_receive_(limits.receive_timeout),
        deadline_us_(started_us + microseconds(limits.request_deadline)) {}

  std::size_t receive(std::span<char> into) override {
    auto left = time_left(deadline_us_);
    if (!left) return 0;
    auto got = connection_.receive(into, std::min(per_receive_, *left));
    // A failed or timed-out receive ends the request as a peer that stops sending does.
    return got ? *got : 0;
  }

 private:
  platform::TcpConnection& connection_;
  platform::Milliseconds per_receive_;
  std::int64_t deadline_us_;
};

// Reads what the peer still sends, for a bounded time and amount, once our side is shut: a
// socket closed with unread bytes resets the connection, and a reset can destroy the response
// before the peer has read it.
void drain(platform::TcpConnection& connection, platform::Milliseconds linger) {
  const std::int64_t until_us = platform::monotonic_us() + microseconds(linger);
  std::array<char, kReadChunk> sink;
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto left = time_left(until_us);
    if (!left) return;
    auto got = connection.receive(sink, *left);
    if (!got || *got == 0) return;
    drained += *got;
  }
}

void serve_connection(const ServerState& state, platform::AcceptedConnection accepted,
                      const DoorLimits& limits) {
  const std::int64_t started_us = platform::monotonic_us();
  platform::TcpConnection& connection = accepted.connection;
  ConnectionSource source(connection, limits, started_us);
  auto request = read_request(source);
  DoorResponse response;
  if (request) {
    response = answer_request(state, *request, accepted.peer, started_us);
  } else if (request.error() == ReadFailure::kTooLarge) {
    response = {413, "{}"};
  } else {
    return;  // the peer went away or ran out of time before asking anything: no answer
  }
  // A peer that stops reading loses its answer; what the request did is done either way.
  (void)connection.send_all(http_response(response.status, response.body), limits.send_timeout);
  connection.shutdown_send();
  drain(connection, limits.linger);
}

bool start_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The count of busy workers, shared with them: a worker may still be letting go of it after
// serve_door has returned.
struct Workers {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::size_t busy = 0;
  std::uint64_t finished = 0;

  void release() {
    std::lock_guard hold(mutex);
    --busy;
    ++finished;
    changed.notify_all();
  }
};

}  // namespace

void serve_door(const ServerState& state, platform::TcpListener& listener, const DoorLimits& limits,
                std::stop_token stop) {
  // The health check shows the edition; have it ready before the first request asks.
  (void)edition();
  const std::size_t most = std::max<std::size_t>(limits.workers, 1);
  const WorkerStarter start = limits.start_worker ? limits.start_worker : start_thread;
  const std::optional<platform::Milliseconds> accept_wait =
      stop.stop_possible() ? std::optional(kStopPoll) : std::nullopt;
  auto workers = std::make_shared<Workers>();
  while (!stop.stop_requested()) {
    {
      std::unique_lock hold(workers->mutex);
      if (!workers->changed.wait(hold, stop, [&] { return workers->busy < most; })) break;
    }
    auto accepted = listener.accept(accept_wait);
    if (!accepted) {
      // Skipped: a connection aborted before it was taken, or no one came yet.
      if (out_of_resources(accepted.error())) {
        std::unique_lock hold(workers->mutex);
        const std::uint64_t seen = workers->finished;
        workers->changed.wait_for(hold, stop, kAcceptRest,
                                  [&] { return workers->finished != seen; });
      }
      continue;
    }
    {
      std::lock_guard hold(workers->mutex);
      ++workers->busy;
    }
    const std::string peer = platform::ip_text(accepted->peer);
    auto taken = std::make_shared<platform::AcceptedConnection>(std::move(*accepted));
    const bool started = start([&state, &limits, workers, taken] {
      serve_connection(state, std::move(*taken), limits);
      workers->release();
    });
    if (!started) {
      workers->release();
      platform::write_standard_error(
          "tarnwick-mcp: door: failed to spawn thread; the connection from " + peer +
          " is closed unanswered\n");
    }
  }
  std::unique_lock hold(workers->mutex);
  workers->changed.wait(hold, [&] { return workers->busy == 0; });
}

}  // namespace tarnwick_mcp
