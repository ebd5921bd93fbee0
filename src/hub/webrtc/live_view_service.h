// The live-view service: the hub's end of WebRTC live view. It receives each viewer's offer from
// the signalling client, finds the live Stream of the hub profile the viewer asked for, builds a
// peer for it and sends the answer back.
//
//   auto service = webrtc::NewService(config, make_signaling_client);
//   if (auto s = service->Start(); !s) ...  // fetches the ICE servers, starts signalling
//   ...
//   service->CloseStream(stream);           // a path's stream ended: its viewers go
//   service->Stop();                        // every peer and the signalling client end
//
// Peers: at most 16, one per viewer and hub profile. A viewer's new offer for a profile it
// already watches replaces its peer (also at the limit); an offer over the limit, for a profile
// that may not be watched from afar or whose stream cannot be resolved within 5 s gets no reply.
// A peer leaves the table when it closes (connection failure, stream-reader error, replacement,
// CloseStream of its stream, Stop).
//
// ICE servers: fetched by Start (at most 10 s) and, while the cache is empty, for an offer (at
// most 5 s); replaced by what signalling pushes. Refreshed 5 minutes before the earliest expiry
// its TURN user names carry ("1700000000:name"), at most 12 hours and at least 60 s ahead, and
// 5 minutes after a failed fetch. A service without Config::FetchICEServers never fetches.
//
// Log lines carry the tag "p2p_signaling". Safe to use from any thread; the SignalingHandler
// operations are called one at a time by the signalling client. Stop must not be called from a
// handler operation (it waits for the signalling client's task).
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "hub/streaming/stream.h"
#include "hub/webrtc/service.h"
#include "hub/webrtc/types.h"

namespace tamblo::webrtc {

class Service : public P2PService, public SignalingHandler {
 public:
  // Closes every peer reading stream (its path ended). Nothing for a null stream.
  virtual void CloseStream(const std::shared_ptr<streaming::Stream>& stream) = 0;
};

// Runs the signalling client's connection for the service.
class SignalingStarter {
 public:
  virtual ~SignalingStarter() = default;
  // Starts the client's background connection; fails when it runs already.
  virtual Status Start() = 0;
  // Ends the connection; returns when no task of the client runs any more.
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
};

// The signalling client of a service: where answers and candidates go, and its connection.
struct SignalingClientParts {
  std::shared_ptr<SignalingSender> sender;
  std::shared_ptr<SignalingStarter> starter;
};

// Builds the signalling client from the config (SignalingURL, PeerID, Token, Headers) with
// handler (the service, which outlives the client) as the receiver of what arrives.
using SignalingClientFactory =
    std::function<SignalingClientParts(const Config& config, SignalingHandler& handler)>;

// Builds the platform's signalling client (NewSignalingClient) over verified TLS, with the
// authorities of ca_file (empty: the system's).
SignalingClientFactory NewSignalingClientFactory(std::string ca_file);

// The service with the signalling client make_client builds. Config::Streams and
// Config::NewPeer are required: without them this is a wiring fault and it throws
// std::logic_error ("webrtc: Config.Streams is required").
std::shared_ptr<Service> NewService(Config config, const SignalingClientFactory& make_client);

// The same service without a signalling client: answers and candidates go to sender, Start and
// Stop leave signalling alone, and offers arrive only through direct calls.
std::shared_ptr<Service> NewServiceWithSender(Config config,
                                              std::shared_ptr<SignalingSender> sender);

}  // namespace tamblo::webrtc
