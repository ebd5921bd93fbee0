/*
 * Serves a live stream to viewers over WebRTC: a peer owns a GStreamer pipeline with one webrtcbin
 * and at most one video and one audio appsrc, and answers the viewer's offer. NewPeer builds the
 * pipeline and registers a stream reader without starting it; HandleOffer negotiates and binds the
 * tracks; FlushCandidates releases the local candidates held back until then. The reader starts
 * once the answer is made and the connection is up, whichever comes last. Pipeline objects are
 * changed on the shared loop thread, while flags used by several threads sit under a mutex. Close
 * removes the reader, tears the pipeline down and reports the session.
 */
#include "hub/webrtc/peer.h"

// Must stand before the GStreamer WebRTC header, which warns at compile time when the macro is
// missing.
#define GST_USE_UNSTABLE_API 1
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/task.h"
#include "hub/logger/logger.h"
#include "hub/webrtc/answer_sdp.h"
#include "hub/webrtc/gst_loop.h"
#include "hub/webrtc/track_writer.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::webrtc {

namespace rtsp = platform::rtsp;

namespace {

constexpr std::string_view kTag = "p2p_signaling";

// A connected viewer sends RTCP reports, browsers about once a second: once PeerAPIOptions's
// viewer_silence passes without any, or twice the longest pause between two of them seen so far
// when that is longer (a viewer that reports less often), it is gone (its page was closed
// without a word) and its peer ends, long before ICE would notice. Judged once a report came.
// How often a peer looks for that silence.
constexpr guint kSilenceCheckMillis = 500;

// Steady rather than wall-clock time: an adjustment of the system clock would otherwise look like
// a pause in the viewer's RTCP, or hide one.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Feeds a bound track's packets into its appsrc; never waits (the appsrc drops new packets
// when its queue is full).
class AppSrcSink final : public RTPSink {
 public:
  // Takes a reference of its own, so a track that still holds the sink after the pipeline has let
  // go of the element does not push into freed memory.
  explicit AppSrcSink(GstElement* appsrc) : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}
  Status Push(std::vector<uint8_t> packet) override {
    // The data is copied because the vector is gone on return, while the appsrc may still have the
    // buffer queued.
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    // The push takes ownership of the buffer whatever it returns, so there is nothing to unref
    // here, not even on failure.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
    if (flow == GST_FLOW_OK) return OkStatus();
    // Flushing or end of stream means the appsrc has stopped taking data. ErrClosedPipe lets the
    // caller tell this from a push that went wrong.
    if (flow == GST_FLOW_FLUSHING || flow == GST_FLOW_EOS) return ErrClosedPipe;
    return errors::New(std::string("push rtp packet: ") + gst_flow_get_name(flow));
  }

 private:
  GstRef<GstElement> appsrc_;
};

// The caps a track offers webrtcbin, without payload type and SSRC (those come from the
// answer).
std::string TrackCaps(const TrackCodec& codec) {
  // Splits the MIME type at its slash: "video/H264" at 90000 Hz gives media=video,
  // encoding-name=H264, clock-rate=90000 and, for H264 alone, packetization-mode=1.
  const auto slash = codec.mime_type.find('/');
  const std::string media = codec.mime_type.substr(0, slash);
  std::string name = codec.mime_type.substr(slash + 1);
  // Caps carry encoding names in upper case, and the H264 test below relies on that too:
  // "audio/opus" becomes OPUS.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  std::string caps = "application/x-rtp,media=" + media + ",encoding-name=" + name +
                     ",clock-rate=" + std::to_string(codec.clock_rate);
  if (name == "H264") caps += ",packetization-mode=(string)1";
  return caps;
}

// Used for the log line of a state change; a value outside the listed ones falls through the
// switch to "unknown".
std::string_view ConnectionStateName(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "unknown";
}

// "host", "srflx", "prflx" or "relay" for the candidate types the stats name; else "unknown".
std::string CandidateTypeName(const gchar* type) {
  // Both the short and the long spelling of a type map to one name, so "server-reflexive" and
  // "srflx" are reported alike.
  if (type == nullptr) return "unknown";
  const std::string t = type;
  if (t == "host") return "host";
  if (t == "srflx" || t == "server-reflexive") return "srflx";
  if (t == "prflx" || t == "peer-reflexive") return "prflx";
  if (t == "relay" || t == "relayed") return "relay";
  return "unknown";
}

// The type of the local candidate of the selected pair in a get-stats reply.
std::string SelectedLocalCandidateType(const GstStructure* stats) {
  // Works in two steps, as the reply is a structure of structures: find a candidate-pair entry,
  // then use the local candidate id it holds as the name of another field of the same reply.
  if (stats == nullptr) return "unknown";
  std::string local_id;
  const int n = gst_structure_n_fields(stats);
  // Stops at the first pair that yields an id; a pair without one leaves local_id empty and the
  // search goes on.
  for (int i = 0; i < n && local_id.empty(); ++i) {
    const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    GstWebRTCStatsType type;
    // The reply mixes entries of many kinds, and one without a readable type is passed over like
    // one of another type.
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
        type != GST_WEBRTC_STATS_CANDIDATE_PAIR) {
      continue;
    }
    if (const gchar* id = gst_structure_get_string(s, "local-candidate-id")) local_id = id;
  }
  if (local_id.empty()) return "unknown";
  // The id may name no entry, or one that is no structure; the answer is then "unknown" rather
  // than an error, since the type is only reported, not acted on.
  const GValue* v = gst_structure_get_value(stats, local_id.c_str());
  if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) return "unknown";
  return CandidateTypeName(gst_structure_get_string(gst_value_get_structure(v), "candidate-type"));
}

// The scheme of an ICE server URL ("stun", "stuns", "turn", "turns"), lower-cased.
std::string Scheme(const std::string& url) {
  // "TURN:host" gives "turn". Without a colon find returns npos and the whole text comes back,
  // which matches none of the schemes the callers test for.
  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// Leaves letters, digits and "-._~" alone and writes other bytes as % and two hex digits: "p:w@"
// becomes "p%3Aw%40". A raw ':' or '@' in a credential would otherwise be read as a separator of
// the URI it goes into.
std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first: ':' is 0x3A, so kHex[3] and kHex[10] give "3A". The loop variable is
      // unsigned, which keeps both indexes within 0 to 15 for bytes above 127.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Everything after "scheme:", without a "//" some URLs carry.
std::string AfterScheme(const std::string& url) {
  std::string rest = url.substr(url.find(':') + 1);
  // rfind with position 0 tests for a prefix only, so a "//" later in the text stays.
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  return rest;
}

}  // namespace

std::string TurnServerURI(const std::string& url, const std::string& username,
                          const std::string& credential) {
  const std::string scheme = Scheme(url);
  if (scheme != "turn" && scheme != "turns") return "";
  return scheme + "://" + PercentEncode(username) + ":" + PercentEncode(credential) + "@" +
         AfterScheme(url);
}

std::string StunServerURI(const std::string& url) {
  const std::string scheme = Scheme(url);
  if (scheme != "stun" && scheme != "stuns") return "";
  return scheme + "://" + AfterScheme(url);
}

namespace {

class ApiCore;

// One peer's pipeline. Built, changed and torn down on the loop thread only.
struct Connection {
  struct Track {
    // The track is the one its TrackWriter writes to; Bind gives it the payload type, SSRC and
    // sink once the answer is known.
    std::shared_ptr<StaticRTPTrack> track;
    GstElement* appsrc = nullptr;                    // owned by the pipeline
    GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned by webrtcbin
    std::shared_ptr<AppSrcSink> sink;
    // Drawn at random in Build, then repeated in each set of caps for this track, so that
    // negotiation, appsrc and packets agree on it.
    uint32_t ssrc = 0;
  };
  GstElement* pipeline = nullptr;  // owned
  // Null before MakeConnection has run and again after Teardown. Functions that reach the loop
  // late test this pointer to learn that the pipeline is gone.
  GstElement* webrtc = nullptr;    // owned by the pipeline
  std::vector<Track> tracks;
  std::vector<gulong> handlers;  // on webrtc
  // Handlers on objects inside webrtcbin (the DTLS transport, the RTP bin), each holding a
  // reference to its object.
  std::vector<std::pair<GObject*, gulong>> inner_handlers;
  GSource* silence_check = nullptr;  // owned; on the loop's context

  // Stops the pipeline and lets go of it; fails when it did not stop cleanly.
  Status Teardown() {
    // Makes a second call harmless, which the destructor relies on after an explicit teardown.
    if (pipeline == nullptr) return OkStatus();
    // Handlers go first, while the pipeline still keeps webrtcbin alive: stopping changes the
    // connection state, and that must not call back into the peer as if the viewer had caused it.
    for (gulong h : handlers) g_signal_handler_disconnect(webrtc, h);
    handlers.clear();
    for (auto& [object, h] : inner_handlers) {
      // The reference each entry holds is what makes the object still valid here; it is dropped
      // only after the disconnect.
      g_signal_handler_disconnect(object, h);
      g_object_unref(object);
    }
    inner_handlers.clear();
    if (silence_check != nullptr) {
      // Destroying detaches the timer from the loop's context, and the unref then drops our own
      // reference. This also holds when the callback has already removed the source.
      g_source_destroy(silence_check);
      g_source_unref(silence_check);
      silence_check = nullptr;
    }
    // Takes the sinks away from the tracks before the state change, so that packets no longer head
    // for an appsrc that is shutting down.
    for (auto& t : tracks) t.track->Unbind();
    const bool ok = gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
    tracks.clear();
    // Frees webrtcbin and the appsrcs along with the pipeline, even when it did not stop cleanly;
    // the result is only reported afterwards.
    gst_object_unref(pipeline);
    pipeline = nullptr;
    webrtc = nullptr;
    if (!ok) return errors::New("pipeline refused to stop");
    return OkStatus();
  }
  ~Connection() { (void)Teardown(); }
};

class PeerImpl;

// What the API's peers share: the options, the loop and the tasks peers start.
class ApiCore {
 public:
  ApiCore(PeerAPIOptions options, std::unique_ptr<GstLoop> loop)
      : options(std::move(options)), loop(std::move(loop)) {}
  // The order matters: tasks such as peer-close wait for work on the loop, so the loop may go only
  // after they have all finished.
  ~ApiCore() {
    tasks.Wait();
    loop.reset();
  }
  const PeerAPIOptions options;
  std::unique_ptr<GstLoop> loop;
  TaskGroup tasks;
};

// Three kinds of state live here: flags under mu_, the connection touched on the loop, and atomics
// for RTCP times. Loop code takes mu_ too, so mu_ must not be held while waiting in OnLoop, or
// both sides would block until the timeout.
class PeerImpl final : public Peer, public std::enable_shared_from_this<PeerImpl> {
 public:
  // key_ reads params before p_ moves from it. Members are initialised in the order they are
  // declared, so key_ must stay declared before p_.
  PeerImpl(ApiCore* api, PeerParams params)
      : api_(api), key_(params.viewer_id + "/" + params.channel_id), p_(std::move(params)) {}

  // Separate from the constructor because it needs weak_from_this, which works only once a
  // shared_ptr owns the peer. Runs once, before the peer is handed out.
  Status Build();

  Result<std::string> HandleOffer(const std::string& offer_sdp) override;
  void FlushCandidates() override;
  Status AddICECandidate(const ICECandidate& candidate) override;
  void Close() override;
  const std::shared_ptr<streaming::Stream>& stream() const override { return p_.stream; }

 private:
  // The peer's identity as a reader of its stream: the Peer its callers hold.
  streaming::Reader reader() const { return static_cast<const Peer*>(this); }
  // Runs fn(conn) on the loop and waits for it: its result, or ErrLoopTimeout when the loop did
  // not answer in time (fn then still runs later and owns all it touches).
  Status OnLoop(std::function<Status(Connection&)> fn) {
    // Shared with the function on the loop: after a timeout this frame is gone, and a late run
    // must still have somewhere to write its result.
    auto result = std::make_shared<Status>(errors::New("not run"));
    auto st = api_->loop->Run([conn = conn_, fn = std::move(fn), result] { *result = fn(*conn); },
                              api_->options.operation_timeout);
    // A failure to run comes before the function's own result, which may not have been written
    // yet.
    if (!st) return st;
    return *result;
  }
  // Starts a promise-answered webrtcbin operation on the loop and waits for its reply.
  Result<const GstStructure*> Operation(PromiseWaiter& waiter,
                                        std::function<void(Connection&, GstPromise*)> start);
  Status MakeConnection();
  Status AddTrack(Connection::Track track, const std::string& kind);
  void FailBuild();
  void OnLocalCandidate(guint mline, const gchar* candidate);
  void OnConnectionState(GstWebRTCPeerConnectionState state);
  // Watches, on the loop, what tells that the viewer has gone before ICE notices: the DTLS
  // transport closing (the viewer's close alert) or failing, an RTCP BYE from the viewer, and
  // the viewer's RTCP falling silent once connected (viewer_silence).
  void WatchTransport(Connection& c);
  // On the loop: true (and the peer ends) once a connected viewer's RTCP has fallen silent.
  bool ViewerFellSilent();
  // RTCP came from the viewer.
  void NoteRTCP();
  // The viewer has ended the connection (why: what told): the peer closes.
  void OnViewerLeft(std::string why);
  void MarkConnected(Connection& conn);
  void NoteCandidateType(std::string type);
  void WatchReader(const std::shared_ptr<streaming::ReaderErrorQueue>& errq);
  // Starts the stream reader once the answer is made and the connection is up: what is written
  // before would wait behind the DTLS handshake, where the key frame the video starts at could
  // be dropped from a full queue.
  void StartReaderLocked() REQUIRES(mu_);

  // Not owned: the ApiCore must outlive the peer.
  ApiCore* const api_;
  const std::string key_;
  const PeerParams p_;
  // Made by Build; what it points to is touched on the loop only.
  std::shared_ptr<Connection> conn_;
  // The tracks as the answer names them; filled by Build, then only read.
  std::vector<AnswerTrack> answer_tracks_;

  Mutex mu_;
  // Set once the stream knows this reader; tells Close and FailBuild whether there is anything to
  // remove.
  bool reader_registered_ GUARDED_BY(mu_) = false;
  // Keeps the reader from being started twice, as both HandleOffer and MarkConnected try to start
  // it.
  bool reader_started_ GUARDED_BY(mu_) = false;
  // HandleOffer has finished its answer; one of the two conditions for starting the reader. Not to
  // be confused with answered_, which FlushCandidates sets.
  bool answer_made_ GUARDED_BY(mu_) = false;
  // Goes from false to true once and stays there. Whoever sets it does the cleaning up; callbacks
  // that come later see it and return.
  bool closed_ GUARDED_BY(mu_) = false;
  // From here on local candidates are sent as they are found instead of being kept in pending_.
  bool answered_ GUARDED_BY(mu_) = false;
  std::vector<ICECandidate> pending_ GUARDED_BY(mu_);
  // Time of the first connected state; a reconnect does not move it, so the session's duration
  // counts from the first connection.
  std::optional<Time> connected_at_ GUARDED_BY(mu_);
  std::string candidate_type_ GUARDED_BY(mu_);
  // True between the first connected state and the statistics reply, so one reply at most sets the
  // type.
  bool candidate_type_pending_ GUARDED_BY(mu_) = false;
  // When RTCP last came from the viewer (steady clock, ms), 0 before any; the longest pause
  // between two arrivals. Written by the RTP session's thread.
  std::atomic<int64_t> last_rtcp_ms_{0};
  // Doubled by ViewerFellSilent to widen the limit for viewers that report seldom; it only ever
  // grows.
  std::atomic<int64_t> longest_rtcp_gap_ms_{0};
  // The media identification tags of the offer's m-lines, by index.
  std::vector<std::string> mids_ GUARDED_BY(mu_);
};

// The peer behind a GLib callback's user data; destroyed with the handler.
using WeakPeer = std::weak_ptr<PeerImpl>;
// Has the signature of a closure's destroy notification. Every handler gets a WeakPeer of its own,
// since each one is deleted with its handler.
void DeleteWeakPeer(gpointer data, GClosure*) { delete static_cast<WeakPeer*>(data); }

// Creates the pipeline with its webrtcbin, configures ICE and connects the two signals a peer
// needs from the start. On failure it leaves what was made in conn_, for FailBuild to tear down.
Status PeerImpl::MakeConnection() {
  auto conn = std::make_shared<Connection>();
  // Set before OnLoop, which copies conn_ into the function it sends to the loop.
  conn_ = conn;
  // Handlers must hold the peer weakly: the peer owns the connection, which owns the pipeline and
  // its handlers, so a strong reference would form a cycle and nothing would be freed.
  auto self = weak_from_this();
  // Copies, because after a timeout the function may run when the peer itself no longer exists.
  const std::vector<ICEServer> servers = p_.ice_servers;
  const std::vector<std::string> addresses = api_->options.local_addresses;
  return OnLoop([self, servers, addresses](Connection& c) -> Status {
    c.pipeline = gst_pipeline_new(nullptr);
    c.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (c.pipeline == nullptr || c.webrtc == nullptr) {
      // The element is not in a pipeline yet, so nobody owns its floating reference; sinking and
      // then dropping it frees the element. The pipeline, if made, is left to Teardown.
      if (c.webrtc != nullptr) gst_object_unref(gst_object_ref_sink(c.webrtc));
      c.webrtc = nullptr;
      return errors::New("no webrtcbin element");
    }
    gst_bin_add(GST_BIN(c.pipeline), c.webrtc);
    // All media shares one transport. WatchTransport counts on this when it watches the first DTLS
    // transport it finds.
    g_object_set(c.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool stun_set = false;
    for (const auto& server : servers) {
      for (const auto& url : server.URLs) {
        if (auto stun = StunServerURI(url); !stun.empty()) {
          // webrtcbin has a single stun-server property, so the first STUN URL wins and later ones
          // are ignored. TURN servers are added one by one, and a URL of neither kind is skipped
          // without an error.
          if (!stun_set) g_object_set(c.webrtc, "stun-server", stun.c_str(), nullptr);
          stun_set = true;
        } else if (auto turn = TurnServerURI(url, server.Username, server.Credential);
                   !turn.empty()) {
          gboolean added = FALSE;
          g_signal_emit_by_name(c.webrtc, "add-turn-server", turn.c_str(), &added);
          if (!added) {
            return errors::New("add turn server " + url + " refused");
          }
        }
      }
    }
    GstObject* ice = nullptr;
    g_object_get(c.webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) {
      return errors::New("webrtcbin has no ICE agent");
    }
    // g_object_get returned a reference; this holder releases it on every return below.
    GstRef<GstObject> ice_ref(ice);
    // Properties are looked up before use because not every ICE implementation has them, and
    // reading or setting an unknown one makes GLib complain.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        // Port mappings through UPnP would announce the hub on the local network.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
          g_object_set(agent, "upnp", FALSE, nullptr);
        }
        // Keepalives that want an answer: a viewer that goes away silently turns the
        // connection to failed instead of leaving it connected for ever.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") !=
            nullptr) {
          g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        }
        g_object_unref(agent);
      }
    }
    for (const auto& address : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      if (!added) {
        return errors::New("add local address " + address + " refused");
      }
    }
    // Connected before the pipeline plays and before any negotiation, so no candidate is missed.
    c.handlers.push_back(g_signal_connect_data(
        c.webrtc, "on-ice-candidate",
        G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
          if (auto peer = static_cast<WeakPeer*>(data)->lock()) {
            peer->OnLocalCandidate(mline, candidate);
          }
        }),
        new WeakPeer(self), DeleteWeakPeer, GConnectFlags(0)));
    c.handlers.push_back(
        g_signal_connect_data(c.webrtc, "notify::connection-state",
                              G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                                GstWebRTCPeerConnectionState state;
                                g_object_get(webrtc, "connection-state", &state, nullptr);
                                if (auto peer = static_cast<WeakPeer*>(data)->lock())
                                  peer->OnConnectionState(state);
                              }),
                              new WeakPeer(self), DeleteWeakPeer, GConnectFlags(0)));
    return OkStatus();
  });
}

// Adds one appsrc linked to a sink pad of webrtcbin, which brings a transceiver with it. The codec
// is settled here, but the payload type is not known until the answer. The Track is appended last,
// so a failed one never appears in c.tracks.
Status PeerImpl::AddTrack(Connection::Track track, const std::string& kind) {
  const uint64_t queue = api_->options.queue_packets;
  auto st = OnLoop([track, queue](Connection& c) mutable -> Status {
    const std::string caps_text = TrackCaps(track.track->codec());
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    if (caps == nullptr) {
      return errors::New("bad caps " + caps_text);
    }
    track.appsrc = gst_element_factory_make("appsrc", nullptr);
    if (track.appsrc == nullptr) {
      gst_caps_unref(caps);
      return errors::New("no appsrc element");
    }
    // Buffers are stamped with their arrival time. A push does not block, and the queue is limited
    // by packet count alone, as zero switches the byte limit off.
    g_object_set(track.appsrc, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME,
                 "block", FALSE, "max-buffers", static_cast<guint64>(queue), "max-bytes",
                 static_cast<guint64>(0), "leaky-type", GST_APP_LEAKY_TYPE_UPSTREAM, nullptr);
    // The pipeline owns the appsrc from here on, so the failures below need not free it:
    // FailBuild's teardown does.
    gst_bin_add(GST_BIN(c.pipeline), track.appsrc);
    GstPadTemplate* templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(c.webrtc), "sink_%u");
    // Pads are numbered by the tracks already added: the first gets sink_0, the second sink_1.
    const std::string pad_name = "sink_" + std::to_string(c.tracks.size());
    GstPad* sink = gst_element_request_pad(c.webrtc, templ, pad_name.c_str(), caps);
    if (sink == nullptr) {
      gst_caps_unref(caps);
      return errors::New("webrtcbin refused a sink pad");
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
      GstCaps* prefs = gst_caps_copy(caps);
      // The SSRC goes into a copy; the pad was requested with caps that name the codec only.
      gst_caps_set_simple(prefs, "ssrc", G_TYPE_UINT, track.ssrc, nullptr);
      // Send-only: the hub delivers media to the viewer and takes none back.
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      // Retransmits what a viewer reports lost, when the viewer offers retransmission.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack") != nullptr) {
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
      }
      gst_caps_unref(prefs);
      gst_object_unref(transceiver);  // webrtcbin keeps it
    }
    gst_caps_unref(caps);
    GstPad* src = gst_element_get_static_pad(track.appsrc, "src");
    const GstPadLinkReturn linked = gst_pad_link(src, sink);
    // Drops our references only; both pads stay with their elements.
    gst_object_unref(src);
    gst_object_unref(sink);
    // The check comes after the unrefs so that no path leaks a pad or the caps.
    if (transceiver == nullptr || linked != GST_PAD_LINK_OK) {
      return errors::New("link appsrc to webrtcbin failed");
    }
    track.transceiver = transceiver;
    track.sink = std::make_shared<AppSrcSink>(track.appsrc);
    c.tracks.push_back(std::move(track));
    return OkStatus();
  });
  if (!st) return errors::Errorf("add {} track: {}", kind, st.error());
  return OkStatus();
}

// Undoes a build that went wrong, at whatever step. As closed_ is set here, a later Close returns
// at once, so on_closed and on_end are not called for a peer its caller never received.
void PeerImpl::FailBuild() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (reader_registered_) {
      p_.stream->RemoveReader(reader());
      reader_registered_ = false;
    }
  }
  auto st = OnLoop([](Connection& c) { return c.Teardown(); });
  if (!st) logger::Warning(kTag, "Peer {}: close failed: {}", key_, st.error());
}

// Takes the first usable format for video and for audio, gives each a writer, a pipeline track and
// a stream reader, then sets the pipeline playing. The reader is registered but not started;
// StartReaderLocked does that later. Every failure goes through FailBuild before returning.
Status PeerImpl::Build() {
  if (auto st = MakeConnection(); !st) {
    FailBuild();
    return errors::Errorf("new peer connection: {}", st.error());
  }
  bool have_video = false;
  bool have_audio = false;
  for (const auto& media : p_.stream->desc.medias) {
    const bool video = media->type == "video";
    for (const auto& format : media->formats) {
      // One track per kind: once the slot is taken, the remaining formats of this media are
      // skipped. Anything that is not video counts towards the audio slot.
      if (video ? have_video : have_audio) break;
      auto writer = TrackWriter::New(*format, media->type);
      if (!writer) {
        // An unsupported codec is no failure: the next format may do. A stream with H265 video and
        // an unknown audio codec still gets its video track.
        if (errors::Is(writer.error(), ErrUnsupportedFormat)) {
          logger::Debug(kTag, "Peer {}: skipping {} track ({})", key_, media->type, writer.error());
          continue;
        }
        FailBuild();
        return errors::Errorf("new {} track writer: {}", media->type, writer.error());
      }
      std::shared_ptr<TrackWriter> w = std::move(*writer);
      auto ssrc = rtsp::RandomUint32();
      // AddTrack comes before the reader is registered and before answer_tracks_ grows, which
      // keeps index t the same in c.tracks, answer_tracks_ and HandleOffer's matching.
      Status added = ssrc ? AddTrack({.track = w->track(), .ssrc = *ssrc}, media->type)
                          : Status(errors::Errorf("add {} track: {}", media->type, ssrc.error()));
      if (!added) {
        FailBuild();
        return added;
      }
      {
        MutexLock lock(mu_);
        // A video track starts at the stream's most recent key frame, when it kept one.
        p_.stream->AddReader(
            reader(), media.get(), format.get(),
            [w](const std::shared_ptr<const streaming::unit::Unit>& u) { return w->Write(u); },
            [w](const std::shared_ptr<const streaming::unit::Unit>& u,
                const streaming::KeptUnit& place) { return w->WriteKept(u, place); });
        reader_registered_ = true;
      }
      answer_tracks_.push_back({.kind = video ? "video" : "audio",
                                .codec = w->track()->codec(),
                                .stream_id = w->track()->stream_id(),
                                .track_id = w->track()->id()});
      (video ? have_video : have_audio) = true;
    }
  }
  if (!have_video && !have_audio) {
    FailBuild();
    return errors::Errorf("{}: no H264/H265/Opus/G711 track in stream", ErrUnsupportedFormat);
  }
  // Playing comes last, when all tracks are linked.
  auto st = OnLoop([](Connection& c) -> Status {
    if (gst_element_set_state(c.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return errors::New("pipeline refused to play");
    }
    return OkStatus();
  });
  if (!st) {
    FailBuild();
    return errors::Errorf("new peer connection: {}", st.error());
  }
  return OkStatus();
}

// The function given here must hand the promise to a webrtcbin signal that answers it. The reply
// belongs to the promise, so callers read it only while their waiter is alive.
Result<const GstStructure*> PeerImpl::Operation(
    PromiseWaiter& waiter, std::function<void(Connection&, GstPromise*)> start) {
  // A reference for the function on the loop: after a timeout the waiter may be gone when it runs.
  // The function gives it back on both of its paths.
  GstPromise* promise = gst_promise_ref(waiter.promise());
  auto st = OnLoop([start = std::move(start), promise](Connection& c) {
    if (c.webrtc == nullptr) {
      // After a teardown nobody would answer the promise; interrupting it wakes the waiter at once
      // instead of letting it sit out its timeout.
      gst_promise_interrupt(promise);
    } else {
      start(c, promise);
    }
    gst_promise_unref(promise);
    return OkStatus();
  });
  if (!st) return st.error();
  return waiter.Wait(api_->options.operation_timeout);
}

// Follows the order webrtcbin needs: remote description, codec preferences, create-answer, local
// description. Then it binds the tracks and returns the local description's text. Each step waits
// for the one before, so this blocks and must not run on the loop thread.
Result<std::string> PeerImpl::HandleOffer(const std::string& offer_sdp) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  // An offer that parses but has no m-line is refused as well. On this path the message is still
  // ours to free; later the offer's description owns it.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_sdp.data()),
                                   offer_sdp.size(), sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return errors::New("set remote description: offer is not a session description");
  }
  {
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
      // An m-line without a mid gets an empty entry, so that positions in mids_ stay equal to
      // m-line indexes.
      mids.emplace_back(mid != nullptr ? mid : "");
    }
    MutexLock lock(mu_);
    mids_ = std::move(mids);
  }
  // The offered payload type each track's codec parameters agree with, by track; webrtcbin
  // would take the first one of the codec's name, whatever its profile.
  std::vector<std::optional<uint8_t>> matching(answer_tracks_.size());
  for (size_t t = 0; t < answer_tracks_.size(); ++t) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp) && !matching[t]; ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
      if (g_strcmp0(gst_sdp_media_get_media(media), answer_tracks_[t].kind.c_str()) != 0) continue;
      // The kind alone does not settle it: an offer may hold several video m-lines, and this one
      // may lack the track's codec.
      if (!AnswerPayloadType(media, answer_tracks_[t].codec)) continue;  // not this m-line's
      // May find nothing although the codec's name is there, for instance with another profile.
      // The search still ends, and the track keeps the preferences AddTrack set.
      matching[t] = MatchingOfferPayloadType(media, answer_tracks_[t].codec);
      break;
    }
  }
  std::shared_ptr<GstWebRTCSessionDescription> offer(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp),
      gst_webrtc_session_description_free);

  {
    PromiseWaiter waiter;
    auto reply = Operation(waiter, [offer](Connection& c, GstPromise* promise) {
      g_signal_emit_by_name(c.webrtc, "set-remote-description", offer.get(), promise);
    });
    if (!reply) return errors::Errorf("set remote description: {}", reply.error());
  }
  // Tracks are built in the order of answer_tracks_.
  (void)OnLoop([matching](Connection& c) {
    for (size_t t = 0; t < c.tracks.size() && t < matching.size(); ++t) {
      if (!matching[t]) continue;
      GstCaps* prefs = gst_caps_from_string(TrackCaps(c.tracks[t].track->codec()).c_str());
      // The new preferences replace the old caps as a whole, so the SSRC has to be given again
      // beside the payload type.
      gst_caps_set_simple(prefs, "payload", G_TYPE_INT, int{*matching[t]}, "ssrc", G_TYPE_UINT,
                          c.tracks[t].ssrc, nullptr);
      g_object_set(c.tracks[t].transceiver, "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
    }
    return OkStatus();
  });
  std::shared_ptr<GstWebRTCSessionDescription> answer;
  {
    PromiseWaiter waiter;
    auto reply = Operation(waiter, [](Connection& c, GstPromise* promise) {
      g_signal_emit_by_name(c.webrtc, "create-answer", nullptr, promise);
    });
    if (!reply) return errors::Errorf("create answer: {}", reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    // The reply can be missing or hold no answer even when the promise was answered, so both are
    // tested before the description is used.
    if (*reply == nullptr ||
        !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        desc == nullptr) {
      return errors::Errorf("create answer: {}", errors::New("no answer"));
    }
    answer.reset(desc, gst_webrtc_session_description_free);
  }
  // The viewer is to see the tracks under their own names and codec parameters.
  DescribeTracks(answer->sdp, answer_tracks_);
  {
    PromiseWaiter waiter;
    auto reply = Operation(waiter, [answer](Connection& c, GstPromise* promise) {
      g_signal_emit_by_name(c.webrtc, "set-local-description", answer.get(), promise);
    });
    if (!reply) return errors::Errorf("set local description: {}", reply.error());
  }

  // Bind every track to what the answer gives its codec, and take the answer's text.
  auto text = std::make_shared<std::string>();
  auto st = OnLoop([self = shared_from_this(), text, answer](Connection& c) {
    // Closed in the meantime: text stays empty, which the check at the end reports as "peer
    // closed".
    if (c.webrtc == nullptr) return OkStatus();
    // A further offer on the same peer finds the handlers in place and does not connect them
    // twice.
    if (c.inner_handlers.empty()) self->WatchTransport(c);
    for (auto& t : c.tracks) {
      // Starts at the largest value, so a transceiver without an m-line fails the range test below
      // and its track stays unbound.
      guint mline = G_MAXUINT;
      g_object_get(t.transceiver, "mlineindex", &mline, nullptr);
      if (mline >= gst_sdp_message_medias_len(answer->sdp)) continue;
      auto pt = AnswerPayloadType(gst_sdp_message_get_media(answer->sdp, mline), t.track->codec());
      if (!pt) continue;
      GstCaps* caps = gst_caps_from_string(TrackCaps(t.track->codec()).c_str());
      gst_caps_set_simple(caps, "payload", G_TYPE_INT, int{*pt}, "ssrc", G_TYPE_UINT, t.ssrc,
                          nullptr);
      // The appsrc gets its caps before Bind hands over the sink, so packets do not enter it
      // without a payload type.
      g_object_set(t.appsrc, "caps", caps, nullptr);
      gst_caps_unref(caps);
      t.track->Bind(*pt, t.ssrc, t.sink);
    }
    GstWebRTCSessionDescription* local = nullptr;
    // The text comes from the description webrtcbin now holds, not from the one passed in.
    g_object_get(c.webrtc, "local-description", &local, nullptr);
    if (local != nullptr) {
      gchar* sdp_text = gst_sdp_message_as_text(local->sdp);
      *text = sdp_text;
      g_free(sdp_text);
      gst_webrtc_session_description_free(local);
    }
    return OkStatus();
  });
  if (!st) return errors::Errorf("set local description: {}", st.error());

  MutexLock lock(mu_);
  // Close may have run during any of the waits above; returning an answer then would promise a
  // stream that is not there.
  if (closed_ || text->empty()) return errors::New("peer closed");
  answer_made_ = true;
  StartReaderLocked();
  return *text;
}

// Called from HandleOffer and from MarkConnected, as either may come last. Whichever call finds
// both conditions met starts the reader; the earlier one returns without effect.
void PeerImpl::StartReaderLocked() {
  if (closed_ || reader_started_ || !answer_made_ || !connected_at_) return;
  reader_started_ = true;
  logger::Info(kTag, "Peer {}: reading the stream", key_);
  p_.stream->StartReader(reader());
  auto errq = p_.stream->ReaderError(reader());
  // The task holds the peer strongly, so the peer lives at least until the reader's queue ends and
  // Close has run.
  api_->tasks.Go("peer-reader", [self = shared_from_this(), errq] { self->WatchReader(errq); });
}

// Waits until the reader ends, with or without an error, and closes the peer in both cases:
// without a reader it has nothing to send. After an ordinary Close the second call returns early.
void PeerImpl::WatchReader(const std::shared_ptr<streaming::ReaderErrorQueue>& errq) {
  if (errq != nullptr) {
    if (auto err = errq->Receive()) {
      logger::Warning(kTag, "Peer {}: stream reader stopped: {}", key_, *err);
    }
  }
  Close();
}

// Meant to follow the sending of the answer, so that the viewer does not get candidates for a
// description it lacks. Only the first call has an effect.
void PeerImpl::FlushCandidates() {
  std::vector<ICECandidate> pending;
  {
    MutexLock lock(mu_);
    if (closed_ || answered_) return;
    answered_ = true;
    pending.swap(pending_);
  }
  // Sent outside mu_, so the callback may call into the peer again. OnLocalCandidate can send from
  // another thread meanwhile, so send_candidate may be entered by both at once.
  for (const auto& c : pending) p_.send_candidate(c);
}

// Runs on a thread of webrtcbin's choosing. Under mu_ it decides between keeping and sending;
// since FlushCandidates swaps the list under the same lock, a candidate is neither lost nor sent
// twice.
void PeerImpl::OnLocalCandidate(guint mline, const gchar* candidate) {
  if (candidate == nullptr || *candidate == '\0') return;  // end of gathering
  ICECandidate c{.candidate = candidate, .sdpMLineIndex = static_cast<uint16_t>(mline)};
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (mline < mids_.size() && !mids_[mline].empty()) c.sdpMid = mids_[mline];
    if (!answered_) {
      pending_.push_back(std::move(c));
      return;
    }
  }
  p_.send_candidate(c);
}

Status PeerImpl::AddICECandidate(const ICECandidate& candidate) {
  std::optional<guint> mline;
  if (candidate.sdpMLineIndex) {
    mline = *candidate.sdpMLineIndex;
  } else if (candidate.sdpMid) {
    MutexLock lock(mu_);
    auto it = std::find(mids_.begin(), mids_.end(), *candidate.sdpMid);
    if (it != mids_.end()) mline = static_cast<guint>(it - mids_.begin());
  }
  if (!mline) {
    return errors::Errorf("add ice candidate: {}", errors::New("candidate names no known m-line"));
  }
  if (candidate.candidate.empty()) return OkStatus();  // end of the viewer's candidates
  // Does not wait, so success means the candidate was passed on, not that webrtcbin accepted it.
  // The connection is captured, not the peer, and a torn-down one is skipped.
  api_->loop->Post([conn = conn_, line = *mline, text = candidate.candidate] {
    if (conn->webrtc != nullptr) {
      g_signal_emit_by_name(conn->webrtc, "add-ice-candidate", line, text.c_str());
    }
  });
  return OkStatus();
}

// Only passes the state to the loop, where the connection may be touched. A disconnected state is
// merely logged, because ICE can still recover from it; failed and closed are final.
void PeerImpl::OnConnectionState(GstWebRTCPeerConnectionState state) {
  api_->loop->Post([self = shared_from_this(), state] {
    logger::Info(kTag, "Peer {}: connection state {}", self->key_, ConnectionStateName(state));
    switch (state) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        self->MarkConnected(*self->conn_);
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        // On a task, since Close waits for the very loop this code is running on.
        self->api_->tasks.Go("peer-close", [self] { self->Close(); });
        break;
      default:
        break;
    }
  });
}

// Runs on the loop, once the local description is set. Whatever it connects is recorded in the
// Connection, so that Teardown can undo it.
void PeerImpl::WatchTransport(Connection& c) {
  GstWebRTCDTLSTransport* dtls = nullptr;
  for (const auto& t : c.tracks) {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(t.transceiver, "sender", &sender, nullptr);
    if (sender == nullptr) continue;
    g_object_get(sender, "transport", &dtls, nullptr);
    gst_object_unref(sender);
    // The reference g_object_get returned is kept for inner_handlers, which releases it in
    // Teardown.
    if (dtls != nullptr) break;  // bundled: one transport for every track
  }
  if (dtls != nullptr) {
    c.inner_handlers.emplace_back(
        G_OBJECT(dtls),
        g_signal_connect_data(
            dtls, "notify::state", G_CALLBACK(+[](GObject* transport, GParamSpec*, gpointer data) {
              GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
              g_object_get(transport, "state", &state, nullptr);
              if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
                  state != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) {
                return;
              }
              if (auto peer = static_cast<WeakPeer*>(data)->lock()) {
                peer->OnViewerLeft(state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED
                                       ? "DTLS transport closed"
                                       : "DTLS transport failed");
              }
            }),
            new WeakPeer(weak_from_this()), DeleteWeakPeer, GConnectFlags(0)));
  }
  // Looks up webrtcbin's inner RTP bin by name and gets a reference, which the first entry keeps;
  // the second entry takes another, as each is released separately.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(c.webrtc), "rtpbin")) {
    c.inner_handlers.emplace_back(
        G_OBJECT(rtpbin),
        g_signal_connect_data(rtpbin, "on-bye-ssrc",
                              G_CALLBACK(+[](GstElement*, guint, guint, gpointer data) {
                                if (auto peer = static_cast<WeakPeer*>(data)->lock()) {
                                  peer->OnViewerLeft("RTCP BYE");
                                }
                              }),
                              new WeakPeer(weak_from_this()), DeleteWeakPeer, GConnectFlags(0)));
    // Any RTCP from a source of the viewer.
    c.inner_handlers.emplace_back(
        G_OBJECT(gst_object_ref(rtpbin)),
        g_signal_connect_data(rtpbin, "on-ssrc-active",
                              G_CALLBACK(+[](GstElement*, guint, guint, gpointer data) {
                                if (auto peer = static_cast<WeakPeer*>(data)->lock()) {
                                  peer->NoteRTCP();
                                }
                              }),
                              new WeakPeer(weak_from_this()), DeleteWeakPeer, GConnectFlags(0)));
  }
  // The timer holds the peer weakly and stops by itself once the peer is gone or its viewer fell
  // silent.
  c.silence_check = g_timeout_source_new(kSilenceCheckMillis);
  g_source_set_callback(
      c.silence_check,
      +[](gpointer data) -> gboolean {
        auto peer = static_cast<WeakPeer*>(data)->lock();
        if (!peer || peer->ViewerFellSilent()) return G_SOURCE_REMOVE;
        return G_SOURCE_CONTINUE;
      },
      new WeakPeer(weak_from_this()), [](gpointer data) { delete static_cast<WeakPeer*>(data); });
  g_source_attach(c.silence_check, api_->loop->context());
}

// Also true for a closed peer, which ends the timer. Until the viewer is connected and has sent
// RTCP the answer is false, and a viewer_silence of zero or less switches the check off.
bool PeerImpl::ViewerFellSilent() {
  {
    MutexLock lock(mu_);
    if (closed_) return true;
    if (!connected_at_) return false;
  }
  const int64_t least =
      std::chrono::duration_cast<std::chrono::milliseconds>(api_->options.viewer_silence).count();
  const int64_t last = last_rtcp_ms_.load();
  if (least <= 0 || last == 0) return false;
  // With viewer_silence at 3000 ms and a longest pause of 1000 ms the limit is 3000; with a
  // longest pause of 2500 ms it is 5000. As the timer ticks every 500 ms, the end is noticed up to
  // about that much later.
  const int64_t limit = std::max(least, longest_rtcp_gap_ms_.load() * 2);
  const int64_t silent = SteadyMillis() - last;
  if (silent < limit) return false;
  OnViewerLeft(fmt::format("no RTCP for {} ms", silent));
  return true;
}

// The first report only sets the time, as there is no pause to measure yet. Reports at 10000,
// 11000 and 13500 ms give pauses of 1000 and 2500, so 2500 is kept. Load and store are separate
// steps, which is enough with a single writing thread.
void PeerImpl::NoteRTCP() {
  const int64_t now = SteadyMillis();
  const int64_t last = last_rtcp_ms_.exchange(now);
  if (last != 0 && now - last > longest_rtcp_gap_ms_.load()) longest_rtcp_gap_ms_.store(now - last);
}

void PeerImpl::OnViewerLeft(std::string why) {
  // Called on GStreamer's threads: the peer is closed on a task of its own, as Close waits for
  // the loop.
  api_->loop->Post([self = shared_from_this(), why = std::move(why)] {
    {
      MutexLock lock(self->mu_);
      // One departure can raise several signals, such as a BYE and then a closed transport; those
      // arriving after the close are dropped here, and Close itself lets only one caller through.
      if (self->closed_) return;
    }
    logger::Info(kTag, "Peer {}: viewer left ({})", self->key_, why);
    self->api_->tasks.Go("peer-close", [self] { self->Close(); });
  });
}

// Runs on the loop at each connected state but acts on the first only. The type is "unknown" until
// the statistics arrive, so a session that ends sooner still reports something.
void PeerImpl::MarkConnected(Connection& conn) {
  {
    MutexLock lock(mu_);
    if (closed_ || connected_at_) return;
    connected_at_ = SystemClock().Now();
    candidate_type_ = "unknown";
    candidate_type_pending_ = true;
    StartReaderLocked();
  }
  // The lock is released by now: the statistics callback takes mu_ in NoteCandidateType and would
  // deadlock if it were called straight away.
  if (conn.webrtc == nullptr) return;
  // The selected pair comes from the statistics, which webrtcbin answers on its own thread.
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto peer = static_cast<WeakPeer*>(data)->lock();
        if (!peer) return;
        // The promise is already settled when this function is called, so the wait returns at once
        // and only tells how it ended. An interrupted or expired promise leads to "unknown".
        const GstStructure* reply =
            gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
        peer->NoteCandidateType(SelectedLocalCandidateType(reply));
      },
      new WeakPeer(weak_from_this()), [](gpointer data) { delete static_cast<WeakPeer*>(data); });
  g_signal_emit_by_name(conn.webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

// A reply after Close is ignored, as the session has been reported by then.
void PeerImpl::NoteCandidateType(std::string type) {
  MutexLock lock(mu_);
  if (closed_ || !candidate_type_pending_) return;
  candidate_type_ = std::move(type);
  candidate_type_pending_ = false;
}

// The first caller does the work and any other returns at once, perhaps before the teardown is
// done. The order is: mark closed, stop the reader, take the session's figures, tear down, then
// tell the owner.
void PeerImpl::Close() {
  LiveViewSession session;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();
    if (reader_registered_) {
      // Waits for the reader thread; Write never takes mu_.
      p_.stream->RemoveReader(reader());
      reader_registered_ = false;
    }
    // Taken before the teardown, so the time it needs does not count towards the duration.
    session.ChannelID = p_.channel_id;
    session.Connected = connected_at_.has_value();
    if (connected_at_) session.Duration = SystemClock().Since(*connected_at_);
    session.CandidateType = candidate_type_;
  }
  // Outside mu_, because loop functions and GStreamer callbacks take that lock. A failed or late
  // teardown is logged, and the owner is still told, so it does not keep a dead peer.
  if (auto st = OnLoop([](Connection& c) { return c.Teardown(); }); !st) {
    logger::Warning(kTag, "Peer {}: close failed: {}", key_, st.error());
  }
  logger::Info(kTag, "Peer {}: closed", key_);
  if (p_.on_closed) p_.on_closed(this);
  if (p_.on_end) p_.on_end(session);
}

class PeerAPIImpl final : public PeerAPI, public std::enable_shared_from_this<PeerAPIImpl> {
 public:
  explicit PeerAPIImpl(std::unique_ptr<ApiCore> core) : core_(std::move(core)) {}

  // A failed build has cleaned up after itself, so dropping the peer is all that is left to do.
  Result<std::shared_ptr<Peer>> NewPeer(PeerParams params) override {
    auto peer = std::make_shared<PeerImpl>(core_.get(), std::move(params));
    if (auto st = peer->Build(); !st) return st.error();
    return std::shared_ptr<Peer>(std::move(peer));
  }

  PeerFactory Factory() override {
    return
        [self = shared_from_this()](PeerParams params) { return self->NewPeer(std::move(params)); };
  }

 private:
  std::unique_ptr<ApiCore> core_;
};

}  // namespace

// Puts off starting the loop until the first viewer comes. The state is shared by all copies of
// the returned function, so they use one API between them.
PeerFactory NewLazyPeerFactory(PeerAPIOptions options) {
  struct Lazy {
    PeerAPIOptions options;
    std::mutex mu;
    std::shared_ptr<PeerAPI> api;  // guarded by mu
  };
  auto lazy = std::make_shared<Lazy>();
  lazy->options = std::move(options);
  return [lazy](PeerParams params) -> Result<std::shared_ptr<Peer>> {
    std::shared_ptr<PeerAPI> api;
    {
      // Held while the API is made, so that simultaneous first callers wait and share one loop.
      std::lock_guard lock(lazy->mu);
      if (lazy->api == nullptr) {
        // Options are copied, not moved: a failure is not remembered, and the next call tries
        // again with the same options.
        auto made = NewPeerAPI(lazy->options);
        if (!made) return errors::Errorf("live view is not available: {}", made.error());
        lazy->api = std::move(*made);
      }
      api = lazy->api;
    }
    // Outside the lock, so building one peer does not hold up another.
    return api->NewPeer(std::move(params));
  };
}

Result<std::shared_ptr<PeerAPI>> NewPeerAPI(PeerAPIOptions options) {
  auto loop = GstLoop::Start();
  if (!loop) return loop.error();
  // Looking the elements up now turns a missing plugin into an error that names it, instead of a
  // failure in the midst of a viewer's negotiation. On that path the loop just started is released
  // again.
  for (const char* element : {"webrtcbin", "appsrc", "nicesrc"}) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (factory == nullptr) {
      return errors::New(std::string("GStreamer element ") + element + " is not installed");
    }
    gst_object_unref(factory);
  }
  return std::shared_ptr<PeerAPI>(std::make_shared<PeerAPIImpl>(
      std::make_unique<ApiCore>(std::move(options), std::move(*loop))));
}

}  // namespace tamblo::webrtc
