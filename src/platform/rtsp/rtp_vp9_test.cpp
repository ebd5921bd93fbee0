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

TEST(RtpVP9Test, DecodeSequences) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtpvp9::Decoder dec;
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
