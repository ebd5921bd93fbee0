/*
 * Tests the RTSP parser, the message and frame writers, and the parsers for the Session and
 * Transport headers, using literal wire texts and tables of cases. The parser tests for valid
 * input go through ParseAll, which feeds pieces of a stream to one StreamParser, drains it after
 * each piece and returns the messages for ExpectMessage or direct checks. Tests for errors and
 * limits drive a StreamParser by hand, because ParseAll treats any failure as a test failure. The
 * serializer tests also feed written messages back through ParseAll, so both directions have to
 * agree.
 */
#include "platform/rtsp/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamblo::platform::rtsp {
namespace {

// The body lines are 5 + 41 + 35 + 7 + 22 = 110 bytes with their CRLFs. An edit to the body has to
// change Content-Length here as well as the 110 expected in WireCases and in the interleaving
// test.
constexpr char kDescribeGst[] =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 2\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Base: rtsp://127.0.0.1:8554/test/\r\n"
    "Server: GStreamer RTSP server\r\n"
    "Date: Mon, 21 Dec 2026 19:40:00 GMT\r\n"
    "Content-Length: 110\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n";

// The runs of spaces after "Session:" and "Date:" are deliberate input: HeaderValuesAndLookup
// expects the values without them.
constexpr char kSetupCamera[] =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 4\r\n"
    "Session:       7B3A5F21;timeout=60\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D;mode=\"play\"\r\n"
    "Date:  Mon, Dec 21 2026 19:40:00 GMT\r\n"
    "\r\n";

// The same field name occurs twice, which has to parse without error. With no Content-Length the
// message ends at the blank line, so the expected body is 0 bytes.
constexpr char kUnauthorized[] =
    "RTSP/1.0 401 Unauthorized\r\n"
    "CSeq: 2\r\n"
    "WWW-Authenticate: Digest realm=\"IP Camera(C1234)\", nonce=\"a1b2c3d4\", stale=\"FALSE\"\r\n"
    "WWW-Authenticate: Basic realm=\"IP Camera(C1234)\"\r\n"
    "\r\n";

// Bare LF line ends, a lower-case header name and an empty reason phrase.
constexpr char kLooseOptions[] =
    "RTSP/1.0 200\n"
    "cseq: 1\n"
    "public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER\n"
    "\n";

// A request that carries a body: two lines of 5 bytes each make up the announced 10.
constexpr char kAnnounce[] =
    "ANNOUNCE rtsp://127.0.0.1:8554/live/cam RTSP/1.0\r\n"
    "CSeq: 2\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 10\r\n"
    "\r\n"
    "v=0\r\ns=-\r\n";

constexpr char kOptionsRequest[] =
    "OPTIONS rtsp://127.0.0.1:8554/test RTSP/1.0\r\n"
    "CSeq: 1\r\n"
    "User-Agent: tamblo\r\n"
    "\r\n";

// What a test expects of one parsed message.
struct Expected {
  int status = 0;      // a response's code, 0 for a request
  std::string method;  // a request's method
  // Has to be nonzero, since ExpectMessage reads a missing or malformed CSeq as 0 and would
  // otherwise accept it.
  uint32_t cseq = 0;
  size_t body = 0;
};

struct WireCase {
  const char* name;
  std::string wire;
  Expected want;
};

// The texts are copied into std::string by their terminating NUL, so a wire text listed here as a
// plain literal cannot contain a NUL byte.
std::vector<WireCase> WireCases() {
  return {
      {"describe_gstreamer", kDescribeGst, {200, "", 2, 110}},
      {"setup_camera", kSetupCamera, {200, "", 4, 0}},
      {"unauthorized", kUnauthorized, {401, "", 2, 0}},
      {"loose_options", kLooseOptions, {200, "", 1, 0}},
      {"announce", kAnnounce, {0, "ANNOUNCE", 2, 10}},
      {"options_request", kOptionsRequest, {0, "OPTIONS", 1, 0}},
  };
}

// A status of 0 selects the request branch, so want.method is not looked at for a response. The
// ASSERTs leave only this helper, not the calling test; they are there to keep a null pointer from
// being dereferenced when the variant holds another type.
void ExpectMessage(const Message& m, const Expected& want, const std::string& where) {
  if (want.status != 0) {
    const auto* res = std::get_if<Response>(&m);
    ASSERT_NE(res, nullptr) << where;
    EXPECT_EQ(res->status_code, want.status) << where;
    EXPECT_EQ(GetCSeq(res->headers).value_or(0), want.cseq) << where;
    EXPECT_EQ(res->body.size(), want.body) << where;
  } else {
    const auto* req = std::get_if<Request>(&m);
    ASSERT_NE(req, nullptr) << where;
    EXPECT_EQ(req->method, want.method) << where;
    EXPECT_EQ(GetCSeq(req->headers).value_or(0), want.cseq) << where;
    EXPECT_EQ(req->body.size(), want.body) << where;
  }
}

// Feeds the pieces one after the other and collects every message; with views, through
// NextView, copying each frame before the next call.
std::vector<Message> ParseAll(const std::vector<std::string_view>& pieces, bool views = false) {
  // One parser serves all pieces, so a message cut between two of them is completed from what the
  // parser kept of the first.
  StreamParser parser;
  std::vector<Message> out;
  for (auto piece : pieces) {
    parser.Feed(piece);
    // Drains the parser before the next piece is fed, since one piece may complete several
    // messages.
    for (;;) {
      if (views) {
        auto next = parser.NextView();
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(next.has_value()) << next.error();
        // Two different ends: a failed result, or a success holding nullopt, which means more
        // bytes are needed. A failure has to leave the loop too, because the parser would return
        // the same error forever.
        if (!next || !*next) break;
        // The first dereference opens the Result, the second the optional, which leaves the
        // variant.
        if (auto* f = std::get_if<InterleavedFrameView>(&**next)) {
          out.push_back(InterleavedFrame{f->channel, {f->payload.begin(), f->payload.end()}});
        } else if (auto* res = std::get_if<Response>(&**next)) {
          out.push_back(std::move(*res));
        } else {
          out.push_back(std::move(std::get<Request>(**next)));
        }
        continue;
      }
      auto next = parser.Next();
      EXPECT_TRUE(next.has_value()) << next.error();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  // Leftover bytes mean that the input ended inside a message or that the parser stopped early.
  EXPECT_EQ(parser.buffered(), 0u);
  return out;
}

TEST(StreamParser, RealWorldMessagesSplitAtEveryOffset) {
  for (const auto& c : WireCases()) {
    std::string_view wire = c.wire;
    // Both ends are included: cut 0 feeds an empty first piece and cut == size an empty second
    // one, so a text of n bytes is tried in n + 1 ways.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      auto msgs = ParseAll({wire.substr(0, cut), wire.substr(cut)});
      std::string where = std::string(c.name) + " cut at " + std::to_string(cut);
      ASSERT_EQ(msgs.size(), 1u) << where;
      ExpectMessage(msgs[0], c.want, where);
    }
  }
}

TEST(StreamParser, HeaderValuesAndLookup) {
  auto msgs = ParseAll({kSetupCamera, kDescribeGst});
  ASSERT_EQ(msgs.size(), 2u);
  const auto& setup = std::get<Response>(msgs[0]);
  EXPECT_EQ(setup.reason, "OK");
  // Looked up in another case than the wire's "Session", and "date" below likewise.
  EXPECT_EQ(setup.headers.Get("SESSION").value_or(""), "7B3A5F21;timeout=60");
  EXPECT_EQ(setup.headers.Get("date").value_or(""), "Mon, Dec 21 2026 19:40:00 GMT");
  const auto& describe = std::get<Response>(msgs[1]);
  EXPECT_TRUE(describe.body.starts_with("v=0\r\n"));
  EXPECT_TRUE(describe.body.ends_with("m=video 0 RTP/AVP 96\r\n"));
}

TEST(StreamParser, InterleavedFramesBetweenMessagesByteByByte) {
  std::string rtp =
      "\x80\x60\x00\x01"
      "abcdefgh";
  std::string stream;
  stream += *SerializeFrame(0, std::span(reinterpret_cast<const uint8_t*>(rtp.data()), rtp.size()));
  stream += kSetupCamera;
  stream += *SerializeFrame(1, {});
  // A frame whose payload holds CRLF and '$' must not confuse the framing.
  std::string tricky = "\r\n\r\n$RTSP/1.0 200 OK\r\n";
  // Channel 255 is the largest a uint8_t holds. Only the length field can delimit this payload, as
  // it contains a blank line and a whole start line.
  stream += *SerializeFrame(
      255, std::span(reinterpret_cast<const uint8_t*>(tricky.data()), tricky.size()));
  stream += kDescribeGst;

  // Views of one byte each into stream, which must not be changed while they are in use.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  // Four runs over the same stream, whole and bytewise, through Next and NextView, have to give
  // the same five messages: frame, response, empty frame, frame, response.
  for (const auto& msgs :
       {ParseAll({stream}), ParseAll(bytes), ParseAll({stream}, true), ParseAll(bytes, true)}) {
    ASSERT_EQ(msgs.size(), 5u);
    const auto& f0 = std::get<InterleavedFrame>(msgs[0]);
    EXPECT_EQ(f0.channel, 0);
    EXPECT_EQ(std::string(f0.payload.begin(), f0.payload.end()), rtp);
    ExpectMessage(msgs[1], {200, "", 4, 0}, "setup");
    const auto& f1 = std::get<InterleavedFrame>(msgs[2]);
    EXPECT_EQ(f1.channel, 1);
    EXPECT_TRUE(f1.payload.empty());
    const auto& f2 = std::get<InterleavedFrame>(msgs[3]);
    EXPECT_EQ(f2.channel, 255);
    EXPECT_EQ(std::string(f2.payload.begin(), f2.payload.end()), tricky);
    ExpectMessage(msgs[4], {200, "", 2, 110}, "describe");
  }
}

TEST(StreamParser, MalformedInputFails) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // Each text includes the blank line that ends its header block, so the parser cannot just ask
  // for more bytes. The NUL case passes its length, 15 + 2 + 7 + 1 + 4 = 29, because a plain
  // literal would be cut at the NUL. The conflicting lengths are followed by two bytes, enough for
  // either. The overflowing length is above 2^64 and is expected to be malformed, not too large.
  const Case cases[] = {
      {"status_not_numeric", "RTSP/1.0 abc OK\r\n\r\n"},
      {"status_two_digits", "RTSP/1.0 20 OK\r\n\r\n"},
      {"other_version", "RTSP/2.0 200 OK\r\n\r\n"},
      {"http_request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"request_without_version", "OPTIONS rtsp://127.0.0.1/\r\n\r\n"},
      {"request_extra_space", "OPTIONS  rtsp://127.0.0.1/ RTSP/1.0\r\n\r\n"},
      {"header_without_colon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n"},
      {"header_name_with_space", "RTSP/1.0 200 OK\r\nC Seq: 1\r\n\r\n"},
      {"negative_length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"length_with_junk", "RTSP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n"},
      {"length_overflow", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"conflicting_lengths",
       "RTSP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"nul_in_header", std::string("RTSP/1.0 200 OK\r\nCSeq: 1\0\r\n\r\n", 29)},
      {"cr_inside_line", "RTSP/1.0 200 OK\r\nCSeq: 1\r\r\nSession: a\rb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StreamParser parser;
    parser.Feed(c.wire);
    auto next = parser.Next();
    // A request for more bytes is a success holding nullopt, so it fails this check as well.
    ASSERT_FALSE(next.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(next.error(), ErrMalformed)) << c.name << ": " << next.error();
    // The failure is final: more bytes do not revive the parser.
    parser.Feed(kOptionsRequest);
    EXPECT_FALSE(parser.Next().has_value()) << c.name;
  }
}

TEST(StreamParser, LimitsBoundWhatAPeerCanMakeUsHold) {
  ParserLimits limits{.max_header_bytes = 256, .max_body_bytes = 1000};
  {
    // Header lines that never end: fails once more than the limit is buffered.
    StreamParser parser(limits);
    parser.Feed("RTSP/1.0 200 OK\r\n");
    // 17 bytes are buffered, below the 256 allowed, so the unfinished block is not yet an error.
    // The next piece brings it to 317.
    EXPECT_TRUE(parser.Next().has_value());
    std::string junk(300, 'x');
    parser.Feed(junk);
    auto next = parser.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(errors::Is(next.error(), ErrTooLarge));
  }
  {
    // A complete header block over the limit.
    StreamParser parser(limits);
    parser.Feed("RTSP/1.0 200 OK\r\nX-Pad: " + std::string(300, 'a') + "\r\n\r\n");
    auto next = parser.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(errors::Is(next.error(), ErrTooLarge));
  }
  {
    // A body announced over the limit fails before any of it arrives.
    StreamParser parser(limits);
    // One byte over the limit of 1000. The header block itself is only 41 bytes, so the header
    // limit cannot be what fails.
    parser.Feed("RTSP/1.0 200 OK\r\nContent-Length: 1001\r\n\r\n");
    auto next = parser.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(errors::Is(next.error(), ErrTooLarge));
  }
  {
    // Exactly at the limit is accepted.
    StreamParser parser(limits);
    // 1041 bytes are buffered in all, which also shows that body bytes do not count towards the
    // 256 for headers.
    parser.Feed("RTSP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
    auto next = parser.Next();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ(std::get<Response>(**next).body.size(), 1000u);
  }
}

TEST(Serialize, RoundTripsAndSetsContentLength) {
  Request req;
  req.method = "ANNOUNCE";
  req.url = "rtsp://127.0.0.1:8554/live";
  req.headers.Add("CSeq", "3");
  req.headers.Add("Content-Length", "999");  // replaced by the real length
  req.headers.Add("Content-Type", "application/sdp");
  req.body = "v=0\r\n";
  auto wire = req.Serialize();
  ASSERT_TRUE(wire.has_value());
  // Content-Length comes last although it was added before Content-Type: the given field is
  // removed and the real length, 5, is written after the others.
  EXPECT_EQ(*wire,
            "ANNOUNCE rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 3\r\n"
            "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n");

  Response res;
  // The reason stays empty so that the standard phrase for 454 is written. The empty body gets no
  // Content-Length.
  res.status_code = 454;
  res.headers.Add("CSeq", "9");
  auto res_wire = res.Serialize();
  ASSERT_TRUE(res_wire.has_value());
  EXPECT_EQ(*res_wire, "RTSP/1.0 454 Session Not Found\r\nCSeq: 9\r\n\r\n");

  auto msgs = ParseAll({*wire, *res_wire});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<Request>(msgs[0]).body, "v=0\r\n");
  EXPECT_EQ(std::get<Response>(msgs[1]).reason, "Session Not Found");
}

TEST(Serialize, RefusesTextThatBreaksTheFraming) {
  // A fresh request for every variant, each of which then alters the method, the URL or the
  // headers alone.
  auto base = [] {
    Request r;
    r.method = "DESCRIBE";
    r.url = "rtsp://127.0.0.1:8554/a";
    r.headers.Add("CSeq", "1");
    return r;
  };
  Request value_crlf = base();
  // Written as it stands, this value would end its line and add a second CSeq field.
  value_crlf.headers.Add("User-Agent", "x\r\nCSeq: 7");
  Request url_space = base();
  url_space.url = "rtsp://127.0.0.1/a RTSP/1.0\r\nX: y";
  Request bad_name = base();
  bad_name.headers.Add("Bad Name", "1");
  Request bad_method = base();
  bad_method.method = "DESCRIBE X";
  for (const auto* r : {&value_crlf, &url_space, &bad_name, &bad_method}) {
    EXPECT_FALSE(r->Serialize().has_value()) << r->url;
  }
  Response res;
  res.reason = "OK\r\nX: y";
  EXPECT_FALSE(res.Serialize().has_value());
  // One byte more than the frame's 16-bit length can express, 65535.
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(SerializeFrame(0, big).has_value());
}

TEST(SessionHeader, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
    const char* id;
    std::optional<uint32_t> timeout;
  };
  // Spaces around the id, the parameter name and its value are dropped, and unknown parameters are
  // ignored. A missing timeout stays unset instead of becoming the default of 60, while an
  // unreadable one fails the whole header.
  const Case cases[] = {
      {"12345678", true, "12345678", std::nullopt},
      {"7B3A5F21;timeout=60", true, "7B3A5F21", 60},
      {" abc-DEF_1 ; timeout = 30", true, "abc-DEF_1", 30},
      {"abc;other=1", true, "abc", std::nullopt},
      {"", false, "", std::nullopt},
      {";timeout=60", false, "", std::nullopt},
      {"abc;timeout=soon", false, "", std::nullopt},
      {"a b", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ParseSession(c.in);
    ASSERT_EQ(s.has_value(), c.ok) << c.in;
    // Failing cases stop here, since there is no value to dereference; their id and timeout are
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(s->id, c.id) << c.in;
    EXPECT_EQ(s->timeout_seconds, c.timeout) << c.in;
  }
  // The parentheses keep the preprocessor from splitting the macro argument at the comma inside
  // the braces.
  EXPECT_EQ((SessionHeader{"abc", 60}).Format(), "abc;timeout=60");
}

TEST(TransportHeader, ParseAndFormat) {
  // The expected values build on one another by copying, so a change to tcp or udp also reaches
  // the variants copied from it below.
  Transport tcp;
  tcp.lower = LowerTransport::kTCP;
  tcp.unicast = true;
  tcp.interleaved = Range{0, 1};
  Transport tcp_camera = tcp;
  tcp_camera.ssrc = 0x1A2B3C4D;
  // The wire has "play" in quotes and lower case. Transport compares strings exactly, so parsing
  // has to yield the unquoted upper-case form.
  tcp_camera.mode = "PLAY";
  Transport udp;
  udp.unicast = true;
  udp.client_port = Range{5000, 5001};
  Transport udp_reply = udp;
  udp_reply.server_port = Range{6970, 6971};
  udp_reply.source = "127.0.0.1";
  Transport single = tcp;
  single.unicast.reset();
  // Expected for "interleaved=2": a lone channel stands for the pair it starts, 2-3.
  single.interleaved = Range{2, 3};

  struct Case {
    const char* in;
    std::vector<Transport> want;  // empty: must fail
    const char* formatted;        // the first's Format()
  };
  // The formatted text may differ from the input: "/UDP" is left out as the default, source moves
  // ahead of the ports, and only the first transport of a list is compared. Among the failures,
  // 256 does not fit a channel byte, 70000 exceeds the largest port, 65535, and the ssrc has nine
  // digits where eight are the most.
  const Case cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=0-1", {tcp}, "RTP/AVP/TCP;unicast;interleaved=0-1"},
      {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D;mode=\"play\"",
       {tcp_camera},
       "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D;mode=PLAY"},
      {"RTP/AVP;unicast;client_port=5000-5001", {udp}, "RTP/AVP;unicast;client_port=5000-5001"},
      {"RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6970-6971;source=127.0.0.1",
       {udp_reply},
       "RTP/AVP;unicast;source=127.0.0.1;client_port=5000-5001;server_port=6970-6971"},
      {"rtp/avp/tcp;interleaved=2", {single}, "RTP/AVP/TCP;interleaved=2-3"},
      {"RTP/AVP/TCP;unicast;interleaved=0-1, RTP/AVP;unicast;client_port=5000-5001",
       {tcp, udp},
       "RTP/AVP/TCP;unicast;interleaved=0-1"},
      {"RTP/AVP/TCP;unicast;interleaved=0-1;x-unknown=5", {tcp}, ""},
      {"RAW/RAW/UDP;unicast", {}, ""},
      {"RTP/AVP/SCTP;unicast", {}, ""},
      {"RTP/AVP/TCP;interleaved=256-257", {}, ""},
      {"RTP/AVP/TCP;interleaved=a-b", {}, ""},
      {"RTP/AVP;client_port=70000-70001", {}, ""},
      {"RTP/AVP;client_port=5000-", {}, ""},
      {"RTP/AVP;ssrc=123456789", {}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseTransports(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    // The defaulted comparison covers every field, so a parameter that was set without being
    // expected fails too.
    EXPECT_EQ(*got, c.want) << c.in;
    // An empty string means that the formatted text is not checked.
    if (*c.formatted) {
      EXPECT_EQ((*got)[0].Format(), c.formatted) << c.in;
    }
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
