#include <gtest/gtest.h>

#include <vector>

#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp {
namespace {

RtpPacket Packet(uint16_t seq, bool marker, Bytes payload) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence_number = seq;
  p.timestamp = 3000;
  p.marker = marker;
  p.payload = std::move(payload);
  return p;
}

enum Kind { kFrame, kMore, kNonStarting, kError };

TEST(RtpVP8Test, DecodeSequences) {
  struct Step {
    uint16_t seq;
    bool marker;
    Bytes payload;
    Kind want;
    Bytes frame = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtpvp8::Decoder dec;
    ASSERT_TRUE(dec.Init().has_value());
    for (const auto& st : c.steps) {
      SCOPED_TRACE(st.seq);
      auto r = dec.Decode(Packet(st.seq, st.marker, st.payload));
      Kind got = r                                                          ? kFrame
                 : errors::Is(r.error(), ErrMorePacketsNeeded)              ? kMore
                 : errors::Is(r.error(), ErrNonStartingPacketAndNoPrevious) ? kNonStarting
                                                                            : kError;
      EXPECT_EQ(got, st.want);
      if (r && st.want == kFrame) {
        EXPECT_EQ(*r, st.frame);
      }
    }
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
