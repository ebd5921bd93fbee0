/*
 * Converts RTSP messages and interleaved binary frames to and from bytes. The Serialize methods
 * check each part before joining it, so that no value can add lines of its own. In the other
 * direction, StreamParser collects bytes through Feed and hands out one message per call of Next
 * or NextView; an empty optional means that more bytes are needed, and an error is final for that
 * parser. Its position lives in offset_, scanned_ and pending_, which let a message arrive in
 * pieces of any size. The functions at the end translate single header values, such as Session and
 * Transport, to records and back.
 */
#include "platform/rtsp/message.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "platform/rtsp/internal.h"

namespace tamblo::platform::rtsp {

using internal::ParseUint;
using text::EqualsIgnoreCase;

namespace {

// Token characters of RFC 2616 2.2, the alphabet of header names and methods.
bool IsTokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed or not: as signed values they are
  // negative and fall under the first test, as unsigned ones they fall under the second.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// True when s holds a byte that would end or break a line of the message.
bool BreaksLine(std::string_view s) {
  // The length is given explicitly because the NUL in the literal would otherwise end the set
  // after CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Error Malformed(std::string_view what) { return errors::Errorf("{}: {}", ErrMalformed, what); }

// Strips one trailing CR of a line split at LF.
std::string_view Chomp(std::string_view line) {
  // Takes off one CR at most, so a line ended by a bare LF works too, and a second CR stays
  // visible to the caller.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Appends to out as it goes, so after an error out holds part of a message; both callers return
// the error and drop the string.
Status WriteHeaders(const Headers& headers, const std::string& body, std::string& out) {
  for (const auto& [name, value] : headers.fields()) {
    // A Content-Length set by the caller is ignored, since the real one is computed from the body
    // below and two of them could disagree.
    if (EqualsIgnoreCase(name, "Content-Length")) continue;
    if (!IsToken(name)) return Malformed(fmt::format("invalid header name {}", text::Quote(name)));
    if (BreaksLine(value)) {
      return Malformed(fmt::format("invalid value of header {}", text::Quote(name)));
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // An empty body gets no Content-Length; ParseMessage takes a missing one as length 0.
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return OkStatus();
}

// "a-b", or "a" meaning a pair starting at a.
std::optional<Range> ParseRange(std::string_view value, uint32_t max) {
  auto dash = value.find('-');
  // Without a dash the position is npos and substr takes the whole value.
  auto first = ParseUint(value.substr(0, dash), max);
  if (!first) return std::nullopt;
  // A single number stands for itself and the next one: "8000" gives 8000-8001.
  Range r{*first, *first + 1};
  if (dash != std::string_view::npos) {
    auto second = ParseUint(value.substr(dash + 1), max);
    if (!second) return std::nullopt;
    r.second = *second;
  }
  // Matters for the form without a dash, where second was computed: with max 65535, "65535" would
  // give 65536 and is refused.
  if (r.second > max) return std::nullopt;
  return r;
}

std::string FormatRange(const Range& r) { return fmt::format("{}-{}", r.first, r.second); }

std::string_view Unquote(std::string_view v) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// Never replaces: repeated names are kept side by side in the order they were added.
void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Drops every field of that name, in any case, and appends the new one, so the field moves to the
// end. The name must not be a view into these same headers, because Remove runs before it is
// copied.
void Headers::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

// The first of several equal names wins. The returned view points into the stored value and lasts
// only until the headers change.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) out.emplace_back(v);
  }
  return out;
}

Result<std::string> Request::Serialize() const {
  if (!IsToken(method)) return Malformed(fmt::format("invalid method {}", text::Quote(method)));
  // White space in the URL would split the request line into more than three parts, which
  // ParseMessage refuses.
  if (url.empty() || url.find_first_of(" \t") != std::string::npos || BreaksLine(url)) {
    return Malformed(fmt::format("invalid request URL {}", text::Quote(url)));
  }
  std::string out = fmt::format("{} {} {}\r\n", method, url, kVersion);
  TAMBLO_RETURN_IF_ERROR(WriteHeaders(headers, body, out));
  return out;
}

Result<std::string> Response::Serialize() const {
  // Keeps the code at exactly three digits, as the parser requires on the way back.
  if (status_code < 100 || status_code > 999) {
    return Malformed(fmt::format("invalid status code {}", status_code));
  }
  // An explicit reason takes precedence over the standard phrase. For a code ReasonPhrase does not
  // list, the phrase is empty and the line ends in a space after the code, which the parser
  // accepts.
  std::string_view phrase = reason.empty() ? ReasonPhrase(status_code) : reason;
  if (BreaksLine(phrase)) return Malformed("invalid reason phrase");
  std::string out = fmt::format("{} {} {}\r\n", kVersion, status_code, phrase);
  TAMBLO_RETURN_IF_ERROR(WriteHeaders(headers, body, out));
  return out;
}

Result<std::string> SerializeFrame(uint8_t channel, std::span<const uint8_t> payload) {
  // The length field of a frame has two bytes, so 65535 is the largest payload it can express.
  if (payload.size() > 0xffff) {
    return errors::Errorf("interleaved frame of {} bytes exceeds 65535", payload.size());
  }
  std::string out;
  out.reserve(4 + payload.size());
  out += '$';
  out += static_cast<char>(channel);
  // High byte first: a payload of 300 bytes is written as 0x01 0x2c.
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xff);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

// The results view string literals and so never expire. An unlisted code gives an empty phrase,
// not an error.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 250:
      return "Low on Storage Space";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Time-out";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Large";
    case 415:
      return "Unsupported Media Type";
    case 451:
      return "Parameter Not Understood";
    case 452:
      return "Conference Not Found";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 456:
      return "Header Field Not Valid for Resource";
    case 457:
      return "Invalid Range";
    case 458:
      return "Parameter Is Read-Only";
    case 459:
      return "Aggregate operation not allowed";
    case 460:
      return "Only aggregate operation allowed";
    case 461:
      return "Unsupported transport";
    case 462:
      return "Destination unreachable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Time-out";
    case 505:
      return "RTSP Version not supported";
    case 551:
      return "Option not supported";
    default:
      return "";
  }
}

StreamParser::StreamParser(ParserLimits limits) : limits_(limits) {}

// Compact and append may both move the buffer, so a frame view from NextView must be used up
// before the next Feed.
void StreamParser::Feed(std::string_view bytes) {
  Compact();
  buffer_.append(bytes);
}

void StreamParser::Feed(std::span<const uint8_t> bytes) {
  Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Drops the consumed bytes in front of offset_. scanned_ and pending_body_start_ count from
// offset_, not from the start of the buffer, so they stay right without adjustment.
void StreamParser::Compact() {
  if (offset_ == 0) return;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
  } else {
    buffer_.erase(0, offset_);
  }
  offset_ = 0;
}

Result<std::optional<Message>> StreamParser::Next() {
  if (failed_) return *failed_;
  auto result = ParseMessage();
  // The error is kept and returned by every later call. A failed parse does not move past the bad
  // message, and there is no reliable point at which to pick up the stream again.
  if (!result) failed_ = result.error();
  return result;
}

// Like Next, but a frame's payload is a view into the buffer instead of a copy. Requests and
// responses are moved out and own their data.
Result<std::optional<MessageView>> StreamParser::NextView() {
  if (failed_) return *failed_;
  if (auto frame = TakeFrame()) return std::optional<MessageView>(*frame);
  auto result = ParseMessage();
  if (!result) {
    failed_ = result.error();
    return result.error();
  }
  if (!result->has_value()) return std::optional<MessageView>();
  // ParseMessage returns frames only when TakeFrame has not taken them: never here.
  return std::visit(
      [](auto& m) -> std::optional<MessageView> {
        // visit must compile for each alternative of Message, so frames need a branch even though
        // they do not reach it.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, InterleavedFrame>) {
          return std::nullopt;
        } else {
          return std::optional<MessageView>(std::move(m));
        }
      },
      **result);
}

// Takes a complete frame from the front of the unread bytes. Leading blank lines are consumed even
// when no frame follows, so ParseMessage, which calls this first, sees the first real byte of a
// message.
std::optional<InterleavedFrameView> StreamParser::TakeFrame() {
  std::string_view data(buffer_);
  data.remove_prefix(offset_);
  // Blank lines between messages are tolerated (some peers end a body with an extra CRLF).
  size_t skip = 0;
  while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
  offset_ += skip;
  data.remove_prefix(skip);
  // Four bytes are the marker, the channel and the length; with fewer the length cannot be read
  // yet.
  if (data.size() < 4 || data[0] != '$') return std::nullopt;
  // The casts to uint8_t keep a length byte of 0x80 or more from being sign-extended. 0x01 0x2c
  // gives 256 + 44 = 300.
  size_t length = (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
  // Nothing of the frame is consumed here, so the next call starts again at its '$'.
  if (data.size() < 4 + length) return std::nullopt;
  InterleavedFrameView frame;
  frame.channel = static_cast<uint8_t>(data[1]);
  // Points into buffer_ and stays valid while only offset_ moves, that is, until the next Feed.
  frame.payload = {reinterpret_cast<const uint8_t*>(data.data()) + 4, length};
  offset_ += 4 + length;
  return frame;
}

// Returns a frame if one is complete, otherwise finds the end of the header block, checks and
// parses it, and leaves the rest to TakeBody. Until a message is complete offset_ stays at its
// first byte.
Result<std::optional<Message>> StreamParser::ParseMessage() {
  if (auto frame = TakeFrame()) {
    InterleavedFrame copy;
    copy.channel = frame->channel;
    copy.payload.assign(frame->payload.begin(), frame->payload.end());
    return std::optional<Message>(std::move(copy));
  }
  std::string_view data(buffer_);
  data.remove_prefix(offset_);
  // An incomplete frame waits for more bytes.
  if (data.empty() || data[0] == '$') return std::optional<Message>();

  // The headers were parsed by an earlier call and only the body was short, so they are not
  // scanned or parsed again.
  if (pending_) return TakeBody(data);

  // The header block ends at the first empty line.
  size_t end = std::string_view::npos;
  size_t body_start = 0;
  // Resumes at the first line that had no LF last time. After "A\r\nB" scanned_ is 3, and the next
  // call starts at "B" instead of going over the finished lines again.
  for (size_t pos = scanned_; pos < data.size();) {
    size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      scanned_ = pos;
      break;
    }
    std::string_view line = Chomp(data.substr(pos, lf - pos));
    // Both "\r\n" and a bare "\n" count as the empty line. end excludes that line but keeps the LF
    // of the line before it.
    if (line.empty()) {
      end = pos;
      body_start = lf + 1;
      break;
    }
    pos = lf + 1;
  }
  if (end == std::string_view::npos) {
    // Limits a block that has not ended yet; otherwise the buffer would grow for as long as no
    // empty line came.
    if (data.size() > limits_.max_header_bytes) {
      return errors::Errorf("{}: header block over {} bytes", ErrTooLarge,
                            limits_.max_header_bytes);
    }
    return std::optional<Message>();
  }
  // A block that arrives complete in one Feed never passes the check above, so its size, with the
  // empty line, is tested here.
  if (body_start > limits_.max_header_bytes) {
    return errors::Errorf("{}: header block over {} bytes", ErrTooLarge, limits_.max_header_bytes);
  }
  std::string_view head = data.substr(0, end);
  if (head.find('\0') != std::string_view::npos) return Malformed("NUL byte in header");
  // A CR is only valid as part of a line end (head ends with the LF of its last line).
  for (size_t cr = head.find('\r'); cr != std::string_view::npos; cr = head.find('\r', cr + 1)) {
    // In "a\r\r\n" the first CR is followed by another CR and is refused; Chomp would have removed
    // only the last one.
    if (cr + 1 >= head.size() || head[cr + 1] != '\n') return Malformed("CR inside a header line");
  }

  // Start line.
  size_t lf = head.find('\n');
  std::string_view start = Chomp(head.substr(0, lf));
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);

  Headers headers;
  while (!rest.empty()) {
    size_t next = rest.find('\n');
    std::string_view line = Chomp(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Malformed(fmt::format("header line without colon {}", text::Quote(line)));
    }
    std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Name : x" is refused, and so is a folded line that begins
    // with white space.
    if (!IsToken(name)) {
      return Malformed(fmt::format("invalid header name {}", text::Quote(name)));
    }
    // Copies name and value, because the views point into a buffer that a later Feed may move.
    headers.Add(std::string(name), std::string(text::TrimSpace(line.substr(colon + 1))));
  }

  size_t body_length = 0;
  auto lengths = headers.GetAll("Content-Length");
  if (!lengths.empty()) {
    auto n = ParseUint(lengths[0], UINT32_MAX);
    if (!n) return Malformed(fmt::format("invalid Content-Length {}", text::Quote(lengths[0])));
    for (auto other : lengths) {
      // Repeated lengths must agree as text: "5" twice passes, "5" and "05" do not.
      if (other != lengths[0]) return Malformed("conflicting Content-Length headers");
    }
    // Tested on the announced length, before the body has arrived, so an oversized body is never
    // collected.
    if (*n > limits_.max_body_bytes) {
      return errors::Errorf("{}: body of {} bytes over {}", ErrTooLarge, *n,
                            limits_.max_body_bytes);
    }
    body_length = *n;
  }

  std::optional<Message> message;
  // This cannot hide a request, since '/' is not allowed in a method.
  if (text::HasPrefix(start, "RTSP/")) {
    // "RTSP/1.0 200 OK"; the reason may be empty or hold spaces.
    size_t sp = start.find(' ');
    if (sp == std::string_view::npos || start.substr(0, sp) != kVersion) {
      return Malformed(fmt::format("invalid status line {}", text::Quote(start)));
    }
    std::string_view after = start.substr(sp + 1);
    size_t sp2 = after.find(' ');
    auto code = ParseUint(after.substr(0, sp2), 999);
    // The length test is needed besides the value: ParseUint reads "0200" as 200 and trims white
    // space, but the code must be exactly three characters.
    if (!code || *code < 100 || after.substr(0, sp2).size() != 3) {
      return Malformed(fmt::format("invalid status line {}", text::Quote(start)));
    }
    Response res;
    res.status_code = static_cast<int>(*code);
    if (sp2 != std::string_view::npos) res.reason = std::string(after.substr(sp2 + 1));
    res.headers = std::move(headers);
    message = std::move(res);
  } else {
    // "DESCRIBE rtsp://host/path RTSP/1.0"
    size_t sp = start.find(' ');
    size_t sp2 = sp == std::string_view::npos ? sp : start.find(' ', sp + 1);
    // The line must have exactly two spaces. In "OPTIONS  RTSP/1.0" they are adjacent (sp2 is sp +
    // 1), which means an empty URL and is refused.
    if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos ||
        !IsToken(start.substr(0, sp)) || sp2 == sp + 1 || start.substr(sp2 + 1) != kVersion) {
      return Malformed(fmt::format("invalid request line {}", text::Quote(start)));
    }
    Request req;
    req.method = std::string(start.substr(0, sp));
    req.url = std::string(start.substr(sp + 1, sp2 - sp - 1));
    req.headers = std::move(headers);
    message = std::move(req);
  }

  // Set only after every check has passed. The message goes through pending_ even when its body is
  // already here, so TakeBody is the one way out for both cases.
  pending_ = std::move(message);
  pending_body_start_ = body_start;
  pending_body_length_ = body_length;
  return TakeBody(data);
}

// data must begin at offset_, the first byte of the pending message, because pending_body_start_
// is counted from there.
Result<std::optional<Message>> StreamParser::TakeBody(std::string_view data) {
  // The subtraction cannot wrap: the header block was in the buffer when pending_body_start_ was
  // set, and nothing of it is consumed before this succeeds.
  if (data.size() - pending_body_start_ < pending_body_length_) return std::optional<Message>();
  std::string body(data.substr(pending_body_start_, pending_body_length_));
  std::optional<Message> message = std::move(pending_);
  // Moving from an optional leaves it engaged, so without the reset the next call would still see
  // a pending message.
  pending_.reset();
  std::visit(
      [&](auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, InterleavedFrame>) {
          m.body = std::move(body);
        }
      },
      *message);
  // Bytes after the body stay in the buffer as the start of the next message, which the next call
  // can take without another Feed.
  offset_ += pending_body_start_ + pending_body_length_;
  // The scan position belonged to the message just taken; the next one is scanned from its first
  // byte.
  scanned_ = 0;
  return message;
}

Result<uint32_t> GetCSeq(const Headers& headers) {
  auto v = headers.Get("CSeq");
  if (!v) return Malformed("CSeq missing");
  auto n = ParseUint(*v, UINT32_MAX);
  if (!n) return Malformed(fmt::format("invalid CSeq {}", text::Quote(*v)));
  return *n;
}

std::string SessionHeader::Format() const {
  if (!timeout_seconds) return id;
  return fmt::format("{};timeout={}", id, *timeout_seconds);
}

// "12345678;timeout=60" gives the id "12345678" and a timeout of 60. Parameters other than timeout
// are ignored, but a timeout that is not a number fails the header.
Result<SessionHeader> ParseSession(std::string_view value) {
  SessionHeader out;
  auto parts = internal::Split(value, ';');
  out.id = std::string(text::TrimSpace(parts[0]));
  if (out.id.empty() || !std::all_of(out.id.begin(), out.id.end(), IsTokenChar)) {
    return Malformed(fmt::format("invalid Session {}", text::Quote(value)));
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    auto [key, val] = internal::SplitKeyValue(parts[i]);
    if (EqualsIgnoreCase(key, "timeout")) {
      auto n = ParseUint(val, UINT32_MAX);
      if (!n) return Malformed(fmt::format("invalid Session timeout {}", text::Quote(val)));
      out.timeout_seconds = *n;
    }
  }
  return out;
}

std::string Transport::Format() const {
  std::string out = profile;
  if (lower == LowerTransport::kTCP) out += "/TCP";
  // unicast has three states: when it is unset, neither word is written.
  if (unicast) out += *unicast ? ";unicast" : ";multicast";
  if (destination) out += ";destination=" + *destination;
  if (source) out += ";source=" + *source;
  if (interleaved) out += ";interleaved=" + FormatRange(*interleaved);
  if (ttl) out += fmt::format(";ttl={}", *ttl);
  if (client_port) out += ";client_port=" + FormatRange(*client_port);
  if (server_port) out += ";server_port=" + FormatRange(*server_port);
  // Padded to eight upper-case hex digits: 0x1a2b is written as 00001A2B.
  if (ssrc) out += fmt::format(";ssrc={:08X}", *ssrc);
  if (mode) out += ";mode=" + *mode;
  return out;
}

// Returns the alternatives in the order they were given. One malformed alternative fails the whole
// header rather than being skipped.
Result<std::vector<Transport>> ParseTransports(std::string_view value) {
  std::vector<Transport> out;
  for (auto spec : internal::Split(value, ',')) {
    spec = text::TrimSpace(spec);
    // Tolerates empty list elements, as from a doubled or trailing comma.
    if (spec.empty()) continue;
    auto params = internal::Split(spec, ';');
    Transport t;
    // transport-protocol/profile[/lower-transport]
    auto proto = internal::Split(text::TrimSpace(params[0]), '/');
    if (proto.size() < 2 || proto.size() > 3 || !EqualsIgnoreCase(proto[0], "RTP")) {
      return Malformed(fmt::format("unsupported transport {}", text::Quote(params[0])));
    }
    // Stored in upper case, so later comparisons of the profile need not ignore case.
    t.profile = text::ToUpper(proto[0]) + "/" + text::ToUpper(proto[1]);
    if (proto.size() == 3) {
      if (EqualsIgnoreCase(proto[2], "TCP")) {
        t.lower = LowerTransport::kTCP;
      } else if (!EqualsIgnoreCase(proto[2], "UDP")) {
        return Malformed(fmt::format("unsupported transport {}", text::Quote(params[0])));
      }
    }
    // Unknown parameters are ignored, and a parameter given twice keeps its last value.
    for (size_t i = 1; i < params.size(); ++i) {
      auto [key, val] = internal::SplitKeyValue(params[i]);
      auto bad = [&] {
        return Malformed(
            fmt::format("invalid transport parameter {}", text::Quote(text::TrimSpace(params[i]))));
      };
      if (EqualsIgnoreCase(key, "unicast")) {
        t.unicast = true;
      } else if (EqualsIgnoreCase(key, "multicast")) {
        t.unicast = false;
      } else if (EqualsIgnoreCase(key, "interleaved")) {
        // An interleaved channel is a single byte in the frame header, hence the limit of 255.
        auto r = ParseRange(val, 255);
        if (!r) return bad();
        t.interleaved = *r;
      } else if (EqualsIgnoreCase(key, "client_port") || EqualsIgnoreCase(key, "server_port")) {
        auto r = ParseRange(val, 65535);
        if (!r) return bad();
        (EqualsIgnoreCase(key, "client_port") ? t.client_port : t.server_port) = *r;
      } else if (EqualsIgnoreCase(key, "ssrc")) {
        uint32_t ssrc = 0;
        val = Unquote(val);
        auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), ssrc, 16);
        // from_chars stops quietly at the first character that is not hex, so the end pointer is
        // compared too: "12xy" is refused. Eight digits are the most that 32 bits hold.
        if (val.empty() || val.size() > 8 || ec != std::errc() || ptr != val.data() + val.size()) {
          return bad();
        }
        t.ssrc = ssrc;
      } else if (EqualsIgnoreCase(key, "mode")) {
        std::string_view mode = text::TrimSpace(Unquote(val));
        if (!IsToken(mode)) return bad();
        t.mode = text::ToUpper(mode);
      } else if (EqualsIgnoreCase(key, "ttl")) {
        auto n = ParseUint(val, 255);
        if (!n) return bad();
        t.ttl = *n;
      } else if (EqualsIgnoreCase(key, "source")) {
        t.source = std::string(val);
      } else if (EqualsIgnoreCase(key, "destination")) {
        t.destination = std::string(val);
      }
    }
    out.push_back(std::move(t));
  }
  // Reached with nothing but commas or white space; a successful result therefore has at least one
  // entry.
  if (out.empty()) return Malformed("empty Transport");
  return out;
}

}  // namespace tamblo::platform::rtsp
