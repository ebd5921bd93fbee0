// The records live view exchanges with viewers through the signalling hub, and the seams between
// the signalling client, the live-view service and its peers.
//
//   signalling client --(SignalingHandler)--> live-view service --(PeerFactory)--> Peer
//   live-view service --(SignalingSender)--> signalling client
//
// JSON members of the records are those of the signalling hub's wire format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/streaming/stream.h"

namespace tamblo::webrtc {

// A session description: "sdp" (the text) and "type" ("offer", "answer").
struct SDP {
  std::string sdp;
  std::string type;
};

// One ICE candidate in its signalling form. "sdpMLineIndex" and "sdpMid" are always written,
// null when absent.
struct ICECandidate {
  std::string candidate;  // the candidate attribute line
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> sdpMid;
};

// One STUN or TURN server: "urls", "username", "credential".
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// The ICE configuration the signalling hub pushes ("webRTCConfig"): "iceServers".
struct WebRTCConfig {
  std::vector<ICEServer> iceServers;
};

// Receives what viewers send through signalling (the live-view service). The signalling client
// calls these one at a time, in arrival order, on its reading task.
class SignalingHandler {
 public:
  virtual ~SignalingHandler() = default;
  virtual void HandleICECandidate(const std::string& source_peer_id, const std::string& channel_id,
                                  const ICECandidate& candidate) = 0;
  virtual void HandleOffer(const Context& ctx, const std::string& source_peer_id,
                           const std::string& channel_id, const SDP& offer) = 0;
  virtual void HandleWebRTCConfig(const WebRTCConfig& config) = 0;
};

// Sends answers and local candidates to a viewer (the signalling client). Errors: "signaling
// client is not connected", "write signaling frame: ...".
class SignalingSender {
 public:
  virtual ~SignalingSender() = default;
  virtual Status SendICECandidate(const std::string& target_peer_id, const std::string& channel_id,
                                  const ICECandidate& candidate) = 0;
  virtual Status SendSDP(const std::string& target_peer_id, const std::string& channel_id,
                         const SDP& sdp) = 0;
};

// The report of one ended live-view peer.
struct LiveViewSession {
  std::string ChannelID;  // the hub profile ID
  bool Connected = false;
  ::tamblo::Duration Duration{};
  // "host", "srflx", "prflx", "relay" or "unknown"; empty when never connected.
  std::string CandidateType;
};

// One viewer's WebRTC connection to one hub profile's stream.
class Peer {
 public:
  virtual ~Peer() = default;
  // Applies the viewer's offer and returns the answer's SDP text at once (candidates trickle).
  // Starts reading the stream. Errors: "set remote description: ...", "create answer: ...",
  // "set local description: ...", "peer closed".
  virtual Result<std::string> HandleOffer(const std::string& offer_sdp) = 0;
  // Releases the local candidates found before the answer went out; later ones go at once.
  virtual void FlushCandidates() = 0;
  // Adds a candidate of the viewer. Error: "add ice candidate: ...".
  virtual Status AddICECandidate(const ICECandidate& candidate) = 0;
  // Ends the peer; only the first call acts (then on_closed and on_end run once each). Safe from
  // any thread and any number of times; never called with a lock of the caller's held that
  // on_closed takes.
  virtual void Close() = 0;
  // The stream the peer reads.
  virtual const std::shared_ptr<streaming::Stream>& stream() const = 0;
};

// What the live-view service hands to a new peer.
struct PeerParams {
  std::vector<ICEServer> ice_servers;
  std::string viewer_id;
  std::string channel_id;  // the hub profile ID
  std::shared_ptr<streaming::Stream> stream;
  // Sends a local candidate to the viewer.
  std::function<void(const ICECandidate&)> send_candidate;
  // Called once when the peer closes, with the peer itself.
  std::function<void(Peer*)> on_closed;
  // Called once when the peer closes, after on_closed; may be empty.
  std::function<void(const LiveViewSession&)> on_end;
};

// Builds a peer: its connection, tracks and paused stream reader. Error texts are those of the
// peer ("new peer connection: ...", "...: no H264/H265/Opus/G711 track in stream").
using PeerFactory = std::function<Result<std::shared_ptr<Peer>>(PeerParams params)>;

}  // namespace tamblo::webrtc
