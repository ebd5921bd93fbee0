/*
 * Turns RTP packets into units of codec data and units into RTP packets, and chooses the processor
 * for a format. New calls Choose, which switches on the codec and lets Make confirm the concrete
 * format type, then runs Initialize before handing the processor out. One class template serves
 * the codecs described by a Codec bundle, Opus and pass-through have classes of their own, and
 * H.264 and H.265 come from the internal factories. Depacketiser, packetiser, sequence and
 * configuration state live in the processor from call to call, so packets of a stream must be
 * passed in the order they are to be decoded.
 */
#include "hub/streaming/formatprocessor.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "hub/logger/logger.h"
#include "hub/streaming/formatprocessor_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::streaming::formatprocessor {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using internal::Bytes;
using internal::ByteView;

namespace internal {

Error PayloadTooBig(size_t size, size_t max) {
  return errors::Errorf("payload size ({}) is greater than maximum allowed ({})", size, max);
}

// Copies field by field into a packet that may still hold an earlier one. Using assign lets the
// vectors keep the capacity they already have, so a recycled dst often needs no allocation. A
// field added to RtpPacket must be added here too, or dst would keep its old value.
void AssignPacket(const rtsp::RtpPacket& src, rtsp::RtpPacket* dst) {
  dst->marker = src.marker;
  dst->payload_type = src.payload_type;
  dst->sequence_number = src.sequence_number;
  dst->timestamp = src.timestamp;
  dst->ssrc = src.ssrc;
  dst->csrcs.assign(src.csrcs.begin(), src.csrcs.end());
  dst->extension = src.extension;
  dst->payload.assign(src.payload.begin(), src.payload.end());
  dst->padding_size = src.padding_size;
}

namespace {
constexpr std::array<uint8_t, 4> kVisualObjectSequenceStart = {0x00, 0x00, 0x01, 0xB0};
constexpr std::array<uint8_t, 4> kGroupOfVOPStart = {0x00, 0x00, 0x01, 0xB3};

// The size test has to come first: std::equal reads prefix.size() bytes from data without checking
// where data ends.
bool StartsWith(ByteView data, std::span<const uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The offset of the first group-of-VOP start code at or after from, or nullopt.
std::optional<size_t> FindGroupOfVOP(ByteView data, size_t from) {
  // Forming begin() + from past the end would be undefined. When from equals the size the search
  // range is empty and the result is nullopt as well.
  if (data.size() < from) return std::nullopt;
  auto it = std::search(data.begin() + from, data.end(), kGroupOfVOPStart.begin(),
                        kGroupOfVOPStart.end());
  if (it == data.end()) return std::nullopt;
  return static_cast<size_t>(it - data.begin());
}
}  // namespace

// The configuration is what lies between a sequence start code at offset 0 and the first
// group-of-VOP code. With that second code at offset 24, the first 24 bytes are returned. Data
// that starts otherwise, or has no group-of-VOP code, gives nullopt. The result is a view into
// data, so it must be used or copied before data changes.
std::optional<ByteView> MPEG4VideoConfig(ByteView data) {
  if (!StartsWith(data, kVisualObjectSequenceStart)) return std::nullopt;
  auto pos = FindGroupOfVOP(data, kVisualObjectSequenceStart.size());
  if (!pos) return std::nullopt;
  return data.first(*pos);
}

// Replaces the configuration at the head of a frame with the given one. A frame's own
// configuration is cut off first, which leaves the group-of-VOP code at the front, so the stored
// bytes are then put before it and never appear twice. A frame without a group-of-VOP code comes
// back unchanged, and an empty config adds nothing.
Bytes MPEG4VideoRemuxFrame(Bytes frame, const Bytes& config) {
  if (auto own = MPEG4VideoConfig(frame)) {
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(own->size()));
  }
  if (!FindGroupOfVOP(frame, 0)) return frame;
  Bytes out;
  out.reserve(config.size() + frame.size());
  out.insert(out.end(), config.begin(), config.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace internal

// The top five bits of the first byte select the frame length and the low two bits how many frames
// there are. For 0xFC, config is 31 and the code is 0: kCelt[31 % 4] gives 960 samples, times one
// frame, which is 20 ms. For 0x09, config is 1 and the code is 1: 960 times two gives 1920.
int64_t OpusPacketDuration(const Bytes& pkt) {
  if (pkt.empty()) return 0;
  const uint8_t toc = pkt[0];
  const unsigned config = toc >> 3;
  int64_t frame_duration;
  if (config < 12) {
    static constexpr int64_t kSilk[] = {480, 960, 1920, 2880};
    frame_duration = kSilk[config % 4];
  } else if (config < 16) {
    static constexpr int64_t kHybrid[] = {480, 960};
    frame_duration = kHybrid[config % 2];
  } else {
    static constexpr int64_t kCelt[] = {120, 240, 480, 960};
    frame_duration = kCelt[config % 4];
  }
  int64_t frame_count;
  switch (toc & 0x03) {
    case 0:
      frame_count = 1;
      break;
    case 1:
    case 2:
      frame_count = 2;
      break;
    default:
      // Code 3 puts the frame count in the low six bits of a second byte. A packet that ends
      // before that byte counts as zero frames and so has duration 0.
      frame_count = pkt.size() < 2 ? 0 : (pkt[1] & 0x3F);
      break;
  }
  return frame_duration * frame_count;
}

namespace {

// Which depacketiser errors leave the payload empty instead of failing the packet.
enum class Tolerated { kNone, kMorePacketsNeeded, kBoth };

// Errors that pass this test mean the packet was taken but completes nothing yet, or belongs to
// data whose start was not received. The caller then delivers the unit with its packet and an
// empty payload.
bool IsTolerated(const Error& err, Tolerated tolerated) {
  switch (tolerated) {
    case Tolerated::kNone:
      return false;
    case Tolerated::kMorePacketsNeeded:
      return errors::Is(err, rtsp::ErrMorePacketsNeeded);
    case Tolerated::kBoth:
      return errors::Is(err, rtsp::ErrMorePacketsNeeded) ||
             errors::Is(err, rtsp::ErrNonStartingPacketAndNoPrevious);
  }
  // Needed for a value outside the enumerators, which the switch lets through; the error then
  // fails the packet.
  return false;
}

// Settings of the depacketisers that take some from the format.
template <class D, class F>
void ConfigureDecoder(D&, const F&) {}
// G.711 goes through the LPCM depacketiser as 8-bit samples, so the depth is fixed here and just
// the channel count comes from the format.
void ConfigureDecoder(rtsp::rtplpcm::Decoder& d, const format::G711& f) {
  d.bit_depth = 8;
  d.channel_count = static_cast<int>(f.channel_count);
}
void ConfigureDecoder(rtsp::rtplpcm::Decoder& d, const format::LPCM& f) {
  d.bit_depth = f.bit_depth;
  d.channel_count = static_cast<int>(f.channel_count);
}
// These three field widths describe how the access unit headers are laid out. The packetiser
// overload below sets the same three, so a change to one overload belongs in the other.
void ConfigureDecoder(rtsp::rtpmpeg4audio::Decoder& d, const format::MPEG4Audio& f) {
  d.size_length = f.size_length;
  d.index_length = f.index_length;
  d.index_delta_length = f.index_delta_length;
}

// Settings of the packetisers beyond payload type and limit. max is the largest payload of a
// packet that fits the stream's limit.
template <class E, class F>
void ConfigureEncoder(E& e, const F& f, size_t max) {
  // Serves the codecs that have no overload below. Overload resolution prefers a non-template
  // function on an equal match, so adding an overload for a packetiser and format pair is enough
  // to replace this version.
  e.payload_max_size = max;
  e.payload_type = f.payload_type;
}
// MPEG-1/2 audio and video and Motion-JPEG keep the static payload type of their codec.
void ConfigureEncoder(rtsp::rtpmpeg1audio::Encoder& e, const format::MPEG1Audio&, size_t max) {
  e.payload_max_size = max;
}
void ConfigureEncoder(rtsp::rtpmpeg1video::Encoder& e, const format::MPEG1Video&, size_t max) {
  e.payload_max_size = max;
}
void ConfigureEncoder(rtsp::rtpmjpeg::Encoder& e, const format::MJPEG&, size_t max) {
  e.payload_max_size = max;
}
// AC-3 keeps the packetiser's own limit.
void ConfigureEncoder(rtsp::rtpac3::Encoder& e, const format::AC3& f, size_t) {
  e.payload_type = f.payload_type;
}
void ConfigureEncoder(rtsp::rtplpcm::Encoder& e, const format::G711& f, size_t max) {
  e.payload_max_size = max;
  e.payload_type = f.payload_type;
  // Must match the depth given to the G.711 depacketiser above, since both handle the same sample
  // layout.
  e.bit_depth = 8;
  e.channel_count = static_cast<int>(f.channel_count);
}
void ConfigureEncoder(rtsp::rtplpcm::Encoder& e, const format::LPCM& f, size_t max) {
  e.payload_max_size = max;
  e.payload_type = f.payload_type;
  e.bit_depth = f.bit_depth;
  e.channel_count = static_cast<int>(f.channel_count);
}
void ConfigureEncoder(rtsp::rtpmpeg4audio::Encoder& e, const format::MPEG4Audio& f, size_t max) {
  e.payload_max_size = max;
  e.payload_type = f.payload_type;
  e.size_length = f.size_length;
  e.index_length = f.index_length;
  e.index_delta_length = f.index_delta_length;
}

// What a codec processor is made of: the format record, the unit type and its payload field,
// the depacketiser and the errors of it that are tolerated, and the packetiser.
template <class F, class U, class D, auto kPayload, Tolerated kTolerated, class E>
struct Codec {
  using Format = F;
  using Unit = U;
  using Decoder = D;
  using Encoder = E;
  // A pointer to member, applied as (*u).*C::payload. It lets the shared code fill a differently
  // named and typed field for each codec, such as tu, frames or samples.
  static constexpr auto payload = kPayload;
  static constexpr Tolerated tolerated = kTolerated;
};

// The processor of every codec but H.264, H.265 and Opus: one depacketiser and one packetiser.
template <class C>
class CodecProcessor final : public Processor {
 public:
  using Format = typename C::Format;
  // Guards the MPEG-4 video steps with if constexpr, so that in the other instantiations those
  // branches are discarded and their formats need no parameter accessors.
  static constexpr bool kMPEG4Video = std::is_same_v<Format, format::MPEG4Video>;

  CodecProcessor(size_t udp_max_payload_size, std::shared_ptr<Format> format,
                 bool generate_rtp_packets)
      : udp_max_payload_size_(udp_max_payload_size),
        format_(std::move(format)),
        generate_rtp_packets_(generate_rtp_packets) {
    // Starts from the configuration the format already has, so frames can be given one before a
    // packet has carried it in-band. format_ must not be null here.
    if constexpr (kMPEG4Video) config_ = format_->SafeParams();
  }

  Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtsp::RtpPacket pkt, unit::NTPTime ntp,
                                                       int64_t pts, bool has_readers) override {
    auto u = std::make_shared<typename C::Unit>();
    u->ntp = ntp;
    u->pts = pts;
    // Runs before the size check and without regard to readers, so the format's configuration is
    // kept current even when the packet is refused or nobody reads. It has to come before pkt is
    // moved away.
    if constexpr (kMPEG4Video) UpdateConfig(pkt.payload);

    // Padding is dropped before measuring, so it does not count towards the limit: a packet that
    // is too large merely because of its padding still gets through.
    pkt.padding_size = 0;
    const size_t size = pkt.MarshalSize();
    if (size > udp_max_payload_size_) return internal::PayloadTooBig(size, udp_max_payload_size_);
    u->rtp_packets.push_back(std::move(pkt));

    // Once made, the depacketiser is fed every accepted packet even if the readers leave. It may
    // be holding part of a frame, and skipping packets would put a gap in its input.
    if (has_readers || decoder_) {
      if (!decoder_) {
        decoder_.emplace();
        ConfigureDecoder(*decoder_, *format_);
        if (auto st = decoder_->Init(); !st) {
          // Such a format is passed through packet by packet for good.
          undecodable_ = true;
          logger::Warning("stream",
                          "cannot decode the payload of format {}, passing RTP packets through: {}",
                          format_->TypeName(), st.error());
        }
      }
      // decoder_ stays engaged after a failed Init, so the set-up and its warning are not
      // repeated. This flag is what keeps later packets away from that depacketiser.
      if (undecodable_) return u;
      // Reads the packet from the unit, because pkt was moved from above.
      auto decoded = decoder_->Decode(u->rtp_packets.front());
      if (!decoded) {
        if (IsTolerated(decoded.error(), C::tolerated)) return u;
        return decoded.error();
      }
      if constexpr (kMPEG4Video) {
        (*u).*C::payload = internal::MPEG4VideoRemuxFrame(std::move(*decoded), config_);
      } else {
        (*u).*C::payload = std::move(*decoded);
      }
    }
    return u;
  }

  // Needs Initialize to have made the packetiser, and a unit of exactly this codec's type or one
  // derived from it. Packets are stored in the unit after encoding has succeeded, so an error
  // leaves its rtp_packets as they were.
  Status ProcessUnit(unit::Unit& u) override {
    auto* typed = dynamic_cast<typename C::Unit*>(&u);
    if (!encoder_ || typed == nullptr) {
      return errors::New("the unit cannot be packetised by this processor");
    }
    auto& payload = (*typed).*C::payload;
    if constexpr (kMPEG4Video) {
      // The configuration is taken from the frame before the remux strips it. In the reverse order
      // a new configuration would be lost and the old one put in its place.
      UpdateConfig(payload);
      payload = internal::MPEG4VideoRemuxFrame(std::move(payload), config_);
      // A stripped frame still begins with its group-of-VOP code, so this is reached just when the
      // unit arrived with an empty frame. No packets are built for it.
      if (payload.empty()) return OkStatus();
    }
    TAMBLO_ASSIGN_OR_RETURN(auto pkts, encoder_->Encode(payload));
    // RTP timestamps are 32 bits wide and wrap, so pts is truncated and the sum is taken modulo
    // 2^32. With pts 90000 and a random start of 4294967000, the offset is 89704. It is added to
    // what the packetiser wrote, which keeps differences between the packets of one unit.
    const uint32_t offset = static_cast<uint32_t>(typed->pts) + random_start_;
    for (auto& p : pkts) p.timestamp += offset;
    typed->rtp_packets = std::move(pkts);
    return OkStatus();
  }

 protected:
  Status Initialize() override {
    if (!generate_rtp_packets_) return OkStatus();
    typename C::Encoder encoder;
    // The packetiser's limit excludes the RTP header: a stream limit of 1472 leaves 1460 bytes of
    // payload. The comparison keeps the unsigned subtraction from wrapping to a huge value when
    // the limit is 12 or less; the payload limit is then 0.
    ConfigureEncoder(
        encoder, *format_,
        udp_max_payload_size_ > kRTPHeaderSize ? udp_max_payload_size_ - kRTPHeaderSize : 0);
    TAMBLO_RETURN_IF_ERROR(encoder.Init());
    // Stored after Init has succeeded, so an engaged encoder_ is one that is set up, which is what
    // ProcessUnit tests for.
    encoder_ = std::move(encoder);
    TAMBLO_ASSIGN_OR_RETURN(random_start_, rtsp::RandomUint32());
    return OkStatus();
  }

 private:
  // Stores the configuration a packet carries when it differs from the format's.
  void UpdateConfig(ByteView data) {
    // Acts on data that begins with the sequence start code and also contains the group-of-VOP
    // code; other data leaves the configuration alone. The comparison avoids calling the format's
    // guarded setter for repeats of the same bytes.
    auto config = internal::MPEG4VideoConfig(data);
    if (!config || std::ranges::equal(*config, config_)) return;
    // Copied because config is a view into the caller's payload, which is moved or rewritten
    // afterwards.
    config_.assign(config->begin(), config->end());
    format_->SafeSetParams(config_);
  }

  static constexpr size_t kRTPHeaderSize = 12;  // the fixed header, without CSRCs or extension

  const size_t udp_max_payload_size_;
  const std::shared_ptr<Format> format_;
  const bool generate_rtp_packets_;
  std::optional<typename C::Decoder> decoder_;  // made at the first packet to decode
  bool undecodable_ = false;                    // the depacketiser cannot be set up for this format
  std::optional<typename C::Encoder> encoder_;  // made by Initialize when generating
  uint32_t random_start_ = 0;                   // added to the timestamps of generated packets
  Bytes config_;  // MPEG-4 video: the format's configuration (this is its only writer)
};

using AV1Processor = CodecProcessor<Codec<format::AV1, unit::AV1, rtsp::rtpav1::Decoder,
                                          &unit::AV1::tu, Tolerated::kBoth, rtsp::rtpav1::Encoder>>;
using MPEG1AudioProcessor = CodecProcessor<
    Codec<format::MPEG1Audio, unit::MPEG1Audio, rtsp::rtpmpeg1audio::Decoder,
          &unit::MPEG1Audio::frames, Tolerated::kBoth, rtsp::rtpmpeg1audio::Encoder>>;
using AC3Processor =
    CodecProcessor<Codec<format::AC3, unit::AC3, rtsp::rtpac3::Decoder, &unit::AC3::frames,
                         Tolerated::kBoth, rtsp::rtpac3::Encoder>>;
using G711Processor =
    CodecProcessor<Codec<format::G711, unit::G711, rtsp::rtplpcm::Decoder, &unit::G711::samples,
                         Tolerated::kNone, rtsp::rtplpcm::Encoder>>;
using MPEG4AudioProcessor = CodecProcessor<
    Codec<format::MPEG4Audio, unit::MPEG4Audio, rtsp::rtpmpeg4audio::Decoder,
          &unit::MPEG4Audio::aus, Tolerated::kMorePacketsNeeded, rtsp::rtpmpeg4audio::Encoder>>;
using VP9Processor =
    CodecProcessor<Codec<format::VP9, unit::VP9, rtsp::rtpvp9::Decoder, &unit::VP9::frame,
                         Tolerated::kBoth, rtsp::rtpvp9::Encoder>>;
using LPCMProcessor =
    CodecProcessor<Codec<format::LPCM, unit::LPCM, rtsp::rtplpcm::Decoder, &unit::LPCM::samples,
                         Tolerated::kNone, rtsp::rtplpcm::Encoder>>;
using MPEG1VideoProcessor =
    CodecProcessor<Codec<format::MPEG1Video, unit::MPEG1Video, rtsp::rtpmpeg1video::Decoder,
                         &unit::MPEG1Video::frame, Tolerated::kBoth, rtsp::rtpmpeg1video::Encoder>>;
using VP8Processor =
    CodecProcessor<Codec<format::VP8, unit::VP8, rtsp::rtpvp8::Decoder, &unit::VP8::frame,
                         Tolerated::kBoth, rtsp::rtpvp8::Encoder>>;
using MPEG4VideoProcessor = CodecProcessor<
    Codec<format::MPEG4Video, unit::MPEG4Video, rtsp::rtpmpeg4video::Decoder,
          &unit::MPEG4Video::frame, Tolerated::kMorePacketsNeeded, rtsp::rtpmpeg4video::Encoder>>;
using MJPEGProcessor =
    CodecProcessor<Codec<format::MJPEG, unit::MJPEG, rtsp::rtpmjpeg::Decoder, &unit::MJPEG::frame,
                         Tolerated::kBoth, rtsp::rtpmjpeg::Encoder>>;

// Opus: the payload is one Opus packet, so nothing is decoded; generating makes one RTP packet
// per Opus packet.
class OpusProcessor final : public Processor {
 public:
  OpusProcessor(size_t udp_max_payload_size, std::shared_ptr<format::Opus> format,
                bool generate_rtp_packets)
      : udp_max_payload_size_(udp_max_payload_size),
        format_(std::move(format)),
        generate_rtp_packets_(generate_rtp_packets) {}

  // Applies the same padding and size rules as the other processors. A unit made before the first
  // reader appears has its RTP packet but an empty packets list.
  Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtsp::RtpPacket pkt, unit::NTPTime ntp,
                                                       int64_t pts, bool has_readers) override {
    auto u = std::make_shared<unit::Opus>();
    u->ntp = ntp;
    u->pts = pts;
    pkt.padding_size = 0;
    const size_t size = pkt.MarshalSize();
    if (size > udp_max_payload_size_) return internal::PayloadTooBig(size, udp_max_payload_size_);
    if (has_readers || decoding_) {
      decoding_ = true;
      // The payload is copied, not moved, because the RTP packet delivered in the same unit needs
      // it too. This must stay ahead of the move below.
      u->packets.push_back(pkt.payload);
    }
    u->rtp_packets.push_back(std::move(pkt));
    return u;
  }

  // Numbers and stamps one RTP packet for each Opus packet. The result replaces the unit's
  // rtp_packets at the end, so a packet that is too large returns an error with that list
  // untouched.
  Status ProcessUnit(unit::Unit& u) override {
    auto* opus = dynamic_cast<unit::Opus*>(&u);
    if (!generate_rtp_packets_ || opus == nullptr) {
      return errors::New("the unit cannot be packetised by this processor");
    }
    const size_t max_payload = udp_max_payload_size_ - 12;
    std::vector<rtsp::RtpPacket> pkts;
    pkts.reserve(opus->packets.size());
    int64_t pts = opus->pts;
    for (const Bytes& packet : opus->packets) {
      if (packet.size() > max_payload) return internal::PayloadTooBig(packet.size(), max_payload);
      rtsp::RtpPacket pkt;
      pkt.payload_type = format_->payload_type;
      // Runs on from unit to unit and wraps from 65535 to 0, as RTP sequence numbers do.
      pkt.sequence_number = sequence_number_++;
      pkt.ssrc = ssrc_;
      pkt.timestamp = random_start_ + static_cast<uint32_t>(pts);
      pkt.payload = packet;
      pkts.push_back(std::move(pkt));
      // Moves on by the packet's length in 48 kHz samples, so pts must use that clock. Two 20 ms
      // packets in a unit with pts 0 get offsets 0 and 960 from the random start.
      pts += OpusPacketDuration(packet);
    }
    opus->rtp_packets = std::move(pkts);
    return OkStatus();
  }

 protected:
  // Draws the identity of the generated stream: source, first sequence number and timestamp start.
  // A failing random source makes New fail. Without generation nothing is drawn, and ProcessUnit
  // refuses units.
  Status Initialize() override {
    if (!generate_rtp_packets_) return OkStatus();
    TAMBLO_ASSIGN_OR_RETURN(ssrc_, rtsp::RandomUint32());
    TAMBLO_ASSIGN_OR_RETURN(uint32_t seq, rtsp::RandomUint32());
    // Keeps the low 16 bits, the width of an RTP sequence number.
    sequence_number_ = static_cast<uint16_t>(seq);
    TAMBLO_ASSIGN_OR_RETURN(random_start_, rtsp::RandomUint32());
    return OkStatus();
  }

 private:
  const size_t udp_max_payload_size_;
  const std::shared_ptr<format::Opus> format_;
  const bool generate_rtp_packets_;
  bool decoding_ = false;  // stands in for a depacketiser: set at the first packet to decode
  uint32_t ssrc_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t random_start_ = 0;
};

// Every other format: packets pass through, nothing is decoded or generated.
class GenericProcessor final : public Processor {
 public:
  GenericProcessor(size_t udp_max_payload_size, std::shared_ptr<format::Format> format,
                   bool generate_rtp_packets)
      : udp_max_payload_size_(udp_max_payload_size),
        format_(std::move(format)),
        generate_rtp_packets_(generate_rtp_packets) {}

  // Readers make no difference here: the unit carries the packet alone, after the same padding and
  // size rules.
  Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtsp::RtpPacket pkt, unit::NTPTime ntp,
                                                       int64_t pts, bool) override {
    auto u = std::make_shared<unit::Generic>();
    u->ntp = ntp;
    u->pts = pts;
    pkt.padding_size = 0;
    const size_t size = pkt.MarshalSize();
    if (size > udp_max_payload_size_) return internal::PayloadTooBig(size, udp_max_payload_size_);
    u->rtp_packets.push_back(std::move(pkt));
    return u;
  }

  Status ProcessUnit(unit::Unit&) override {
    return errors::New("using a generic unit without RTP is not supported");
  }

 protected:
  Status Initialize() override {
    // Refusing here makes New fail, so a caller learns at set-up that generation is impossible and
    // not at the first unit. The format may be null, hence the fallback text.
    if (generate_rtp_packets_) {
      return errors::Errorf("we don't know how to generate RTP packets of format {}",
                            format_ ? format_->TypeName() : std::string_view("<nil>"));
    }
    return OkStatus();
  }

 private:
  const size_t udp_max_payload_size_;
  const std::shared_ptr<format::Format> format_;
  const bool generate_rtp_packets_;
};

// codec() and the object's real type are separate facts. If the cast fails, the format is passed
// through by the generic processor, so P can rely on a non-null format of its own type.
template <class P, class F>
std::unique_ptr<Processor> Make(size_t max, const std::shared_ptr<format::Format>& format,
                                bool generate) {
  auto typed = std::dynamic_pointer_cast<F>(format);
  if (!typed) return std::make_unique<GenericProcessor>(max, format, generate);
  return std::make_unique<P>(max, std::move(typed), generate);
}

// Null is handled before codec() is called. A generic codec, a failed H.264 or H.265 cast and a
// value outside the enumerators all reach the last return, so the result is never null.
std::unique_ptr<Processor> Choose(size_t max, const std::shared_ptr<format::Format>& format,
                                  bool generate) {
  if (!format) return std::make_unique<GenericProcessor>(max, format, generate);
  switch (format->codec()) {
    case format::Codec::kAV1:
      return Make<AV1Processor, format::AV1>(max, format, generate);
    case format::Codec::kMPEG1Audio:
      return Make<MPEG1AudioProcessor, format::MPEG1Audio>(max, format, generate);
    case format::Codec::kAC3:
      return Make<AC3Processor, format::AC3>(max, format, generate);
    case format::Codec::kG711:
      return Make<G711Processor, format::G711>(max, format, generate);
    case format::Codec::kH265:
      if (auto h265 = std::dynamic_pointer_cast<format::H265>(format)) {
        return internal::NewH265(max, std::move(h265), generate);
      }
      break;
    case format::Codec::kH264:
      if (auto h264 = std::dynamic_pointer_cast<format::H264>(format)) {
        return internal::NewH264(max, std::move(h264), generate);
      }
      break;
    case format::Codec::kMPEG4Audio:
      return Make<MPEG4AudioProcessor, format::MPEG4Audio>(max, format, generate);
    case format::Codec::kVP9:
      return Make<VP9Processor, format::VP9>(max, format, generate);
    case format::Codec::kLPCM:
      return Make<LPCMProcessor, format::LPCM>(max, format, generate);
    case format::Codec::kMPEG1Video:
      return Make<MPEG1VideoProcessor, format::MPEG1Video>(max, format, generate);
    case format::Codec::kOpus:
      return Make<OpusProcessor, format::Opus>(max, format, generate);
    case format::Codec::kVP8:
      return Make<VP8Processor, format::VP8>(max, format, generate);
    case format::Codec::kMPEG4Video:
      return Make<MPEG4VideoProcessor, format::MPEG4Video>(max, format, generate);
    case format::Codec::kMJPEG:
      return Make<MJPEGProcessor, format::MJPEG>(max, format, generate);
    case format::Codec::kGeneric:
      break;
  }
  return std::make_unique<GenericProcessor>(max, format, generate);
}

}  // namespace

// Set-up is a separate step because a constructor cannot return a Status. If Initialize fails, the
// processor is destroyed here and the caller gets just the error.
Result<std::unique_ptr<Processor>> New(size_t udp_max_payload_size,
                                       std::shared_ptr<format::Format> format,
                                       bool generate_rtp_packets) {
  std::unique_ptr<Processor> proc = Choose(udp_max_payload_size, format, generate_rtp_packets);
  TAMBLO_RETURN_IF_ERROR(proc->Initialize());
  return proc;
}

}  // namespace tamblo::streaming::formatprocessor
