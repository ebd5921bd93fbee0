/*
 * Runs hand-built packet sequences through the VP8 Decoder, with the frame, sentinel or error that
 * each packet must give listed beside it.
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

TEST(RtpVP8Test, DecodeSequences) {
  // Rows of a case build on each other: sequence number 1 followed by 3 is the loss. In the
  // picture ID case 0x90 sets X and S, 0xf0 announces the optional fields and 0x80 a two-byte ID,
  // so 1 + 1 + 2 + 1 + 1 = 6 descriptor bytes leave 0xaa.
  const depack_test::Sequence<Bytes> cases[] = {
      {"one packet, minimal descriptor",
       {{1, true, {0x10, 0x9d, 0x01, 0x2a}, kFrame, {0x9d, 0x01, 0x2a}}}},
      {"15-bit picture ID, TL0PICIDX, TID/KEYIDX, over two packets",
       {{1, false, {0x90, 0xf0, 0x80, 0x01, 0x05, 0x20, 0xaa}, kMore},
        {2, true, {0x80, 0x80, 0x12, 0xbb, 0xcc}, kFrame, {0xaa, 0xbb, 0xcc}}}},
      {"a later partition does not start a frame",
       {{1, true, {0x11, 0xaa}, kNonStarting}, {2, true, {0x10, 0xbb}, kFrame, {0xbb}}}},
      {"a lost packet drops the frame",
       {{1, false, {0x10, 0xaa}, kMore}, {3, true, {0x00, 0xbb}, kNonStarting}}},
      {"truncated descriptors",
       {{1, true, {}, kError},
        {2, true, {0x90}, kError},
        {3, true, {0x90, 0x80}, kError},
        {4, true, {0x90, 0x80, 0x81}, kError},
        {5, true, {0x90, 0x70, 0x01}, kError},
        {6, true, {0x10}, kError},  // empty frame
        {7, true, {0x10, 0x01}, kFrame, {0x01}}}},
  };
  depack_test::RunSequences<rtpvp8::Decoder>(cases);
}

}  // namespace
}  // namespace tamblo::platform::rtsp
