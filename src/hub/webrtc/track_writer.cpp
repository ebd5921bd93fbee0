/*
 * Turns media units into RTP packets and hands them to a bound WebRTC sink. TrackWriter::New picks
 * the codec parameters and, for video, installs an encoding function; audio leaves encode_ empty,
 * and PacketsFor and WriteKept branch on that. A unit passes from Write or WriteKept through
 * encoding to Send, which feeds the track packet by packet. The track swaps its binding under a
 * mutex, so binding and writing may overlap, but the key-frame flag and the encoder have no lock.
 */
#include "hub/webrtc/track_writer.h"

#include <utility>

#include "hub/recording/segments/types.h"

namespace tamblo::webrtc {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
namespace unit = streaming::unit;

namespace {

// IDR picture.
bool IsH264KeyFrame(const unit::Bytes& nalu) { return !nalu.empty() && (nalu[0] & 0x1f) == 5; }

// IDR with leading pictures, IDR without, clean random access.
bool IsH265KeyFrame(const unit::Bytes& nalu) {
  if (nalu.empty()) return false;
  // The type sits in bits 1 to 6 of the first byte: 0x26 shifted right once gives 19.
  const int type = (nalu[0] >> 1) & 0x3f;
  return type == 19 || type == 20 || type == 21;
}

}  // namespace

StaticRTPTrack::StaticRTPTrack(TrackCodec codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

void StaticRTPTrack::Bind(uint8_t payload_type, uint32_t ssrc, std::shared_ptr<RTPSink> sink) {
  auto binding = std::make_shared<const Binding>(Binding{payload_type, ssrc, std::move(sink)});
  std::lock_guard lock(mu_);
  binding_ = std::move(binding);
}

void StaticRTPTrack::Unbind() {
  // Declared before the lock and so destroyed after it: if this is the last reference, the sink is
  // let go with mu_ already free.
  std::shared_ptr<const Binding> old;
  std::lock_guard lock(mu_);
  old = std::move(binding_);
}

Status StaticRTPTrack::WriteRTP(const rtsp::RtpPacket& packet) {
  // This copy keeps the sink alive through Push even if Unbind runs meanwhile, so a packet may
  // still reach the old sink after Unbind has returned.
  std::shared_ptr<const Binding> binding;
  {
    std::lock_guard lock(mu_);
    binding = binding_;
  }
  if (!binding) return OkStatus();
  rtsp::RtpPacket out = packet;
  out.payload_type = binding->payload_type;
  out.ssrc = binding->ssrc;
  auto bytes = out.Marshal();
  if (!bytes) return bytes.error();
  return binding->sink->Push(std::move(*bytes));
}

Result<std::unique_ptr<TrackWriter>> TrackWriter::New(const format::Format& fmt,
                                                      const std::string& track_id,
                                                      const RandomSource& random) {
  // Drawn before the format is looked at, so a failing source is reported even for an unsupported
  // format.
  auto start = random();
  if (!start) return start.error();

  TrackCodec codec;
  switch (fmt.codec()) {
    case format::Codec::kH264:
      codec = {"video/H264", 90000, 0,
               "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
      break;
    case format::Codec::kH265:
      codec = {"video/H265", 90000, 0, ""};
      break;
    case format::Codec::kOpus:
      codec = {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"};
      break;
    case format::Codec::kG711:
      codec = {static_cast<const format::G711&>(fmt).mu_law ? "audio/PCMU" : "audio/PCMA", 8000, 1,
               ""};
      break;
    default:
      return errors::Errorf("{}: {}", ErrUnsupportedFormat, segments::CodecName(fmt.codec()));
  }

  auto track = std::make_shared<StaticRTPTrack>(std::move(codec), track_id, "hub");
  std::unique_ptr<TrackWriter> w(new TrackWriter(std::move(track), *start));
  if (fmt.codec() == format::Codec::kH264) {
    auto encoder = std::make_shared<rtsp::rtph264::Encoder>();
    encoder->packetization_mode = 1;
    TAMBLO_RETURN_IF_ERROR(w->SetEncoder<unit::H264>(std::move(encoder), IsH264KeyFrame));
  } else if (fmt.codec() == format::Codec::kH265) {
    TAMBLO_RETURN_IF_ERROR(
        w->SetEncoder<unit::H265>(std::make_shared<rtsp::rtph265::Encoder>(), IsH265KeyFrame));
  }
  return w;
}

template <class UnitType, class Encoder>
Status TrackWriter::SetEncoder(std::shared_ptr<Encoder> encoder,
                               bool (*is_key_frame)(const unit::Bytes&)) {
  encoder->payload_type = kVideoPayloadType;
  encoder->payload_max_size = kVideoPayloadMaxSize;
  TAMBLO_RETURN_IF_ERROR(encoder->Init());
  // Capturing this ties encode_ to the writer's address, which stays fixed behind the unique_ptr
  // New returns. The encoder is shared because std::function needs a copyable callable.
  encode_ = [this, encoder, is_key_frame](const unit::Unit& u, std::optional<int64_t> pts) {
    const auto* au = dynamic_cast<const UnitType*>(&u);
    if (au == nullptr) return Result<std::vector<rtsp::RtpPacket>>(std::vector<rtsp::RtpPacket>{});
    return EncodeAU(au->au, pts.value_or(au->pts), *encoder, is_key_frame);
  };
  return OkStatus();
}

template <class Encoder>
Result<std::vector<rtsp::RtpPacket>> TrackWriter::EncodeAU(
    const std::vector<unit::Bytes>& au, int64_t pts, Encoder& encoder,
    bool (*is_key_frame)(const unit::Bytes&)) {
  if (au.empty()) return std::vector<rtsp::RtpPacket>{};
  if (!got_keyframe_) {
    bool key = false;
    // Parameter sets may precede the key frame in its unit, so the whole unit is searched.
    for (const auto& nalu : au) key = key || is_key_frame(nalu);
    if (!key) return std::vector<rtsp::RtpPacket>{};
    got_keyframe_ = true;
  }
  auto packets = encoder.Encode(au);
  if (!packets) return packets.error();
  // Unsigned arithmetic wraps by definition, also for a negative PTS: with a start of 12345, a PTS
  // of 2^32 + 5 keeps 5 and gives 12350.
  const uint32_t ts = static_cast<uint32_t>(static_cast<uint64_t>(pts)) + random_start_;
  for (auto& p : *packets) p.timestamp = ts;
  return packets;
}

Result<std::vector<rtsp::RtpPacket>> TrackWriter::PacketsFor(const unit::Unit& u) {
  if (encode_) return encode_(u, std::nullopt);
  return u.GetRTPPackets();
}

Status TrackWriter::Send(const std::vector<rtsp::RtpPacket>& packets) {
  for (const auto& p : packets) {
    auto st = track_->WriteRTP(p);
    // A closed pipe does not end the loop; the remaining packets are still tried.
    if (!st && !errors::Is(st.error(), ErrClosedPipe)) return st;
  }
  return OkStatus();
}

Status TrackWriter::Write(const std::shared_ptr<const unit::Unit>& u) {
  auto packets = PacketsFor(*u);
  if (!packets) return packets.error();
  return Send(*packets);
}

Status TrackWriter::WriteKept(const std::shared_ptr<const unit::Unit>& u,
                              const streaming::KeptUnit& place) {
  if (!encode_) return Write(u);
  // The kept units after this one.
  const size_t after = place.index < place.count ? place.count - 1 - place.index : 0;
  // With 3 kept units and a newest PTS of 97200, index 0 has 2 after it and gets 97020. An index
  // at or past count is treated as the newest, which keeps the unsigned subtraction from wrapping.
  auto packets = encode_(*u, place.newest_pts - static_cast<int64_t>(after) * kKeptUnitSpacing);
  if (!packets) return packets.error();
  return Send(*packets);
}

}  // namespace tamblo::webrtc
