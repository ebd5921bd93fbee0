/*
 * Converts RTP and RTCP packets between big-endian bytes and structs, and derives a receiver's
 * loss and jitter figures from the packets it counts. Readers check the remaining length before
 * each group of fields, then use the unchecked Get helpers; writers append through the Put helpers
 * after refusing counts too large for their bit fields. ReceptionStats feeds each sequence number
 * through its own SequenceUnwrapper, and MakeReport turns the counters into one block, which
 * PutBlocks can write. MakeReport also moves the start of the loss interval, so it changes state
 * on each successful call.
 */
#include "platform/rtsp/rtp.h"

#include <algorithm>
#include <cstdlib>

#include "platform/rtsp/message.h"

namespace tamblo::platform::rtsp {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift, since p[0] << 24 on a promoted int could reach the sign
// bit. The caller must have checked that four bytes are there.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

Error Bad(std::string_view what) { return errors::Errorf("{}: {}", ErrMalformed, what); }

constexpr uint8_t kVersion2 = 2;
// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint64_t kNtpUnixOffset = 2208988800ULL;

// Reads count blocks of 24 bytes with no length check of its own, so the caller must first prove
// that 24 * count bytes follow p.
Result<std::vector<ReceptionReport>> ParseBlocks(const uint8_t* p, size_t count) {
  std::vector<ReceptionReport> out;
  for (size_t i = 0; i < count; ++i, p += 24) {
    ReceptionReport r;
    r.ssrc = Get32(p);
    r.fraction_lost = p[4];
    // The loss count is a signed 24-bit number, so bit 23 is its sign: 0xffffff becomes 16777215 -
    // 16777216 = -1.
    uint32_t lost = (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
    r.cumulative_lost =
        (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
    r.extended_highest_sequence = Get32(p + 8);
    r.jitter = Get32(p + 12);
    r.last_sr = Get32(p + 16);
    r.delay_since_last_sr = Get32(p + 20);
    out.push_back(r);
  }
  return out;
}

void PutBlocks(std::vector<uint8_t>& out, const std::vector<ReceptionReport>& reports) {
  for (const auto& r : reports) {
    Put32(out, r.ssrc);
    out.push_back(r.fraction_lost);
    // Clamping comes before masking, or a count beyond 24 bits would wrap into a wrong value,
    // perhaps of the other sign. The mask then keeps the two's complement form: -1 goes out as
    // 0xffffff.
    int32_t lost = std::clamp(r.cumulative_lost, -0x800000, 0x7fffff);
    uint32_t wire = static_cast<uint32_t>(lost) & 0xffffff;
    out.push_back(static_cast<uint8_t>(wire >> 16));
    out.push_back(static_cast<uint8_t>(wire >> 8));
    out.push_back(static_cast<uint8_t>(wire));
    Put32(out, r.extended_highest_sequence);
    Put32(out, r.jitter);
    Put32(out, r.last_sr);
    Put32(out, r.delay_since_last_sr);
  }
}

// Here words is the packet's full size in 32-bit words, header included, while the wire field
// holds one less: a sender report without blocks has 7 words and writes 6. A count above 31 would
// spill into the padding and version bits, so callers check it first.
void PutHeader(std::vector<uint8_t>& out, size_t count, uint8_t type, size_t words) {
  out.push_back(static_cast<uint8_t>((kVersion2 << 6) | count));
  out.push_back(type);
  Put16(out, static_cast<uint16_t>(words - 1));
}

}  // namespace

Result<RtpPacket> RtpPacket::Parse(std::span<const uint8_t> data) {
  RtpPacket pkt;
  TAMBLO_RETURN_IF_ERROR(ParseInto(data, &pkt));
  return pkt;
}

Status RtpPacket::ParseInto(std::span<const uint8_t> data, RtpPacket* pkt) {
  if (data.size() < 12) return Bad("RTP packet shorter than its header");
  const uint8_t* p = data.data();
  if ((p[0] >> 6) != kVersion2) return Bad("RTP version not 2");
  bool padding = p[0] & 0x20;
  bool extension = p[0] & 0x10;
  size_t csrc_count = p[0] & 0x0f;
  pkt->marker = p[1] & 0x80;
  pkt->payload_type = p[1] & 0x7f;
  pkt->sequence_number = Get16(p + 2);
  pkt->timestamp = Get32(p + 4);
  pkt->ssrc = Get32(p + 8);
  size_t pos = 12;
  if (data.size() < pos + 4 * csrc_count) return Bad("RTP packet shorter than its CSRC list");
  // Clearing keeps the vector's capacity, and entries from the packet parsed before must not
  // remain.
  pkt->csrcs.clear();
  for (size_t i = 0; i < csrc_count; ++i, pos += 4) pkt->csrcs.push_back(Get32(p + pos));
  if (extension) {
    if (data.size() < pos + 4) return Bad("RTP packet shorter than its extension");
    const uint16_t profile = Get16(p + pos);
    // The length field counts 32-bit words after the 4-byte extension header, so 0 is valid and
    // gives an empty extension.
    size_t length = size_t{Get16(p + pos + 2)} * 4;
    pos += 4;
    if (data.size() - pos < length) return Bad("RTP packet shorter than its extension");
    // An extension already present is overwritten in place so that its data buffer can be reused;
    // emplace would construct a new one.
    RtpExtension& ext = pkt->extension ? *pkt->extension : pkt->extension.emplace();
    ext.profile = profile;
    ext.data.assign(p + pos, p + pos + length);
    pos += length;
  } else {
    pkt->extension.reset();
  }
  size_t end = data.size();
  pkt->padding_size = 0;
  if (padding) {
    uint8_t n = p[end - 1];
    // The last byte counts the padding including itself, so 0 is invalid. The count may not exceed
    // what follows the headers, which keeps end from falling below pos.
    if (n == 0 || end - pos < n) return Bad("invalid RTP padding");
    pkt->padding_size = n;
    end -= n;
  }
  // Sizes creep up packet by packet (fragments of growing pictures): the storage grows by half
  // at least, or it would be allocated again for every larger one.
  const size_t size = end - pos;
  if (size > pkt->payload.capacity()) {
    pkt->payload.reserve(std::max(size, pkt->payload.capacity() * 3 / 2));
  }
  pkt->payload.assign(p + pos, p + end);
  return OkStatus();
}

size_t RtpPacket::MarshalSize() const {
  size_t n = 12 + 4 * csrcs.size() + payload.size() + padding_size;
  if (extension) n += 4 + extension->data.size();
  return n;
}

Result<std::vector<uint8_t>> RtpPacket::Marshal() const {
  // The range checks protect neighbouring bits: a payload type above 127 would set the marker bit,
  // and a sixteenth CSRC would set the extension bit.
  if (payload_type > 127) return errors::Errorf("RTP payload type {} out of range", payload_type);
  if (csrcs.size() > 15) return errors::Errorf("{} CSRCs, at most 15", csrcs.size());
  if (extension && (extension->data.size() % 4 != 0 || extension->data.size() > 4 * 0xffff)) {
    return errors::New("RTP header extension length not a multiple of 4");
  }
  std::vector<uint8_t> out;
  out.reserve(MarshalSize());
  out.push_back(static_cast<uint8_t>((kVersion2 << 6) | (padding_size ? 0x20 : 0) |
                                     (extension ? 0x10 : 0) | csrcs.size()));
  out.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type));
  Put16(out, sequence_number);
  Put32(out, timestamp);
  Put32(out, ssrc);
  for (uint32_t c : csrcs) Put32(out, c);
  if (extension) {
    Put16(out, extension->profile);
    Put16(out, static_cast<uint16_t>(extension->data.size() / 4));
    out.insert(out.end(), extension->data.begin(), extension->data.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (padding_size) {
    // The count byte is part of the padding: a padding_size of 4 writes 0, 0, 0, 4, which
    // ParseInto strips again.
    out.insert(out.end(), padding_size - 1, 0);
    out.push_back(padding_size);
  }
  return out;
}

int64_t SequenceUnwrapper::Unwrap(uint16_t seq) {
  if (!highest_) {
    highest_ = seq;
    return seq;
  }
  // The signed 16-bit difference picks the shorter way round. With highest_ at 65535, sequence
  // number 2 gives +3 and extends to 65538; a late 65534 then gives -4 and comes out as 65534,
  // leaving highest_ alone. A packet older than the first one can yield a negative result.
  auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(*highest_)));
  int64_t ext = *highest_ + delta;
  if (ext > *highest_) highest_ = ext;
  return ext;
}

int64_t TimestampUnwrapper::Unwrap(uint32_t ts) {
  if (!last_) {
    last_ = ts;
    return ts;
  }
  auto delta = static_cast<int32_t>(ts - static_cast<uint32_t>(*last_));
  // The reference is the previous timestamp, even when that one went backwards, unlike the highest
  // value kept for sequence numbers. Each step must therefore stay within the signed 32-bit range.
  last_ = *last_ + delta;
  return *last_;
}

// Walks the packets by their length fields. An error anywhere fails the whole call, so packets
// already parsed are not returned.
Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> data) {
  std::vector<RtcpPacket> out;
  if (data.empty()) return Bad("empty RTCP packet");
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return Bad("RTCP packet shorter than its header");
    const uint8_t* p = data.data() + pos;
    if ((p[0] >> 6) != kVersion2) return Bad("RTCP version not 2");
    size_t count = p[0] & 0x1f;
    uint8_t type = p[1];
    // The field holds the size in words minus one, so length is at least 4 and the loop always
    // advances.
    size_t length = (size_t{Get16(p + 2)} + 1) * 4;
    if (data.size() - pos < length) return Bad("RTCP packet shorter than its length");
    size_t body = length;
    if (p[0] & 0x20) {
      uint8_t pad = p[length - 1];
      // Padding may not reach into the 4-byte header. Only body shrinks; length still leads to the
      // next packet.
      if (pad == 0 || pad > length - 4) return Bad("invalid RTCP padding");
      body -= pad;
    }
    if (type == kRtcpSenderReport) {
      // The 28 fixed bytes and 24 per block must fit without the padding, which is what
      // ParseBlocks relies on. Extra bytes after the last block are ignored.
      if (body < 28 + 24 * count) return Bad("RTCP sender report too short");
      SenderReport sr;
      sr.ssrc = Get32(p + 4);
      sr.ntp_time = (uint64_t{Get32(p + 8)} << 32) | Get32(p + 12);
      sr.rtp_time = Get32(p + 16);
      sr.packet_count = Get32(p + 20);
      sr.octet_count = Get32(p + 24);
      TAMBLO_ASSIGN_OR_RETURN(sr.reports, ParseBlocks(p + 28, count));
      out.emplace_back(std::move(sr));
    } else if (type == kRtcpReceiverReport) {
      if (body < 8 + 24 * count) return Bad("RTCP receiver report too short");
      ReceiverReport rr;
      rr.ssrc = Get32(p + 4);
      TAMBLO_ASSIGN_OR_RETURN(rr.reports, ParseBlocks(p + 8, count));
      out.emplace_back(std::move(rr));
    } else {
      // Copies length bytes rather than body, so header and padding stay in the data.
      out.emplace_back(OtherRtcpPacket{type, std::vector<uint8_t>(p, p + length)});
    }
    pos += length;
  }
  return out;
}

Result<std::vector<uint8_t>> MarshalSenderReport(const SenderReport& sr) {
  if (sr.reports.size() > 31) return errors::New("more than 31 RTCP report blocks");
  std::vector<uint8_t> out;
  // Seven words come before the blocks: the header, the SSRC, two for the NTP time, and one each
  // for the RTP time, packet count and octet count. Each block adds six.
  PutHeader(out, sr.reports.size(), kRtcpSenderReport, 7 + 6 * sr.reports.size());
  Put32(out, sr.ssrc);
  Put32(out, static_cast<uint32_t>(sr.ntp_time >> 32));
  Put32(out, static_cast<uint32_t>(sr.ntp_time));
  Put32(out, sr.rtp_time);
  Put32(out, sr.packet_count);
  Put32(out, sr.octet_count);
  PutBlocks(out, sr.reports);
  return out;
}

Result<std::vector<uint8_t>> MarshalReceiverReport(const ReceiverReport& rr) {
  if (rr.reports.size() > 31) return errors::New("more than 31 RTCP report blocks");
  std::vector<uint8_t> out;
  PutHeader(out, rr.reports.size(), kRtcpReceiverReport, 2 + 6 * rr.reports.size());
  Put32(out, rr.ssrc);
  PutBlocks(out, rr.reports);
  return out;
}

uint64_t ToNtp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<uint64_t>(ns / 1'000'000'000) + kNtpUnixOffset;
  auto frac = static_cast<uint64_t>(ns % 1'000'000'000);
  // The remainder is below 10^9, under 2^30, so shifting it by 32 fits in 64 bits. Half a second
  // becomes 0x80000000.
  return (secs << 32) | ((frac << 32) / 1'000'000'000);
}

std::chrono::system_clock::time_point FromNtp(uint64_t ntp) {
  auto secs = static_cast<int64_t>(ntp >> 32) - static_cast<int64_t>(kNtpUnixOffset);
  auto frac_ns = static_cast<int64_t>(((ntp & 0xffffffff) * 1'000'000'000) >> 32);
  auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

ReceptionStats::ReceptionStats(uint32_t clock_rate) : clock_rate_(clock_rate) {}

void ReceptionStats::OnPacket(uint16_t seq, uint32_t rtp_timestamp,
                              std::chrono::steady_clock::time_point arrival) {
  int64_t ext = unwrapper_.Unwrap(seq);
  // The first packet fixes both the sequence base and the time origin. The base never moves down,
  // so an earlier packet arriving late raises received_ but not the expected count.
  if (!base_seq_) {
    base_seq_ = ext;
    highest_seq_ = ext;
    epoch_ = arrival;
  }
  highest_seq_ = std::max(highest_seq_, ext);
  ++received_;
  // Without a clock rate, arrival times can't be converted to timestamp units, so only the loss
  // counters are kept.
  if (clock_rate_ == 0) return;
  // Arrival in timestamp units; transit time difference D (A.8), jitter J += (|D| - J) / 16.
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(arrival - epoch_).count();
  // At 8000 Hz, 20 ms after the first packet is 20000 * 8000 / 1000000 = 160 units.
  int64_t arrival_units = elapsed * static_cast<int64_t>(clock_rate_) / 1'000'000;
  int64_t transit = arrival_units - static_cast<int64_t>(rtp_timestamp);
  if (have_transit_) {
    // Differences are taken modulo 2^32 so a timestamp wrap does not look like a jump.
    auto d = static_cast<int32_t>(static_cast<uint32_t>(transit - transit_));
    uint64_t ad = static_cast<uint64_t>(std::abs(static_cast<int64_t>(d)));
    // The stored value is 16 times the jitter, which keeps the fraction in integer arithmetic.
    // From 0, a difference of 160 stores 160, reported as 10; a following difference of 0 takes
    // off (160 + 8) >> 4 = 10 and leaves 150.
    jitter_q4_ = jitter_q4_ + ad - ((jitter_q4_ + 8) >> 4);
  }
  transit_ = transit;
  have_transit_ = true;
}

void ReceptionStats::OnSenderReport(const SenderReport& sr,
                                    std::chrono::steady_clock::time_point arrival) {
  // Drops the low 16 bits and, by the cast, the top 16: 0x1111222233334444 gives 0x22223333.
  last_sr_ = static_cast<uint32_t>(sr.ntp_time >> 16);
  last_sr_arrival_ = arrival;
}

std::optional<ReceptionReport> ReceptionStats::MakeReport(
    uint32_t ssrc, std::chrono::steady_clock::time_point now) {
  if (!base_seq_) return std::nullopt;
  ReceptionReport r;
  r.ssrc = ssrc;
  int64_t expected = highest_seq_ - *base_seq_ + 1;
  // With a base of 100 and a highest of 109, 10 packets are expected, and 8 received means 2 lost.
  // Duplicates count as received, so the result can be negative.
  int64_t lost = expected - static_cast<int64_t>(received_);
  r.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7fffff));
  r.extended_highest_sequence = static_cast<uint32_t>(highest_seq_);
  int64_t expected_interval = expected - expected_prior_;
  int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
  int64_t lost_interval = expected_interval - received_interval;
  // Starts the next interval here, so an extra call would take losses away from the following
  // report's fraction.
  expected_prior_ = expected;
  received_prior_ = received_;
  // Duplicates can make the interval loss negative, in which case the fraction stays 0. With 3 of
  // 10 lost it is 768 / 10 = 76, in 256ths.
  if (expected_interval > 0 && lost_interval > 0) {
    // An interval with nothing received is 256/256 lost, which the 8-bit field holds as 255.
    r.fraction_lost =
        static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  }
  r.jitter = static_cast<uint32_t>(jitter_q4_ >> 4);
  // Until a sender report has been noted, both fields stay 0.
  if (last_sr_) {
    r.last_sr = *last_sr_;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_arrival_);
    // A negative delay counts as 0, and 1.5 s becomes 98304 units of 1/65536 s.
    int64_t units = std::max<int64_t>(0, delay.count()) * 65536 / 1'000'000;
    r.delay_since_last_sr = static_cast<uint32_t>(std::min<int64_t>(units, UINT32_MAX));
  }
  return r;
}

}  // namespace tamblo::platform::rtsp
