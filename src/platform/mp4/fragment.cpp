// Fragments (moof + mdat) and the samples of H.264/H.265 access units.
#include "platform/codecs/av1.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"
#include "platform/mp4/bytes.h"
#include "platform/mp4/mp4.h"

namespace tamblo::platform::mp4 {
namespace {

using internal::BoxBuffer;

// trun flags: data-offset, sample duration, size, flags and composition time offset present.
constexpr uint32_t kTrunFlags = 0x000001 | 0x000100 | 0x000200 | 0x000400 | 0x000800;
// tfhd flags: default-base-is-moof (offsets count from the start of the moof).
constexpr uint32_t kTfhdFlags = 0x020000;
// Sample flags: a sync sample depends on no other; a non-sync one does and is not a sync
// sample.
constexpr uint32_t kSyncFlags = 0x02000000;
constexpr uint32_t kNonSyncFlags = 0x01010000;

// Builds a sample in one of two forms. Without an owner the NAL units are joined into a payload
// the sample holds itself. With one, the sample keeps views of the caller's bytes, so the owner
// must be what keeps those bytes alive; the length prefixes are then added by AppendTo.
Result<Sample> H26xSample(std::span<const Bytes> au, int32_t pts_offset, bool random_access,
                          std::shared_ptr<const void> owner) {
  Sample s;
  s.pts_offset = pts_offset;
  s.is_non_sync = !random_access;
  if (owner == nullptr) {
    TAMBLO_ASSIGN_OR_RETURN(s.payload, codecs::JoinAVCC(au));
    return s;
  }
  s.nalus.reserve(au.size());
  for (const Bytes& nalu : au) {
    // AppendTo writes the length in 32 bits while size() counts it in full. A larger unit would
    // make the two disagree and shift everything behind it.
    if (nalu.size() > UINT32_MAX) {
      return errors::Errorf("NAL unit of {} bytes is too large for a 4-byte size", nalu.size());
    }
    s.nalus.emplace_back(nalu);
  }
  s.owner = std::move(owner);
  return s;
}

}  // namespace

// Has to equal the number of bytes AppendTo adds, because the sizes and offsets in the fragment
// header are computed from it. Views of 10 and 20 bytes give 4 + 10 + 4 + 20 = 38.
uint64_t Sample::size() const {
  if (nalus.empty()) return payload.size();
  uint64_t n = 0;
  for (ByteView nalu : nalus) n += 4 + nalu.size();
  return n;
}

void Sample::AppendTo(Bytes& out) const {
  if (nalus.empty()) {
    out.insert(out.end(), payload.begin(), payload.end());
    return;
  }
  // Used here just for its big-endian writes; no box is opened.
  BoxBuffer b(out);
  for (ByteView nalu : nalus) {
    b.U32(static_cast<uint32_t>(nalu.size()));
    b.Raw(nalu);
  }
}

// Writes the moof and the 8-byte mdat header, but no payload. The caller must append the samples
// right behind it, in the same track and sample order, or the offsets point at the wrong bytes.
// Earlier content of out is dropped, and after an error it may hold a partial header.
Status EncodeFragmentHeader(uint32_t sequence_number, std::span<const PartTrack> tracks,
                            Bytes& out) {
  uint64_t mdat_payload = 0;
  for (const PartTrack& t : tracks) {
    if (t.samples.size() > UINT32_MAX) return errors::New("too many samples in fragment");
    for (const Sample& s : t.samples) mdat_payload += s.size();
  }
  // The mdat size field has 32 bits and also counts its own 8-byte header.
  if (mdat_payload > UINT32_MAX - 8) return errors::New("fragment too large");

  out.clear();
  // moof: 8 + mfhd 16 + per track traf 8 + tfhd 16 + tfdt 20 + trun 20 + 16 per sample.
  size_t moof_estimate = 24;
  for (const PartTrack& t : tracks) moof_estimate += 64 + 16 * t.samples.size();
  // One track with two samples comes to 24 + 64 + 32 = 120 bytes of moof, plus 8 for the mdat
  // header.
  out.reserve(moof_estimate + 8);
  BoxBuffer b(out);

  const size_t moof = b.Begin("moof");
  const size_t mfhd = b.BeginFull("mfhd", 0, 0);
  b.U32(sequence_number);
  TAMBLO_RETURN_IF_ERROR(b.End(mfhd));
  // Positions of the data_offset fields. Their values depend on the length of the finished moof,
  // so they are filled in after it is closed.
  std::vector<size_t> data_offset_at;
  data_offset_at.reserve(tracks.size());
  for (const PartTrack& t : tracks) {
    const size_t traf = b.Begin("traf");
    const size_t tfhd = b.BeginFull("tfhd", 0, kTfhdFlags);
    b.U32(t.id);
    TAMBLO_RETURN_IF_ERROR(b.End(tfhd));
    // Version 1 stores the base time in 64 bits.
    const size_t tfdt = b.BeginFull("tfdt", 1, 0);
    b.U64(t.base_time);
    TAMBLO_RETURN_IF_ERROR(b.End(tfdt));
    // Version 1 makes the composition offsets signed, so a negative pts_offset survives the cast
    // below.
    const size_t trun = b.BeginFull("trun", 1, kTrunFlags);
    b.U32(static_cast<uint32_t>(t.samples.size()));
    data_offset_at.push_back(b.size());
    b.U32(0);  // data_offset, patched below
    for (const Sample& s : t.samples) {
      b.U32(s.duration);
      b.U32(static_cast<uint32_t>(s.size()));
      b.U32(s.is_non_sync ? kNonSyncFlags : kSyncFlags);
      b.U32(static_cast<uint32_t>(s.pts_offset));
    }
    TAMBLO_RETURN_IF_ERROR(b.End(trun));
    TAMBLO_RETURN_IF_ERROR(b.End(traf));
  }
  TAMBLO_RETURN_IF_ERROR(b.End(moof));

  // The mdat's header; its payload is the samples, track after track, each track's data offset
  // counting from the start of the moof.
  const size_t mdat = b.Begin("mdat");
  // End() would measure the buffer and record 8, as the payload is not in it. The size is
  // therefore set from the sum made at the start.
  b.Patch32(mdat, static_cast<uint32_t>(8 + mdat_payload));
  // The buffer now ends where the payload will begin. In the example of one track and two samples
  // this is 120 + 8 = 128; a second track would start at 128 plus the sizes of the first track's
  // samples.
  uint64_t offset = b.size() - moof;
  for (size_t i = 0; i < tracks.size(); ++i) {
    // The data_offset field is a signed 32-bit number, a tighter bound than the mdat size has.
    if (offset > INT32_MAX) return errors::New("fragment too large");
    b.Patch32(data_offset_at[i], static_cast<uint32_t>(offset));
    for (const Sample& s : tracks[i].samples) offset += s.size();
  }
  return OkStatus();
}

// Appends payloads in the order in which the header's offsets were counted. The total is summed
// first so that the buffer grows once.
Result<Bytes> EncodeFragment(uint32_t sequence_number, std::span<const PartTrack> tracks) {
  Bytes out;
  TAMBLO_RETURN_IF_ERROR(EncodeFragmentHeader(sequence_number, tracks, out));
  uint64_t payload = 0;
  for (const PartTrack& t : tracks) {
    for (const Sample& s : t.samples) payload += s.size();
  }
  out.reserve(out.size() + static_cast<size_t>(payload));
  for (const PartTrack& t : tracks) {
    for (const Sample& s : t.samples) s.AppendTo(out);
  }
  return out;
}

// Differs from the H.265 version just in the test for random access, which decides whether the
// sample is marked as sync. A null owner asks for a copy of the data.
Result<Sample> NewH264Sample(std::span<const Bytes> au, int32_t pts_offset,
                             std::shared_ptr<const void> owner) {
  return H26xSample(au, pts_offset, codecs::h264::ContainsRandomAccess(au), std::move(owner));
}

Result<Sample> NewH265Sample(std::span<const Bytes> au, int32_t pts_offset,
                             std::shared_ptr<const void> owner) {
  return H26xSample(au, pts_offset, codecs::h265::ContainsRandomAccess(au), std::move(owner));
}

Result<Sample> NewAV1Sample(std::span<const Bytes> tu) {
  TAMBLO_ASSIGN_OR_RETURN(Bytes payload, codecs::av1::MarshalTemporalUnit(tu));
  Sample s;
  // A temporal unit counts as a sync sample when it carries a sequence header; the frame type is
  // not consulted here.
  s.is_non_sync = !codecs::av1::ContainsSequenceHeader(tu);
  s.payload = std::move(payload);
  return s;
}

}  // namespace tamblo::platform::mp4
