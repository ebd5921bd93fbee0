// The live-view service as the application sees it: WebRTC peers for dashboard viewers,
// negotiated through the cloud signalling server.
//
// Implementations are safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/streaming/stream.h"
#include "hub/webrtc/types.h"

namespace tamblo::webrtc {

// Adds header fields (name, value) to the signalling dial's opening request.
using HeaderFunc =
    std::function<void(const Context&, std::vector<std::pair<std::string, std::string>>&)>;

// The live Stream of a hub profile, or why there is none (not found, not ready in time).
using StreamResolver = std::function<Result<std::shared_ptr<streaming::Stream>>(
    const Context& ctx, const std::string& hub_profile_id)>;

// What the application supplies to the service.
struct Config {
  std::string SignalingURL;
  // The peer ID under which the hub signs in to signalling (the installation ID).
  std::function<Result<std::string>(const Context&)> PeerID;
  // The cloud access token for signalling.
  std::function<Result<std::string>(const Context&)> Token;
  // Adds the standard cloud headers to the signalling dial; may be empty.
  HeaderFunc Headers;
  // Finds the stream a viewer asks for; required.
  StreamResolver Streams;
  // The cloud's STUN and TURN servers; may be empty (peers then get none).
  std::function<Result<std::vector<ICEServer>>(const Context&)> FetchICEServers;
  // Reports each ended peer; may be empty.
  std::function<void(const LiveViewSession&)> OnSessionEnd;

  // Builds the peer of an admitted offer; required by the live-view service.
  PeerFactory NewPeer;
  // Whether a hub profile may be watched from afar (its hub channel's remote access setting):
  // an error refuses the viewer's offer. May be empty: every profile may be watched.
  std::function<Status(const Context&, const std::string& hub_profile_id)> CheckRemoteAccess;
  // Time and timers of the ICE-server refresh; null: the system clock.
  Clock* clock = nullptr;
};

class P2PService {
 public:
  virtual ~P2PService() = default;
  // Fetches the ICE servers and starts the signalling connection. Errors: "signaling client
  // already running", "webrtc service stopped while starting".
  virtual Status Start() = 0;
  // Closes every peer and the signalling connection; returns when they have ended.
  virtual void Stop() = 0;
  // The number of live peers; 0 after Stop.
  virtual int PeerCount() const = 0;
};

}  // namespace tamblo::webrtc
