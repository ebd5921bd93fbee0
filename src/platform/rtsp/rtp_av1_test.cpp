/*
 * Feeds hand-built RTP payloads to the AV1 decoder and checks the outcome of each packet and the
 * OBUs it completes. The table test gives every sequence its own initialised decoder, so fragments
 * and collected OBUs carry over between the steps of one sequence but not into the next. A second
 * test overfills a single packet to reach the limit on elements.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::kError;
using depack_test::kMore;
using depack_test::kNonStarting;
using depack_test::MakePacket;
constexpr depack_test::Outcome kTU = depack_test::kFrame;  // a temporal unit

// OBUs without size fields: a sequence header, a frame with extension header, a frame.
const Bytes kSeqHeader = {0x08, 0x00, 0x00, 0x00, 0x42, 0xab};
// 0x34 has the extension bit (0x04) set, so 0x10 is the second header byte and the payload starts
// at 0x01.
const Bytes kFrameExt = {0x34, 0x10, 0x01, 0x02, 0x03};
const Bytes kFrame = {0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

TEST(RtpAV1Test, DecodeSequences) {
  const depack_test::Sequence<std::vector<Bytes>> cases[] = {
      {"W=2: the first element has a length, the last takes the rest",
       {{1,
         true,
         {0x20, 0x06, 0x08, 0x00, 0x00, 0x00, 0x42, 0xab, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
         kTU,
         {kSeqHeader, kFrame}}}},
      {"W=0: every element has a length",
       {{1, false, {0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x42, 0xab}, kMore},
        {2, true, {0x00, 0x05, 0x34, 0x10, 0x01, 0x02, 0x03}, kTU, {kSeqHeader, kFrameExt}}}},
      {"an OBU split over three packets",
       {{1, false, {0x50, 0x30, 0x11, 0x22}, kMore},     // Y, W=1
        {2, false, {0xd0, 0x33, 0x44}, kMore},           // Z, Y, W=1
        {3, true, {0x90, 0x55, 0x66}, kTU, {kFrame}}}},  // Z, W=1
      {"a size field inside the OBU is removed",
       {{1, true, {0x10, 0x32, 0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, kTU, {kFrame}}}},
      {"a continuation without its start, then the next unit",
       {{5, false, {0xd0, 0x33, 0x44}, kNonStarting},
        {6, true, {0x90, 0x55, 0x66}, kNonStarting},
        {7, true, {0x10, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, kTU, {kFrame}}}},
      {"a lost middle fragment",
       {{1, false, {0x50, 0x30, 0x11, 0x22}, kMore}, {3, true, {0x90, 0x55, 0x66}, kNonStarting}}},
      {"malformed",
       {{1, true, {}, kError},
        {2, true, {0x00}, kError},                             // no element
        {3, true, {0x00, 0x09, 0x30}, kError},                 // length past the end
        {4, true, {0x00, 0x80}, kError},                       // truncated LEB128
        {5, true, {0x30, 0x01, 0x30}, kError},                 // W=3 with 2 elements
        {6, true, {0x10, 0x32, 0x09, 0x11}, kError},           // OBU size past its element
        {7, true, {0x10, 0x30, 0x11}, kTU, {{0x30, 0x11}}}}},  // and ready again
  };
  // Only the decoder type is named; the result type and the number of sequences are deduced from
  // the array.
  depack_test::RunSequences<rtpav1::Decoder>(cases);
}

TEST(RtpAV1Test, BoundsElementsPerTemporalUnit) {
  rtpav1::Decoder dec;
  ASSERT_TRUE(dec.Init().has_value());
  Bytes payload = {0x00};
  // The <= makes one element more than the limit, each a length of 1 and a one-byte OBU. All are
  // well formed and the marker is set, so without the limit the packet would complete a temporal
  // unit.
  for (size_t i = 0; i <= kMaxUnitsPerFrame; ++i) {
    payload.push_back(0x01);
    payload.push_back(0x30);
  }
  EXPECT_FALSE(dec.Decode(MakePacket(1, true, payload)).has_value());
}

}  // namespace
}  // namespace tamblo::platform::rtsp
