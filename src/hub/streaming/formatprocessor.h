// Format processors: one per format of every media of an in-memory stream.
//
// For each RTP packet read from the camera the format's processor makes the unit (unit.h) that
// the stream delivers: it strips the packet's padding, refuses packets larger than the stream's
// limit, decodes the payload into codec data only once somebody reads the format (the
// depacketiser is made at the first packet that must be decoded and kept from then on), and
// keeps codec parameters that travel in-band (H.264/H.265 parameter sets, the MPEG-4 video
// configuration) up to date in the format record through its guarded setter.
//
// The H.264 and H.265 processors also hand readers access units without parameter sets and
// access unit delimiters, with the stored parameter sets in front of every random-access
// picture, and switch to re-packetising when the camera sends a packet larger than the limit:
// from then on every access unit is rebuilt into packets that fit, with the camera's SSRC and
// timestamps.
//
// A format whose payload cannot be decoded here (an unsupported packetisation such as H.264
// interleaved mode) is passed through packet by packet: its units carry the packets and an
// empty payload, and the depacketiser's set-up error is logged once.
//
// Processors that build RTP packets of their own (`generate_rtp_packets`) exist for H.264,
// H.265 and Opus; asking any other processor to generate fails in New.
//
// Thread safety: a processor belongs to one format of one stream and is used by one thread at a
// time; it has no lock of its own. It is the only writer of its format's in-band parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "hub/streaming/unit.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/rtp.h"

namespace tamblo::streaming::formatprocessor {

class Processor {
 public:
  virtual ~Processor() = default;

  // The unit of one packet read from the camera. pkt becomes the unit's packet (padding
  // removed). has_readers: the format has at least one paused or running reader, so the payload
  // is decoded. Fails when the packet is too large or undecodable; the stream then drops it.
  virtual Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(platform::rtsp::RtpPacket pkt,
                                                               unit::NTPTime ntp, int64_t pts,
                                                               bool has_readers) = 0;
  // The same, leaving pkt to the caller: the unit takes a copy of it. Processors that recycle
  // their units copy into storage kept from unit to unit; the others copy pkt as it is.
  virtual Result<std::shared_ptr<unit::Unit>> ProcessRTPPacketFrom(
      const platform::rtsp::RtpPacket& pkt, unit::NTPTime ntp, int64_t pts, bool has_readers) {
    return ProcessRTPPacket(pkt, ntp, pts, has_readers);
  }
  // Builds the RTP packets of a unit that arrived without them. Valid only on a processor made
  // with generation on, with a unit of the processor's own unit type.
  virtual Status ProcessUnit(unit::Unit& u) = 0;

 protected:
  // Sets the processor up; called once by New.
  virtual Status Initialize() = 0;

  friend Result<std::unique_ptr<Processor>> New(
      size_t udp_max_payload_size, std::shared_ptr<platform::rtsp::format::Format> format,
      bool generate_rtp_packets);
};

// The processor of format, chosen by its codec (any other format, or none, gets the generic
// processor, which only passes packets through), set up. udp_max_payload_size is the largest
// marshalled RTP packet let through. Fails when the processor cannot be set up (generation
// asked of a format that cannot generate, no random source).
Result<std::unique_ptr<Processor>> New(size_t udp_max_payload_size,
                                       std::shared_ptr<platform::rtsp::format::Format> format,
                                       bool generate_rtp_packets);

// The duration of an Opus packet in 48 kHz samples, from its TOC byte (RFC 6716 3.1); 0 for an
// empty packet.
int64_t OpusPacketDuration(const unit::Bytes& pkt);

}  // namespace tamblo::streaming::formatprocessor
