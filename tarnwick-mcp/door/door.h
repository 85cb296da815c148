// The HTTP door: the server's endpoint for agents (one JSON-RPC message per `POST` with a
// bearer capability) and for machines (`GET /health`, `GET /dnx`), one request per connection.
//
// Threads. One thread accepts; each accepted connection is read and answered by a worker
// thread of its own, at most DoorLimits::workers at a time. While that many are busy the
// accepting thread waits, and new connections wait in the listener's backlog (they are never
// refused while it has room). A worker that cannot be started costs its connection only: it
// is closed unanswered and the listener goes on.
//
// Time. Reading a request is bounded per receive and as a whole, so a peer that trickles bytes
// cannot hold a worker past the request deadline; writing the response is bounded too.
//
// The door lock (ServerState::door_lock) is held around the GET routes and around writing the
// door's own refusal row; the answering entry (answer_message) and the offline answer take it
// themselves around their local work. It is never held while reading a request, while writing
// a response, or while the authority is asked to validate a capability or to answer a
// forwarded call: a slow peer or a slow authority holds up only its own connection. Single use
// and the per-minute and per-day ceilings stay exact all the same, because a capability's
// gates are counted and consumed under one hold of the calls ledger.
//
// No capability token is ever written anywhere: not to a table, a card, a response nor
// standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "tarnwick-mcp/door/http.h"
#include "tarnwick-mcp/replication/replication.h"
#include "tarnwick-mcp/tool/server_state.h"

namespace tarnwick_mcp {

// Starts `work` on a thread of its own; false when no thread could be started (work is then
// dropped without running).
using WorkerStarter = std::function<bool(std::function<void()> work)>;

struct DoorLimits {
  std::size_t workers = 16;                        // connections answered at once
  platform::Milliseconds receive_timeout{30000};   // per receive while reading a request
  platform::Milliseconds request_deadline{60000};  // for reading the whole request
  platform::Milliseconds send_timeout{30000};      // per piece of the response taken
  // After the response, unread request bytes are drained for at most this long before the
  // socket is closed, so that closing does not reset the connection under the response.
  platform::Milliseconds linger{1000};
  // How workers are started: a thread each (a test may put in a starter that fails).
  WorkerStarter start_worker;
};

// Serves the listener until stop is requested (the command line never requests it), then
// waits for the workers to finish. A failed accept is skipped. `state` must outlive the call.
void serve_door(const ServerState& state, platform::TcpListener& listener, const DoorLimits& limits,
                std::stop_token stop = {});

// What the door answers one request with: a status and a JSON body (GET /dnx answers are built
// by replication in the same shape).
using DoorResponse = DoorReply;

// Answers one request read from the peer at `peer`; started_us is platform::monotonic_us() when
// the connection was taken (the ledger's duration counts from it). Takes the door lock where
// the rules above say; the caller must not hold it.
DoorResponse answer_request(const ServerState& state, const HttpRequest& request,
                            const platform::SocketAddress& peer, std::int64_t started_us);

// The dns scopes whose peers may pull and see the full health object, and the one whose peers
// may name the real client in X-Forwarded-For.
inline constexpr std::string_view kPullLayers[] = {"wg0", "lan"};
inline constexpr std::string_view kForwardingLayers[] = {"wg0"};

// Whether peer is an IPv4 address that is the value (an address, or an address and port) of a
// live dns.qrm row whose scope is one of layers. A dns table that cannot be read, or lacks a
// scope or value column, holds no fleet peer; an IPv6 peer is never one.
bool is_fleet_peer(const platform::SocketAddress& peer, std::span<const std::string_view> layers);

// The address a request is recorded under: the first X-Forwarded-For entry when the direct
// peer is a fleet peer on the forwarding layer and the entry reads as an IP address, else the
// peer's own address; as text ("10.0.0.7", "fe80::1").
std::string caller_address(const platform::SocketAddress& peer, std::span<const std::string> lines);

// The door's refusal of a request whose capability did not validate: bills one calls.qrm row
// (tool `door`, caller address as peer, no capability hash) and renders the refusal card,
// which it returns. A ledger that cannot be written leaves the card "unbilled" and says why on
// standard error. The caller holds the door lock.
std::string door_refusal(const ServerState& state, std::string_view error, std::string_view caller,
                         std::int64_t started_us);

}  // namespace tarnwick_mcp
