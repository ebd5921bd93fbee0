#include "hub/webrtc/peer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "hub/streaming/stream.h"
#include "hub/webrtc/gst_loop.h"
#include "hub/webrtc/track_writer.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/log_capture.h"

namespace tamblo::webrtc {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr char kTag[] = "p2p_signaling";
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Browsers offer H.264 under numbers like these; the peer must send under the offered one.
constexpr int kViewerPayloadType = 102;

// Waits until pred holds, polling; false after timeout.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The NAL units of an Annex B byte stream.
std::vector<Bytes> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<Bytes> nalus;
  size_t i = 0;
  auto start_code = [&](size_t at) {
    return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  while (i < size && !start_code(i)) ++i;
  while (i < size) {
    i += 3;
    size_t j = i;
    while (j < size && !start_code(j)) ++j;
    size_t end = j;
    while (end > i && data[end - 1] == 0) --end;  // zero of a four-byte start code
    if (end > i) nalus.emplace_back(data + i, data + end);
    i = j;
  }
  return nalus;
}

// Access units of a few seconds of test picture, encoded with x264 (constrained baseline, a
// key frame every 15 frames).
const std::vector<std::vector<Bytes>>& TestAccessUnits() {
  static const std::vector<std::vector<Bytes>> aus = [] {
    std::vector<std::vector<Bytes>> out;
    EXPECT_TRUE(GstLoop::Start().has_value());  // initialises GStreamer
    GError* err = nullptr;
    const std::string desc =
        "videotestsrc num-buffers=150 ! video/x-raw,format=I420,width=" + std::to_string(kWidth) +
        ",height=" + std::to_string(kHeight) +
        ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
        "! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline "
        "! appsink name=out sync=false";
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    EXPECT_EQ(err, nullptr) << (err != nullptr ? err->message : "");
    if (pipeline == nullptr) return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        out.push_back(SplitAnnexB(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
  }();
  return aus;
}

// A Stream of the given medias (type, formats), initialised.
struct TestStream {
  explicit TestStream(
      std::vector<std::pair<std::string, std::vector<std::shared_ptr<format::Format>>>> medias,
      size_t key_frame_bytes = 0)
      : stream(std::make_shared<streaming::Stream>()) {
    stream->key_frame_bytes = key_frame_bytes;
    uint8_t pt = 96;
    for (auto& [type, formats] : medias) {
      auto media = std::make_shared<rtsp::Media>();
      media->type = type;
      for (auto& f : formats) {
        if (f->payload_type == 0) f->payload_type = pt++;
        media->formats.push_back(f);
      }
      stream->desc.medias.push_back(media);
    }
    auto st = stream->Initialize();
    EXPECT_TRUE(st.has_value()) << st.error();
  }
  ~TestStream() { stream->Close(); }
  std::shared_ptr<streaming::Stream> stream;
};

std::shared_ptr<format::Format> H264() { return std::make_shared<format::H264>(); }
std::shared_ptr<format::Format> Opus() { return std::make_shared<format::Opus>(); }
std::shared_ptr<format::Format> MJPEG() {
  auto f = std::make_shared<format::MJPEG>();
  f->payload_type = 26;
  return f;
}
std::shared_ptr<format::Format> AAC() {
  auto f = std::make_shared<format::MPEG4Audio>();
  f->clock_rate = 48000;
  f->size_length = 13;
  f->index_length = 3;
  f->index_delta_length = 3;
  f->config = {0x11, 0x90};
  return f;
}

// Counts what the peer hands to on_closed / on_end and sends as candidates.
struct Callbacks {
  std::mutex mu;
  std::vector<ICECandidate> sent;
  bool flushed = false;
  int sent_before_flush = 0;
  int closed_calls = 0;
  std::vector<LiveViewSession> ends;
  std::function<void(const ICECandidate&)> forward;

  void Fill(PeerParams& p) {
    p.send_candidate = [this](const ICECandidate& c) {
      std::function<void(const ICECandidate&)> fwd;
      {
        std::lock_guard lock(mu);
        sent.push_back(c);
        if (!flushed) ++sent_before_flush;
        fwd = forward;
      }
      if (fwd) fwd(c);
    };
    p.on_closed = [this](Peer*) {
      std::lock_guard lock(mu);
      ++closed_calls;
    };
    p.on_end = [this](const LiveViewSession& s) {
      std::lock_guard lock(mu);
      ends.push_back(s);
    };
  }
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = NewPeerAPI({.local_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(api.has_value()) << api.error();
    api_ = *api;
  }

  PeerParams Params(const std::shared_ptr<streaming::Stream>& stream, Callbacks& cb) {
    PeerParams p;
    p.viewer_id = "viewer-1";
    p.channel_id = "profile-1";
    p.stream = stream;
    cb.Fill(p);
    return p;
  }

  std::shared_ptr<PeerAPI> api_;
};

// The viewer's side: a second webrtcbin that offers to receive H.264 under kViewerPayloadType,
// decodes what arrives and notes the payload type and SSRC of the RTP it receives.
class Viewer {
 public:
  // With nack the viewer asks for retransmissions (its offer carries an rtx format).
  explicit Viewer(GstLoop& loop, bool nack = false) : loop_(loop) {
    EXPECT_TRUE(loop_.Run([this, nack] { Setup(nack); }, 10s).has_value());
  }
  ~Viewer() { Stop(); }

  void Stop() {
    (void)loop_.Run(
        [this] {
          if (pipeline_ == nullptr) return;
          gst_element_set_state(pipeline_, GST_STATE_NULL);
          gst_object_unref(pipeline_);
          pipeline_ = nullptr;
        },
        20s);
  }

  std::string CreateOffer() {
    GstWebRTCSessionDescription* offer = nullptr;
    {
      PromiseWaiter w;
      EXPECT_TRUE(
          loop_
              .Run([&] { g_signal_emit_by_name(webrtc_, "create-offer", nullptr, w.promise()); },
                   10s)
              .has_value());
      auto reply = w.Wait(10s);
      EXPECT_TRUE(reply.has_value());
      if (!reply || *reply == nullptr) return "";
      gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    Apply("set-local-description", offer);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
  }

  void SetAnswer(const std::string& sdp_text) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp);
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    Apply("set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
  }

  void AddCandidate(const ICECandidate& c) {
    loop_.Post([this, line = c.sdpMLineIndex.value_or(0), text = c.candidate] {
      if (webrtc_ != nullptr && pipeline_ != nullptr) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint{line}, text.c_str());
      }
    });
  }

  std::vector<ICECandidate> TakeCandidates() {
    std::lock_guard lock(mu_);
    return std::exchange(candidates_, {});
  }

  int frames() const { return frames_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }
  int payload_type() const { return payload_type_.load(); }
  int64_t ssrc() const { return ssrc_.load(); }
  bool mixed_rtp() const { return mixed_.load(); }

 private:
  // Builds the pipeline on the viewer's loop: webrtcbin on 127.0.0.1 with a receive-only H.264
  // transceiver.
  void Setup(bool nack) {
    pipeline_ = gst_pipeline_new("viewer");
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    EXPECT_TRUE(ok);
    gst_object_unref(ice);
    const std::string caps =
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,payload=" +
        std::to_string(kViewerPayloadType);
    GstCaps* c = gst_caps_from_string(caps.c_str());
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          c, &t);
    gst_caps_unref(c);
    if (t != nullptr) {
      g_object_set(t, "do-nack", gboolean(nack), nullptr);
      gst_object_unref(t);
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnCandidate), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(OnPad), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  void Apply(const char* signal, GstWebRTCSessionDescription* desc) {
    PromiseWaiter w;
    EXPECT_TRUE(loop_.Run([&] { g_signal_emit_by_name(webrtc_, signal, desc, w.promise()); }, 10s)
                    .has_value());
    auto reply = w.Wait(10s);
    EXPECT_TRUE(reply.has_value()) << signal << ": " << reply.error();
  }

  static void OnCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<Viewer*>(data);
    std::lock_guard lock(self->mu_);
    self->candidates_.push_back({.candidate = candidate, .sdpMLineIndex = uint16_t(mline)});
  }

  static GstPadProbeReturn OnRTP(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Viewer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      if (map.size >= 12) {
        const int pt = map.data[1] & 0x7f;
        const int64_t ssrc =
            (int64_t{map.data[8]} << 24) | (map.data[9] << 16) | (map.data[10] << 8) | map.data[11];
        int expected_pt = -1;
        if (!self->payload_type_.compare_exchange_strong(expected_pt, pt) && expected_pt != pt) {
          self->mixed_ = true;
        }
        int64_t expected_ssrc = -1;
        if (!self->ssrc_.compare_exchange_strong(expected_ssrc, ssrc) && expected_ssrc != ssrc) {
          self->mixed_ = true;
        }
      }
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn OnSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Viewer*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int w = 0;
    int h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    self->width_ = w;
    self->height_ = h;
    ++self->frames_;
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // Decodes the received track: depayloader, decoder, a sink that counts frames.
  static void OnPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Viewer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnRTP, self, nullptr);
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* dec = gst_element_factory_make("avdec_h264", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    ASSERT_TRUE(depay && parse && dec && sink);
    g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    gst_bin_add_many(GST_BIN(self->pipeline_), depay, parse, dec, sink, nullptr);
    gst_element_link_many(depay, parse, dec, sink, nullptr);
    for (GstElement* e : {sink, dec, parse, depay}) gst_element_sync_state_with_parent(e);
    GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
    EXPECT_EQ(gst_pad_link(pad, depay_sink), GST_PAD_LINK_OK);
    gst_object_unref(depay_sink);
  }

  GstLoop& loop_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mu_;
  std::vector<ICECandidate> candidates_;
  std::atomic<int> frames_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<int> payload_type_{-1};
  std::atomic<int64_t> ssrc_{-1};
  std::atomic<bool> mixed_{false};
};

// The payload types of the answer's first m-line and its a=ssrc values.
void AnswerMedia(const std::string& answer, std::vector<int>* pts, std::set<int64_t>* ssrcs) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(answer.c_str(), &sdp);
  ASSERT_GT(gst_sdp_message_medias_len(sdp), 0u);
  const GstSDPMedia* m = gst_sdp_message_get_media(sdp, 0);
  for (guint i = 0; i < gst_sdp_media_formats_len(m); ++i) {
    pts->push_back(std::atoi(gst_sdp_media_get_format(m, i)));
  }
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (g_strcmp0(a->key, "ssrc") == 0) ssrcs->insert(std::atoll(a->value));
  }
  gst_sdp_message_free(sdp);
}

// The address field of a candidate line ("candidate:1 1 UDP 2015363327 127.0.0.1 40125 typ
// host").
std::string CandidateAddress(const std::string& line) {
  std::istringstream in(line);
  std::string field;
  for (int i = 0; i < 5 && (in >> field); ++i) {
  }
  return field;
}

// Feeds the stream's first format with the test access units at about 30 a second, packetised
// as a camera sends them, on a thread of its own until destroyed.
class Feeder {
 public:
  explicit Feeder(streaming::Stream& stream)
      : thread_([this, &stream] {
          const auto* media = stream.desc.medias[0].get();
          const auto* fmt = media->formats[0].get();
          const auto& aus = TestAccessUnits();
          rtsp::rtph264::Encoder enc;
          ASSERT_TRUE(enc.Init().has_value());
          for (size_t i = 0; !stop_; ++i) {
            auto packets = enc.Encode(aus[i % aus.size()]);
            ASSERT_TRUE(packets.has_value());
            const int64_t pts = int64_t(i) * 3000;
            for (auto& p : *packets) {
              p.timestamp = uint32_t(pts);
              stream.WriteRTPPacket(media, fmt, p, std::chrono::system_clock::now(), pts);
            }
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relays offer, answer and candidates between viewer and peer as signalling does, and waits
// until the viewer has decoded frames. Returns the answer and the peer's candidates released
// with it.
struct Relayed {
  std::string answer;
  std::vector<ICECandidate> flushed;
  bool decoded = false;
};
// Without feed, nothing more is written to the stream meanwhile.
Relayed RelayUntilDecoded(Viewer& viewer, Peer& peer, Callbacks& cb, int frames = 10,
                          bool feed = true) {
  Relayed r;
  const std::string offer = viewer.CreateOffer();
  EXPECT_FALSE(offer.empty());
  auto answer = peer.HandleOffer(offer);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer) return r;
  r.answer = *answer;
  // Gathering runs while the answer travels: nothing may reach the viewer before it.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(cb.mu);
    EXPECT_TRUE(cb.sent.empty());
    cb.forward = [&viewer](const ICECandidate& c) { viewer.AddCandidate(c); };
  }
  viewer.SetAnswer(r.answer);
  {
    std::lock_guard lock(cb.mu);
    cb.flushed = true;
  }
  peer.FlushCandidates();
  {
    std::lock_guard lock(cb.mu);
    r.flushed = cb.sent;
  }
  for (const auto& c : r.flushed) viewer.AddCandidate(c);
  std::optional<Feeder> feeder;
  if (feed) feeder.emplace(*peer.stream());
  r.decoded = Eventually([&] {
    for (const auto& c : viewer.TakeCandidates()) EXPECT_TRUE(peer.AddICECandidate(c));
    return viewer.frames() >= frames;
  });
  return r;
}

// A peer of a stream of one H.264 media, and a viewer on a loop of its own.
class ViewedPeerTest : public PeerTest {
 protected:
  void StartViewedPeer(bool nack = false, size_t key_frame_bytes = 0) {
    ts_.emplace(
        std::vector<std::pair<std::string, std::vector<std::shared_ptr<format::Format>>>>{
            {"video", {H264()}}},
        key_frame_bytes);
    auto loop = GstLoop::Start();
    ASSERT_TRUE(loop.has_value()) << loop.error();
    viewer_loop_ = std::move(*loop);
    viewer_ = std::make_unique<Viewer>(*viewer_loop_, nack);
    auto peer = api_->NewPeer(Params(ts_->stream, cb_));
    ASSERT_TRUE(peer.has_value()) << peer.error();
    peer_ = *peer;
  }
  void TearDown() override {
    if (peer_) peer_->Close();  // the API waits for its peers' tasks
  }

  std::optional<TestStream> ts_;
  std::unique_ptr<GstLoop> viewer_loop_;
  std::unique_ptr<Viewer> viewer_;
  Callbacks cb_;
  std::shared_ptr<Peer> peer_;
};

// A viewer that asks for retransmissions, or does not.
class PeerViewerTest : public ViewedPeerTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Nack, PeerViewerTest, ::testing::Bool());

TEST_P(PeerViewerTest, CarriesH264ToAViewerUnderTheOfferedPayloadType) {
  const bool nack = GetParam();
  ASSERT_GE(TestAccessUnits().size(), 60u);
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartViewedPeer(nack));
  EXPECT_EQ(peer_->stream(), ts_->stream);

  const Relayed relayed = RelayUntilDecoded(*viewer_, *peer_, cb_);
  const bool decoded = relayed.decoded;
  const std::vector<ICECandidate>& before = relayed.flushed;
  const std::string& answer = relayed.answer;
  ASSERT_FALSE(answer.empty());
  std::vector<int> answer_pts;
  std::set<int64_t> answer_ssrcs;
  AnswerMedia(answer, &answer_pts, &answer_ssrcs);
  ASSERT_FALSE(answer_pts.empty());
  EXPECT_EQ(answer_pts[0], kViewerPayloadType) << answer;
  if (nack) {
    // The answer takes the viewer's retransmission format for the offered payload type.
    EXPECT_EQ(answer_pts.size(), 2u) << answer;
    EXPECT_NE(answer.find("apt=" + std::to_string(kViewerPayloadType)), std::string::npos)
        << answer;
  } else {
    EXPECT_EQ(answer_pts.size(), 1u) << answer;
  }
  EXPECT_FALSE(before.empty()) << "no candidate was found before the answer went out";
  EXPECT_TRUE(decoded) << "frames decoded: " << viewer_->frames() << "\n" << logs.Dump();
  EXPECT_EQ(viewer_->width(), kWidth);
  EXPECT_EQ(viewer_->height(), kHeight);
  EXPECT_EQ(viewer_->payload_type(), kViewerPayloadType);
  EXPECT_FALSE(viewer_->mixed_rtp());
  // The media's SSRC is the one the answer names (first in its retransmission group).
  EXPECT_EQ(answer_ssrcs.size(), nack ? 2u : 1u) << answer;
  EXPECT_TRUE(answer_ssrcs.count(viewer_->ssrc())) << answer;
  if (nack) {
    EXPECT_NE(answer.find("a=ssrc-group:FID " + std::to_string(viewer_->ssrc()) + " "),
              std::string::npos)
        << answer;
  }
  EXPECT_TRUE(logs.Has(kTag, "Peer viewer-1/profile-1: connection state connected")) << logs.Dump();

  std::vector<ICECandidate> sent;
  {
    std::lock_guard lock(cb_.mu);
    sent = cb_.sent;
    EXPECT_EQ(cb_.sent_before_flush, 0);
  }
  std::set<std::string> lines;
  for (const auto& c : sent) {
    EXPECT_TRUE(lines.insert(c.candidate).second) << "sent twice: " << c.candidate;
    EXPECT_EQ(c.sdpMLineIndex, uint16_t{0});
    EXPECT_EQ(c.sdpMid, std::optional<std::string>("video0"));
    EXPECT_EQ(CandidateAddress(c.candidate), "127.0.0.1") << c.candidate;
  }
  // The ones found before the answer come first, in the order found.
  ASSERT_GE(sent.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(sent[i].candidate, before[i].candidate);

  peer_->Close();
  peer_->Close();
  viewer_->Stop();
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(cb_.mu);
  EXPECT_EQ(cb_.sent.size(), sent.size()) << "a candidate went out after close";
  EXPECT_EQ(cb_.closed_calls, 1);
  ASSERT_EQ(cb_.ends.size(), 1u);
  EXPECT_EQ(cb_.ends[0].ChannelID, "profile-1");
  EXPECT_TRUE(cb_.ends[0].Connected);
  EXPECT_GT(cb_.ends[0].Duration, Duration::zero());
  EXPECT_EQ(cb_.ends[0].CandidateType, "host");
  EXPECT_TRUE(ts_->stream->ReaderFormats(peer_.get()).empty());
}

TEST_F(PeerTest, StreamWithoutSupportedFormatFailsTheBuild) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<format::Format>>>> medias;
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {"motion jpeg only",
       {{"video", {MJPEG()}}},
       {"Peer viewer-1/profile-1: skipping video track (unsupported format for WebRTC: M-JPEG)"}},
      {"motion jpeg and mpeg-4 audio",
       {{"video", {MJPEG()}}, {"audio", {AAC()}}},
       {"Peer viewer-1/profile-1: skipping video track (unsupported format for WebRTC: M-JPEG)",
        "Peer viewer-1/profile-1: skipping audio track (unsupported format for WebRTC: MPEG-4 "
        "Audio)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    TestStream ts(c.medias);
    Callbacks cb;
    auto peer = api_->NewPeer(Params(ts.stream, cb));
    ASSERT_FALSE(peer.has_value());
    EXPECT_TRUE(errors::Is(peer.error(), ErrUnsupportedFormat));
    EXPECT_EQ(peer.error().message(),
              "unsupported format for WebRTC: no H264/H265/Opus/G711 track in stream");
    for (const auto& line : c.skipped) EXPECT_TRUE(logs.Has(kTag, line)) << logs.Dump();
    std::lock_guard lock(cb.mu);
    EXPECT_EQ(cb.closed_calls, 0);
    EXPECT_TRUE(cb.ends.empty());
  }
}

// The first video format and the first audio format the stack can carry get a track and a
// reader; the rest are passed over.
TEST_F(PeerTest, ReadsOneVideoAndOneAudioFormat) {
  testing::LogCapture logs;
  TestStream ts({{"video", {MJPEG(), H264()}},
                 {"video", {H264()}},
                 {"audio", {AAC(), Opus()}},
                 {"audio", {Opus()}}});
  const auto& medias = ts.stream->desc.medias;
  Callbacks cb;
  auto peer = api_->NewPeer(Params(ts.stream, cb));
  ASSERT_TRUE(peer.has_value()) << peer.error();
  auto formats = ts.stream->ReaderFormats(peer->get());
  std::sort(formats.begin(), formats.end());
  std::vector<const format::Format*> want = {medias[0]->formats[1].get(),
                                             medias[2]->formats[1].get()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(formats, want);
  EXPECT_TRUE(logs.Has(kTag,
                       "Peer viewer-1/profile-1: skipping audio track (unsupported format for "
                       "WebRTC: MPEG-4 Audio)"));

  // A peer that never connected reports so.
  (*peer)->Close();
  EXPECT_TRUE(ts.stream->ReaderFormats(peer->get()).empty());
  std::lock_guard lock(cb.mu);
  ASSERT_EQ(cb.ends.size(), 1u);
  EXPECT_EQ(cb.ends[0].ChannelID, "profile-1");
  EXPECT_FALSE(cb.ends[0].Connected);
  EXPECT_EQ(cb.ends[0].Duration, Duration::zero());
  EXPECT_EQ(cb.ends[0].CandidateType, "");
}

// A viewer that comes after the camera's latest key frame starts at that key frame, which the
// stream kept: it decodes pictures although the camera sends no further key frame.
TEST_F(ViewedPeerTest, AViewerStartsAtTheKeyFrameTheStreamKept) {
  const auto& aus = TestAccessUnits();
  ASSERT_GE(aus.size(), 15u);
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartViewedPeer(false, 1 << 20));
  const auto* media = ts_->stream->desc.medias[0].get();
  const auto* fmt = media->formats[0].get();
  rtsp::rtph264::Encoder enc;
  ASSERT_TRUE(enc.Init().has_value());
  // The key frame that opens the test picture and the four pictures after it; the next key
  // frame is the 16th.
  for (size_t i = 0; i < 5; ++i) {
    auto packets = enc.Encode(aus[i]);
    ASSERT_TRUE(packets.has_value());
    const int64_t pts = int64_t(i) * 3000;
    for (auto& p : *packets) {
      p.timestamp = uint32_t(pts);
      ts_->stream->WriteRTPPacket(media, fmt, p, std::chrono::system_clock::now(), pts);
    }
  }
  const Relayed relayed = RelayUntilDecoded(*viewer_, *peer_, cb_, 1, /*feed=*/false);
  EXPECT_TRUE(relayed.decoded) << "frames decoded: " << viewer_->frames() << "\n" << logs.Dump();
  EXPECT_EQ(viewer_->width(), kWidth);
}

// A viewer that goes away without a word: the stack reports the connection failed and the peer
// closes itself, reporting the session. (Here the peer does not judge the silence of the
// viewer's RTCP, which ends such a peer sooner: the live-view end-to-end tests show that.)
TEST_F(ViewedPeerTest, AViewerThatVanishesEndsThePeer) {
  auto api = NewPeerAPI({.local_addresses = {"127.0.0.1"}, .viewer_silence = Duration::zero()});
  ASSERT_TRUE(api.has_value()) << api.error();
  api_ = *api;
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartViewedPeer());
  ASSERT_TRUE(RelayUntilDecoded(*viewer_, *peer_, cb_, 1).decoded) << logs.Dump();
  viewer_->Stop();
  const bool ended = Eventually(
      [&] {
        std::lock_guard lock(cb_.mu);
        return !cb_.ends.empty();
      },
      180s);
  EXPECT_TRUE(ended) << logs.Dump();
  EXPECT_TRUE(logs.Has(kTag, "Peer viewer-1/profile-1: connection state failed")) << logs.Dump();
  EXPECT_TRUE(logs.Has(kTag, "Peer viewer-1/profile-1: closed"));
  EXPECT_TRUE(ts_->stream->ReaderFormats(peer_.get()).empty());
  peer_->Close();
  std::lock_guard lock(cb_.mu);
  EXPECT_EQ(cb_.closed_calls, 1);
  ASSERT_EQ(cb_.ends.size(), 1u);
  EXPECT_TRUE(cb_.ends[0].Connected);
  EXPECT_EQ(cb_.ends[0].CandidateType, "host");
}

// Closes from many threads at once (a failed state, the service's Stop, a reader error) end
// the peer once: one on_closed, one on_end, one "closed" line; nothing is sent afterwards.
TEST_F(ViewedPeerTest, RacingClosesEndThePeerOnce) {
  testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartViewedPeer());
  auto answer = peer_->HandleOffer(viewer_->CreateOffer());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<std::thread> closers;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      peer_->Close();
    });
  }
  go = true;
  viewer_->Stop();  // the viewer goes away while the closes run
  for (auto& t : closers) t.join();
  peer_->FlushCandidates();
  std::this_thread::sleep_for(200ms);
  int closed_lines = 0;
  for (const auto& line : logs.Lines()) {
    closed_lines += line.tag == kTag && line.message == "Peer viewer-1/profile-1: closed";
  }
  EXPECT_EQ(closed_lines, 1) << logs.Dump();
  std::lock_guard lock(cb_.mu);
  EXPECT_EQ(cb_.closed_calls, 1);
  EXPECT_EQ(cb_.ends.size(), 1u);
  EXPECT_TRUE(cb_.sent.empty());
}

TEST_F(PeerTest, RefusedOffersAndCandidates) {
  const std::vector<std::string> offers = {
      "this is no session description",
      // No ICE credentials, no fingerprint: webrtcbin refuses it.
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF "
      "102\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\na=mid:0\r\n",
  };
  for (const auto& offer : offers) {
    SCOPED_TRACE(offer);
    TestStream ts({{"video", {H264()}}});
    Callbacks cb;
    auto peer = api_->NewPeer(Params(ts.stream, cb));
    ASSERT_TRUE(peer.has_value()) << peer.error();
    auto answer = (*peer)->HandleOffer(offer);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message().starts_with("set remote description: ")) << answer.error();
    (*peer)->Close();
  }

  TestStream ts({{"video", {H264()}}});
  Callbacks cb;
  auto peer = api_->NewPeer(Params(ts.stream, cb));
  ASSERT_TRUE(peer.has_value()) << peer.error();
  auto added = (*peer)->AddICECandidate({.candidate = "candidate:1 1 UDP 1 127.0.0.1 9 typ host"});
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().message().starts_with("add ice candidate: ")) << added.error();
  (*peer)->Close();
}

// A loop that does not answer within the time limit fails the build with the time-out; the
// work that runs late must not touch the caller's finished frame.
TEST(PeerAPITest, BuildGivesUpOnALoopThatDoesNotAnswerInTime) {
  auto api = NewPeerAPI({.local_addresses = {"127.0.0.1"}, .operation_timeout = Duration(1)});
  ASSERT_TRUE(api.has_value()) << api.error();
  for (int i = 0; i < 20; ++i) {
    TestStream ts({{"video", {H264()}}});
    Callbacks cb;
    PeerParams p;
    p.viewer_id = "viewer-1";
    p.channel_id = "profile-1";
    p.stream = ts.stream;
    cb.Fill(p);
    auto peer = (*api)->NewPeer(std::move(p));
    if (peer.has_value()) {
      (*peer)->Close();
      continue;
    }
    EXPECT_TRUE(errors::Is(peer.error(), ErrLoopTimeout)) << peer.error();
    EXPECT_TRUE(peer.error().message().starts_with("new peer connection: ")) << peer.error();
  }
  std::this_thread::sleep_for(200ms);  // the late work runs
}

// A viewer that takes the answer but never connects: the stream's reader thread keeps writing
// into the peer without waiting for webrtcbin, so closing (which waits for that thread) ends.
TEST_F(ViewedPeerTest, WritesNeverWaitForAnUnconnectedViewer) {
  const auto& aus = TestAccessUnits();
  ASSERT_NO_FATAL_FAILURE(StartViewedPeer());
  ASSERT_TRUE(peer_->HandleOffer(viewer_->CreateOffer()).has_value());
  const auto* media = ts_->stream->desc.medias[0].get();
  const auto* fmt = media->formats[0].get();
  rtsp::rtph264::Encoder enc;
  ASSERT_TRUE(enc.Init().has_value());
  for (size_t i = 0; i < 3000; ++i) {
    auto packets = enc.Encode(aus[i % aus.size()]);
    ASSERT_TRUE(packets.has_value());
    for (auto& p : *packets) {
      ts_->stream->WriteRTPPacket(media, fmt, p, std::chrono::system_clock::now(), int64_t(i));
    }
  }
  Event closed;
  std::thread closer([&] {
    peer_->Close();
    closed.Set();
  });
  const bool ended = closed.WaitFor(30s);
  EXPECT_TRUE(ended) << "Close waits for a writer stuck in GStreamer";
  if (!ended) viewer_->Stop();  // lets a stuck pipeline go
  closer.join();
}

TEST(ICEServerURITest, ServersBecomeWebrtcbinURIs) {
  struct Case {
    std::string url, username, credential, stun, turn;
  };
  const std::vector<Case> cases = {
      {"stun:stun.example.test:3478", "", "", "stun://stun.example.test:3478", ""},
      {"turn:turn.example.test:3478?transport=udp", "1700000000:user", "a/b+c=", "",
       "turn://1700000000%3Auser:a%2Fb%2Bc%3D@turn.example.test:3478?transport=udp"},
      {"turns:turn.example.test:443?transport=tcp", "u@x", "p w", "",
       "turns://u%40x:p%20w@turn.example.test:443?transport=tcp"},
      {"TURN:host:1", "u", "p", "", "turn://u:p@host:1"},
      {"http://example.test", "u", "p", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(StunServerURI(c.url), c.stun);
    EXPECT_EQ(TurnServerURI(c.url, c.username, c.credential), c.turn);
  }
}

}  // namespace
}  // namespace tamblo::webrtc
