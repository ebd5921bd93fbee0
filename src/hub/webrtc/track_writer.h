// The track writer: turns the units of one stream format into the RTP packets of one local
// WebRTC track.
//
// Video (H.264, H.265) is packetised afresh with the packetisers of platform/rtsp (payload type
// 96, at most 1200 payload bytes a packet, H.264 in packetisation mode 1); nothing is sent
// before the first access unit that holds a key frame, and every packet's timestamp is the low
// 32 bits of the unit's PTS plus a random start. Audio (Opus, G.711) goes out in the camera's
// own packets, untouched. Any other format is refused with ErrUnsupportedFormat.
//
// A StaticRTPTrack is the local track: it knows its codec parameters and sends ready-made RTP
// packets into the peer connection once the peer has bound it to the payload type and SSRC
// negotiated with the viewer. Until then packets written to it are dropped.
//
// Thread safety: a TrackWriter is used by the one reader thread of its format (Write,
// PacketsFor). A StaticRTPTrack may be bound from any thread while it is written; WriteRTP
// never waits for a lock that is held across a call into the WebRTC stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/streaming/stream.h"
#include "hub/streaming/unit.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/rtp.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::webrtc {

// The error of a format that cannot be carried over WebRTC.
inline const Error ErrUnsupportedFormat = errors::New("unsupported format for WebRTC");

// The error of a send into a track whose connection has closed; Write ignores it.
inline const Error ErrClosedPipe = errors::New("io: read/write on closed pipe");

// Payload bytes of a video packet at most.
inline constexpr size_t kVideoPayloadMaxSize = 1200;
// The payload type the video packetisers write; the track replaces it with the negotiated one.
inline constexpr uint8_t kVideoPayloadType = 96;
// How far apart, in 90 kHz ticks (1 ms), the units a stream kept are presented when a writer
// sends them ahead of the live ones.
inline constexpr int64_t kKeptUnitSpacing = 90;

// What a local track declares of its codec.
struct TrackCodec {
  std::string mime_type;  // "video/H264", "video/H265", "audio/opus", "audio/PCMU", "audio/PCMA"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string fmtp_line;  // empty when none
};

// Where a bound track's packets go: the peer connection's input for the track.
class RTPSink {
 public:
  virtual ~RTPSink() = default;
  // Hands over one marshalled RTP packet without waiting; ErrClosedPipe once the connection has
  // closed.
  virtual Status Push(std::vector<uint8_t> packet) = 0;
};

// A local track fed with ready-made RTP packets.
class StaticRTPTrack {
 public:
  StaticRTPTrack(TrackCodec codec, std::string id, std::string stream_id);

  const TrackCodec& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }

  // Sends the packets written from now on to sink with the given payload type and SSRC.
  void Bind(uint8_t payload_type, uint32_t ssrc, std::shared_ptr<RTPSink> sink);
  // Drops the binding; later writes are dropped.
  void Unbind();
  // Sends packet with the bound payload type and SSRC; without a binding it is dropped.
  Status WriteRTP(const platform::rtsp::RtpPacket& packet);

 private:
  struct Binding {
    uint8_t payload_type;
    uint32_t ssrc;
    std::shared_ptr<RTPSink> sink;
  };

  const TrackCodec codec_;
  const std::string id_;
  const std::string stream_id_;
  // Guards binding_ only; held to copy the pointer, never across a Push.
  std::mutex mu_;
  std::shared_ptr<const Binding> binding_;
};

// The cryptographic random source the writer draws its timestamp offset from.
using RandomSource = std::function<Result<uint32_t>()>;

class TrackWriter {
 public:
  // A writer for format with a new track of track_id (the media type) in the stream "hub".
  // Fails with ErrUnsupportedFormat ("%w: %s" with the codec name), an error of the random
  // source, or one of the packetiser's set-up.
  static Result<std::unique_ptr<TrackWriter>> New(
      const platform::rtsp::format::Format& format, const std::string& track_id,
      const RandomSource& random = platform::rtsp::RandomUint32);

  const std::shared_ptr<StaticRTPTrack>& track() const { return track_; }
  uint32_t random_start() const { return random_start_; }

  // The packets to send for u: video packetised afresh (none before the first key frame),
  // audio the unit's own packets.
  Result<std::vector<platform::rtsp::RtpPacket>> PacketsFor(const streaming::unit::Unit& u);
  // Sends the packets of u on the track in order. Returns the first send error other than
  // ErrClosedPipe, or an error of PacketsFor. The stream's read function of the peer.
  Status Write(const std::shared_ptr<const streaming::unit::Unit>& u);
  // Write for a unit the stream kept since its most recent key frame, handed before the live
  // ones (the peer's kept function, streaming::KeptFunc). A video unit is presented at
  // place.newest_pts less kKeptUnitSpacing for each kept unit after it: the units that arrive
  // together play at once, and the live ones follow the newest without a gap in time.
  Status WriteKept(const std::shared_ptr<const streaming::unit::Unit>& u,
                   const streaming::KeptUnit& place);

 private:
  // Packetises a unit, presented at pts when given, else at its own PTS.
  using Encode = std::function<Result<std::vector<platform::rtsp::RtpPacket>>(
      const streaming::unit::Unit&, std::optional<int64_t> pts)>;
  // Sends packets on the track in order (see Write).
  Status Send(const std::vector<platform::rtsp::RtpPacket>& packets);
  TrackWriter(std::shared_ptr<StaticRTPTrack> track, uint32_t random_start)
      : track_(std::move(track)), random_start_(random_start) {}

  // Makes encode_ packetise units of UnitType with encoder (payload type 96, at most 1200 bytes
  // of payload), starting at the first one is_key_frame finds a key frame in.
  template <class UnitType, class Encoder>
  Status SetEncoder(std::shared_ptr<Encoder> encoder,
                    bool (*is_key_frame)(const streaming::unit::Bytes&));
  // Packetises the NAL units of one access unit once a key frame has been seen; timestamps get
  // random_start_.
  template <class Encoder>
  Result<std::vector<platform::rtsp::RtpPacket>> EncodeAU(
      const std::vector<streaming::unit::Bytes>& au, int64_t pts, Encoder& encoder,
      bool (*is_key_frame)(const streaming::unit::Bytes&));

  std::shared_ptr<StaticRTPTrack> track_;
  uint32_t random_start_;
  Encode encode_;  // video only
  bool got_keyframe_ = false;
};

}  // namespace tamblo::webrtc
