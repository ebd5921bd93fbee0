// RTP and RTCP packets (RFC 3550).
//
// `RtpPacket::Parse` reads a packet (version 2, CSRC list, header extension, padding removed
// and its size kept), `ParseInto` does so into an existing packet, reusing its storage, and
// `Marshal` writes it back. `SequenceUnwrapper` and `TimestampUnwrapper` extend the 16-bit
// sequence numbers and 32-bit timestamps to 64 bits across wrap-around.
//
// RTCP: `ParseRtcp` splits a compound packet into sender reports, receiver reports and the
// packets of other types; `MarshalSenderReport` and `MarshalReceiverReport` write the two
// reports. `ReceptionStats` keeps the per-source counters of a receiver (RFC 3550 A.3, A.8)
// and makes the reception report block of a receiver report: fraction lost, cumulative lost,
// extended highest sequence, interarrival jitter, LSR and DLSR.
//
// Parsers never read past the bytes given and fail with ErrMalformed on bad data. All types
// are plain values; a ReceptionStats belongs to one reader at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::rtsp {

struct RtpExtension {
  uint16_t profile = 0;       // the "defined by profile" field
  std::vector<uint8_t> data;  // a multiple of 4 bytes
  bool operator==(const RtpExtension&) const = default;
};

struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;  // 0..127
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  std::optional<RtpExtension> extension;
  std::vector<uint8_t> payload;
  uint8_t padding_size = 0;  // padding bytes written after the payload (the last one counts them)

  // Parses one packet; the padding is removed from the payload and its size kept.
  static Result<RtpPacket> Parse(std::span<const uint8_t> data);
  // The same into *pkt, whose storage is reused: a receiver that parses every packet into one
  // object allocates only when a packet outgrows the ones before it. *pkt is unspecified after
  // a failure.
  static Status ParseInto(std::span<const uint8_t> data, RtpPacket* pkt);
  // The packet bytes. Fails when a field is out of range (payload type, CSRC count,
  // extension length).
  Result<std::vector<uint8_t>> Marshal() const;
  // The size Marshal produces: header, CSRCs, extension, payload and padding.
  size_t MarshalSize() const;
  bool operator==(const RtpPacket&) const = default;
};

// Extends 16-bit sequence numbers: the first value is returned as it is, each later one as the
// extended number nearest to the highest seen so far (reordered packets come out lower).
class SequenceUnwrapper {
 public:
  int64_t Unwrap(uint16_t seq);

 private:
  std::optional<int64_t> highest_;
};

// The same for 32-bit RTP timestamps.
class TimestampUnwrapper {
 public:
  int64_t Unwrap(uint32_t ts);

 private:
  std::optional<int64_t> last_;
};

// RTCP packet types.
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;

// One reception report block (RFC 3550 6.4.1).
struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_time = 0;  // the RTP timestamp that corresponds to ntp_time
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const ReceiverReport&) const = default;
};

// An RTCP packet of another type (SDES, BYE, APP, ...), kept whole.
struct OtherRtcpPacket {
  uint8_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const OtherRtcpPacket&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, OtherRtcpPacket>;

// The packets of a compound RTCP packet, in order.
Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> data);

// Fail with more than 31 report blocks.
Result<std::vector<uint8_t>> MarshalSenderReport(const SenderReport& sr);
Result<std::vector<uint8_t>> MarshalReceiverReport(const ReceiverReport& rr);

// NTP timestamps (32.32 fixed point since 1900-01-01) and system time.
uint64_t ToNtp(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNtp(uint64_t ntp);

// Reception counters of one source (RFC 3550 A.3 and A.8).
class ReceptionStats {
 public:
  // clock_rate: the RTP clock rate of the source, for the jitter.
  explicit ReceptionStats(uint32_t clock_rate);

  // Counts a received packet; arrival is the local time of reception.
  void OnPacket(uint16_t seq, uint32_t rtp_timestamp,
                std::chrono::steady_clock::time_point arrival);
  // Notes a sender report of the source received at arrival.
  void OnSenderReport(const SenderReport& sr, std::chrono::steady_clock::time_point arrival);

  // The report block for the interval since the previous call; nullopt before any packet.
  std::optional<ReceptionReport> MakeReport(uint32_t ssrc,
                                            std::chrono::steady_clock::time_point now);

 private:
  uint32_t clock_rate_;
  SequenceUnwrapper unwrapper_;
  std::optional<int64_t> base_seq_;  // the first extended sequence number
  int64_t highest_seq_ = 0;
  uint64_t received_ = 0;
  // At the previous report.
  int64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  // Jitter state (A.8), in timestamp units scaled by 16.
  bool have_transit_ = false;
  int64_t transit_ = 0;
  uint64_t jitter_q4_ = 0;
  std::chrono::steady_clock::time_point epoch_;
  std::optional<uint32_t> last_sr_;
  std::chrono::steady_clock::time_point last_sr_arrival_;
};

}  // namespace tamblo::platform::rtsp
