// RTSP 1.0 messages (RFC 2326) and the interleaved binary frames that share their TCP stream.
//
// `StreamParser` is fed the bytes read from a connection in pieces of any size and hands back
// complete messages in order: requests, responses and '$' frames (channel, 16-bit length,
// payload) carrying RTP/RTCP; `NextView` hands the frames out as views into its buffer. Header
// names compare without regard to case; a body is read when Content-Length announces one. The
// parser bounds what a peer can make it hold: the header block and the body have maximum sizes, and
// exceeding either is an error, as is any malformed line. After an error the parser stays failed;
// the connection has to be dropped.
//
// `Request::Serialize` and `Response::Serialize` write a message, with Content-Length set from
// the body; they refuse texts that would break the framing (CR, LF or NUL in the start line or
// a header). `SerializeFrame` writes one interleaved frame.
//
// The helpers at the end parse and write the CSeq, Session and Transport headers.
//
// All types are plain values; a StreamParser belongs to one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::rtsp {

// The protocol text of every start line.
inline constexpr std::string_view kVersion = "RTSP/1.0";

// Failures of parsing carry this sentinel as their cause (errors::Is).
inline const Error ErrMalformed = errors::New("malformed RTSP message");
// A header block or body over the parser's limits.
inline const Error ErrTooLarge = errors::New("RTSP message too large");

// Header fields in the order received or added; names keep their spelling and are looked up
// without regard to ASCII case.
class Headers {
 public:
  // Appends a field (a name may occur more than once).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field, or appends it.
  void Set(std::string_view name, std::string value);
  // Removes every field of that name.
  void Remove(std::string_view name);
  // The value of the first field of that name, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The values of all fields of that name, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "OPTIONS", "DESCRIBE", ...
  std::string url;     // the request URI, "*" for a request about the server itself
  Headers headers;
  std::string body;

  // The message text. Content-Length is written for a non-empty body (replacing any given).
  Result<std::string> Serialize() const;
};

struct Response {
  int status_code = 200;
  std::string reason;  // "OK"; when empty the standard phrase of the code is written
  Headers headers;
  std::string body;

  Result<std::string> Serialize() const;
};

// One '$' frame of the interleaved transport: the channel of a SETUP's interleaved pair and
// one RTP or RTCP packet.
struct InterleavedFrame {
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
};

using Message = std::variant<Request, Response, InterleavedFrame>;

// An interleaved frame seen in place: the payload points into the parser's buffer and stays
// valid until the parser is next fed or asked for a message.
struct InterleavedFrameView {
  uint8_t channel = 0;
  std::span<const uint8_t> payload;
};

// A message as StreamParser::NextView returns it: frames are not copied.
using MessageView = std::variant<Request, Response, InterleavedFrameView>;

// Writes a frame; fails when the payload exceeds 65535 bytes.
Result<std::string> SerializeFrame(uint8_t channel, std::span<const uint8_t> payload);

// The standard reason phrase of a status code ("OK", "Unauthorized", "Session Not Found"),
// empty for an unknown code.
std::string_view ReasonPhrase(int status_code);

struct ParserLimits {
  // The start line and all header lines together, line ends included.
  size_t max_header_bytes = 64 * 1024;
  // The largest Content-Length accepted.
  size_t max_body_bytes = 1024 * 1024;
};

class StreamParser {
 public:
  explicit StreamParser(ParserLimits limits = {});

  // Appends bytes read from the connection.
  void Feed(std::string_view bytes);
  void Feed(std::span<const uint8_t> bytes);

  // The next complete message, or nullopt when more bytes are needed. Fails (ErrMalformed,
  // ErrTooLarge) on bad input, and from then on with the same error.
  Result<std::optional<Message>> Next();
  // The same, except that an interleaved frame comes as a view into the buffer instead of a
  // copy, for a receiver that handles each frame before asking for the next.
  Result<std::optional<MessageView>> NextView();

  // Bytes received and not yet returned as part of a message.
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  // A complete frame at the start of the unparsed bytes (after any blank lines, which it
  // skips), taken.
  std::optional<InterleavedFrameView> TakeFrame();
  Result<std::optional<Message>> ParseMessage();
  Result<std::optional<Message>> TakeBody(std::string_view data);
  void Compact();

  ParserLimits limits_;
  std::string buffer_;
  size_t offset_ = 0;  // start of the unparsed bytes in buffer_
  std::optional<Error> failed_;
  // Progress on the message in hand, relative to offset_, so that bytes arriving in small
  // pieces are not scanned again: where the search for the end of the header block resumes,
  // and a message whose header block is parsed and whose body is still arriving.
  size_t scanned_ = 0;
  std::optional<Message> pending_;
  size_t pending_body_start_ = 0;
  size_t pending_body_length_ = 0;
};

// CSeq of a message: a decimal number. Fails when absent or malformed.
Result<uint32_t> GetCSeq(const Headers& headers);

// The Session header: "id" or "id;timeout=60".
struct SessionHeader {
  std::string id;
  std::optional<uint32_t> timeout_seconds;  // as announced by the server; RFC default 60 s

  std::string Format() const;
};
Result<SessionHeader> ParseSession(std::string_view value);

// A pair of ports ("client_port=5000-5001") or interleaved channels ("interleaved=0-1").
struct Range {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const Range&) const = default;
};

enum class LowerTransport { kUDP, kTCP };

// One transport specification of a Transport header (RFC 2326 12.39).
struct Transport {
  std::string profile = "RTP/AVP";  // the protocol and profile, "RTP/AVP" or "RTP/SAVP"
  LowerTransport lower = LowerTransport::kUDP;
  std::optional<bool> unicast;  // true: "unicast", false: "multicast", unset: not given
  std::optional<Range> interleaved;
  std::optional<Range> client_port;
  std::optional<Range> server_port;
  std::optional<uint32_t> ssrc;     // written and read as 8 hexadecimal digits
  std::optional<std::string> mode;  // "PLAY", "RECORD" (unquoted)
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<uint32_t> ttl;

  bool operator==(const Transport&) const = default;
  // "RTP/AVP/TCP;unicast;interleaved=0-1", parameters in a fixed order.
  std::string Format() const;
};

// The comma-separated transport specifications of a header value, in order. Unknown
// parameters are skipped; malformed known ones fail.
Result<std::vector<Transport>> ParseTransports(std::string_view value);

}  // namespace tamblo::platform::rtsp
