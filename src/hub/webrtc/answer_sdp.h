// What a live-view peer's session descriptions say about its tracks.
//
// webrtcbin names a track by identifiers of its own and drops the H.264 profile from the format
// parameters it answers with. The peer therefore picks the offered payload type that matches its
// track's codec parameters before the answer is made, and rewrites the answer afterwards so
// that every track's m-line carries "a=msid:<stream ID> <track ID>" (also in its a=ssrc lines)
// and the track's own format parameters line on the payload type the answer gives the codec.
//
// Pure functions over GStreamer's SDP messages; safe from any thread.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/webrtc/track_writer.h"

namespace tamblo::webrtc {

// One local track as the answer names it.
struct AnswerTrack {
  std::string kind;  // "video" or "audio": the first m-line of that media carrying the codec
  TrackCodec codec;
  std::string stream_id;
  std::string track_id;
};

// The payload type the (answer's) media gives the codec, by its rtpmap name (PCMU and PCMA also
// by their static numbers); none for a rejected media or a codec it does not carry.
std::optional<uint8_t> AnswerPayloadType(const GstSDPMedia* media, const TrackCodec& codec);

// The offered payload type of the codec whose format parameters agree with the codec's own:
// for H.264 the same packetisation mode and profile-level-id (case aside). None when the codec
// has no format parameters to match, or when no offered payload type agrees.
std::optional<uint8_t> MatchingOfferPayloadType(const GstSDPMedia* media, const TrackCodec& codec);

// Rewrites answer in place: on the m-line of each track, every msid (a=msid and the msid of
// a=ssrc) becomes "<stream ID> <track ID>", and when the codec has a format parameters line the
// codec's payload type gets that line as its only a=fmtp. M-lines of no track are left alone.
void DescribeTracks(GstSDPMessage* answer, const std::vector<AnswerTrack>& tracks);

}  // namespace tamblo::webrtc
