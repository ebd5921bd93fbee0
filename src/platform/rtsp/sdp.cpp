/*
 * Turns SDP text into a SessionDescription, writes one back as text, and joins control attributes
 * into URLs. Parsing is a single pass: the first m= line switches the target from the session to a
 * media, and later shared lines such as c=, b= and a= go to the latest media. Attributes pass
 * through ApplyAttribute, which either fills typed fields or hands the attribute back to be stored
 * as text. Marshal writes its own fixed line order rather than the input's. The first malformed
 * line ends the parse with an error, so no partly filled description gets out.
 */
#include "platform/rtsp/sdp.h"

#include "base/text.h"
#include "platform/rtsp/internal.h"
#include "platform/rtsp/message.h"

namespace tamblo::platform::rtsp {

using internal::ParseUint;
using text::EqualsIgnoreCase;

namespace {

Error Bad(std::string_view what, std::string_view line) {
  return errors::Errorf("{}: invalid SDP {}: {}", ErrMalformed, what, text::Quote(line));
}

// Splits on runs of spaces and tabs, so repeated, leading or trailing blanks yield no empty
// fields. The views point into s and must not outlive it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<Connection> ParseConnection(std::string_view v) {
  auto f = Fields(v);
  if (f.size() != 3) return Bad("connection", v);
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

std::string FormatConnection(const Connection& c) {
  return fmt::format("{} {} {}", c.net_type, c.addr_type, c.address);
}

std::optional<Direction> DirectionOf(std::string_view name) {
  if (name == "sendrecv") return Direction::kSendRecv;
  if (name == "sendonly") return Direction::kSendOnly;
  if (name == "recvonly") return Direction::kRecvOnly;
  if (name == "inactive") return Direction::kInactive;
  return std::nullopt;
}

// kUnspecified gives an empty string, so Marshal tests for it first; otherwise it would write a
// bare "a=" line.
std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
    default:
      return "";
  }
}

// RFC 3551 static payload types.
void StaticFormat(Format& f) {
  // Runs while the m= line is read, before any a=rtpmap, so an explicit rtpmap overrides these
  // defaults. A payload type not in the table, such as 96, keeps an empty encoding and rate 0,
  // which Marshal takes as unknown.
  struct Entry {
    uint8_t pt;
    const char* name;
    uint32_t rate;
    uint32_t channels;
  };
  static constexpr Entry kTable[] = {
      {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},
      {5, "DVI4", 8000, 1},   {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},
      {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},   {10, "L16", 44100, 2},
      {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
      {14, "MPA", 90000, 0},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1},
      {17, "DVI4", 22050, 1}, {18, "G729", 8000, 1},  {25, "CelB", 90000, 0},
      {26, "JPEG", 90000, 0}, {28, "nv", 90000, 0},   {31, "H261", 90000, 0},
      {32, "MPV", 90000, 0},  {33, "MP2T", 90000, 0}, {34, "H263", 90000, 0},
  };
  for (const auto& e : kTable) {
    if (e.pt == f.payload_type) {
      f.encoding = e.name;
      f.clock_rate = e.rate;
      // Mono and video entries leave channels unset, so type 0 is written as "PCMU/8000" and type
      // 10 as "L16/44100/2".
      if (e.channels > 1) f.channels = e.channels;
      return;
    }
  }
}

// Interprets an attribute of a media (or of the session when media is null). Returns false
// when it is not one of the interpreted ones.
Result<bool> ApplyAttribute(std::string_view name, std::optional<std::string_view> value,
                            std::string_view line, std::string& control, Direction& direction,
                            MediaDescription* media) {
  // A bare "a=control" without a value fails this test and the direction test below, and ends up
  // among the plain attributes.
  if (name == "control" && value) {
    control = std::string(text::TrimSpace(*value));
    return true;
  }
  if (!value) {
    if (auto d = DirectionOf(name)) {
      direction = *d;
      return true;
    }
    return false;
  }
  // Session-level rtpmap and fmtp have no format list to apply to, so they are kept as text.
  if (media == nullptr || (name != "rtpmap" && name != "fmtp")) return false;
  std::string_view v = text::TrimSpace(*value);
  size_t sp = v.find_first_of(" \t");
  auto pt = ParseUint(v.substr(0, sp), 127);
  // A payload type that is not a number fails the whole parse, while a valid one missing from the
  // m= line is only kept as text.
  if (!pt) return Bad(std::string(name), line);
  Format* format = nullptr;
  for (auto& f : media->formats) {
    if (f.payload_type == *pt) format = &f;
  }
  // An attribute for a payload type the m= line does not list is kept as it is.
  if (format == nullptr) return false;
  // With no blank after the payload type sp is npos, and substr(npos) would throw. The empty rest
  // then fails as an rtpmap.
  std::string_view rest =
      sp == std::string_view::npos ? std::string_view() : text::TrimSpace(v.substr(sp));
  if (name == "fmtp") {
    format->fmtp = ParseFmtpParams(rest);
    return true;
  }
  // "H264/90000", "MPEG4-GENERIC/48000/2"
  auto parts = internal::Split(rest, '/');
  if (parts.size() < 2 || parts.size() > 3 || text::TrimSpace(parts[0]).empty()) {
    return Bad("rtpmap", line);
  }
  auto rate = ParseUint(parts[1], UINT32_MAX);
  // Zero is refused because a clock_rate of 0 means unknown in Format and would make Marshal drop
  // the rtpmap.
  if (!rate || *rate == 0) return Bad("rtpmap", line);
  format->encoding = std::string(text::TrimSpace(parts[0]));
  format->clock_rate = *rate;
  // Clears the static default: type 10 starts with 2 channels, but "a=rtpmap:10 L16/44100" must
  // leave the count unset.
  format->channels.reset();
  if (parts.size() == 3) {
    auto ch = ParseUint(parts[2], 255);
    if (!ch || *ch == 0) return Bad("rtpmap", line);
    format->channels = *ch;
  }
  return true;
}

void WriteAttributes(std::string& out, const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) {
    out += "a=" + a.name;
    // A value that is set but empty still writes the colon, so "a=x:" and "a=x" stay distinct.
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
  }
}

// Requires a non-empty scheme before "://" that starts with a letter. A relative control with
// "://" further in, after a slash, is not absolute, because '/' is not a scheme character.
bool IsAbsoluteURL(std::string_view s) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The first entry wins when a key repeats. The view points into entries and is valid only while
// that entry is left unchanged.
std::optional<std::string_view> FmtpParams::Get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (EqualsIgnoreCase(k, key)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string FmtpParams::Format() const {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!out.empty()) out += ';';
    out += k;
    if (!v.empty()) out += "=" + v;
  }
  return out;
}

FmtpParams ParseFmtpParams(std::string_view s) {
  FmtpParams out;
  for (auto piece : internal::Split(s, ';')) {
    auto [k, v] = internal::SplitKeyValue(piece);
    // Pieces without a key are dropped, for example the one after a trailing ';'.
    if (k.empty()) continue;
    out.entries.emplace_back(std::string(k), std::string(v));
  }
  return out;
}

// Returns a pointer into formats, which adding or removing formats can invalidate.
const Format* MediaDescription::FindFormat(uint8_t payload_type) const {
  for (const auto& f : formats) {
    if (f.payload_type == payload_type) return &f;
  }
  return nullptr;
}

Result<SessionDescription> ParseSessionDescription(std::string_view s) {
  SessionDescription out;
  // The default holds "0 0"; without this, parsed t= lines would be added after it. The default is
  // put back at the end if no t= line came.
  out.times.clear();
  bool seen_version = false;
  MediaDescription* media = nullptr;
  for (auto raw : internal::Split(s, '\n')) {
    std::string_view line = raw;
    // Splitting on '\n' leaves the '\r' of a CRLF ending, which would otherwise become part of the
    // stored values.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::TrimSpace(line).empty()) continue;
    // The size test comes first so that line[1] is never read past the end. Leading blanks and
    // upper-case type letters are errors.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Bad("line", line);
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    switch (type) {
      case 'v':
        if (text::TrimSpace(value) != "0" || seen_version) return Bad("version", line);
        seen_version = true;
        break;
      case 'o': {
        auto f = Fields(value);
        if (f.size() != 6) return Bad("origin", line);
        out.origin = Origin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                            std::string(f[3]), std::string(f[4]), std::string(f[5])};
        break;
      }
      case 's':
        out.name = std::string(value);
        break;
      case 'm': {
        auto f = Fields(value);
        if (f.size() < 3) return Bad("media", line);
        MediaDescription m;
        m.type = std::string(f[0]);
        // "49170/2" gives port 49170 and port_count 2. Without a slash the whole field is the port
        // and port_count stays unset.
        auto slash = f[1].find('/');
        auto port = ParseUint(f[1].substr(0, slash), 65535);
        if (!port) return Bad("media port", line);
        m.port = static_cast<uint16_t>(*port);
        if (slash != std::string_view::npos) {
          auto count = ParseUint(f[1].substr(slash + 1), 65535);
          if (!count) return Bad("media port", line);
          m.port_count = *count;
        }
        m.protocol = std::string(f[2]);
        // Formats start at the fourth field. A media with none is accepted, but a format that is
        // not a number fails the parse.
        for (size_t i = 3; i < f.size(); ++i) {
          auto pt = ParseUint(f[i], 127);
          if (!pt) return Bad("payload type", line);
          Format fmt;
          fmt.payload_type = static_cast<uint8_t>(*pt);
          StaticFormat(fmt);
          m.formats.push_back(std::move(fmt));
        }
        out.medias.push_back(std::move(m));
        // Taken again after each push_back, since growth of the vector may move the elements and
        // leave the old pointer dangling.
        media = &out.medias.back();
        break;
      }
      // Here and in the b=, i= and a= cases, a null media means the line belongs to the session. A
      // later c= replaces the earlier one at its level, while b= lines add up.
      case 'c': {
        TAMBLO_ASSIGN_OR_RETURN(auto c, ParseConnection(value));
        (media ? media->connection : out.connection) = std::move(c);
        break;
      }
      case 'b':
        (media ? media->bandwidths : out.bandwidths).emplace_back(value);
        break;
      case 'i':
        (media ? media->title : out.info) = std::string(value);
        break;
      case 't':
        // t= and u= exist only at session level, so after an m= line they are an error instead of
        // being moved to the session.
        if (media) return Bad("line order", line);
        out.times.emplace_back(value);
        break;
      case 'u':
        if (media) return Bad("line order", line);
        out.uri = std::string(value);
        break;
      case 'a': {
        // Only the first colon separates name from value, so a control value that is a URL keeps
        // its own colons.
        size_t colon = value.find(':');
        std::string_view name = value.substr(0, colon);
        std::optional<std::string_view> val;
        if (colon != std::string_view::npos) val = value.substr(colon + 1);
        TAMBLO_ASSIGN_OR_RETURN(
            bool used, ApplyAttribute(name, val, line, media ? media->control : out.control,
                                      media ? media->direction : out.direction, media));
        // The untrimmed value is stored, so Marshal writes the attribute back as it was read.
        if (!used) {
          Attribute a{std::string(name), val ? std::optional<std::string>(*val) : std::nullopt};
          (media ? media->attributes : out.attributes).push_back(std::move(a));
        }
        break;
      }
      default:
        // e=, p=, z=, k=, r= and letters of extensions; media-level ones (k=) are dropped.
        if (!media) out.other_lines.emplace_back(type, std::string(value));
        break;
    }
  }
  // Checked after the loop because v= may stand on any line. Empty input also ends here.
  if (!seen_version) return errors::Errorf("{}: SDP without version line", ErrMalformed);
  if (out.times.empty()) out.times.push_back("0 0");
  return out;
}

std::string SessionDescription::Marshal() const {
  std::string out = "v=0\r\n";
  out += fmt::format("o={} {} {} {} {} {}\r\n", origin.username, origin.session_id,
                     origin.session_version, origin.net_type, origin.addr_type, origin.address);
  out += "s=" + (name.empty() ? std::string("-") : name) + "\r\n";
  if (info) out += "i=" + *info + "\r\n";
  if (uri) out += "u=" + *uri + "\r\n";
  // other_lines is walked twice because SDP fixes the order: e= and p= go before c=, the remaining
  // types after t=.
  for (const auto& [type, value] : other_lines) {
    if (type == 'e' || type == 'p') out += fmt::format("{}={}\r\n", type, value);
  }
  if (connection) out += "c=" + FormatConnection(*connection) + "\r\n";
  for (const auto& b : bandwidths) out += "b=" + b + "\r\n";
  for (const auto& t : times) out += "t=" + t + "\r\n";
  for (const auto& [type, value] : other_lines) {
    if (type != 'e' && type != 'p') out += fmt::format("{}={}\r\n", type, value);
  }
  if (!control.empty()) out += "a=control:" + control + "\r\n";
  if (direction != Direction::kUnspecified)
    out += fmt::format("a={}\r\n", DirectionName(direction));
  WriteAttributes(out, attributes);
  for (const auto& m : medias) {
    out += fmt::format("m={} {}", m.type, m.port);
    if (m.port_count) out += fmt::format("/{}", *m.port_count);
    out += " " + m.protocol;
    for (const auto& f : m.formats) out += fmt::format(" {}", f.payload_type);
    out += "\r\n";
    if (m.title) out += "i=" + *m.title + "\r\n";
    if (m.connection) out += "c=" + FormatConnection(*m.connection) + "\r\n";
    for (const auto& b : m.bandwidths) out += "b=" + b + "\r\n";
    for (const auto& f : m.formats) {
      // Static payload types were given an encoding and rate in parsing, so they get an explicit
      // rtpmap here even if the input had none.
      if (!f.encoding.empty() && f.clock_rate != 0) {
        out += fmt::format("a=rtpmap:{} {}/{}", f.payload_type, f.encoding, f.clock_rate);
        if (f.channels) out += fmt::format("/{}", *f.channels);
        out += "\r\n";
      }
      if (!f.fmtp.empty()) out += fmt::format("a=fmtp:{} {}\r\n", f.payload_type, f.fmtp.Format());
    }
    WriteAttributes(out, m.attributes);
    if (m.direction != Direction::kUnspecified) {
      out += fmt::format("a={}\r\n", DirectionName(m.direction));
    }
    if (!m.control.empty()) out += "a=control:" + m.control + "\r\n";
  }
  return out;
}

std::string ResolveControl(std::string_view base, std::string_view control) {
  if (control.empty() || control == "*") return std::string(base);
  if (IsAbsoluteURL(control)) return std::string(control);
  std::string out(base);
  // At most one of these two steps applies. "live" and "track1" gain a slash, "live/" and
  // "/track1" lose one, and both give "live/track1".
  if (!text::HasSuffix(out, "/") && !text::HasPrefix(control, "/")) out += '/';
  if (text::HasSuffix(out, "/") && text::HasPrefix(control, "/")) control.remove_prefix(1);
  out += control;
  return out;
}

// The session control is applied first: "*" or empty keeps content_base, and an absolute one
// replaces it. An absolute media control then overrides both.
std::string MediaURL(std::string_view content_base, const SessionDescription& session,
                     const MediaDescription& media) {
  return ResolveControl(ResolveControl(content_base, session.control), media.control);
}

}  // namespace tamblo::platform::rtsp
