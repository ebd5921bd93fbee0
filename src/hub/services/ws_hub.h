// The dashboard push hub: short notices from the daemon to every open dashboard page over the
// WebSocket connections of the local API's path "/ws".
//
//   auto hub = services::NewWSHub();
//   hub->Start();
//   router.Get("/ws", [hub](auto& req, auto& resp) { hub->HandleUpgrade(req, resp); });
//   hub->Broadcast("sync", nullptr);          // {"action":"sync"} to every dashboard
//   hub->Broadcast("updateStatus", info);     // {"action":"updateStatus","data":{...}}
//   hub->Stop();
//
// Pushes go one way: what a dashboard sends is read only to keep the connection alive (a
// message longer than max_message_bytes ends the connection) and is otherwise discarded. A
// quiet connection is pinged, and one that answers nothing for idle_timeout is dropped.
//
// Each connection has a send queue of send_queue_frames encoded frames and a write task that
// sends, as one text message, every frame waiting when it wakes, joined by a line feed ("\n").
// Broadcast offers its frame to every queue without waiting: a connection whose queue is full
// is disconnected at once (once the frames it has are written or its write times out), with one
// warning naming its address, so that the dashboard reconnects and reloads rather than missing a
// notice silently. No dashboard ever slows the hub or a caller of Broadcast down.
//
// An upgrade is accepted only without an "Origin" header or when the origin's host and port
// equal the request's "Host" header (ASCII case ignored); any other origin gets 403, and a
// stopped hub answers 503. Every refused upgrade is logged at error. The local API server checks
// before the hub that the Host names this machine and that the origin is one of the dashboard's
// (api/host_policy.h), so that a page whose own name resolves here cannot pass by sending an
// origin that matches its Host.
//
// Stop closes every connection (close code 1001, going away, after the frames already queued)
// without waiting for it; each connection's tasks end within about write_timeout plus
// close_timeout. Start after Stop accepts new dashboards; Broadcast while stopped does nothing.
//
// Log lines carry the tag "ws_hub". Safe for use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "hub/services/hub_services.h"

namespace tamblo::services {

struct WSHubOptions {
  // Frames waiting for one connection before it is disconnected as too slow.
  size_t send_queue_frames = 256;
  // Longest message a dashboard may send.
  size_t max_message_bytes = 512;
  // A connection that receives nothing (pongs included) for this long is dropped; it is pinged
  // after half of it passed quietly.
  Duration idle_timeout = std::chrono::seconds(60);
  // Limit of each message written to a dashboard.
  Duration write_timeout = std::chrono::seconds(10);
  // How long a closing connection waits for the dashboard's answer to its close message.
  Duration close_timeout = std::chrono::seconds(1);
};

// The hub, stopped until Start.
std::shared_ptr<WSHub> NewWSHub(WSHubOptions options = {});

// True when a request with these headers may open the push socket: no origin (nullopt), or an
// origin URL whose host (with port) equals host, ASCII case ignored.
bool SameOrigin(const std::optional<std::string_view>& origin, std::string_view host);

}  // namespace tamblo::services
