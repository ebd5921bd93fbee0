// The live-view service as the application sees it: WebRTC peers for dashboard viewers,
// negotiated through the cloud signalling server.
//
// Implementations are safe to use from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/webrtc/types.h"

namespace tamblo::webrtc {

// What the application supplies to the service.
struct Config {
  std::string SignalingURL;
  // The peer ID under which the hub signs in to signalling (the installation ID).
  std::function<Result<std::string>(const Context&)> PeerID;
  // The cloud access token for signalling.
  std::function<Result<std::string>(const Context&)> Token;
  // Reports each ended peer; may be empty.
  std::function<void(const LiveViewSession&)> OnSessionEnd;
};

class P2PService {
 public:
  virtual ~P2PService() = default;
  // Closes every peer and the signalling connection; returns when they have ended.
  virtual void Stop() = 0;
  // The number of live peers; 0 after Stop.
  virtual int PeerCount() const = 0;
};

}  // namespace tamblo::webrtc
