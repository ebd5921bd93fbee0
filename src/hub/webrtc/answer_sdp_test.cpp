/*
 * Checks how a payload type is picked from an offer and how an answer is rewritten, using SDP
 * written out as text lines. With puts the session lines in front of a test's media lines, Sdp
 * parses the result and frees it at the end of the scope, and Attributes flattens one media into
 * strings, so comparisons cover order as well as content. The first test only reads its messages.
 * The second changes one in place, then checks it as attributes, as caps and as serialised text.
 */
#include "hub/webrtc/answer_sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamblo::webrtc {
namespace {

// The profile is in lower case here but in upper case in the browser's payload type 106, so
// finding 106 depends on ignoring case. The rewritten answer must carry this string exactly, in
// this parameter order.
const TrackCodec kH264{"video/H264", 90000, 0,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
// The answer below spells the name OPUS in its rtpmap, so the lookup has to ignore case there too.
const TrackCodec kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"};
// PCMU has the static payload type 0, so an m-line may list it without an rtpmap, as the audio
// offer below does.
const TrackCodec kPCMU{"audio/PCMU", 8000, 1, ""};

// An SDP message of text (lines joined with CRLF).
struct Sdp {
  explicit Sdp(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    gst_sdp_message_new_from_text(text.c_str(), &msg);
  }
  ~Sdp() { gst_sdp_message_free(msg); }
  // Borrowed from msg: the pointer is valid only while this Sdp lives.
  const GstSDPMedia* media(guint i) const { return gst_sdp_message_get_media(msg, i); }
  // The attributes of media i as "key:value" (or "key").
  std::vector<std::string> Attributes(guint i) const {
    std::vector<std::string> out;
    const GstSDPMedia* m = media(i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
      // A flag such as a=sendonly has no value, whether stored as null or as an empty string; both
      // give "sendonly" without a colon.
      const bool value = attr->value != nullptr && *attr->value != '\0';
      out.push_back(std::string(attr->key) + (value ? std::string(":") + attr->value : ""));
    }
    return out;
  }
  GstSDPMessage* msg = nullptr;
};

const std::vector<std::string> kHead = {"v=0", "o=- 1 0 IN IP4 0.0.0.0", "s=-", "t=0 0"};

// Takes its lines by value, so inserting leaves shared constants such as kBrowserVideo unchanged.
// The head must come first because SDP assigns whatever follows an m-line to that media.
std::vector<std::string> With(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kHead.begin(), kHead.end());
  return lines;
}

// The H.264 formats a browser offers, in its order: the first one is baseline, not constrained
// baseline.
const std::vector<std::string> kBrowserVideo = {
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103 106 107 127",
    "a=mid:0",
    "a=rtpmap:96 VP8/90000",
    "a=rtpmap:102 H264/90000",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
    "a=rtpmap:103 H264/90000",
    "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
    "a=rtpmap:106 H264/90000",
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42E01F",
    "a=rtpmap:107 rtx/90000",
    "a=fmtp:107 apt=106",
    "a=rtpmap:127 H264/90000",
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
};

TEST(AnswerSdpTest, TheOfferedH264FormatOfTheTracksProfileIsChosen) {
  Sdp offer(With(kBrowserVideo));
  // By name alone the first H.264 entry wins: 96 is VP8, so the result is 102, although its
  // profile 42001f is not the track's.
  EXPECT_EQ(AnswerPayloadType(offer.media(0), kH264), std::optional<uint8_t>(102));
  // 102 fails on its profile (42001f) and 103 on packetisation mode 0; 106 has mode 1 and 42E01F,
  // which agrees once case is ignored.
  EXPECT_EQ(MatchingOfferPayloadType(offer.media(0), kH264), std::optional<uint8_t>(106));

  // None to match: webrtcbin's own choice stands.
  Sdp other(With({"m=video 9 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000",
                  "a=fmtp:102 packetization-mode=1;profile-level-id=640032"}));
  // Mode 1 agrees, but profile 640032 does not: both must match.
  EXPECT_EQ(MatchingOfferPayloadType(other.media(0), kH264), std::nullopt);
  // Codecs without an H.264 profile are not matched by their parameters.
  Sdp audio(With({"m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "a=rtpmap:111 opus/48000/2",
                  "a=fmtp:111 minptime=10;useinbandfec=1"}));
  // Payload type 111 offers exactly the parameters of kOpus, and still nothing is returned.
  EXPECT_EQ(MatchingOfferPayloadType(audio.media(0), kOpus), std::nullopt);
  EXPECT_EQ(AnswerPayloadType(audio.media(0), kOpus), std::optional<uint8_t>(111));
  EXPECT_EQ(AnswerPayloadType(audio.media(0), kPCMU), std::optional<uint8_t>(0));
  // A rejected media carries nothing.
  Sdp rejected(With({"m=video 0 UDP/TLS/RTP/SAVPF 102", "a=rtpmap:102 H264/90000"}));
  // Port 0 in the m-line marks the rejection; the rtpmap for 102 would otherwise match.
  EXPECT_EQ(AnswerPayloadType(rejected.media(0), kH264), std::nullopt);
}

// An answer as webrtcbin writes it: its own msid names, and H.264 parameters without the
// profile.
TEST(AnswerSdpTest, TracksGetTheirNamesAndFormatParameters) {
  Sdp answer(With({
      "a=group:BUNDLE video0 audio1",
      "m=video 9 UDP/TLS/RTP/SAVPF 106 107",
      "a=mid:video0",
      "a=sendonly",
      "a=rtcp-mux",
      "a=rtpmap:106 H264/90000",
      "a=rtcp-fb:106 nack",
      "a=fmtp:106 packetization-mode=1;level-asymmetry-allowed=1",
      "a=rtpmap:107 rtx/90000",
      "a=fmtp:107 apt=106",
      "a=ssrc-group:FID 11 12",
      "a=ssrc:11 msid:user123@host-abc webrtctransceiver0",
      "a=ssrc:11 cname:user123@host-abc",
      "a=ssrc:12 msid:user123@host-abc webrtctransceiver0",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "a=mid:audio1",
      "a=sendonly",
      "a=rtpmap:111 OPUS/48000/2",
      "a=msid:user123@host-abc webrtctransceiver1",
      "a=msid:user123@host-abc webrtctransceiver1",
      "a=ssrc:21 msid:user123@host-abc webrtctransceiver1",
      "m=video 0 UDP/TLS/RTP/SAVPF 102",
      "a=mid:2",
      "a=rtpmap:102 H264/90000",
      "a=ssrc:31 msid:other track",
  }));
  // The tracks name no m-line index. Each finds its own by media kind and codec, so video goes to
  // the first m-line and audio to the second.
  DescribeTracks(answer.msg,
                 {{.kind = "video", .codec = kH264, .stream_id = "hub", .track_id = "video"},
                  {.kind = "audio", .codec = kOpus, .stream_id = "hub", .track_id = "audio"}});
  // The new fmtp:106 sits directly after its rtpmap and the old one, which stood after rtcp-fb, is
  // gone. The rtx line fmtp:107 and the cname are untouched. This media had no a=msid of its own,
  // so one is added at the end.
  EXPECT_EQ(answer.Attributes(0),
            (std::vector<std::string>{
                "mid:video0",
                "sendonly",
                "rtcp-mux",
                "rtpmap:106 H264/90000",
                "fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                "rtcp-fb:106 nack",
                "rtpmap:107 rtx/90000",
                "fmtp:107 apt=106",
                "ssrc-group:FID 11 12",
                "ssrc:11 msid:hub video",
                "ssrc:11 cname:user123@host-abc",
                "ssrc:12 msid:hub video",
                "msid:hub video",
            }));
  // The two equal a=msid lines become one, in the place of the first. The input had no fmtp:111,
  // so the line is inserted after the rtpmap, whose spelling stays as it was.
  EXPECT_EQ(answer.Attributes(1), (std::vector<std::string>{
                                      "mid:audio1",
                                      "sendonly",
                                      "rtpmap:111 OPUS/48000/2",
                                      "fmtp:111 minptime=10;useinbandfec=1",
                                      "msid:hub audio",
                                      "ssrc:21 msid:hub audio",
                                  }));
  // The rejected m-line is no track's.
  EXPECT_EQ(answer.Attributes(2), (std::vector<std::string>{"mid:2", "rtpmap:102 H264/90000",
                                                            "ssrc:31 msid:other track"}));

  // webrtcbin reads the answer's attributes back into caps when it applies it.
  for (guint i = 0; i < gst_sdp_message_medias_len(answer.msg); ++i) {
    // The rejected m-line goes through the conversion too, and the caps made for each media are
    // released in the same pass.
    GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
    EXPECT_EQ(gst_sdp_media_attributes_to_caps(answer.media(i), caps), GST_SDP_OK);
    gst_caps_unref(caps);
  }

  // The text a viewer receives says the same.
  gchar* text = gst_sdp_message_as_text(answer.msg);
  // Copied first, because the serialised text is a GLib allocation freed on the next line.
  const std::string sdp = text;
  g_free(text);
  // The CRLF on both sides pins a complete line, so extra text before or after the attribute would
  // fail the check.
  EXPECT_NE(sdp.find("\r\na=msid:hub video\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("\r\na=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;"
                     "profile-level-id=42e01f\r\n"),
            std::string::npos)
      << sdp;
}

}  // namespace
}  // namespace tamblo::webrtc
