// Session descriptions (RFC 4566) as RTSP servers send them in DESCRIBE answers and publishers
// in ANNOUNCE requests.
//
// `ParseSessionDescription` reads a description line by line (CRLF or LF); it is lenient about
// the order of the lines, as cameras are, but every line must be "<letter>=<text>" and the
// lines it interprets (v=, o=, c=, m=, a=rtpmap, a=fmtp, a=control, direction attributes) must
// be well formed. Each media's formats carry their rtpmap (encoding, clock rate, channels;
// the RFC 3551 defaults for static payload types without one) and their fmtp parameters as an
// ordered key/value list. Attributes not interpreted, and other lines, are kept in order and
// written back.
//
// `ResolveControl` turns a control attribute into the URL to SETUP, against the content base
// of the DESCRIBE answer.
//
// All types are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::rtsp {

// Format parameters of an a=fmtp line, in order: "packetization-mode=1;profile-level-id=42e01f".
struct FmtpParams {
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of a key (compared without regard to case).
  std::optional<std::string_view> Get(std::string_view key) const;
  // "k=v;k=v" (a key with an empty value is written alone).
  std::string Format() const;
  bool empty() const { return entries.empty(); }
  bool operator==(const FmtpParams&) const = default;
};
FmtpParams ParseFmtpParams(std::string_view text);

// One payload format of a media.
struct Format {
  uint8_t payload_type = 0;
  std::string encoding;              // "H264", "H265", "MPEG4-GENERIC"; empty when unknown
  uint32_t clock_rate = 0;           // 0 when unknown
  std::optional<uint32_t> channels;  // encoding parameters of audio ("/2")
  FmtpParams fmtp;
  bool operator==(const Format&) const = default;
};

enum class Direction { kUnspecified, kSendRecv, kSendOnly, kRecvOnly, kInactive };

struct Connection {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Connection&) const = default;
};

struct Attribute {
  std::string name;
  std::optional<std::string> value;  // unset for a property attribute ("a=recvonly")
  bool operator==(const Attribute&) const = default;
};

struct MediaDescription {
  std::string type;  // "video", "audio", "application"
  uint16_t port = 0;
  std::optional<uint32_t> port_count;
  std::string protocol = "RTP/AVP";
  std::vector<Format> formats;       // in the order of the m= line
  std::optional<std::string> title;  // i=
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;  // b= values ("AS:5000")
  std::string control;                  // a=control, empty when absent
  Direction direction = Direction::kUnspecified;
  std::vector<Attribute> attributes;  // the other attributes, in order

  // The format of a payload type, or nullptr.
  const Format* FindFormat(uint8_t payload_type) const;
  bool operator==(const MediaDescription&) const = default;
};

struct Origin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
  bool operator==(const Origin&) const = default;
};

struct SessionDescription {
  Origin origin;
  std::string name = "-";           // s=
  std::optional<std::string> info;  // i=
  std::optional<std::string> uri;   // u=
  std::optional<Connection> connection;
  std::vector<std::string> bandwidths;
  std::vector<std::string> times = {"0 0"};  // t= values
  std::string control;
  Direction direction = Direction::kUnspecified;
  std::vector<Attribute> attributes;
  // Lines of other types (e=, p=, z=, k=, r=) before the first m=, in order.
  std::vector<std::pair<char, std::string>> other_lines;
  std::vector<MediaDescription> medias;

  // The description text, lines ended by CRLF.
  std::string Marshal() const;
  bool operator==(const SessionDescription&) const = default;
};

Result<SessionDescription> ParseSessionDescription(std::string_view text);

// The URL named by a control attribute: an absolute URL as it is; "*" or empty: the base;
// otherwise the control appended to the base with one "/" between (the resolution that RTSP
// servers expect in practice, also when the base has no trailing slash).
std::string ResolveControl(std::string_view base, std::string_view control);

// The URL to SETUP for a media: its control resolved against the session's control resolved
// against the content base (the Content-Base header, else Content-Location, else the request
// URL).
std::string MediaURL(std::string_view content_base, const SessionDescription& session,
                     const MediaDescription& media);

}  // namespace tamblo::platform::rtsp
