/*
 * Turns coded video and audio units into MPEG transport stream packets and passes them to a sink.
 * The Write methods first check the track, then frame their input as the codec needs (start codes,
 * Opus control headers, ADTS headers, or nothing) and end in WritePES. That adds the PES header,
 * puts the tables in front when they are due, cuts the result into fixed-size packets and calls
 * the sink once for the whole unit. Continuity counters, one per track and one per table, live on
 * between calls, so the packets must reach the output in the order of the calls.
 */
#include <algorithm>
#include <array>

#include "platform/codecs/mpeg4audio.h"
#include "platform/mpegts/mpegts.h"

namespace tamblo::platform::mpegts {
namespace {

// Timestamps are 33 bits wide and wrap; at 90 kHz that happens after about 26.5 hours.
constexpr uint64_t kTimestampMask = (uint64_t{1} << 33) - 1;
// What is left of a packet after the four bytes of PutHeader, shared by adaptation field and
// payload.
constexpr size_t kPayloadSize = kPacketSize - 4;

// Gives the stream type byte for the program map. Opus goes out as private data (0x06), which says
// nothing about the codec, so the registration descriptor added in AppendTables has to identify
// it.
uint8_t StreamType(CodecType type) {
  switch (type) {
    case CodecType::kH264:
      return 0x1B;
    case CodecType::kH265:
      return 0x24;
    case CodecType::kMPEG4Video:
      return 0x10;
    case CodecType::kMPEG1Video:
      return 0x02;
    case CodecType::kOpus:
      return 0x06;
    case CodecType::kMPEG4Audio:
      return 0x0F;
    case CodecType::kMPEG1Audio:
      return 0x03;
    case CodecType::kAC3:
      return 0x81;
  }
  return 0x06;
}

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A PTS or DTS field with its 4-bit prefix.
void PutTimestamp(Bytes& out, uint8_t prefix, int64_t ts) {
  // The conversion to unsigned makes a negative ts wrap modulo 2^33: -1 becomes 0x1FFFFFFFF.
  const uint64_t v = static_cast<uint64_t>(ts) & kTimestampMask;
  // The 33 bits are split 3, 15 and 15, each group followed by a marker bit of 1. With prefix 2
  // and ts 90000 (0x15F90), the five bytes are 21 00 05 BF 21.
  out.push_back(static_cast<uint8_t>((prefix << 4) | (((v >> 30) & 0x07) << 1) | 1));
  out.push_back(static_cast<uint8_t>(v >> 22));
  out.push_back(static_cast<uint8_t>((((v >> 15) & 0x7F) << 1) | 1));
  out.push_back(static_cast<uint8_t>(v >> 7));
  out.push_back(static_cast<uint8_t>(((v & 0x7F) << 1) | 1));
}

// A program clock reference with base ts (90 kHz) and extension 0.
void PutPCR(Bytes& out, int64_t ts) {
  const uint64_t base = static_cast<uint64_t>(ts) & kTimestampMask;
  out.push_back(static_cast<uint8_t>(base >> 25));
  out.push_back(static_cast<uint8_t>(base >> 17));
  out.push_back(static_cast<uint8_t>(base >> 9));
  out.push_back(static_cast<uint8_t>(base >> 1));
  // Holds the lowest base bit, six reserved bits set to 1, and the top bit of the 9-bit extension;
  // the next byte holds the other eight.
  out.push_back(static_cast<uint8_t>(((base & 1) << 7) | 0x7E));
  out.push_back(0x00);
}

void PutHeader(Bytes& out, bool unit_start, uint16_t pid, bool adaptation, uint8_t continuity) {
  out.push_back(0x47);
  out.push_back(static_cast<uint8_t>((unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F)));
  out.push_back(static_cast<uint8_t>(pid));
  // 0x30 announces an adaptation field followed by payload, 0x10 payload alone. Receivers use the
  // 4-bit counter to notice lost packets.
  out.push_back(static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (continuity & 0x0F)));
}

// Takes a four-letter literal, whose array has a fifth element for the terminator; only the
// letters are written, after the tag and length bytes.
void PutRegistration(Bytes& out, const char (&id)[5]) {
  out.push_back(0x05);
  out.push_back(4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id[i]));
}

void AppendStartCode(Bytes& out) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
}

// The position of a rate is the index that ADTS stores, so the order must not change: 44100 is
// index 4.
constexpr std::array<uint32_t, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

bool IsVideo(CodecType type) {
  return type == CodecType::kH264 || type == CodecType::kH265 || type == CodecType::kMPEG4Video ||
         type == CodecType::kMPEG1Video;
}

// The MPEG-2 form of CRC-32: highest bit first, starting from all ones, with no final inversion.
// The reflected CRC-32 of zlib gives other values and cannot replace it. A receiver that runs it
// over a section including its CRC gets 0.
uint32_t CRC32(ByteView data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// Builds the 7-byte header without checksum that precedes each AAC access unit. Whatever its
// narrow bit fields cannot hold is returned as an error rather than cut off.
Result<Bytes> ADTSHeader(ByteView audio_specific_config, size_t payload_size) {
  TAMBLO_ASSIGN_OR_RETURN(auto config,
                          codecs::mpeg4audio::ParseAudioSpecificConfig(audio_specific_config));
  // The profile field has two bits and stores the object type minus one, so only 1 to 4 fit.
  if (config.object_type < 1 || config.object_type > 4) {
    return errors::Errorf("MPEG-4 audio object type {} cannot be framed as ADTS",
                          config.object_type);
  }
  // The table size stands for "not found", since no valid index can reach it.
  size_t index = kSampleRates.size();
  for (size_t i = 0; i < kSampleRates.size(); ++i) {
    if (kSampleRates[i] == config.sample_rate) index = i;
  }
  if (index == kSampleRates.size()) {
    return errors::Errorf("MPEG-4 audio sample rate {} cannot be framed as ADTS",
                          config.sample_rate);
  }
  if (config.channel_configuration < 1 || config.channel_configuration > 7) {
    return errors::Errorf("MPEG-4 audio channel configuration {} cannot be framed as ADTS",
                          config.channel_configuration);
  }
  // The length field counts the header too and has 13 bits, so the largest payload is 8191 - 7 =
  // 8184 bytes.
  const size_t frame_length = payload_size + 7;
  if (frame_length > 0x1FFF) {
    return errors::Errorf("MPEG-4 audio access unit of {} bytes is too large", payload_size);
  }
  const uint32_t profile = config.object_type - 1;
  const uint32_t channels = config.channel_configuration;
  // Example: object type 2, 44100 Hz, two channels and 200 payload bytes give profile 1, index 4
  // and frame length 207, hence FF F1 50 80 19 FF FC.
  return Bytes{
      0xFF,
      0xF1,
      static_cast<uint8_t>((profile << 6) | (index << 2) | ((channels >> 2) & 1)),
      static_cast<uint8_t>(((channels & 3) << 6) | (frame_length >> 11)),
      static_cast<uint8_t>(frame_length >> 3),
      static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F),
      0xFC,
  };
}

// Numbers the tracks in the order given: the position in tracks is the index the Write methods
// take, and the PID follows from it. The first video track carries the program clock; without
// video, pcr_track_ keeps its initial value.
Writer::Writer(Sink sink, std::vector<Codec> tracks) : sink_(std::move(sink)) {
  uint8_t video_ids = 0, audio_ids = 0;
  bool pcr_chosen = false;
  for (size_t i = 0; i < tracks.size(); ++i) {
    Track t;
    t.codec = std::move(tracks[i]);
    t.pid = static_cast<uint16_t>(kFirstTrackPID + i);
    switch (t.codec.type) {
      case CodecType::kOpus:
      case CodecType::kAC3:
        // Both are carried as private stream 1, so such tracks share a stream id and are told
        // apart by PID.
        t.stream_id = 0xBD;
        break;
      case CodecType::kMPEG4Audio:
      case CodecType::kMPEG1Audio:
        // Audio ids run from 0xC0 to 0xDF and video ids from 0xE0 to 0xEF; the masks make the
        // count start over instead of leaving the range.
        t.stream_id = static_cast<uint8_t>(0xC0 + (audio_ids++ & 0x1F));
        break;
      default:
        t.stream_id = static_cast<uint8_t>(0xE0 + (video_ids++ & 0x0F));
        if (!pcr_chosen) {
          pcr_track_ = i;
          pcr_chosen = true;
        }
        break;
    }
    tracks_.push_back(std::move(t));
  }
}

// Throws std::out_of_range for an unknown track, whereas the Write methods return an error.
uint16_t Writer::PID(size_t track) const { return tracks_.at(track).pid; }

// The Write methods call this first because WritePES indexes tracks_ without a check. kH264 also
// accepts an H.265 track and kMPEG4Video an MPEG-1 video track, as one Write method serves both;
// the reverse does not hold.
Status Writer::CheckTrack(size_t t, CodecType type) const {
  if (t >= tracks_.size()) return errors::Errorf("track {} does not exist", t);
  const CodecType have = tracks_[t].codec.type;
  const bool ok = have == type || (type == CodecType::kH264 && have == CodecType::kH265) ||
                  (type == CodecType::kMPEG4Video && have == CodecType::kMPEG1Video);
  if (!ok) return errors::Errorf("track {} has another codec", t);
  return OkStatus();
}

// Wraps one section in one packet. The counter is taken by reference because each table PID has
// its own.
void Writer::AppendSection(Bytes& out, uint16_t pid, uint8_t& continuity, const Bytes& section) {
  // Tables here are small enough for one packet each.
  PutHeader(out, true, pid, false, continuity);
  continuity = (continuity + 1) & 0x0F;
  out.push_back(0x00);  // pointer field
  out.insert(out.end(), section.begin(), section.end());
  // The pointer field took one payload byte; 0xFF fills the rest. In a 188-byte packet, the
  // 16-byte PAT is followed by 184 - 1 - 16 = 167 bytes of it.
  out.resize(out.size() + (kPayloadSize - 1 - section.size()), 0xFF);
}

void Writer::AppendTables(Bytes& out) {
  // The section length 13 counts what follows it: seven bytes here, two for the PMT's PID and four
  // of CRC. It must change with the contents.
  Bytes pat = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01};
  Put16(pat, 0xE000 | kPMTPID);
  uint32_t crc = CRC32(pat);
  for (int shift = 24; shift >= 0; shift -= 8) pat.push_back(static_cast<uint8_t>(crc >> shift));
  AppendSection(out, 0, pat_continuity_, pat);

  // Built apart from the first three bytes because the section length they hold is known only once
  // all tracks are listed.
  Bytes body;           // after section_length
  Put16(body, 0x0001);  // program number
  body.insert(body.end(), {0xC1, 0x00, 0x00});
  // PID 0x1FFF means that the program has no clock reference. 0xE000 sets the three reserved bits
  // above a 13-bit PID.
  Put16(body, static_cast<uint16_t>(0xE000 | (tracks_.empty() ? 0x1FFF : tracks_[pcr_track_].pid)));
  Put16(body, 0xF000);  // no program descriptors
  for (const Track& t : tracks_) {
    Bytes descriptors;
    if (t.codec.type == CodecType::kOpus) {
      PutRegistration(descriptors, "Opus");
      // An extension descriptor that tells the decoder the channel count.
      descriptors.insert(descriptors.end(),
                         {0x7F, 0x02, 0x80, static_cast<uint8_t>(t.codec.channel_count)});
    } else if (t.codec.type == CodecType::kAC3) {
      PutRegistration(descriptors, "AC-3");
    }
    body.push_back(StreamType(t.codec.type));
    Put16(body, static_cast<uint16_t>(0xE000 | t.pid));
    Put16(body, static_cast<uint16_t>(0xF000 | descriptors.size()));
    body.insert(body.end(), descriptors.begin(), descriptors.end());
  }
  // The 4 is for the CRC. One H.264 track gives a 14-byte body, so the length is 18 and the whole
  // section 21 bytes.
  const size_t section_length = body.size() + 4;
  Bytes pmt = {0x02, static_cast<uint8_t>(0xB0 | (section_length >> 8)),
               static_cast<uint8_t>(section_length)};
  pmt.insert(pmt.end(), body.begin(), body.end());
  crc = CRC32(pmt);
  for (int shift = 24; shift >= 0; shift -= 8) pmt.push_back(static_cast<uint8_t>(crc >> shift));
  AppendSection(out, kPMTPID, pmt_continuity_, pmt);
}

// Collects every packet of the unit in out before calling the sink. The counters and
// tables_pending_ change before that call and stay changed if it fails.
Status Writer::WritePES(size_t t, int64_t pts, std::optional<int64_t> dts, bool random_access,
                        ByteView payload) {
  Track& track = tracks_[t];
  const bool video = IsVideo(track.codec.type);
  Bytes out;
  // Repeating the tables at each video random access point lets a receiver start there. Audio is
  // left out because its Write methods pass random_access as true each time, which would repeat
  // them for every unit.
  if (tables_pending_ || (video && random_access)) {
    AppendTables(out);
    tables_pending_ = false;
  }

  Bytes pes = {0x00, 0x00, 0x01, track.stream_id, 0x00, 0x00};
  // A missing DTS is read as equal to the PTS, so an equal one is not written.
  const bool with_dts = dts && *dts != pts;
  const uint8_t header_length = with_dts ? 10 : 5;
  pes.push_back(video ? 0x84 : 0x80);  // data alignment for video
  pes.push_back(with_dts ? 0xC0 : 0x80);
  pes.push_back(header_length);
  PutTimestamp(pes, with_dts ? 0x3 : 0x2, pts);
  if (with_dts) PutTimestamp(pes, 0x1, *dts);
  // The length counts the two flag bytes, the header length byte, the timestamps and the payload.
  // Video leaves it at zero, meaning unbounded, as a frame can exceed 16 bits.
  const size_t pes_length = 3 + header_length + payload.size();
  if (!video && pes_length <= 0xFFFF) {
    pes[4] = static_cast<uint8_t>(pes_length >> 8);
    pes[5] = static_cast<uint8_t>(pes_length);
  }

  const bool pcr = t == pcr_track_;
  // The clock follows decoding order: with reordered frames the PTS can step back from one unit to
  // the next.
  const int64_t pcr_value = dts ? *dts : pts;
  const size_t total = pes.size() + payload.size();
  // Only an estimate to avoid reallocation. The 8 is the largest adaptation field before stuffing:
  // length, flags and six bytes of PCR.
  out.reserve(out.size() + (total / (kPayloadSize - 8) + 2) * kPacketSize);
  size_t pos = 0;
  for (bool first = true; pos < total; first = false) {
    Bytes adaptation;  // the adaptation field after its length byte
    bool has_adaptation = false;
    if (first && (pcr || random_access)) {
      has_adaptation = true;
      adaptation.push_back(static_cast<uint8_t>((random_access ? 0x40 : 0) | (pcr ? 0x10 : 0)));
      if (pcr) PutPCR(adaptation, pcr_value);
    }
    size_t room = kPayloadSize - (has_adaptation ? 1 + adaptation.size() : 0);
    const size_t remaining = total - pos;
    // A packet has a fixed size, so a short last one is filled through the adaptation field, not
    // after the payload. With room 184: 183 bytes left need the length byte alone (value 0); 182
    // need length and flags; 100 need length, flags and 82 bytes of 0xFF (length 83).
    if (remaining < room) {
      size_t stuffing = room - remaining;
      if (!has_adaptation) {
        has_adaptation = true;
        stuffing -= 1;  // the length byte
        if (stuffing > 0) {
          adaptation.push_back(0x00);
          stuffing -= 1;
        }
      }
      adaptation.resize(adaptation.size() + stuffing, 0xFF);
      room = remaining;
    }
    // Comes after the stuffing step, which may still add an adaptation field that the header has
    // to announce.
    PutHeader(out, first, track.pid, has_adaptation, track.continuity);
    track.continuity = (track.continuity + 1) & 0x0F;
    if (has_adaptation) {
      out.push_back(static_cast<uint8_t>(adaptation.size()));
      out.insert(out.end(), adaptation.begin(), adaptation.end());
    }
    if (pos < pes.size()) {
      // The PES header always fits in the first packet.
      const size_t header_part = std::min(room, pes.size() - pos);
      out.insert(out.end(), pes.begin() + static_cast<std::ptrdiff_t>(pos),
                 pes.begin() + static_cast<std::ptrdiff_t>(pos + header_part));
      const size_t from_payload = room - header_part;
      out.insert(out.end(), payload.begin(),
                 payload.begin() + static_cast<std::ptrdiff_t>(from_payload));
    } else {
      // pos counts across PES header and payload together, so the header size is taken off to
      // index the payload.
      const size_t off = pos - pes.size();
      out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(off),
                 payload.begin() + static_cast<std::ptrdiff_t>(off + room));
    }
    pos += room;
  }
  return sink_(out);
}

// Joins the NAL units of one access unit into a byte stream with start codes, beginning with an
// access unit delimiter, which is added when au does not bring its own.
Status Writer::WriteH26x(size_t track, int64_t pts, int64_t dts, bool random_access,
                         std::span<const Bytes> au) {
  TAMBLO_RETURN_IF_ERROR(CheckTrack(track, CodecType::kH264));
  const bool h265 = tracks_[track].codec.type == CodecType::kH265;
  Bytes payload;
  size_t size = 6;
  for (const Bytes& nalu : au) size += 4 + nalu.size();
  payload.reserve(size + 4);
  // The NAL unit type tells a delimiter: 35 in bits 1 to 6 of the first byte for H.265, 9 in the
  // low five bits for H.264. An empty au or empty first unit counts as having none.
  const bool has_delimiter = !au.empty() && !au[0].empty() &&
                             (h265 ? ((au[0][0] >> 1) & 0x3F) == 35 : (au[0][0] & 0x1F) == 9);
  if (!has_delimiter) {
    AppendStartCode(payload);
    // Both added delimiters use the value that permits every slice type, so the pictures need not
    // be inspected.
    if (h265) {
      payload.insert(payload.end(), {0x46, 0x01, 0x50});
    } else {
      payload.insert(payload.end(), {0x09, 0xF0});
    }
  }
  for (const Bytes& nalu : au) {
    AppendStartCode(payload);
    payload.insert(payload.end(), nalu.begin(), nalu.end());
  }
  return WritePES(track, pts, dts, random_access, payload);
}

// The frame goes out unchanged and without a DTS, so its PTS also serves as decoding time.
Status Writer::WriteVideoFrame(size_t track, int64_t pts, bool random_access, ByteView frame) {
  TAMBLO_RETURN_IF_ERROR(CheckTrack(track, CodecType::kMPEG4Video));
  return WritePES(track, pts, std::nullopt, random_access, frame);
}

// Puts a control header before each packet, so that a receiver can separate several packets
// sharing one PTS.
Status Writer::WriteOpus(size_t track, int64_t pts, std::span<const Bytes> packets) {
  TAMBLO_RETURN_IF_ERROR(CheckTrack(track, CodecType::kOpus));
  Bytes payload;
  for (const Bytes& packet : packets) {
    payload.insert(payload.end(), {0x7F, 0xE0});
    size_t n = packet.size();
    // The size is a run of 0xFF bytes ended by a smaller one: 600 becomes FF FF 5A, and 255
    // becomes FF 00. With > in place of >=, 255 would have no end byte.
    for (; n >= 255; n -= 255) payload.push_back(0xFF);
    payload.push_back(static_cast<uint8_t>(n));
    payload.insert(payload.end(), packet.begin(), packet.end());
  }
  return WritePES(track, pts, std::nullopt, true, payload);
}

// All units share one PES packet and one PTS. If any of them cannot be framed, the error returns
// before WritePES, so nothing is written.
Status Writer::WriteMPEG4Audio(size_t track, int64_t pts, std::span<const Bytes> aus) {
  TAMBLO_RETURN_IF_ERROR(CheckTrack(track, CodecType::kMPEG4Audio));
  Bytes payload;
  for (const Bytes& au : aus) {
    TAMBLO_ASSIGN_OR_RETURN(Bytes header,
                            ADTSHeader(tracks_[track].codec.audio_specific_config, au.size()));
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), au.begin(), au.end());
  }
  return WritePES(track, pts, std::nullopt, true, payload);
}

Status Writer::WriteMPEG1Audio(size_t track, int64_t pts, std::span<const Bytes> frames) {
  TAMBLO_RETURN_IF_ERROR(CheckTrack(track, CodecType::kMPEG1Audio));
  Bytes payload;
  // These frames start with headers of their own, so joining them is enough.
  for (const Bytes& frame : frames) payload.insert(payload.end(), frame.begin(), frame.end());
  return WritePES(track, pts, std::nullopt, true, payload);
}

Status Writer::WriteAC3(size_t track, int64_t pts, ByteView frame) {
  TAMBLO_RETURN_IF_ERROR(CheckTrack(track, CodecType::kAC3));
  return WritePES(track, pts, std::nullopt, true, frame);
}

}  // namespace tamblo::platform::mpegts
