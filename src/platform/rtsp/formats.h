// Typed media formats and stream descriptions.
//
// A `Description` is what a DESCRIBE answer (or an ANNOUNCE request) says of a stream: its medias
// in order, each with its payload formats in order. Formats and medias are objects with
// identity: a stream, its processors and its readers refer to the very objects of one
// description (`const Media*`, `const format::Format*`), so a Description is handed around by
// value of its shared pointers and never copied deeply.
//
// `format::FromSDP` turns one payload format of a session description into the record of its
// codec, reading the codec parameters from rtpmap and fmtp; an encoding it does not know becomes
// `format::Generic`, which keeps the SDP lines as they are. `ToSDP` writes the format back with
// its current parameters.
//
// Thread safety: the fixed fields of a format are set when it is made and only read afterwards.
// The parameters that travel in-band (H.264/H.265 parameter sets, the MPEG-4 video
// configuration) change while a stream runs; they are read and written only through the
// guarded `SafeParams`/`SafeSetParams` pairs, which replace all of them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/rtsp/sdp.h"

namespace tamblo::platform::rtsp {

using Bytes = std::vector<uint8_t>;

namespace format {

enum class Codec {
  kGeneric,
  kAV1,
  kMPEG1Audio,
  kAC3,
  kG711,
  kH265,
  kH264,
  kMPEG4Audio,
  kVP9,
  kLPCM,
  kMPEG1Video,
  kOpus,
  kVP8,
  kMPEG4Video,
  kMJPEG,
};

// One payload format of a media.
class Format {
 public:
  virtual ~Format() = default;
  virtual Codec codec() const = 0;
  // The record's type name as error texts print it: "*format.H264", "*format.Generic", ...
  virtual std::string_view TypeName() const = 0;
  // RTP clock rate in Hz; 0 when the format has none.
  virtual uint32_t ClockRate() const = 0;
  // The rtpmap/fmtp of the format with its current parameters.
  virtual rtsp::Format ToSDP() const = 0;

  uint8_t payload_type = 0;
};

class H264 final : public Format {
 public:
  struct Params {
    Bytes sps;
    Bytes pps;
  };
  Codec codec() const override { return Codec::kH264; }
  std::string_view TypeName() const override { return "*format.H264"; }
  uint32_t ClockRate() const override { return 90000; }
  rtsp::Format ToSDP() const override;

  Params SafeParams() const;
  void SafeSetParams(Bytes sps, Bytes pps);

  int packetization_mode = 1;  // 0, 1 or 2 (fmtp packetization-mode; 0 when absent)

 private:
  mutable std::mutex mu_;
  Params params_;  // from sprop-parameter-sets, then in-band
};

class H265 final : public Format {
 public:
  struct Params {
    Bytes vps;
    Bytes sps;
    Bytes pps;
  };
  Codec codec() const override { return Codec::kH265; }
  std::string_view TypeName() const override { return "*format.H265"; }
  uint32_t ClockRate() const override { return 90000; }
  rtsp::Format ToSDP() const override;

  Params SafeParams() const;
  void SafeSetParams(Bytes vps, Bytes sps, Bytes pps);

  int max_don_diff = 0;  // fmtp sprop-max-don-diff

 private:
  mutable std::mutex mu_;
  Params params_;  // from sprop-vps/sps/pps, then in-band
};

class MPEG4Video final : public Format {
 public:
  Codec codec() const override { return Codec::kMPEG4Video; }
  std::string_view TypeName() const override { return "*format.MPEG4Video"; }
  uint32_t ClockRate() const override { return 90000; }
  rtsp::Format ToSDP() const override;

  Bytes SafeParams() const;  // the configuration (fmtp config, hex)
  void SafeSetParams(Bytes config);

  int profile_level_id = 1;

 private:
  mutable std::mutex mu_;
  Bytes config_;
};

// MPEG-4 audio in the RFC 3640 form ("MPEG4-GENERIC"), AAC-hbr and friends.
class MPEG4Audio final : public Format {
 public:
  Codec codec() const override { return Codec::kMPEG4Audio; }
  std::string_view TypeName() const override { return "*format.MPEG4Audio"; }
  uint32_t ClockRate() const override { return clock_rate; }
  rtsp::Format ToSDP() const override;

  uint32_t clock_rate = 0;
  uint32_t channel_count = 1;
  Bytes config;  // AudioSpecificConfig (fmtp config, hex)
  int size_length = 0;
  int index_length = 0;
  int index_delta_length = 0;
  std::string mode = "AAC-hbr";
  int profile_level_id = 1;
};

class G711 final : public Format {
 public:
  Codec codec() const override { return Codec::kG711; }
  std::string_view TypeName() const override { return "*format.G711"; }
  uint32_t ClockRate() const override { return sample_rate; }
  rtsp::Format ToSDP() const override;

  bool mu_law = true;  // PCMU; false: PCMA
  uint32_t sample_rate = 8000;
  uint32_t channel_count = 1;
};

// Linear PCM, big-endian ("L8", "L16", "L24").
class LPCM final : public Format {
 public:
  Codec codec() const override { return Codec::kLPCM; }
  std::string_view TypeName() const override { return "*format.LPCM"; }
  uint32_t ClockRate() const override { return sample_rate; }
  rtsp::Format ToSDP() const override;

  int bit_depth = 16;
  uint32_t sample_rate = 44100;
  uint32_t channel_count = 1;
};

class Opus final : public Format {
 public:
  Codec codec() const override { return Codec::kOpus; }
  std::string_view TypeName() const override { return "*format.Opus"; }
  uint32_t ClockRate() const override { return 48000; }
  rtsp::Format ToSDP() const override;

  uint32_t channel_count = 2;
};

// Formats whose records carry nothing but their payload type (and the SDP parameters kept as
// they came, written back by ToSDP).
template <Codec C>
class Simple final : public Format {
 public:
  Codec codec() const override { return C; }
  std::string_view TypeName() const override;
  uint32_t ClockRate() const override;
  rtsp::Format ToSDP() const override;

  FmtpParams fmtp;
  uint32_t clock_rate = 90000;       // from rtpmap (AC-3: the sample rate)
  std::optional<uint32_t> channels;  // rtpmap encoding parameters, when given
};
using AV1 = Simple<Codec::kAV1>;
using VP8 = Simple<Codec::kVP8>;
using VP9 = Simple<Codec::kVP9>;
using MJPEG = Simple<Codec::kMJPEG>;            // payload type 26
using MPEG1Video = Simple<Codec::kMPEG1Video>;  // payload type 32
using MPEG1Audio = Simple<Codec::kMPEG1Audio>;  // payload type 14
using AC3 = Simple<Codec::kAC3>;

// Any other format: the SDP payload format kept as it is.
class Generic final : public Format {
 public:
  Codec codec() const override { return Codec::kGeneric; }
  std::string_view TypeName() const override { return "*format.Generic"; }
  uint32_t ClockRate() const override { return sdp.clock_rate; }
  rtsp::Format ToSDP() const override { return sdp; }

  rtsp::Format sdp;
};

// The format record of one payload format of a media of type media_type ("video", "audio",
// ...). Fails when the codec is known but its parameters are malformed (bad hex, a parameter
// set list none of whose entries is valid base64, an unknown packetization mode, missing
// MPEG-4 audio lengths); a bad entry next to good ones is skipped, as cameras write odd ones.
Result<std::shared_ptr<Format>> FromSDP(std::string_view media_type, const rtsp::Format& sdp);

}  // namespace format

// One media of a stream.
struct Media {
  std::string type;     // "video", "audio", "application"
  std::string control;  // the absolute URL to SETUP: a=control resolved against the base URL
  std::vector<std::shared_ptr<format::Format>> formats;  // in the order of the m= line

  // The format of a payload type, or nullptr.
  format::Format* FindFormat(uint8_t payload_type) const;
};

struct Description {
  std::string base_url;  // the URL the medias' controls resolve against
  std::string title;     // s=
  std::vector<std::shared_ptr<Media>> medias;
};

// The stream described by a session description. content_base is the Content-Base header of
// the DESCRIBE answer (else Content-Location, else the request URL); each media's control is
// kept resolved against it and the session's control. Fails on a format FromSDP refuses and
// on a description without medias.
Result<Description> DescriptionFromSDP(const SessionDescription& sdp,
                                       std::string_view content_base);

// A session description of the stream for serving it: one m= line per media with its formats'
// current parameters, "a=control:trackID=<index>" per media, no address (0.0.0.0) and the
// title as s=.
SessionDescription DescriptionToSDP(const Description& desc);

}  // namespace tamblo::platform::rtsp
