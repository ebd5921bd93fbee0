// Encoded test video for the tests of this folder: short H.264 or H.265 streams made with the
// real ffmpeg and split into access units with presentation times. Test code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/codecs/bitreader.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"
#include "platform/codecs/nalu.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::segments::test_video {

namespace codecs = platform::codecs;
namespace process = platform::process;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Runs a tool for at most 120 s; its output, or an error naming how it failed.
inline Result<process::Output> RunTool(const std::vector<std::string>& argv) {
  TAMBLO_ASSIGN_OR_RETURN(auto out, process::Run(argv, 120s));
  if (!out.status.Success()) {
    return errors::Errorf("{} failed ({}): {}", argv[0], out.status.String(), out.err);
  }
  return out;
}

// One encoded picture of a test stream, in decoding order.
struct AccessUnit {
  std::vector<Bytes> nalus;
  int64_t pts = 0;  // 90 kHz
  bool key = false;
};

// pic_order_cnt_lsb of an H.264 slice (pic_order_cnt_type 0, frame pictures only): the display
// position within its IDR period, twice over.
inline uint32_t H264POC(const Bytes& slice, const codecs::h264::SPS& sps) {
  const Bytes rbsp = codecs::RemoveEmulationPrevention(codecs::ByteView(slice).subspan(1));
  codecs::BitReader r(rbsp);
  (void)r.ReadUE();  // first_mb_in_slice
  (void)r.ReadUE();  // slice_type
  (void)r.ReadUE();  // pic_parameter_set_id
  (void)r.ReadBits(static_cast<int>(sps.log2_max_frame_num_minus4 + 4));
  if ((slice[0] & 0x1F) == 5) (void)r.ReadUE();  // idr_pic_id
  return r.ReadBits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4 + 4)).value_or(0);
}

// Encodes seconds of 25 fps test picture with ffmpeg into dir and splits it into access units
// with presentation times (one key frame a second).
inline Result<std::vector<AccessUnit>> Encode(const std::string& dir, const std::string& codec,
                                              int seconds, const std::string& size = "640x360",
                                              int b_frames = 0) {
  const std::string out = dir + "/" + codec + "_" + size + "_" + std::to_string(b_frames) + ".es";
  std::vector<std::string> argv = {"ffmpeg", "-v",
                                   "error",  "-y",
                                   "-f",     "lavfi",
                                   "-i",     "testsrc2=size=" + size + ":rate=25",
                                   "-t",     std::to_string(seconds)};
  if (codec == "h264") {
    argv.insert(argv.end(),
                {"-c:v", "libx264", "-g", "25", "-bf", std::to_string(b_frames), "-f", "h264"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params",
                             "keyint=25:min-keyint=25:bframes=0:log-level=error", "-f", "hevc"});
  }
  argv.push_back(out);
  TAMBLO_RETURN_IF_ERROR(RunTool(argv));
  const std::string data = testing::ReadFile(out);
  const codecs::ByteView view(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  TAMBLO_ASSIGN_OR_RETURN(auto nalus, codecs::SplitAnnexB(view));
  const bool h264 = codec == "h264";
  auto groups =
      h264 ? codecs::h264::SplitAccessUnits(nalus) : codecs::h265::SplitAccessUnits(nalus);

  std::vector<AccessUnit> aus;
  std::optional<codecs::h264::SPS> sps;
  size_t idr_index = 0;
  for (const auto& group : groups) {
    AccessUnit au;
    for (auto n : group) au.nalus.emplace_back(n.begin(), n.end());
    au.key = h264 ? codecs::h264::ContainsRandomAccess(group)
                  : codecs::h265::ContainsRandomAccess(group);
    const size_t index = aus.size();
    if (au.key) idr_index = index;
    au.pts = static_cast<int64_t>(index) * 3600;
    if (h264 && b_frames > 0) {
      for (const Bytes& n : au.nalus) {
        if ((n[0] & 0x1F) == 7) sps = codecs::h264::ParseSPS(n).value();
      }
      for (const Bytes& n : au.nalus) {
        const uint8_t type = n[0] & 0x1F;
        if (type == 1 || type == 5) {
          // Display order within the IDR period; one frame of delay so no time is negative.
          au.pts = static_cast<int64_t>(idr_index + H264POC(n, *sps) / 2 + 1) * 3600;
          break;
        }
      }
    }
    aus.push_back(std::move(au));
  }
  return aus;
}

}  // namespace tamblo::segments::test_video
