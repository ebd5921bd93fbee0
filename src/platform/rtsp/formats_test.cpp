/*
 * Checks the SDP side on two levels. Whole descriptions run through ParseSessionDescription and
 * DescriptionFromSDP by way of MustDescribe, while single payload formats, built by SDPFormat, go
 * straight to format::FromSDP. Results are also written back and read again, so reader and writer
 * are held against each other. The byte constants are the decoded form of the base64 in the camera
 * texts, so the two must be changed together.
 */
#include "platform/rtsp/formats.h"

#include <gtest/gtest.h>

#include <string>

namespace tamblo::platform::rtsp {
namespace {

// A parameter set pair and trio as x264 and x265 write them.
const Bytes kSPS = {0x67, 0x4d, 0x40, 0x1e, 0xec, 0xa0, 0x50, 0x1e, 0xd8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8b, 0x16, 0xcb};
const Bytes kPPS = {0x68, 0xeb, 0xe3, 0xcb, 0x20};
const Bytes kVPS = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                    0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x95, 0x98, 0x09};
const Bytes kH265PPS = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};

// What cameras answer to DESCRIBE: H.264 with its parameter sets, G.711 A-law and an ONVIF
// metadata track; an H.265 and AAC one.
constexpr char kH264Camera[] =
    "v=0\r\n"
    "o=- 1700000000 1 IN IP4 127.0.0.1\r\n"
    "s=Media Presentation\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=4d401e; packetization-mode=1; "
    "sprop-parameter-sets=Z01AHuygUB7YCIAAAAMAgAAAGQeLFss=,aOvjyyA=\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:trackID=2\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "a=control:trackID=3\r\n";

// Differs from the first camera on purpose-relevant points: there is no session-level control and
// no c= line, the encoding name is lower case, and the fmtp keys mix cases (sizeLength). All of
// these must still be understood.
constexpr char kH265Camera[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Session streamed by the camera\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 98\r\n"
    "a=rtpmap:98 H265/90000\r\n"
    "a=fmtp:98 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA8lZgJ; "
    "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZZWaSTK8BaAgAAAwACAAADADIQ; sprop-pps=RAHBcrRiQA==\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 mpeg4-generic/16000/1\r\n"
    "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; sizeLength=13; "
    "indexLength=3; indexDeltaLength=3\r\n"
    "a=control:stream=1\r\n";

// Uses EXPECT rather than ASSERT because an ASSERT macro needs a function returning void. The
// streamed error() is evaluated only when the expectation fails, so it is not called on a good
// result.
Description MustDescribe(const char* text, std::string_view base) {
  auto sdp = ParseSessionDescription(text);
  EXPECT_TRUE(sdp.has_value()) << sdp.error();
  auto desc = DescriptionFromSDP(*sdp, base);
  EXPECT_TRUE(desc.has_value()) << desc.error();
  return *desc;
}

// Covers one known video codec, one known audio codec and one unknown encoding in a single
// description, with the medias found by their position in the text.
TEST(DescriptionTest, H264CameraWithG711AndMetadata) {
  Description desc = MustDescribe(kH264Camera, "rtsp://127.0.0.1:8554/stream1/");
  EXPECT_EQ(desc.title, "Media Presentation");
  ASSERT_EQ(desc.medias.size(), 3u);
  // The session control is "*", so it adds nothing to the base; the base already ends in a slash
  // and the media's relative control is simply appended.
  EXPECT_EQ(desc.medias[0]->control, "rtsp://127.0.0.1:8554/stream1/trackID=1");
  EXPECT_EQ(desc.medias[2]->control, "rtsp://127.0.0.1:8554/stream1/trackID=3");

  // The dynamic_cast doubles as the type check: a record of another class gives nullptr, and the
  // ASSERT stops the test before it is dereferenced.
  auto* h264 = dynamic_cast<format::H264*>(desc.medias[0]->FindFormat(96));
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->payload_type, 96);
  EXPECT_EQ(h264->packetization_mode, 1);
  EXPECT_EQ(h264->SafeParams().sps, kSPS);
  EXPECT_EQ(h264->SafeParams().pps, kPPS);
  // The m= line lists only 96, so another payload type finds nothing rather than falling back to
  // the first format.
  EXPECT_EQ(desc.medias[0]->FindFormat(97), nullptr);

  auto* g711 = dynamic_cast<format::G711*>(desc.medias[1]->FindFormat(8));
  ASSERT_NE(g711, nullptr);
  // PCMA has to switch off mu_law, whose default is true. The rtpmap names no channel count, so
  // the value stays at 1.
  EXPECT_FALSE(g711->mu_law);
  EXPECT_EQ(g711->ClockRate(), 8000u);
  EXPECT_EQ(g711->channel_count, 1u);

  auto* generic = dynamic_cast<format::Generic*>(desc.medias[2]->FindFormat(107));
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->TypeName(), "*format.Generic");
  // The encoding and clock rate come back exactly as the rtpmap gave them, since no codec record
  // interprets them.
  EXPECT_EQ(generic->ToSDP().encoding, "vnd.onvif.metadata");
  EXPECT_EQ(generic->ClockRate(), 90000u);
}

TEST(DescriptionTest, H265CameraWithAAC) {
  Description desc = MustDescribe(kH265Camera, "rtsp://127.0.0.1:8554/cam");
  ASSERT_EQ(desc.medias.size(), 2u);
  // This base has no trailing slash. The control is still added below "cam"; ordinary relative URL
  // resolution would replace that last segment and give "/stream=1".
  EXPECT_EQ(desc.medias[1]->control, "rtsp://127.0.0.1:8554/cam/stream=1");
  auto* h265 = dynamic_cast<format::H265*>(desc.medias[0]->formats[0].get());
  ASSERT_NE(h265, nullptr);
  EXPECT_EQ(h265->SafeParams().vps, kVPS);
  // The sprop-sps text has 56 base64 characters and no padding, so it decodes to 56 / 4 * 3 = 42
  // bytes.
  EXPECT_EQ(h265->SafeParams().sps.size(), 42u);
  EXPECT_EQ(h265->SafeParams().pps, kH265PPS);
  // The fmtp line has no sprop-max-don-diff, which leaves the default.
  EXPECT_EQ(h265->max_don_diff, 0);

  auto* aac = dynamic_cast<format::MPEG4Audio*>(desc.medias[1]->formats[0].get());
  ASSERT_NE(aac, nullptr);
  // Rate and channel count are both taken from "mpeg4-generic/16000/1"; the config bytes below are
  // the hex text "1408" read two digits at a time.
  EXPECT_EQ(aac->ClockRate(), 16000u);
  EXPECT_EQ(aac->channel_count, 1u);
  EXPECT_EQ(aac->config, (Bytes{0x14, 0x08}));
  EXPECT_EQ(aac->size_length, 13);
  EXPECT_EQ(aac->index_length, 3);
  EXPECT_EQ(aac->index_delta_length, 3);
  EXPECT_EQ(aac->profile_level_id, 15);
}

// Every format survives DescriptionToSDP, the text of it and DescriptionFromSDP again.
TEST(DescriptionTest, RoundTrip) {
  for (const char* text : {kH264Camera, kH265Camera}) {
    Description desc = MustDescribe(text, "rtsp://127.0.0.1:8554/a");
    SessionDescription out = DescriptionToSDP(desc);
    ASSERT_EQ(out.medias.size(), desc.medias.size());
    // Controls are renumbered by media index from 0, whatever the camera called them: the second
    // media was "trackID=2" in one text and "stream=1" in the other.
    EXPECT_EQ(out.medias[1].control, "trackID=1");
    // The H.265 text has no c= line, so a connection here shows that the writer supplies one
    // itself.
    ASSERT_TRUE(out.connection.has_value());
    EXPECT_EQ(out.connection->address, "0.0.0.0");
    // Kept in a local so that the pointer from c_str() stays valid during the parse and the text
    // can be printed when a comparison below fails.
    std::string written = out.Marshal();
    Description again = MustDescribe(written.c_str(), "rtsp://127.0.0.1:8554/b/");
    EXPECT_EQ(again.title, desc.title);
    ASSERT_EQ(again.medias.size(), desc.medias.size());
    // The second pass uses another base on purpose: a control that still held the first base would
    // show up here.
    EXPECT_EQ(again.medias[0]->control, "rtsp://127.0.0.1:8554/b/trackID=0");
    for (size_t i = 0; i < desc.medias.size(); ++i) {
      // The sizes must agree before the inner loop indexes both lists with the same j.
      ASSERT_EQ(again.medias[i]->formats.size(), desc.medias[i]->formats.size());
      EXPECT_EQ(again.medias[i]->type, desc.medias[i]->type);
      for (size_t j = 0; j < desc.medias[i]->formats.size(); ++j) {
        const auto& a = *desc.medias[i]->formats[j];
        const auto& b = *again.medias[i]->formats[j];
        EXPECT_EQ(a.codec(), b.codec()) << written;
        EXPECT_EQ(a.payload_type, b.payload_type);
        // Comparing the SDP form reaches the codec parameters without a cast for each record type,
        // including those held behind a lock.
        EXPECT_EQ(a.ToSDP(), b.ToSDP()) << written;
      }
    }
  }
}

TEST(DescriptionTest, Refused) {
  auto sdp = ParseSessionDescription("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n");
  ASSERT_TRUE(sdp.has_value());
  // A session without any m= line parses well; it is the step to a Description that refuses it.
  EXPECT_FALSE(DescriptionFromSDP(*sdp, "rtsp://127.0.0.1/").has_value());

  sdp = ParseSessionDescription(
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=3\r\n");
  // Asserts that the text itself parses, so that the refusal below can only come from the format.
  ASSERT_TRUE(sdp.has_value());
  // Mode 3 is outside 0 to 2, and one refused format is enough to fail the whole description.
  EXPECT_FALSE(DescriptionFromSDP(*sdp, "rtsp://127.0.0.1/").has_value());
}

// Builds the parsed form of a payload format directly, so a case can state encoding, rate and fmtp
// without writing a session text around them.
rtsp::Format SDPFormat(uint8_t pt, std::string encoding, uint32_t rate,
                       std::optional<uint32_t> channels, std::string fmtp) {
  rtsp::Format f;
  f.payload_type = pt;
  f.encoding = std::move(encoding);
  f.clock_rate = rate;
  f.channels = channels;
  f.fmtp = ParseFmtpParams(fmtp);
  return f;
}

TEST(FormatTest, CodecAndClockRateByEncoding) {
  struct Case {
    const char* media;
    rtsp::Format sdp;
    format::Codec codec;
    uint32_t clock_rate;
    std::string_view type_name;
  };
  using format::Codec;
  // The rows also cover matching without regard to case ("h264"), payload type 8 recognised by
  // number alone with its rate of 8000 filled in, PCMA at a non-default 16000 under a dynamic
  // number, and two formats that end as Generic, one of them with clock rate 0.
  const Case cases[] = {
      {"video", SDPFormat(96, "h264", 90000, {}, ""), Codec::kH264, 90000, "*format.H264"},
      {"video", SDPFormat(96, "H265", 90000, {}, ""), Codec::kH265, 90000, "*format.H265"},
      {"audio", SDPFormat(0, "PCMU", 8000, {}, ""), Codec::kG711, 8000, "*format.G711"},
      {"audio", SDPFormat(8, "", 0, {}, ""), Codec::kG711, 8000, "*format.G711"},
      {"audio", SDPFormat(97, "PCMA", 16000, {}, ""), Codec::kG711, 16000, "*format.G711"},
      {"audio", SDPFormat(10, "L16", 44100, 2, ""), Codec::kLPCM, 44100, "*format.LPCM"},
      {"audio", SDPFormat(97, "L24", 48000, 2, ""), Codec::kLPCM, 48000, "*format.LPCM"},
      {"audio", SDPFormat(111, "opus", 48000, 2, ""), Codec::kOpus, 48000, "*format.Opus"},
      {"audio", SDPFormat(111, "opus", 48000, 2, "sprop-stereo=0"), Codec::kOpus, 48000,
       "*format.Opus"},
      {"audio",
       SDPFormat(96, "MPEG4-GENERIC", 48000, 2,
                 "streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3;"
                 "indexdeltalength=3;config=1190"),
       Codec::kMPEG4Audio, 48000, "*format.MPEG4Audio"},
      {"video", SDPFormat(96, "MP4V-ES", 90000, {}, "profile-level-id=3;config=000001B003"),
       Codec::kMPEG4Video, 90000, "*format.MPEG4Video"},
      {"video", SDPFormat(96, "AV1", 90000, {}, "profile=0"), Codec::kAV1, 90000, "*format.AV1"},
      {"video", SDPFormat(96, "VP8", 90000, {}, ""), Codec::kVP8, 90000, "*format.VP8"},
      {"video", SDPFormat(96, "VP9", 90000, {}, ""), Codec::kVP9, 90000, "*format.VP9"},
      {"video", SDPFormat(26, "JPEG", 90000, {}, ""), Codec::kMJPEG, 90000, "*format.MJPEG"},
      {"video", SDPFormat(32, "MPV", 90000, {}, ""), Codec::kMPEG1Video, 90000,
       "*format.MPEG1Video"},
      {"audio", SDPFormat(14, "MPA", 90000, {}, ""), Codec::kMPEG1Audio, 90000,
       "*format.MPEG1Audio"},
      {"audio", SDPFormat(97, "AC3", 44100, {}, ""), Codec::kAC3, 44100, "*format.AC3"},
      {"audio", SDPFormat(98, "G726-32", 8000, {}, ""), Codec::kGeneric, 8000, "*format.Generic"},
      {"video", SDPFormat(96, "", 0, {}, ""), Codec::kGeneric, 0, "*format.Generic"},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, for example "h264/96". A failing ASSERT leaves the whole
    // test, so later rows do not run after it.
    SCOPED_TRACE(c.sdp.encoding + "/" + std::to_string(c.sdp.payload_type));
    auto f = format::FromSDP(c.media, c.sdp);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ((*f)->codec(), c.codec);
    EXPECT_EQ((*f)->ClockRate(), c.clock_rate);
    EXPECT_EQ((*f)->TypeName(), c.type_name);
    EXPECT_EQ((*f)->payload_type, c.sdp.payload_type);
    // Written back and read again, the record is the same.
    auto again = format::FromSDP(c.media, (*f)->ToSDP());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ((*again)->codec(), c.codec);
    // Compares the second writing with the first, not with the input: defaults may be filled in on
    // the first pass, but after that the output must be stable.
    EXPECT_EQ((*again)->ToSDP(), (*f)->ToSDP());
  }
}

TEST(FormatTest, MalformedParameters) {
  // Each row breaks one thing: a mode out of range or not a number, lists without a single
  // decodable entry, a hex string with an odd number of digits, missing AAC lengths, and complete
  // lengths followed by bad hex.
  const std::pair<const char*, rtsp::Format> cases[] = {
      {"video", SDPFormat(96, "H264", 90000, {}, "packetization-mode=3")},
      {"video", SDPFormat(96, "H264", 90000, {}, "packetization-mode=one")},
      {"video", SDPFormat(96, "H264", 90000, {}, "sprop-parameter-sets=!!!,@@@")},
      {"video", SDPFormat(96, "H265", 90000, {}, "sprop-vps=***")},
      {"video", SDPFormat(96, "H265", 90000, {}, "sprop-max-don-diff=x")},
      {"video", SDPFormat(96, "MP4V-ES", 90000, {}, "config=00000")},
      {"audio", SDPFormat(96, "MPEG4-GENERIC", 48000, {}, "mode=AAC-hbr;config=1190")},
      {"audio", SDPFormat(96, "MPEG4-GENERIC", 48000, {},
                          "mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
                          "config=11zz")},
  };
  for (const auto& [media, sdp] : cases) {
    EXPECT_FALSE(format::FromSDP(media, sdp).has_value()) << sdp.fmtp.Format();
  }
}

TEST(FormatTest, H264Parameters) {
  // Absent packetization-mode means mode 0; a broken sprop entry is skipped when another one
  // decodes; the parameter sets are told apart by their NAL type, not their position.
  auto f = format::FromSDP("video", SDPFormat(96, "H264", 90000, {},
                                              "sprop-parameter-sets=aOvjyyA=,%%%,"
                                              "Z01AHuygUB7YCIAAAAMAgAAAGQeLFss"));
  ASSERT_TRUE(f.has_value()) << f.error();
  // An unchecked cast, which relies on the encoding "H264" giving an H264 record.
  auto* h264 = static_cast<format::H264*>(f->get());
  EXPECT_EQ(h264->packetization_mode, 0);
  EXPECT_EQ(h264->SafeParams().sps, kSPS);
  EXPECT_EQ(h264->SafeParams().pps, kPPS);

  // ToSDP writes the current parameter sets and the profile from the SPS.
  h264->packetization_mode = 1;
  // The three bytes after the first one, 0x64 0x00 0x28, are what ToSDP must print as
  // profile-level-id=640028.
  h264->SafeSetParams(Bytes{0x67, 0x64, 0x00, 0x28, 0xac}, Bytes{0x68, 0xee});
  rtsp::Format out = h264->ToSDP();
  EXPECT_EQ(out.encoding, "H264");
  EXPECT_EQ(out.clock_rate, 90000u);
  // Compares text, so the order in which ToSDP adds the parameters is pinned down as well.
  EXPECT_EQ(out.fmtp.Format(),
            "packetization-mode=1;sprop-parameter-sets=Z2QAKKw=,aO4=;profile-level-id=640028");

  h264->SafeSetParams({}, {});
  // Without an SPS there is no source for the profile, so profile-level-id disappears together
  // with the parameter sets.
  EXPECT_EQ(h264->ToSDP().fmtp.Format(), "packetization-mode=1");
}

TEST(FormatTest, H265MaxDonDiffWrittenBack) {
  auto f = format::FromSDP(
      "video", SDPFormat(96, "H265", 90000, {}, "sprop-max-don-diff=2;sprop-pps=RAHBcrRiQA=="));
  ASSERT_TRUE(f.has_value()) << f.error();
  auto* h265 = static_cast<format::H265*>(f->get());
  EXPECT_EQ(h265->max_don_diff, 2);
  EXPECT_TRUE(h265->SafeParams().vps.empty());
  // The missing sets are left out rather than written empty, and the order is that of ToSDP: the
  // input had sprop-max-don-diff first.
  EXPECT_EQ(h265->ToSDP().fmtp.Format(), "sprop-pps=RAHBcrRiQA==;sprop-max-don-diff=2");
}

}  // namespace
}  // namespace tamblo::platform::rtsp
