// The cloud command channel: one WebSocket connection from the hub to the cloud's command
// endpoint, over which the cloud tells the hub to sync ("Sync"), to sign out ("Logout") or that
// the account was deleted ("DeleteAccount"), and the hub sends a motion alert per motion episode.
//
//   auto client = services::NewWSClient({.url = config->SocketURL, ...});
//   client->Start();                          // connects in the background, then keeps at it
//   client->SendMotionDetected(device_id);    // "not connected" while the connection is down
//   client->Stop();
//
// Framing: every record is one JSON object followed by the byte 0x1E; the hub writes one record
// per text message, and reads every record of a message (records are split at each 0x1E, white
// space around them trimmed, empty ones skipped). On connecting the hub sends the handshake
// {"protocol":"json","version":1} without waiting for the answer, which arrives as a record
// without "type" and is taken, like pings (type 6) and closes (type 7), as a heartbeat. An
// invocation (type 1) runs the handler of its "target" on the reading task, so no further record
// is read while one runs; a completion (type 3) answers an alert of the hub and is logged.
//
// The connection carries the stored cloud access token as its bearer token along with the
// standard headers, so it is dialled over TLS only ("wss://"). A lost connection or a failed
// attempt is retried after 5 s, doubling up to 60 s (the delay starts over after a successful
// connect); an upgrade refused with 401 first refreshes the token pair; once no access token is
// stored (after a sign-out), or after the "Logout" command once its connection is lost, the
// client stops reconnecting and ends its run. A connection that receives nothing for 60 s (it
// is pinged after 30 quiet seconds) is taken as lost.
//
// Start while a run is active is refused, except while that run only waits to end for one of
// those two reasons: then, as after a new sign-in, the Start ends it (closing its connection)
// and begins a new run at once. Each run's loop touches only its own connection and counters,
// so the loop of a run that Stop ended, still on its way out, leaves the next run alone.
//
// After a command succeeds the dashboards are told through the push hub ("sync", "logout",
// "deleteAccount"); a failing command is logged and nothing is pushed.
//
// Log lines carry the tag "ws_client". Safe for use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "hub/clients/middleware/standard_headers.h"
#include "hub/repositories/auth_repository.h"
#include "hub/services/hub_services.h"

namespace tamblo::services {

// "no valid access token available": no access token is stored; reconnection stops.
extern const Error ErrNoAccessToken;
// "not connected": an alert was offered while the connection is down; it is dropped.
extern const Error ErrNotConnected;

struct WSClientOptions {
  // The command socket's address ("wss://...").
  std::string url;
  // PEM file of the authorities the cloud's certificate is checked against; empty: the
  // system's.
  std::string ca_file;
  std::shared_ptr<repositories::AuthRepository> auth_repo;  // the stored access token
  std::shared_ptr<SyncService> sync;                        // runs "Sync"
  std::shared_ptr<AuthService> auth;   // signs out ("Logout", "DeleteAccount"), refreshes tokens
  std::shared_ptr<WSHub> broadcaster;  // tells the dashboards
  std::shared_ptr<clients::middleware::StandardHeaders> standard_headers;
  Duration reconnect_delay = std::chrono::seconds(5);
  Duration max_reconnect_delay = std::chrono::seconds(60);
  // Limit for connecting, TLS and the opening handshake.
  Duration handshake_timeout = std::chrono::seconds(45);
  // A connection that receives nothing for this long is lost; half of it passed quietly sends a
  // ping.
  Duration idle_timeout = std::chrono::seconds(60);
  // Limit of each write.
  Duration write_timeout = std::chrono::seconds(10);
};

// A command handler: runs with the run's context; its error is logged.
using CommandHandler = std::function<Status(const Context&)>;

class CommandChannel : public WSClient {
 public:
  // Stores handler under target (replacing one stored before).
  virtual void RegisterHandler(const std::string& target, CommandHandler handler) = 0;
};

// The client, idle until Start, with the handlers of "Sync", "Logout" and "DeleteAccount".
std::shared_ptr<CommandChannel> NewWSClient(WSClientOptions options);

// The delay before the next attempt after attempts failed attempts and lost connections:
// base doubled per attempt beyond the first, at most max.
Duration ReconnectDelay(int attempts, Duration base, Duration max);

}  // namespace tamblo::services
