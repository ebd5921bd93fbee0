// Our packetisers against GStreamer's depayloaders as independent readers: the packets go to
// gst-launch-1.0 in a file (RFC 4571 framing, read back by rtpstreamdepay), and what the
// depayloader hands on must be what we packetised. Video frames come from GStreamer's
// encoders; audio frames are made here with valid headers (the depayloaders do not decode).
// AV1 has no depayloader in this GStreamer and is checked by the round trip alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/process/process.h"
#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtp_encode_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::FileBytes;
using depack_test::HaveGstreamer;
using depack_test::Join;

// Limits each GStreamer or ffmpeg run started from this file, so that a stalled pipeline ends as
// an error.
constexpr auto kGstTimeout = std::chrono::seconds(60);

// Every word of the pipeline is an argument of its own, with "!" standing alone between elements.
// A failed exit becomes an error that carries the child's error output, which the callers that
// stream st.error() then show.
Status RunGst(const std::vector<std::string>& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  TAMBLO_ASSIGN_OR_RETURN(auto out, process::Run(argv, kGstTimeout));
  if (!out.status.Success()) {
    return errors::Errorf("gst-launch-1.0 ended with {}: {}", out.status.String(), out.err);
  }
  return OkStatus();
}

// The files of dir whose names begin with prefix, in name order, read.
std::vector<Bytes> ReadFrames(const testing::TempDir& dir, const std::string& prefix) {
  std::vector<Bytes> out;
  // The sinks number files with %05d, so name order is also frame order: sent00002 comes before
  // sent00010, where unpadded numbers would sort the other way round.
  for (const std::string& name : testing::ListDir(dir.path())) {
    if (name.rfind(prefix, 0) == 0) out.push_back(FileBytes(dir.Sub(name)));
  }
  return out;
}

// Encodes each unit with enc, the packets of unit i at timestamp i * step, and writes them to
// path, each after its 16-bit length.
template <class Enc, class In>
void WritePackets(Enc& enc, const std::vector<In>& units, uint32_t step, const std::string& path) {
  // The encoder must already be initialised. The ASSERT macros need a function returning void and
  // leave only this one, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE: otherwise
  // they would go on without a complete packet file.
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    auto pkts = enc.Encode(units[i]);
    ASSERT_TRUE(pkts.has_value()) << pkts.error();
    for (RtpPacket& p : *pkts) {
      // Added to the timestamp the encoder gave, so differences between packets of one unit stay.
      // With step 3000, unit 2 moves on by 6000; the unsigned sum wraps as RTP timestamps do.
      p.timestamp += static_cast<uint32_t>(i) * step;
      auto wire = p.Marshal();
      ASSERT_TRUE(wire.has_value()) << wire.error();
      // High byte first: a packet of 1012 bytes (0x03f4) is preceded by 0x03 and 0xf4. Two bytes
      // can state at most 65535, so a packet must not be longer than that.
      out.push_back(static_cast<char>(wire->size() >> 8));
      out.push_back(static_cast<char>(wire->size()));
      out.append(wire->begin(), wire->end());
    }
  }
  testing::WriteFile(path, out);
}

// `filesrc location=<in> ! <caps as an RTP stream> ! rtpstreamdepay ! <depay> ! <sink>
// location=<location>`.
std::vector<std::string> DepayPipeline(const std::string& in, const std::string& encoding,
                                       const std::string& depay, const std::string& sink,
                                       const std::string& location) {
  std::vector<std::string> p = {"filesrc", "location=" + in, "!"};
  // A file has no caps of its own, so the first entry states them for the stream. Each of the
  // three entries is followed by "!", which links the last one to the sink.
  for (const std::string& e :
       {"application/x-rtp-stream," + encoding, std::string("rtpstreamdepay"), depay}) {
    p.push_back(e);
    p.push_back("!");
  }
  p.push_back(sink);
  p.push_back("location=" + location);
  return p;
}

// The first entry of encoder must be the element's name, because CheckVideo looks it up to see
// whether it is installed; properties such as format=0 follow it.
struct VideoCase {
  const char* name;
  std::vector<std::string> encoder;  // GStreamer encoder of the frames, with its properties
  std::string encoding;              // the RTP caps
  std::string depay;
};

// Makes eight frames with GStreamer, packetises them, and compares what the depayloader writes
// with the frames sent. The encoder comes by value and is initialised here, so the caller passes
// one that is not yet initialised.
template <class Enc>
void CheckVideo(const VideoCase& c, Enc enc) {
  SCOPED_TRACE(c.name);
  // The skip returns from this function only. The test goes on with its next codec, so one missing
  // element does not stop the others from being checked.
  if (!HaveGstreamer({c.encoder[0], c.depay, "rtpstreamdepay", "multifilesink"})) {
    GTEST_SKIP() << "GStreamer elements are not installed";
  }
  testing::TempDir dir;
  std::vector<std::string> make = {"videotestsrc",
                                   "num-buffers=8",
                                   "pattern=ball",
                                   "!",
                                   "video/x-raw,format=I420,width=320,height=240,framerate=25/1",
                                   "!"};
  make.insert(make.end(), c.encoder.begin(), c.encoder.end());
  for (std::string s : {"!", "multifilesink"}) make.push_back(s);
  // multifilesink starts a new file for each buffer, which keeps the frames apart so that each can
  // be given to Encode as one unit.
  make.push_back("location=" + dir.Sub("sent%05d"));
  ASSERT_TRUE(RunGst(make).has_value());
  const std::vector<Bytes> frames = ReadFrames(dir, "sent");
  ASSERT_EQ(frames.size(), 8u);
  enc.payload_max_size = 1000;  // several packets a frame
  ASSERT_TRUE(enc.Init().has_value());
  // 3000 ticks of the 90000 Hz clock put the frames 1/30 s apart. The check below compares bytes
  // and not times.
  ASSERT_NO_FATAL_FAILURE(WritePackets(enc, frames, 3000, dir.Sub("packets")));
  auto st = RunGst(
      DepayPipeline(dir.Sub("packets"), c.encoding, c.depay, "filesink", dir.Sub("received")));
  ASSERT_TRUE(st.has_value()) << st.error();
  // filesink writes all frames into one file, so they are compared joined: a lost, changed or
  // reordered byte shows, but not where one frame ends. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing both buffers.
  EXPECT_TRUE(FileBytes(dir.Sub("received")) == Join(frames)) << "the frames differ";
}

TEST(RtpEncodePeerTest, GStreamerDepayloadsOurVideoPackets) {
  rtpvp8::Encoder vp8;
  CheckVideo({"VP8",
              {"vp8enc"},
              "media=video,clock-rate=90000,encoding-name=VP8,payload=96",
              "rtpvp8depay"},
             vp8);
  rtpvp9::Encoder vp9;
  CheckVideo({"VP9",
              {"vp9enc"},
              "media=video,clock-rate=90000,encoding-name=VP9,payload=96",
              "rtpvp9depay"},
             vp9);
  rtpmpeg4video::Encoder mpeg4;
  CheckVideo({"MPEG-4 video",
              {"avenc_mpeg4"},
              "media=video,clock-rate=90000,encoding-name=MP4V-ES,payload=96",
              "rtpmp4vdepay"},
             mpeg4);
  rtpmpeg1video::Encoder mpeg1;
  CheckVideo({"MPEG-1 video",
              {"mpeg2enc", "format=0"},
              "media=video,clock-rate=90000,encoding-name=MPV,payload=32",
              "rtpmpvdepay"},
             mpeg1);
}

// GStreamer rebuilds the JPEG pictures from our packets; they show the same pixels as the
// pictures we sent.
TEST(RtpEncodePeerTest, GStreamerDepayloadsOurJpegPackets) {
  if (!HaveGstreamer({"jpegenc", "rtpjpegdepay", "rtpstreamdepay", "multifilesink"}) ||
      !process::LookPath("ffmpeg")) {
    GTEST_SKIP() << "GStreamer elements or ffmpeg are not installed";
  }
  // Decodes a picture to RGB, three bytes a pixel, on standard output. A failed run gives an empty
  // string, which the size check on the sent picture below catches before two failures could
  // compare equal.
  auto pixels = [](const std::string& path) -> std::string {
    auto out = process::Run(
        {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        kGstTimeout);
    if (!out || !out->status.Success()) return "";
    return out->out;
  };
  // I420 halves the chroma in both directions and Y42B only horizontally, so both subsampling
  // layouts go through the packets.
  for (std::string format : {"I420", "Y42B"}) {
    SCOPED_TRACE(format);
    testing::TempDir dir;
    ASSERT_TRUE(RunGst({"videotestsrc", "num-buffers=3", "pattern=ball", "!",
                        "video/x-raw,format=" + format + ",width=320,height=240", "!", "jpegenc",
                        "!", "multifilesink", "location=" + dir.Sub("sent%05d.jpg")})
                    .has_value());
    const std::vector<Bytes> pictures = ReadFrames(dir, "sent");
    ASSERT_EQ(pictures.size(), 3u);
    rtpmjpeg::Encoder enc;
    enc.payload_max_size = 1000;
    ASSERT_TRUE(enc.Init().has_value());
    ASSERT_NO_FATAL_FAILURE(WritePackets(enc, pictures, 3000, dir.Sub("packets")));
    auto st = RunGst(DepayPipeline(dir.Sub("packets"),
                                   "media=video,clock-rate=90000,encoding-name=JPEG,payload=26",
                                   "rtpjpegdepay", "multifilesink", dir.Sub("received%05d.jpg")));
    ASSERT_TRUE(st.has_value()) << st.error();
    for (size_t i = 0; i < pictures.size(); ++i) {
      char name[32];
      // Gives "00000.jpg" for the first picture, matching the %05d.jpg names of both sinks, so the
      // same index picks the sent picture and its rebuilt counterpart.
      std::snprintf(name, sizeof(name), "%05zu.jpg", i);
      const std::string want = pixels(dir.Sub(std::string("sent") + name));
      // 320 x 240 pixels of three bytes are 230400 bytes. A received picture that is missing or
      // cannot be decoded gives an empty string and fails the comparison that follows.
      ASSERT_EQ(want.size(), 320u * 240 * 3) << "picture " << i;
      EXPECT_TRUE(pixels(dir.Sub(std::string("received") + name)) == want)
          << "picture " << i << " differs";
    }
  }
}

// Names no encoder element, unlike VideoCase, since the caller supplies the audio units.
struct AudioCase {
  const char* name;
  std::string encoding;
  std::string depay;
};

// Encodes the units with enc, has GStreamer depayload them, and compares the bytes.
template <class Enc, class In>
void CheckAudio(const AudioCase& c, Enc enc, const std::vector<In>& units, uint32_t step) {
  SCOPED_TRACE(c.name);
  if (!HaveGstreamer({c.depay, "rtpstreamdepay"})) GTEST_SKIP() << c.depay << " is not installed";
  testing::TempDir dir;
  ASSERT_TRUE(enc.Init().has_value());
  ASSERT_NO_FATAL_FAILURE(WritePackets(enc, units, step, dir.Sub("packets")));
  auto st = RunGst(
      DepayPipeline(dir.Sub("packets"), c.encoding, c.depay, "filesink", dir.Sub("received")));
  ASSERT_TRUE(st.has_value()) << st.error();
  Bytes sent;
  for (const In& u : units) {
    // A unit is either plain sample bytes or a list of frames. The choice must be made at compile
    // time, as Join takes only a list and would not compile for Bytes.
    if constexpr (std::is_same_v<In, Bytes>) {
      sent.insert(sent.end(), u.begin(), u.end());
    } else {
      Bytes joined = Join(u);
      sent.insert(sent.end(), joined.begin(), joined.end());
    }
  }
  EXPECT_TRUE(FileBytes(dir.Sub("received")) == sent) << "the samples or frames differ";
}

TEST(RtpEncodePeerTest, GStreamerDepayloadsOurAudioPackets) {
  namespace et = encode_test;
  // Units of several frames, some of them bigger than a packet.
  const std::vector<std::vector<Bytes>> mpa = {et::MpegAudioFrames(3, false),
                                               et::MpegAudioFrames(6, true)};
  // In each call of this test the step equals the clock-rate in the caps, so consecutive units
  // start one second apart.
  CheckAudio(
      {"MPEG-1 audio", "media=audio,clock-rate=90000,encoding-name=MPA,payload=14", "rtpmpadepay"},
      rtpmpeg1audio::Encoder(), mpa, 90000);
  const std::vector<std::vector<Bytes>> ac3 = {et::Ac3Frames(2, false), et::Ac3Frames(5, true)};
  CheckAudio({"AC-3", "media=audio,clock-rate=48000,encoding-name=AC3,payload=96", "rtpac3depay"},
             rtpac3::Encoder(), ac3, 48000);
  const std::vector<std::vector<Bytes>> aac = {et::AacFrames(5, 200, 1), et::AacFrames(4, 3000, 2),
                                               et::AacFrames(8, 300, 3)};
  // sizelength and indexlength tell the depayloader how to split each 16-bit AU header: 13 bits of
  // size, enough for 8191 bytes, and 3 of index. They must agree with what the encoder writes.
  CheckAudio({"MPEG-4 audio",
              "media=audio,clock-rate=48000,encoding-name=MPEG4-GENERIC,payload=96,mode=AAC-hbr,"
              "sizelength=13,indexlength=3,indexdeltalength=3,config=1190,streamtype=5",
              "rtpmp4gdepay"},
             rtpmpeg4audio::Encoder(), aac, 48000);

  rtplpcm::Encoder l16;
  l16.channel_count = 2;
  CheckAudio({"L16", "media=audio,clock-rate=44100,encoding-name=L16,channels=2,payload=96",
              "rtpL16depay"},
             l16, std::vector<Bytes>{et::Pseudorandom(4000, 1), et::Pseudorandom(400, 2)}, 44100);
  rtplpcm::Encoder l24;
  // Three bytes for each of two channels make 6 bytes per sample frame; the 6000 and 600 passed
  // below are multiples of that.
  l24.bit_depth = 24;
  l24.channel_count = 2;
  CheckAudio({"L24", "media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96",
              "rtpL24depay"},
             l24, std::vector<Bytes>{et::Pseudorandom(6000, 3), et::Pseudorandom(600, 4)}, 48000);
  rtplpcm::Encoder pcmu;
  // One byte per sample. The bytes need not be real G.711 audio, because the depayloader hands
  // them on without decoding. The payload type set next agrees with payload=0 in the caps.
  pcmu.bit_depth = 8;
  pcmu.payload_type = 0;
  CheckAudio({"G.711", "media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "rtppcmudepay"},
             pcmu, std::vector<Bytes>{et::Pseudorandom(3000, 5), et::Pseudorandom(160, 6)}, 8000);
}

}  // namespace
}  // namespace tamblo::platform::rtsp
