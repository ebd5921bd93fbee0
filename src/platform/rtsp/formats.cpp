/*
 * Translates between the formats of an SDP session description and typed format records, in both
 * directions. On the way in, DescriptionFromSDP walks the medias and FromSDP picks a record type
 * from the encoding name, payload type and media type, leaving the codec parsers to read the fmtp
 * parameters. On the way out, DescriptionToSDP asks every record for its own SDP form. H264, H265
 * and MPEG4Video hold their parameter sets behind a mutex, so these are copied out and replaced as
 * a whole. An unrecognised encoding is kept as a Generic record, while a recognised one with bad
 * parameters fails the whole description.
 */
#include "platform/rtsp/formats.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "platform/rtsp/internal.h"

namespace tamblo::platform::rtsp {
namespace format {
namespace {

using text::EqualsIgnoreCase;

std::string Base64Encode(const Bytes& data) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Standard base64; the trailing padding may be missing, as some cameras write it.
std::optional<Bytes> Base64Decode(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  auto bytes = base64::Decode(s, {.padding = base64::Padding::kOptional,
                                  .canonical = false,
                                  .skip_line_breaks = false});
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// Writes the high nibble first, so 0x4D becomes "4D" or "4d". HexDecode accepts either case.
std::string HexEncode(const Bytes& data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Gives -1 for a character that is not a hex digit, so callers must test the sign before combining
// nibbles.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> HexDecode(std::string_view s) {
  s = text::TrimSpace(s);
  // Besides rejecting half bytes, the even length keeps s[i + 1] in range in the loop below.
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "1F", hi is 1 and lo is 15, which gives 16 | 15 = 31.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// An integer fmtp parameter in [0, max]; the fallback when absent.
Result<int> IntParam(const FmtpParams& fmtp, std::string_view key, int fallback, int max) {
  auto v = fmtp.Get(key);
  if (!v) return fallback;
  auto n = internal::ParseUint(*v, static_cast<uint32_t>(max));
  // A value that is present but rejected by ParseUint is an error; it does not fall back to the
  // default.
  if (!n) return errors::Errorf("invalid {}: {}", key, text::Quote(*v));
  return static_cast<int>(*n);
}

// An absent or blank parameter gives empty bytes, so callers cannot tell the two apart; only text
// that is not hex is an error.
Result<Bytes> HexParam(const FmtpParams& fmtp, std::string_view key) {
  auto v = fmtp.Get(key);
  if (!v || text::TrimSpace(*v).empty()) return Bytes{};
  auto bytes = HexDecode(*v);
  if (!bytes) return errors::Errorf("invalid {}: {}", key, text::Quote(*v));
  return *std::move(bytes);
}

// The parameter sets of a base64 list ("a,b,c"). Entries that do not decode are skipped, as
// cameras write odd ones and the parameter sets also travel in-band; the list fails only when
// it is not empty and nothing in it decodes.
Result<std::vector<Bytes>> ParameterSets(std::string_view key, std::string_view value) {
  std::vector<Bytes> out;
  // Tells a list of blanks from a list of bad entries: " , " leaves this false and returns an
  // empty vector, while "!!" sets it and ends in the error.
  bool any = false;
  for (std::string_view part : internal::Split(value, ',')) {
    if (text::TrimSpace(part).empty()) continue;
    any = true;
    if (auto b = Base64Decode(part)) out.push_back(*std::move(b));
  }
  if (any && out.empty()) return errors::Errorf("invalid {}: {}", key, text::Quote(value));
  return out;
}

// Sorts the sets by their NAL type and not by their position in the list, so a camera may send
// them in either order. The first set of a type wins and other types are dropped.
Result<std::shared_ptr<Format>> H264FromSDP(const rtsp::Format& sdp) {
  auto f = std::make_shared<H264>();
  // The bound is wider than the modes accepted, so a 3 gets past the parser and is reported below
  // as unsupported instead of invalid.
  TAMBLO_ASSIGN_OR_RETURN(f->packetization_mode, IntParam(sdp.fmtp, "packetization-mode", 0, 1000));
  if (f->packetization_mode > 2) {
    return errors::Errorf("unsupported packetization mode: {}", f->packetization_mode);
  }
  Bytes sps, pps;
  if (auto v = sdp.fmtp.Get("sprop-parameter-sets")) {
    TAMBLO_ASSIGN_OR_RETURN(auto sets, ParameterSets("sprop-parameter-sets", *v));
    for (auto& set : sets) {
      if (set.empty()) continue;
      // The low five bits of the first byte hold the NAL unit type in H.264: 0x67 gives 7, an SPS,
      // and 0x68 gives 8, a PPS.
      uint8_t type = set[0] & 0x1f;
      if (type == 7 && sps.empty())
        sps = std::move(set);
      else if (type == 8 && pps.empty())
        pps = std::move(set);
    }
  }
  // Either set may still be empty here; ToSDP then leaves it out.
  f->SafeSetParams(std::move(sps), std::move(pps));
  return std::shared_ptr<Format>(std::move(f));
}

Result<std::shared_ptr<Format>> H265FromSDP(const rtsp::Format& sdp) {
  auto f = std::make_shared<H265>();
  TAMBLO_ASSIGN_OR_RETURN(f->max_don_diff, IntParam(sdp.fmtp, "sprop-max-don-diff", 0, 32767));
  Bytes sets[3];
  // The order must match the parameters of SafeSetParams, as the index ties a key to its slot in
  // sets.
  const char* keys[3] = {"sprop-vps", "sprop-sps", "sprop-pps"};
  for (int i = 0; i < 3; ++i) {
    auto v = sdp.fmtp.Get(keys[i]);
    if (!v) continue;
    TAMBLO_ASSIGN_OR_RETURN(auto list, ParameterSets(keys[i], *v));
    // Keeps the first set in the list that has content and ignores the rest.
    for (auto& set : list) {
      if (!set.empty()) {
        sets[i] = std::move(set);
        break;
      }
    }
  }
  f->SafeSetParams(std::move(sets[0]), std::move(sets[1]), std::move(sets[2]));
  return std::shared_ptr<Format>(std::move(f));
}

Result<std::shared_ptr<Format>> MPEG4AudioFromSDP(const rtsp::Format& sdp) {
  auto f = std::make_shared<MPEG4Audio>();
  // There is no default rate for this codec, unlike the formats built by MakeSimple.
  if (sdp.clock_rate == 0) return errors::New("MPEG-4 audio without clock rate");
  f->clock_rate = sdp.clock_rate;
  f->channel_count = sdp.channels.value_or(1);
  if (auto mode = sdp.fmtp.Get("mode")) f->mode = std::string(text::TrimSpace(*mode));
  TAMBLO_ASSIGN_OR_RETURN(f->profile_level_id, IntParam(sdp.fmtp, "profile-level-id", 1, 255));
  TAMBLO_ASSIGN_OR_RETURN(f->config, HexParam(sdp.fmtp, "config"));
  TAMBLO_ASSIGN_OR_RETURN(f->size_length, IntParam(sdp.fmtp, "sizelength", 0, 32));
  TAMBLO_ASSIGN_OR_RETURN(f->index_length, IntParam(sdp.fmtp, "indexlength", 0, 32));
  TAMBLO_ASSIGN_OR_RETURN(f->index_delta_length, IntParam(sdp.fmtp, "indexdeltalength", 0, 32));
  // IntParam has already turned absent lengths into 0, so the parameters are looked up again to
  // tell "missing" from an explicit "0". The two index lengths may be 0 if they are written out,
  // but sizelength may not. Other modes may omit all three.
  if (text::HasPrefix(text::ToLower(f->mode), "aac")) {
    for (const char* key : {"sizelength", "indexlength", "indexdeltalength"}) {
      if (!sdp.fmtp.Get(key)) return errors::Errorf("{} is missing", key);
    }
    if (f->size_length == 0) return errors::New("invalid sizelength: \"0\"");
  }
  return std::shared_ptr<Format>(std::move(f));
}

Result<std::shared_ptr<Format>> MPEG4VideoFromSDP(const rtsp::Format& sdp) {
  auto f = std::make_shared<MPEG4Video>();
  TAMBLO_ASSIGN_OR_RETURN(f->profile_level_id, IntParam(sdp.fmtp, "profile-level-id", 1, 255));
  TAMBLO_ASSIGN_OR_RETURN(auto config, HexParam(sdp.fmtp, "config"));
  f->SafeSetParams(std::move(config));
  return std::shared_ptr<Format>(std::move(f));
}

// Keeps the fmtp parameters unparsed, so that Simple::ToSDP can write them back as they came. A
// clock rate of 0 counts as not given and takes the default.
template <Codec C>
std::shared_ptr<Format> MakeSimple(const rtsp::Format& sdp, uint32_t default_rate) {
  auto f = std::make_shared<Simple<C>>();
  f->fmtp = sdp.fmtp;
  f->clock_rate = sdp.clock_rate != 0 ? sdp.clock_rate : default_rate;
  f->channels = sdp.channels;
  return f;
}

// Chooses the record type; the first matching test wins. Names are compared without regard to
// case, and some static payload types are recognised with no name at all. The payload_type of the
// record is not set here, and errors do not name the format: FromSDP does both.
Result<std::shared_ptr<Format>> FromSDPUntyped(std::string_view media_type,
                                               const rtsp::Format& sdp) {
  const std::string& enc = sdp.encoding;
  const uint8_t pt = sdp.payload_type;
  if (EqualsIgnoreCase(enc, "H264")) return H264FromSDP(sdp);
  if (EqualsIgnoreCase(enc, "H265")) return H265FromSDP(sdp);
  if (EqualsIgnoreCase(enc, "MPEG4-GENERIC") && media_type == "audio") {
    auto streamtype = sdp.fmtp.Get("streamtype");
    // With a stream type other than 5 no later test matches this name, so the format ends as
    // Generic.
    if (!streamtype || text::TrimSpace(*streamtype) == "5") return MPEG4AudioFromSDP(sdp);
  }
  if (EqualsIgnoreCase(enc, "MP4V-ES")) return MPEG4VideoFromSDP(sdp);
  // Payload types 0 and 8 stand for PCMU and PCMA by themselves, while dynamic types, from 96 up,
  // need the name. A name that contradicts the number, such as PCMA on 0, matches nothing here and
  // becomes Generic.
  if ((pt == 0 && (enc.empty() || EqualsIgnoreCase(enc, "PCMU"))) ||
      (pt == 8 && (enc.empty() || EqualsIgnoreCase(enc, "PCMA"))) ||
      (pt >= 96 && (EqualsIgnoreCase(enc, "PCMU") || EqualsIgnoreCase(enc, "PCMA")))) {
    auto f = std::make_shared<G711>();
    f->mu_law = pt == 0 || EqualsIgnoreCase(enc, "PCMU");
    f->sample_rate = sdp.clock_rate != 0 ? sdp.clock_rate : 8000;
    f->channel_count = sdp.channels.value_or(1);
    return std::shared_ptr<Format>(std::move(f));
  }
  if (EqualsIgnoreCase(enc, "L8") || EqualsIgnoreCase(enc, "L16") || EqualsIgnoreCase(enc, "L24") ||
      (enc.empty() && (pt == 10 || pt == 11))) {
    auto f = std::make_shared<LPCM>();
    // A format without a name can only be payload type 10 or 11 here, and both are 16 bits.
    f->bit_depth = EqualsIgnoreCase(enc, "L8") ? 8 : EqualsIgnoreCase(enc, "L24") ? 24 : 16;
    f->sample_rate = sdp.clock_rate != 0 ? sdp.clock_rate : 44100;
    // Without a name or a channel count, payload type 10 is stereo and 11 is mono.
    f->channel_count = sdp.channels.value_or(enc.empty() && pt == 10 ? 2 : 1);
    return std::shared_ptr<Format>(std::move(f));
  }
  if (EqualsIgnoreCase(enc, "opus")) {
    auto f = std::make_shared<Opus>();
    // The rtpmap always names two channels; sprop-stereo tells what the sender sends.
    f->channel_count = sdp.channels.value_or(2);
    // When present, sprop-stereo overrides the rtpmap count, and a value other than "1" means
    // mono.
    if (auto stereo = sdp.fmtp.Get("sprop-stereo")) {
      f->channel_count = text::TrimSpace(*stereo) == "1" ? 2 : 1;
    }
    return std::shared_ptr<Format>(std::move(f));
  }
  if (EqualsIgnoreCase(enc, "AV1")) return MakeSimple<Codec::kAV1>(sdp, 90000);
  if (EqualsIgnoreCase(enc, "VP8")) return MakeSimple<Codec::kVP8>(sdp, 90000);
  if (EqualsIgnoreCase(enc, "VP9")) return MakeSimple<Codec::kVP9>(sdp, 90000);
  if ((pt == 26 && (enc.empty() || EqualsIgnoreCase(enc, "JPEG"))) ||
      (pt >= 96 && EqualsIgnoreCase(enc, "JPEG"))) {
    return MakeSimple<Codec::kMJPEG>(sdp, 90000);
  }
  // MPV and MPA, unlike JPEG, are matched only on their static payload types; on a dynamic one
  // they become Generic.
  if (pt == 32 && (enc.empty() || EqualsIgnoreCase(enc, "MPV"))) {
    return MakeSimple<Codec::kMPEG1Video>(sdp, 90000);
  }
  if (pt == 14 && (enc.empty() || EqualsIgnoreCase(enc, "MPA"))) {
    return MakeSimple<Codec::kMPEG1Audio>(sdp, 90000);
  }
  if (EqualsIgnoreCase(enc, "AC3")) return MakeSimple<Codec::kAC3>(sdp, 48000);
  auto f = std::make_shared<Generic>();
  // Keeps the whole SDP format, so an unknown codec does not make the session unusable.
  f->sdp = sdp;
  return std::shared_ptr<Format>(std::move(f));
}

// Fills in what all formats share and leaves fmtp empty for the caller to append to.
rtsp::Format Base(const Format& f, std::string encoding, uint32_t clock_rate,
                  std::optional<uint32_t> channels = std::nullopt) {
  rtsp::Format out;
  out.payload_type = f.payload_type;
  out.encoding = std::move(encoding);
  out.clock_rate = clock_rate;
  out.channels = channels;
  return out;
}

// Appends without looking for an existing key, so a caller must add a key only once.
void Add(FmtpParams& fmtp, std::string key, std::string value) {
  fmtp.entries.emplace_back(std::move(key), std::move(value));
}

}  // namespace

Result<std::shared_ptr<Format>> FromSDP(std::string_view media_type, const rtsp::Format& sdp) {
  auto f = FromSDPUntyped(media_type, sdp);
  if (!f) {
    // The result reads like "invalid H264 format 96: unsupported packetization mode: 3", with
    // "payload" in place of an empty encoding name.
    return errors::Errorf("invalid {} format {}: {}",
                          sdp.encoding.empty() ? "payload" : sdp.encoding, sdp.payload_type,
                          f.error());
  }
  (*f)->payload_type = sdp.payload_type;
  return f;
}

// H264

rtsp::Format H264::ToSDP() const {
  rtsp::Format out = Base(*this, "H264", 90000);
  // One copy serves the whole method, so the sets and the profile below agree even if
  // SafeSetParams runs meanwhile.
  Params p = SafeParams();
  Add(out.fmtp, "packetization-mode", std::to_string(packetization_mode));
  if (!p.sps.empty() || !p.pps.empty()) {
    std::string sets;
    if (!p.sps.empty()) sets = Base64Encode(p.sps);
    if (!p.pps.empty()) {
      // The comma is needed only when an SPS was written before the PPS.
      if (!sets.empty()) sets += ',';
      sets += Base64Encode(p.pps);
    }
    Add(out.fmtp, "sprop-parameter-sets", std::move(sets));
  }
  // The three bytes after the NAL header are the profile, the constraint flags and the level: an
  // SPS starting 67 42 C0 1E gives "42C01E". A shorter SPS has no such bytes, so the parameter is
  // left out.
  if (p.sps.size() >= 4) {
    Add(out.fmtp, "profile-level-id", HexEncode(Bytes(p.sps.begin() + 1, p.sps.begin() + 4), true));
  }
  return out;
}

// Returns a copy made while the lock is held, so the caller can use it without locking.
H264::Params H264::SafeParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

// Replaces both sets under one lock, so a reader never sees a new SPS with an old PPS. An empty
// argument clears that set.
void H264::SafeSetParams(Bytes sps, Bytes pps) {
  std::lock_guard lock(mu_);
  params_.sps = std::move(sps);
  params_.pps = std::move(pps);
}

// H265

rtsp::Format H265::ToSDP() const {
  rtsp::Format out = Base(*this, "H265", 90000);
  Params p = SafeParams();
  if (!p.vps.empty()) Add(out.fmtp, "sprop-vps", Base64Encode(p.vps));
  if (!p.sps.empty()) Add(out.fmtp, "sprop-sps", Base64Encode(p.sps));
  if (!p.pps.empty()) Add(out.fmtp, "sprop-pps", Base64Encode(p.pps));
  // H265FromSDP reads an absent value as 0, so leaving out a 0 loses nothing.
  if (max_don_diff != 0) Add(out.fmtp, "sprop-max-don-diff", std::to_string(max_don_diff));
  return out;
}

H265::Params H265::SafeParams() const {
  std::lock_guard lock(mu_);
  return params_;
}

// The three arguments share a type, so the compiler will not notice a swapped order.
void H265::SafeSetParams(Bytes vps, Bytes sps, Bytes pps) {
  std::lock_guard lock(mu_);
  params_.vps = std::move(vps);
  params_.sps = std::move(sps);
  params_.pps = std::move(pps);
}

// MPEG4Video

rtsp::Format MPEG4Video::ToSDP() const {
  rtsp::Format out = Base(*this, "MP4V-ES", 90000);
  Add(out.fmtp, "profile-level-id", std::to_string(profile_level_id));
  Bytes config = SafeParams();
  if (!config.empty()) Add(out.fmtp, "config", HexEncode(config, true));
  return out;
}

Bytes MPEG4Video::SafeParams() const {
  std::lock_guard lock(mu_);
  return config_;
}

void MPEG4Video::SafeSetParams(Bytes config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

// Audio formats

rtsp::Format MPEG4Audio::ToSDP() const {
  rtsp::Format out = Base(*this, "mpeg4-generic", clock_rate, channel_count);
  Add(out.fmtp, "profile-level-id", std::to_string(profile_level_id));
  Add(out.fmtp, "mode", mode);
  // A mode starting with "aac" has a nonzero size_length after parsing, so all three are written,
  // zeros included, as MPEG4AudioFromSDP insists on their presence.
  if (size_length > 0) {
    Add(out.fmtp, "sizelength", std::to_string(size_length));
    Add(out.fmtp, "indexlength", std::to_string(index_length));
    Add(out.fmtp, "indexdeltalength", std::to_string(index_delta_length));
  }
  if (!config.empty()) Add(out.fmtp, "config", HexEncode(config, false));
  return out;
}

rtsp::Format G711::ToSDP() const {
  // A single channel is left implicit, since the parser reads a missing count as 1.
  return Base(*this, mu_law ? "PCMU" : "PCMA", sample_rate,
              channel_count > 1 ? std::optional<uint32_t>(channel_count) : std::nullopt);
}

rtsp::Format LPCM::ToSDP() const {
  // The name is written even if the source had none: a bare payload type 10 goes out as L16 with
  // 44100 Hz and 2 channels, unless the source gave other values.
  std::string enc = bit_depth == 8 ? "L8" : bit_depth == 24 ? "L24" : "L16";
  return Base(*this, std::move(enc), sample_rate,
              channel_count > 1 ? std::optional<uint32_t>(channel_count) : std::nullopt);
}

rtsp::Format Opus::ToSDP() const {
  // The rtpmap of Opus always names two channels; the stream's own count is sprop-stereo.
  rtsp::Format out = Base(*this, "opus", 48000, 2);
  Add(out.fmtp, "sprop-stereo", channel_count >= 2 ? "1" : "0");
  return out;
}

// Simple formats

namespace {
// Declared without a body, so using Simple with a codec that has no specialisation below fails to
// compile.
template <Codec C>
struct SimpleTraits;
template <>
struct SimpleTraits<Codec::kAV1> {
  static constexpr std::string_view kType = "*format.AV1", kEncoding = "AV1";
};
template <>
struct SimpleTraits<Codec::kVP8> {
  static constexpr std::string_view kType = "*format.VP8", kEncoding = "VP8";
};
template <>
struct SimpleTraits<Codec::kVP9> {
  static constexpr std::string_view kType = "*format.VP9", kEncoding = "VP9";
};
template <>
struct SimpleTraits<Codec::kMJPEG> {
  // The encoding is the name used in SDP, which for this codec differs from the type name. It must
  // stay one that FromSDPUntyped recognises.
  static constexpr std::string_view kType = "*format.MJPEG", kEncoding = "JPEG";
};
template <>
struct SimpleTraits<Codec::kMPEG1Video> {
  static constexpr std::string_view kType = "*format.MPEG1Video", kEncoding = "MPV";
};
template <>
struct SimpleTraits<Codec::kMPEG1Audio> {
  static constexpr std::string_view kType = "*format.MPEG1Audio", kEncoding = "MPA";
};
template <>
struct SimpleTraits<Codec::kAC3> {
  static constexpr std::string_view kType = "*format.AC3", kEncoding = "AC3";
};
}  // namespace

template <Codec C>
std::string_view Simple<C>::TypeName() const {
  return SimpleTraits<C>::kType;
}

template <Codec C>
uint32_t Simple<C>::ClockRate() const {
  return clock_rate;
}

template <Codec C>
rtsp::Format Simple<C>::ToSDP() const {
  // A default rate put in by MakeSimple is written out like one that was given.
  rtsp::Format out = Base(*this, std::string(SimpleTraits<C>::kEncoding), clock_rate, channels);
  out.fmtp = fmtp;
  return out;
}

// The member templates are defined in this source file, so these instantiations make them
// available to others. A new codec needs a line here and a SimpleTraits specialisation.
template class Simple<Codec::kAV1>;
template class Simple<Codec::kVP8>;
template class Simple<Codec::kVP9>;
template class Simple<Codec::kMJPEG>;
template class Simple<Codec::kMPEG1Video>;
template class Simple<Codec::kMPEG1Audio>;
template class Simple<Codec::kAC3>;

}  // namespace format

// The returned pointer is borrowed and lives only as long as its record does. The first of several
// formats with the same payload type wins, and the result is null when none matches.
format::Format* Media::FindFormat(uint8_t payload_type) const {
  for (const auto& f : formats) {
    if (f && f->payload_type == payload_type) return f.get();
  }
  return nullptr;
}

// All or nothing: a media without formats, or a single format that fails to parse, discards the
// whole description.
Result<Description> DescriptionFromSDP(const SessionDescription& sdp,
                                       std::string_view content_base) {
  if (sdp.medias.empty()) return errors::New("no media in the session description");
  Description desc;
  desc.base_url = ResolveControl(content_base, sdp.control);
  desc.title = sdp.name;
  for (const auto& m : sdp.medias) {
    if (m.formats.empty()) return errors::Errorf("media {} has no formats", m.type);
    auto media = std::make_shared<Media>();
    media->type = m.type;
    media->control = MediaURL(content_base, sdp, m);
    for (const auto& f : m.formats) {
      // The media type goes along because MPEG4-GENERIC is parsed as audio only in an "audio"
      // media.
      TAMBLO_ASSIGN_OR_RETURN(auto record, format::FromSDP(m.type, f));
      media->formats.push_back(std::move(record));
    }
    desc.medias.push_back(std::move(media));
  }
  return desc;
}

// Expects no null entries among the medias or their formats, as it dereferences both directly.
SessionDescription DescriptionToSDP(const Description& desc) {
  SessionDescription sdp;
  // SDP does not allow an empty session name, and "-" is the usual filler.
  sdp.name = desc.title.empty() ? "-" : desc.title;
  sdp.connection = Connection{};
  for (size_t i = 0; i < desc.medias.size(); ++i) {
    const Media& media = *desc.medias[i];
    MediaDescription m;
    m.type = media.type;
    // RTSP agrees on the ports during SETUP, so the description names none.
    m.port = 0;
    m.protocol = "RTP/AVP";
    for (const auto& f : media.formats) m.formats.push_back(f->ToSDP());
    // The control is made from the position, "trackID=0" for the first media, and not from
    // media.control. Reordering the medias therefore changes which track an id refers to.
    m.control = fmt::format("trackID={}", i);
    sdp.medias.push_back(std::move(m));
  }
  return sdp;
}

}  // namespace tamblo::platform::rtsp
