/*
 * Checks how the VP9 Decoder strips descriptors of varying length and decides where frames begin
 * and end, with the expected outcome listed beside each packet.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::kError;
using depack_test::kFrame;
using depack_test::kMore;
using depack_test::kNonStarting;

TEST(RtpVP9Test, DecodeSequences) {
  // In the scalability case 0x0e sets B, E and V, and 0x18 means one layer with sizes and a
  // picture group. That takes 1 + 1 + 4 bytes, a group count of 2, then entries of 1 + 1 and 1 + 2
  // bytes: 12 in all, leaving 0xdd. With three reference indices, the clear low bit of 0x06 ends
  // the chain.
  const depack_test::Sequence<Bytes> cases[] = {
      {"B and E in one packet", {{1, true, {0x0c, 0x82, 0x49}, kFrame, {0x82, 0x49}}}},
      {"non-flexible: 15-bit picture ID, layer indices with TL0PICIDX, over two packets",
       {{1, false, {0xa8, 0x81, 0x02, 0x00, 0x07, 0xaa}, kMore},
        {2, true, {0xa4, 0x81, 0x02, 0x00, 0x07, 0xbb}, kFrame, {0xaa, 0xbb}}}},
      {"flexible with three reference indices",
       {{1, true, {0x5c, 0x03, 0x05, 0x06, 0xcc}, kFrame, {0xcc}}}},
      {"scalability structure with sizes and a picture group",
       {{1,
         true,
         {0x0e, 0x18, 0x02, 0x80, 0x01, 0xe0, 0x02, 0x04, 0x01, 0x08, 0x02, 0x01, 0xdd},
         kFrame,
         {0xdd}}}},
      {"the end bit ends a frame before the marker (spatial layers)",
       {{1, false, {0x0c, 0x11}, kFrame, {0x11}}, {2, true, {0x0c, 0x22}, kFrame, {0x22}}}},
      {"joining in the middle, and a lost packet",
       {{1, false, {0x00, 0xaa}, kNonStarting},
        {2, false, {0x08, 0xaa}, kMore},
        {4, true, {0x04, 0xbb}, kNonStarting}}},
      {"malformed descriptors",
       {{1, true, {}, kError},
        {2, true, {0x8c}, kError},                          // picture ID missing
        {3, true, {0x5c, 0x03, 0x03, 0x03, 0x02}, kError},  // a fourth reference index
        {4, true, {0x0e, 0x10, 0x01}, kError},              // layer sizes cut short
        {5, true, {0x0e, 0x08, 0x02, 0x04}, kError},        // picture group cut short
        {6, true, {0x0c}, kError},                          // empty frame
        {7, true, {0x0c, 0x01}, kFrame, {0x01}}}},
  };
  // Row order counts: the malformed case ends with a good packet, which must still yield its frame
  // after the errors before it.
  depack_test::RunSequences<rtpvp9::Decoder>(cases);
}

}  // namespace
}  // namespace tamblo::platform::rtsp
