// Live-view peers: one viewer's WebRTC connection carrying one hub profile's stream, over
// GStreamer's webrtcbin.
//
// A PeerAPI is made once by the live-view service. It owns the GLib main-loop thread that every
// peer's pipeline lives on (gst_loop.h) and builds peers through Factory(). A peer is a
// pipeline holding one webrtcbin and, per track, an appsrc that feeds the track writer's
// ready-made RTP packets into a send-only transceiver (track_writer.h). The peer reads the
// stream as one reader per track; the reader is started once the answer exists and the
// connection is up, and its video starts at the stream's most recent key frame when the stream
// kept one. Each track is bound to the payload type the answer gives its codec and to an SSRC
// of its own, which the packets carry from then on. The answer names every track "hub" (stream
// ID) and its media type (track ID) in its msid, and gives the codec the track's own format
// parameters (answer_sdp.h).
//
// ICE: the servers given to the peer (STUN as webrtcbin's stun-server, TURN through
// add-turn-server with the credentials in the URI) and, with local_addresses set, host
// candidates on those addresses only. The agent never maps ports through UPnP, and its
// keepalives want an answer, so a viewer that vanishes turns the connection to failed (about a
// minute) and the peer closes itself. Sooner than that, a viewer that leaves as a browser does
// when its page is reloaded (a DTLS close alert, an RTCP BYE) ends its peer at once, and a
// connected viewer whose RTCP reports stop for viewer_silence (or twice the longest pause
// between its reports, when longer) ends it then.
//
// Thread safety: every operation of a peer may be called from any thread but the loop's.
// webrtcbin is reached only through the loop; no lock of the peer is held across a call into
// GStreamer, and GStreamer's callbacks only take the peer's lock for short bookkeeping. The
// stream's reader thread never takes the peer's lock and never waits for GStreamer: a full
// appsrc queue drops packets. Every peer must be closed before its PeerAPI is destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "hub/webrtc/types.h"

namespace tamblo::webrtc {

struct PeerAPIOptions {
  // IP addresses (texts) the ICE agent gathers host candidates on; empty: every interface.
  std::vector<std::string> local_addresses;
  // How long a caller waits for the loop or for one webrtcbin operation.
  Duration operation_timeout = std::chrono::seconds(10);
  // Packets an appsrc holds for webrtcbin before it drops new ones; room for the picture group
  // a video track starts with.
  uint64_t queue_packets = 2048;
  // How long a connected viewer's RTCP may pause before the peer takes it for gone; zero: never
  // (ICE then tells, in about a minute).
  Duration viewer_silence = std::chrono::milliseconds(3500);
};

class PeerAPI {
 public:
  virtual ~PeerAPI() = default;
  // Builds a peer (see PeerFactory in types.h).
  virtual Result<std::shared_ptr<Peer>> NewPeer(PeerParams params) = 0;
  // NewPeer as a PeerFactory; the factory keeps the API alive.
  virtual PeerFactory Factory() = 0;
};

// Starts the loop thread. Fails when GStreamer cannot be initialised or lacks webrtcbin,
// appsrc or the ICE agent.
Result<std::shared_ptr<PeerAPI>> NewPeerAPI(PeerAPIOptions options = {});

// A PeerFactory that makes its PeerAPI (NewPeerAPI with options) on the first peer asked of it,
// so that a process in which no viewer ever comes never starts GStreamer. A failure to make it
// fails that peer and is tried again on the next.
PeerFactory NewLazyPeerFactory(PeerAPIOptions options = {});

// "turn:host:port?transport=udp" with user name and credential ->
// "turn://user:credential@host:port?transport=udp", user name and credential percent-encoded;
// "turns:..." alike. Empty for a URL that is not TURN.
std::string TurnServerURI(const std::string& url, const std::string& username,
                          const std::string& credential);
// "stun:host:port" -> "stun://host:port"; empty for a URL that is not STUN.
std::string StunServerURI(const std::string& url);

}  // namespace tamblo::webrtc
