/*
 * Feeds SDP texts to ParseSessionDescription and checks the resulting session, its medias and
 * their formats, then checks the way back to text through Marshal and the joining of control
 * values to a base URL. The sample texts are shared: the parsing tests look at one each, and
 * MarshalRoundTrips runs over all three, so a changed sample has to satisfy both. Small tables
 * cover rejected input and URL resolution. The tests keep no state between them and can run in any
 * order.
 */
#include "platform/rtsp/sdp.h"

#include <gtest/gtest.h>

namespace tamblo::platform::rtsp {
namespace {

// In the style of GStreamer's RTSP server: absolute session control, relative media control.
constexpr char kGstH264[] =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=range:npt=now-\r\n"
    "a=control:rtsp://127.0.0.1:8554/test\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:2097\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=framerate:30\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==;"
    "profile-level-id=42c01e;level-asymmetry-allowed=1\r\n"
    "a=control:stream=0\r\n"
    "a=ts-refclk:local\r\n"
    "a=mediaclk:sender\r\n";

// In the style of common IP cameras: H.265 with spaces after the fmtp separators, absolute
// media controls with a query, G.711 audio without rtpmap, an extra e= line, LF line ends.
constexpr char kCameraH265[] =
    "v=0\n"
    "o=- 1109162014219182 1109162014219192 IN IP4 0.0.0.0\n"
    "s=Media Presentation\n"
    "e=NONE\n"
    "b=AS:5050\n"
    "t=0 0\n"
    "a=control:rtsp://127.0.0.1:554/Streaming/Channels/101/?transportmode=unicast\n"
    "m=video 0 RTP/AVP 96\n"
    "c=IN IP4 0.0.0.0\n"
    "b=AS:5000\n"
    "a=recvonly\n"
    "a=x-dimensions:1920,1080\n"
    "a=control:rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=1?transportmode=unicast\n"
    "a=rtpmap:96 H265/90000\n"
    "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAAAMAAAMAAAMAlqwJ; "
    "sprop-sps=QgEBAWAAAAMAAAMAAAMAAAMAlqABAgAe"
    "HGSs5E0u; sprop-pps=RAHA8vA8kA==\n"
    "a=Media_header:MEDIAINFO=494D4B48010200000400050000000000;\n"
    "m=audio 0 RTP/AVP 8\n"
    "c=IN IP4 0.0.0.0\n"
    "b=AS:50\n"
    "a=recvonly\n"
    "a=control:rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=2?transportmode=unicast\n"
    "a=Media_header:MEDIAINFO=494D4B48010200000400050000000000;\n";

// "*" session control, relative controls, AAC with channels, an fmtp for an unlisted type.
constexpr char kAac[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Stream\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 97 98\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=rtpmap:98 VP8/90000\r\n"
    "a=fmtp:99 unused=1\r\n"
    "a=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; SizeLength=13; "
    "IndexLength=3; IndexDeltaLength=3\r\n"
    "a=sendonly\r\n"
    "a=control:trackID=1\r\n";

TEST(Sdp, ParsesGstreamerH264) {
  auto sd = ParseSessionDescription(kGstH264);
  // ASSERT rather than EXPECT, because the lines below dereference sd; carrying on without a value
  // would be undefined behaviour instead of a plain test failure.
  ASSERT_TRUE(sd.has_value()) << sd.error();
  EXPECT_EQ(sd->name, "Session streamed with GStreamer");
  EXPECT_EQ(sd->origin.session_id, "1188340656180883");
  EXPECT_EQ(sd->control, "rtsp://127.0.0.1:8554/test");
  // The size is asserted before medias[0] is taken, so a parser that returns no media fails here
  // and does not read past the end.
  ASSERT_EQ(sd->medias.size(), 1u);
  const auto& m = sd->medias[0];
  EXPECT_EQ(m.type, "video");
  EXPECT_EQ(m.control, "stream=0");
  EXPECT_EQ(m.bandwidths, std::vector<std::string>{"AS:2097"});
  ASSERT_EQ(m.formats.size(), 1u);
  const auto& f = m.formats[0];
  EXPECT_EQ(f.payload_type, 96);
  EXPECT_EQ(f.encoding, "H264");
  EXPECT_EQ(f.clock_rate, 90000u);
  // The four are packetization-mode, sprop-parameter-sets, profile-level-id and
  // level-asymmetry-allowed, in the order of the text.
  ASSERT_EQ(f.fmtp.entries.size(), 4u);
  EXPECT_EQ(f.fmtp.entries[0].first, "packetization-mode");
  // Parameter names are looked up without regard to case. The value ends in "==", so a parameter
  // must be split at its first '=' only, and the comma inside the value must not separate
  // anything.
  EXPECT_EQ(f.fmtp.Get("SPROP-PARAMETER-SETS").value_or(""),
            "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==");
  EXPECT_EQ(f.fmtp.Get("profile-level-id").value_or(""), "42c01e");
  EXPECT_EQ(MediaURL("rtsp://127.0.0.1:8554/test/", *sd, m), "rtsp://127.0.0.1:8554/test/stream=0");
  // Attributes not interpreted are kept in order.
  ASSERT_EQ(m.attributes.size(), 3u);
  // Of the six a= lines of this media, rtpmap, fmtp and control go to fields of their own, which
  // leaves framerate, ts-refclk and mediaclk. The parentheses keep the comma inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(m.attributes[0], (Attribute{"framerate", "30"}));
}

TEST(Sdp, ParsesCameraH265WithAudio) {
  auto sd = ParseSessionDescription(kCameraH265);
  ASSERT_TRUE(sd.has_value()) << sd.error();
  ASSERT_EQ(sd->medias.size(), 2u);
  const auto& v = sd->medias[0];
  // The direction comes from the bare a=recvonly line, an attribute without a value.
  EXPECT_EQ(v.direction, Direction::kRecvOnly);
  const auto& f = v.formats[0];
  EXPECT_EQ(f.encoding, "H265");
  EXPECT_EQ(f.fmtp.Get("sprop-vps").value_or(""), "QAEMAf//AWAAAAMAAAMAAAMAAAMAlqwJ");
  // The sample splits this value over two adjacent string literals, which the compiler joins. The
  // parameter follows "; " in the text, so it is found under this name only if the space is not
  // taken as part of the name.
  EXPECT_EQ(f.fmtp.Get("sprop-sps").value_or(""), "QgEBAWAAAAMAAAMAAAMAAAMAlqABAgAeHGSs5E0u");
  EXPECT_EQ(f.fmtp.Get("sprop-pps").value_or(""), "RAHA8vA8kA==");
  // The media control is an absolute URL, so it replaces the base entirely and keeps its own
  // query.
  EXPECT_EQ(MediaURL("rtsp://127.0.0.1:554/Streaming/Channels/101/", *sd, v),
            "rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=1?transportmode=unicast");
  const auto& a = sd->medias[1];
  ASSERT_EQ(a.formats.size(), 1u);
  EXPECT_EQ(a.formats[0].encoding, "PCMA");  // static payload type 8
  EXPECT_EQ(a.formats[0].clock_rate, 8000u);
  // A line type with no field of its own is kept as its letter and value, here the e= line.
  ASSERT_EQ(sd->other_lines.size(), 1u);
  EXPECT_EQ(sd->other_lines[0], (std::pair<char, std::string>{'e', "NONE"}));
}

TEST(Sdp, ParsesAacAndRelativeControls) {
  auto sd = ParseSessionDescription(kAac);
  ASSERT_TRUE(sd.has_value()) << sd.error();
  ASSERT_EQ(sd->medias.size(), 2u);
  const auto& v = sd->medias[0];
  // The formats come from the payload types listed on the m= line, 97 and 98; the fmtp for 99 adds
  // none.
  ASSERT_EQ(v.formats.size(), 2u);
  EXPECT_EQ(v.FindFormat(98)->encoding, "VP8");
  EXPECT_EQ(v.FindFormat(99), nullptr);
  // An fmtp whose payload type is not listed stays a plain attribute with its whole value, number
  // included, so that it is not lost.
  EXPECT_EQ(v.attributes, std::vector<Attribute>{(Attribute{"fmtp", "99 unused=1"})});
  const auto& a = sd->medias[1];
  EXPECT_EQ(a.direction, Direction::kSendOnly);
  EXPECT_EQ(a.formats[0].encoding, "MPEG4-GENERIC");
  EXPECT_EQ(a.formats[0].clock_rate, 16000u);
  EXPECT_EQ(a.formats[0].channels, 1u);
  EXPECT_EQ(a.formats[0].fmtp.Get("sizelength").value_or(""), "13");
  // Format joins the parameters with ";" and no space, but keeps their order and the spelling of
  // their names, even though Get ignores case.
  EXPECT_EQ(a.formats[0].fmtp.Format(),
            "streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;SizeLength=13;"
            "IndexLength=3;IndexDeltaLength=3");
  // The session control "*" stands for the base itself, and the missing slash is put in before
  // trackID=1.
  EXPECT_EQ(MediaURL("rtsp://127.0.0.1:8554/live", *sd, a), "rtsp://127.0.0.1:8554/live/trackID=1");
}

TEST(Sdp, MarshalRoundTrips) {
  for (const char* text : {kGstH264, kCameraH265, kAac}) {
    auto first = ParseSessionDescription(text);
    ASSERT_TRUE(first.has_value());
    std::string written = first->Marshal();
    auto second = ParseSessionDescription(written);
    ASSERT_TRUE(second.has_value()) << written;
    // The parsed structures are compared, not the texts: the camera sample has LF line ends and ";
    // " separators, while Marshal writes CRLF and ";".
    EXPECT_EQ(*second, *first) << written;
    // Writing the reparsed description again must give the same bytes, so Marshal's output is
    // stable after one pass.
    EXPECT_EQ(second->Marshal(), written);
  }
  // A description built in code, as a server or publisher writes it.
  SessionDescription sd;
  MediaDescription m;
  m.type = "video";
  m.control = "trackID=0";
  // With no channel count the rtpmap ends after the clock rate, as H264/90000.
  m.formats.push_back(Format{96, "H264", 90000, std::nullopt,
                             ParseFmtpParams("packetization-mode=1;profile-level-id=42e01f")});
  sd.medias.push_back(m);
  // Fields left unset appear with defaults: the origin line, "-" as the name, port 0 and RTP/AVP.
  // No direction or bandwidth line is written. The server sends Marshal's output as its DESCRIBE
  // body, so a change here changes what clients receive.
  EXPECT_EQ(sd.Marshal(),
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=control:trackID=0\r\n");
}

TEST(Sdp, MalformedDescriptionsFail) {
  const char* cases[] = {
      "",                                                          // no version
      "s=x\r\n",                                                   // no version
      "v=1\r\n",                                                   // unknown version
      "v=0\r\nv=0\r\n",                                            // twice
      "v=0\r\nnot a line\r\n",                                     // not type=value
      "v=0\r\nX=upper\r\n",                                        // type not a lower-case letter
      "v=0\r\no=- 0 IN IP4 127.0.0.1\r\n",                         // origin with 5 fields
      "v=0\r\nc=IN IP4\r\n",                                       // connection with 2 fields
      "v=0\r\nm=video\r\n",                                        // media without port/proto
      "v=0\r\nm=video x RTP/AVP 96\r\n",                           // port not a number
      "v=0\r\nm=video 70000 RTP/AVP 96\r\n",                       // port out of range
      "v=0\r\nm=video 0 RTP/AVP 128\r\n",                          // payload type out of range
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n",       // no clock rate
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n",     // zero clock rate
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/x\r\n",     // clock rate not a number
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:x H264/90000\r\n",  // payload type not a number
      "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 opus/48000/0\r\n",  // zero channels
  };
  for (const char* c : cases) {
    auto sd = ParseSessionDescription(c);
    // EXPECT lets the remaining cases run after one fails, and the printed text tells which it
    // was. Only the failure is checked, not the error's wording.
    EXPECT_FALSE(sd.has_value()) << c;
  }
}

TEST(Sdp, ResolveControl) {
  struct Case {
    const char* base;
    const char* control;
    const char* want;
  };
  // A relative control is appended to the base with exactly one slash between them. That differs
  // from ordinary URL resolution, where "/trackID=1" would replace the path and drop "cam". "*"
  // and the empty control give the base unchanged. A control is absolute by its scheme, in either
  // case; a colon alone, as in "track:1", does not make it so.
  const Case cases[] = {
      {"rtsp://127.0.0.1:554/cam/", "trackID=1", "rtsp://127.0.0.1:554/cam/trackID=1"},
      {"rtsp://127.0.0.1:554/cam", "trackID=1", "rtsp://127.0.0.1:554/cam/trackID=1"},
      {"rtsp://127.0.0.1:554/cam/", "/trackID=1", "rtsp://127.0.0.1:554/cam/trackID=1"},
      {"rtsp://127.0.0.1:554/cam", "*", "rtsp://127.0.0.1:554/cam"},
      {"rtsp://127.0.0.1:554/cam", "", "rtsp://127.0.0.1:554/cam"},
      {"rtsp://127.0.0.1:554/cam", "rtsp://127.0.0.1:8554/other/track1",
       "rtsp://127.0.0.1:8554/other/track1"},
      {"rtsp://127.0.0.1:554/cam", "RTSPS://127.0.0.1/x", "RTSPS://127.0.0.1/x"},
      {"rtsp://127.0.0.1:554/cam", "track:1", "rtsp://127.0.0.1:554/cam/track:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveControl(c.base, c.control), c.want) << c.base << " + " << c.control;
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
