// Fuzz entry point: arbitrary bytes through the RTSP stream parser, the header helpers, the
// SDP parser and the stream descriptions made from it, the RTP/RTCP parsers and every
// depacketiser. Whatever parses must write back and parse again.
//
// The input is read as an RTSP connection: the first byte splits it into pieces of
// 1 + (byte % 64) bytes fed one at a time, its top two bits pick one of four depacketiser
// configurations, and the RTP packets of the interleaved frames on even channels go through
// every depacketiser in order. The whole input is also tried as one SDP, RTP and RTCP text.
//
// With clang (tools/fuzz): the libFuzzer binary, with the sanitizers. Built with
// -DRTSP_FUZZ_STANDALONE it has a driver of its own, for compilers without libFuzzer: each
// argument is an input file, or "-random N" runs N random mutations of the built-in seeds and
// the files named before it (e.g. fuzz_corpus/* -random 100000).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rtsp/auth.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/message.h"
#include "platform/rtsp/rtp.h"
#include "platform/rtsp/rtpcodec.h"
#include "platform/rtsp/sdp.h"

namespace {

using namespace tamblo;
using namespace tamblo::platform::rtsp;

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzHeaders(const Headers& headers) {
  (void)GetCSeq(headers);
  if (auto s = headers.Get("Session")) {
    if (auto parsed = ParseSession(*s)) Check(ParseSession(parsed->Format()).has_value());
  }
  if (auto t = headers.Get("Transport")) {
    if (auto parsed = ParseTransports(*t)) {
      for (const auto& tr : *parsed) {
        auto again = ParseTransports(tr.Format());
        Check(again.has_value() && again->size() == 1 && (*again)[0] == tr);
      }
    }
  }
  if (auto challenges = ParseChallenges(headers)) {
    if (auto auth = Authenticator::New("user", "pass", *challenges, [] { return "0a4f113b"; })) {
      (void)auth->Authorization("DESCRIBE", "rtsp://127.0.0.1/");
    }
  }
}

// A description made from an SDP is served with DescriptionToSDP; what it writes must make the
// same description again, and write the same text again.
void FuzzDescription(const SessionDescription& sd) {
  auto desc = DescriptionFromSDP(sd, "rtsp://127.0.0.1:8554/base/");
  if (!desc) return;
  for (const auto& media : desc->medias) {
    for (const auto& f : media->formats) {
      Check(media->FindFormat(f->payload_type) != nullptr);
      (void)f->ClockRate();
      (void)f->TypeName();
    }
  }
  std::string served = DescriptionToSDP(*desc).Marshal();
  auto parsed = ParseSessionDescription(served);
  Check(parsed.has_value());
  auto again = DescriptionFromSDP(*parsed, "rtsp://127.0.0.1:8554/other/");
  Check(again.has_value() && again->medias.size() == desc->medias.size());
  for (size_t i = 0; i < desc->medias.size(); ++i) {
    const auto& a = desc->medias[i]->formats;
    const auto& b = again->medias[i]->formats;
    Check(a.size() == b.size());
    for (size_t j = 0; j < a.size(); ++j) {
      Check(a[j]->codec() == b[j]->codec() && a[j]->payload_type == b[j]->payload_type);
    }
  }
  Check(DescriptionToSDP(*again).Marshal() == served);
}

void FuzzSdp(std::string_view text) {
  auto sd = ParseSessionDescription(text);
  if (!sd) return;
  std::string written = sd->Marshal();
  auto again = ParseSessionDescription(written);
  Check(again.has_value());
  Check(again->Marshal() == written);
  for (const auto& m : sd->medias) (void)MediaURL("rtsp://127.0.0.1/base", *sd, m);
  FuzzDescription(*sd);
}

// What a depacketiser hands out stays within the limits of rtpcodec.h.
void CheckUnits(const std::vector<Bytes>& units) {
  Check(!units.empty() && units.size() <= kMaxUnitsPerFrame);
  size_t total = 0;
  for (const auto& u : units) total += u.size();
  Check(total <= kMaxFrameSize);
}

void CheckFrame(const Bytes& frame) { Check(frame.size() <= kMaxFrameSize); }

template <typename T>
void CheckDecoded(const Result<T>& r) {
  if (!r) return;
  if constexpr (std::is_same_v<T, Bytes>) {
    CheckFrame(*r);
  } else {
    CheckUnits(*r);
  }
}

// An access unit of plain NAL units that a depacketiser returned must come back the same from
// the packetiser and the depacketiser again. Units of the aggregation and fragment types, and
// H.264's undefined type 0, are not plain NAL units (the depacketisers pass them on from inside
// aggregation packets and fragments), so access units holding one are left out.
template <typename Encoder, typename Decoder>
void RoundTrip(const std::vector<Bytes>& au, bool (*plain)(const Bytes&), size_t payload_max_size) {
  for (const auto& nalu : au) {
    if (!plain(nalu)) return;
  }
  Encoder enc;
  enc.payload_max_size = payload_max_size;
  enc.ssrc = 0x01020304;
  enc.initial_sequence_number = 65530;
  Check(enc.Init().has_value());
  auto packets = enc.Encode(au);
  Check(packets.has_value() && !packets->empty());
  Decoder dec;
  Check(dec.Init().has_value());
  for (size_t i = 0; i < packets->size(); ++i) {
    const RtpPacket& pkt = (*packets)[i];
    Check(pkt.payload.size() <= payload_max_size);
    Check(pkt.marker == (i + 1 == packets->size()));
    auto r = dec.Decode(pkt);
    if (i + 1 < packets->size()) {
      Check(!r.has_value() && errors::Is(r.error(), ErrMorePacketsNeeded));
    } else {
      Check(r.has_value() && *r == au);
    }
  }
}

// Sends in through the codec's packetiser, set up as configure says, and returns what the
// depacketiser makes of the packets, or nothing when the packetiser refuses it (an empty unit,
// a picture it cannot describe). What it sends fits the limit and decodes without error.
template <typename Encoder, typename Decoder, typename In>
std::optional<In> Through(const In& in, size_t payload_max_size,
                          const std::function<void(Encoder&, Decoder&)>& configure = nullptr) {
  Encoder enc;
  Decoder dec;
  if (configure) configure(enc, dec);
  enc.payload_max_size = payload_max_size;
  if (!enc.Init() || !dec.Init()) return std::nullopt;
  auto packets = enc.Encode(in);
  if (!packets) return std::nullopt;
  Check(!packets->empty());
  In got;
  for (const RtpPacket& pkt : *packets) {
    Check(pkt.payload.size() <= payload_max_size);
    auto r = dec.Decode(pkt);
    if (!r) {
      Check(errors::Is(r.error(), ErrMorePacketsNeeded));
      continue;
    }
    got.insert(got.end(), r->begin(), r->end());
  }
  return got;
}

// What a depacketiser of the other codecs returned comes back as want from the packetiser and
// the depacketiser, when the packetiser takes it.
template <typename Encoder, typename Decoder, typename In>
void RoundTripOther(const In& in, const In& want, size_t payload_max_size,
                    const std::function<void(Encoder&, Decoder&)>& configure = nullptr) {
  auto got = Through<Encoder, Decoder>(in, payload_max_size, configure);
  Check(!got || *got == want);
}

// The OBUs of a temporal unit as the AV1 packetiser sends them: without temporal delimiters.
std::vector<Bytes> WithoutTemporalDelimiters(const std::vector<Bytes>& tu) {
  std::vector<Bytes> out;
  for (const Bytes& obu : tu) {
    if (obu.empty() || ((obu[0] >> 3) & 0x0f) != 2) out.push_back(obu);
  }
  return out;
}

bool PlainH264(const Bytes& nalu) {
  return !nalu.empty() && (nalu[0] & 0x1f) >= 1 && (nalu[0] & 0x1f) <= 23;
}
bool PlainH265(const Bytes& nalu) { return nalu.size() >= 2 && ((nalu[0] >> 1) & 0x3f) < 48; }

// Every depacketiser of rtpcodec.h, each with its own state, fed the same packets in order.
class DecoderSet {
 public:
  // variant (0-3) picks the configurable parameters: the H.264 packetization mode, the MPEG-4
  // audio AU header lengths and the PCM sample layout.
  explicit DecoderSet(int variant) : variant_(variant) {
    static constexpr int kPacketizationMode[] = {1, 0, 1, 1};
    static constexpr int kSizeLength[] = {13, 6, 16, 13};
    static constexpr int kIndexLength[] = {3, 2, 0, 3};
    static constexpr int kBitDepth[] = {16, 8, 24, 16};
    static constexpr int kChannels[] = {1, 1, 2, 6};

    rtph264::Decoder h264;
    h264.packetization_mode = kPacketizationMode[variant];
    Add(std::move(h264), [this](const std::vector<Bytes>& au) {
      RoundTrip<rtph264::Encoder, rtph264::Decoder>(au, PlainH264, PayloadMaxSize());
    });
    Add(rtph265::Decoder{}, [this](const std::vector<Bytes>& au) {
      RoundTrip<rtph265::Encoder, rtph265::Decoder>(au, PlainH265, PayloadMaxSize());
    });
    Add(rtpav1::Decoder{}, [this](const std::vector<Bytes>& tu) {
      RoundTripOther<rtpav1::Encoder, rtpav1::Decoder>(tu, WithoutTemporalDelimiters(tu),
                                                       PayloadMaxSize());
    });
    Add(rtpvp8::Decoder{}, [this](const Bytes& frame) {
      RoundTripOther<rtpvp8::Encoder, rtpvp8::Decoder>(frame, frame, PayloadMaxSize());
    });
    Add(rtpvp9::Decoder{}, [this](const Bytes& frame) {
      RoundTripOther<rtpvp9::Encoder, rtpvp9::Decoder>(frame, frame, PayloadMaxSize());
    });
    Add(rtpmjpeg::Decoder{}, [this](const Bytes& picture) {
      RoundTripOther<rtpmjpeg::Encoder, rtpmjpeg::Decoder>(picture, picture,
                                                           PayloadMaxSize() + 300);
    });
    Add(rtpmpeg1video::Decoder{}, [this](const Bytes& frame) {
      RoundTripOther<rtpmpeg1video::Encoder, rtpmpeg1video::Decoder>(frame, frame,
                                                                     PayloadMaxSize());
    });
    Add(rtpmpeg1audio::Decoder{}, [this](const std::vector<Bytes>& frames) {
      RoundTripOther<rtpmpeg1audio::Encoder, rtpmpeg1audio::Decoder>(frames, frames,
                                                                     PayloadMaxSize());
    });
    Add(rtpmpeg4video::Decoder{}, [this](const Bytes& frame) {
      RoundTripOther<rtpmpeg4video::Encoder, rtpmpeg4video::Decoder>(frame, frame,
                                                                     PayloadMaxSize());
    });
    const int size_length = kSizeLength[variant];
    const int index_length = kIndexLength[variant];
    rtpmpeg4audio::Decoder aac;
    aac.size_length = size_length;
    aac.index_length = index_length;
    aac.index_delta_length = index_length;
    Add(std::move(aac), [this, size_length, index_length](const std::vector<Bytes>& aus) {
      RoundTripOther<rtpmpeg4audio::Encoder, rtpmpeg4audio::Decoder>(
          aus, aus, PayloadMaxSize(),
          [size_length, index_length](rtpmpeg4audio::Encoder& e, rtpmpeg4audio::Decoder& d) {
            e.size_length = d.size_length = size_length;
            e.index_length = d.index_length = index_length;
            e.index_delta_length = d.index_delta_length = index_length;
          });
    });
    Add(rtpac3::Decoder{}, [this](const std::vector<Bytes>& frames) {
      RoundTripOther<rtpac3::Encoder, rtpac3::Decoder>(frames, frames, PayloadMaxSize() + 10);
    });
    const int bit_depth = kBitDepth[variant];
    const int channels = kChannels[variant];
    rtplpcm::Decoder lpcm;
    lpcm.bit_depth = bit_depth;
    lpcm.channel_count = channels;
    Add(std::move(lpcm), [this, bit_depth, channels](const Bytes& samples) {
      RoundTripOther<rtplpcm::Encoder, rtplpcm::Decoder>(
          samples, samples, PayloadMaxSize() + 144,
          [bit_depth, channels](rtplpcm::Encoder& e, rtplpcm::Decoder& d) {
            e.bit_depth = d.bit_depth = bit_depth;
            e.channel_count = d.channel_count = channels;
          });
    });
  }

  void Decode(const RtpPacket& pkt) {
    ++packets_;
    for (auto& d : decoders_) d(pkt);
  }

 private:
  // Small payloads in odd configurations, so that the packetisers fragment and aggregate.
  size_t PayloadMaxSize() const {
    return variant_ % 2 == 0 ? kDefaultPayloadMaxSize : 8 + packets_ % 64;
  }

  // Adds a depacketiser; on_out (when given) gets what it returns.
  template <typename Decoder, typename OnOut = std::nullptr_t>
  void Add(Decoder dec, OnOut on_out = nullptr) {
    if (!dec.Init()) return;
    decoders_.push_back([dec = std::move(dec), on_out](const RtpPacket& pkt) mutable {
      auto r = dec.Decode(pkt);
      CheckDecoded(r);
      if constexpr (!std::is_same_v<OnOut, std::nullptr_t>) {
        if (r) on_out(*r);
      }
    });
  }

  int variant_;
  size_t packets_ = 0;
  std::vector<std::function<void(const RtpPacket&)>> decoders_;
};

void FuzzRtp(std::span<const uint8_t> data) {
  if (auto p = RtpPacket::Parse(data)) {
    auto bytes = p->Marshal();
    Check(bytes.has_value() && bytes->size() == p->MarshalSize());
    auto again = RtpPacket::Parse(*bytes);
    Check(again.has_value() && *again == *p);
  }
  if (auto packets = ParseRtcp(data)) {
    for (const auto& packet : *packets) {
      if (const auto* sr = std::get_if<SenderReport>(&packet)) {
        auto again = ParseRtcp(*MarshalSenderReport(*sr));
        Check(again.has_value() && std::get<SenderReport>((*again)[0]) == *sr);
      } else if (const auto* rr = std::get_if<ReceiverReport>(&packet)) {
        auto again = ParseRtcp(*MarshalReceiverReport(*rr));
        Check(again.has_value() && std::get<ReceiverReport>((*again)[0]) == *rr);
      }
    }
  }
}

void FuzzStream(std::span<const uint8_t> data) {
  // The first byte picks the piece size, so messages are split at varying offsets.
  if (data.empty()) return;
  size_t piece = 1 + data[0] % 64;
  DecoderSet decoders(data[0] >> 6);
  data = data.subspan(1);
  StreamParser parser(ParserLimits{.max_header_bytes = 4096, .max_body_bytes = 8192});
  for (size_t pos = 0; pos < data.size(); pos += piece) {
    parser.Feed(data.subspan(pos, std::min(piece, data.size() - pos)));
    for (;;) {
      auto next = parser.Next();
      if (!next || !*next) break;
      std::visit(
          [&decoders](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, InterleavedFrame>) {
              FuzzRtp(m.payload);
              if (m.channel % 2 == 0) {
                if (auto pkt = RtpPacket::Parse(m.payload)) decoders.Decode(*pkt);
              }
            } else {
              FuzzHeaders(m.headers);
              FuzzSdp(m.body);
              if (auto wire = m.Serialize()) {
                StreamParser reparse;
                reparse.Feed(*wire);
                auto back = reparse.Next();
                Check(back.has_value() && back->has_value());
              }
            }
          },
          **next);
    }
  }
}

}  // namespace

// The packetisers that read their input (a JPEG picture's markers, OBU headers, the headers of
// MPEG audio frames and AC-3 syncframes) take the whole input as one unit: they may refuse it,
// but what they send fits the limit and the depacketiser takes it.
void FuzzPacketisers(std::span<const uint8_t> data) {
  const Bytes unit(data.begin(), data.end());
  const size_t payload_max_size = 300 + unit.size() % 64;
  // Whatever comes out of the depacketiser is sent unchanged a second time.
  if (auto picture = Through<rtpmjpeg::Encoder, rtpmjpeg::Decoder>(unit, payload_max_size)) {
    Check(!picture->empty());
    RoundTripOther<rtpmjpeg::Encoder, rtpmjpeg::Decoder>(*picture, *picture, payload_max_size);
  }
  const std::vector<Bytes> units = {unit};
  if (auto tu = Through<rtpav1::Encoder, rtpav1::Decoder>(units, payload_max_size)) {
    RoundTripOther<rtpav1::Encoder, rtpav1::Decoder>(*tu, *tu, payload_max_size);
  }
  // Frames are sent only when their headers give their sizes, so they come back the same.
  RoundTripOther<rtpmpeg1audio::Encoder, rtpmpeg1audio::Decoder>(units, units, payload_max_size);
  RoundTripOther<rtpac3::Encoder, rtpac3::Decoder>(units, units, payload_max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzStream(bytes);
  FuzzSdp(text);
  FuzzRtp(bytes);
  FuzzPacketisers(bytes);
  (void)ParseTransports(text);
  (void)ParseSession(text);
  (void)ParseChallenges(text);
  return 0;
}

#ifdef RTSP_FUZZ_STANDALONE
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <vector>

int main(int argc, char** argv) {
#define SEED(s) std::string(s, sizeof(s) - 1)
  std::vector<std::string> seeds = {
      SEED("\x10RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 7B3A5F21;timeout=60\r\n"
           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D;mode=\"play\"\r\n\r\n"
           "$\x00\x00\x0c\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01"),
      SEED("\x05RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"r\", "
           "nonce=\"n\", qop=\"auth\", Basic realm=\"r\"\r\n\r\n"),
      SEED("\x07RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 142\r\n\r\nv=0\r\no=- 0 0 IN IP4 "
           "127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n"),
      SEED(
          "\x80\xc8\x00\x0c\x01\x02\x03\x04\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x00\x0d\xbb\xa0\x00\x00"
          "\x00\x0a\x00\x00\x2e\xe0\xaa\xbb\xcc\xdd\x19\xff\xff\xfd\x00\x01\x11\x70\x00\x00\x04\xd2"
          "\x11\x22\x33\x44\x00\x01\x00\x00"),
      SEED(
          "\xb2\xe0\xff\xfe\xde\xad\xbe\xef\x12\x34\x56\x78\x00\x00\x00\x01\x00\x00\x00\x02\xbe\xde"
          "\x00\x01\x10\xaa\x00\x00\x65\x88\x80\x00\x00\x03"),
      SEED("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=Media Presentation\ne=NONE\nb=AS:5050\nt=0 0\n"
           "a=control:rtsp://127.0.0.1:554/ch/?mode=unicast\nm=video 0 RTP/AVP 96 8\n"
           "c=IN IP4 0.0.0.0\na=recvonly\na=control:trackID=1\na=rtpmap:96 H265/90000\n"
           "a=fmtp:96 sprop-vps=QAEMAf//; sprop-sps=QgEBAW==; sprop-pps=RAHA8vA8kA==\n"
           "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/16000/1\na=fmtp:97 config=1408\n"),
      // A 16x16 4:2:0 JPEG picture: SOI, DQT (one table), SOF0, DRI, SOS, a scan, EOI.
      SEED("\xff\xd8\xff\xdb\x00\x43\x00") + std::string(64, '\x10') +
          SEED("\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00"
               "\xff\xdd\x00\x04\x00\x02\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f"
               "\x00\x12\x34\xff\x00\x56\xff\xd0\x78\xff\xd9"),
  };
#undef SEED
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-random" && i + 1 < argc) {
      long runs = std::atol(argv[++i]);
      std::mt19937 rng(12345);
      for (long r = 0; r < runs; ++r) {
        std::string input = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
          size_t pos = input.empty() ? 0 : rng() % input.size();
          switch (rng() % 5) {
            case 0:
              if (!input.empty()) input[pos] = static_cast<char>(rng());
              break;
            case 1:
              input.insert(pos, 1, static_cast<char>(rng()));
              break;
            case 2:
              if (!input.empty()) input.erase(pos, 1 + rng() % 8);
              break;
            case 3:
              input.insert(pos, seeds[rng() % seeds.size()].substr(0, rng() % 64));
              break;
            default:
              if (!input.empty()) input[pos] ^= static_cast<char>(1u << (rng() % 8));
              break;
          }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      }
      std::cout << "ran " << runs << " random inputs\n";
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    seeds.push_back(std::move(data));
  }
  return 0;
}
#endif
