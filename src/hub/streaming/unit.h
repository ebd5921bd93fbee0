// Codec units: what the in-memory stream hands to its readers for every RTP packet it accepts.
//
// A unit carries the RTP packets it arrived in (or the packets a processor built in their
// place), the packet's wall-clock time and presentation time and, when the payload was decoded,
// the codec data that the packets completed. There is one unit type per codec and a generic one;
// readers test a unit's dynamic type to reach its payload field.
//
// A payload is empty when the format had no reader when the packet arrived (nothing was
// decoded) or when the packet did not complete a frame. A unit may also have no RTP packets (an
// H.264/H.265 processor that re-packetises and has not completed an access unit yet).
//
// Thread safety: a processor makes and fills a unit; once the stream has delivered it the unit
// never changes. It is handed around as std::shared_ptr<const Unit>: the loopback server and
// every reader share the one object and only read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/rtsp/rtp.h"

namespace tamblo::streaming::unit {

using Bytes = std::vector<uint8_t>;
using NTPTime = std::chrono::system_clock::time_point;

class Unit {
 public:
  virtual ~Unit() = default;
  // The unit's wall-clock time: the host's clock when its packet was received.
  virtual NTPTime GetNTP() const = 0;
  // The presentation time, in the format's clock-rate units.
  virtual int64_t GetPTS() const = 0;
  // The RTP packets of the unit, in order (padding removed); may be empty.
  virtual const std::vector<platform::rtsp::RtpPacket>& GetRTPPackets() const = 0;
};

// What every unit type holds.
struct Base : Unit {
  std::vector<platform::rtsp::RtpPacket> rtp_packets;
  NTPTime ntp;
  int64_t pts = 0;

  NTPTime GetNTP() const final { return ntp; }
  int64_t GetPTS() const final { return pts; }
  const std::vector<platform::rtsp::RtpPacket>& GetRTPPackets() const final { return rtp_packets; }
};

// AC-3 frames.
struct AC3 final : Base {
  std::vector<Bytes> frames;
};

// The OBUs of one AV1 temporal unit.
struct AV1 final : Base {
  std::vector<Bytes> tu;
};

// G.711 samples, one byte each, as carried in the packets.
struct G711 final : Base {
  Bytes samples;
};

// A format without a codec of its own: packets only.
struct Generic final : Base {};

// The NAL units of one H.264 access unit, without start codes.
struct H264 final : Base {
  std::vector<Bytes> au;
};

// The NAL units of one H.265 access unit, without start codes.
struct H265 final : Base {
  std::vector<Bytes> au;
};

// Linear PCM samples with the format's bit depth and channel count.
struct LPCM final : Base {
  Bytes samples;
};

// One JPEG picture.
struct MJPEG final : Base {
  Bytes frame;
};

// MPEG-1/2 audio frames.
struct MPEG1Audio final : Base {
  std::vector<Bytes> frames;
};

// One MPEG-1/2 video frame.
struct MPEG1Video final : Base {
  Bytes frame;
};

// MPEG-4 audio access units.
struct MPEG4Audio final : Base {
  std::vector<Bytes> aus;
};

// One MPEG-4 part 2 video frame; a frame that opens a group of VOP carries the current
// configuration in front of it.
struct MPEG4Video final : Base {
  Bytes frame;
};

// Opus packets.
struct Opus final : Base {
  std::vector<Bytes> packets;
};

// One VP8 frame.
struct VP8 final : Base {
  Bytes frame;
};

// One VP9 frame.
struct VP9 final : Base {
  Bytes frame;
};

}  // namespace tamblo::streaming::unit
