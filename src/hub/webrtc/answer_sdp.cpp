#include "hub/webrtc/answer_sdp.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace tamblo::webrtc {

namespace {

// The encoding name of a codec's MIME type: "video/H264" -> "H264".
std::string EncodingName(const TrackCodec& codec) {
  return codec.mime_type.substr(codec.mime_type.find('/') + 1);
}

// "a=b;c=d" -> {a: b, c: d}; keys lower-cased, values kept.
std::map<std::string, std::string> FormatParameters(const std::string& line) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= line.size()) {
    size_t end = line.find(';', at);
    if (end == std::string::npos) end = line.size();
    std::string item = line.substr(at, end - at);
    const size_t begin = item.find_first_not_of(' ');
    item = begin == std::string::npos ? "" : item.substr(begin);
    if (const size_t eq = item.find('='); eq != std::string::npos) {
      gchar* key = g_ascii_strdown(item.substr(0, eq).c_str(), -1);
      out[key] = item.substr(eq + 1);
      g_free(key);
    }
    at = end + 1;
  }
  return out;
}

// The value of an attribute of media that starts with "<pt> " (rtpmap, fmtp), after the number.
const gchar* PayloadAttribute(const GstSDPMedia* media, const char* key, int pt) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (g_strcmp0(attr->key, key) != 0 || attr->value == nullptr) continue;
    char* rest = nullptr;
    if (std::strtol(attr->value, &rest, 10) != pt || rest == attr->value || *rest != ' ') continue;
    return rest + 1;
  }
  return nullptr;
}

// The payload types media offers for the codec's encoding name, in order.
std::vector<uint8_t> PayloadTypesOf(const GstSDPMedia* media, const TrackCodec& codec) {
  std::vector<uint8_t> out;
  if (gst_sdp_media_get_port(media) == 0) return out;
  const std::string want = EncodingName(codec);
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    const char* text = gst_sdp_media_get_format(media, i);
    char* end = nullptr;
    const long pt = std::strtol(text, &end, 10);
    if (end == text || pt < 0 || pt > 127) continue;
    std::string name;
    if (const gchar* rtpmap = PayloadAttribute(media, "rtpmap", static_cast<int>(pt))) {
      name.assign(rtpmap, std::strcspn(rtpmap, "/"));
    } else if (pt == 0) {
      name = "PCMU";
    } else if (pt == 8) {
      name = "PCMA";
    }
    if (g_ascii_strcasecmp(name.c_str(), want.c_str()) == 0)
      out.push_back(static_cast<uint8_t>(pt));
  }
  return out;
}

// The first m-line of kind carrying the codec, with the codec's payload type there.
std::optional<std::pair<guint, uint8_t>> TrackMedia(const GstSDPMessage* sdp,
                                                    const AnswerTrack& track) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), track.kind.c_str()) != 0) continue;
    if (auto pt = AnswerPayloadType(media, track.codec)) return std::make_pair(i, *pt);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint8_t> AnswerPayloadType(const GstSDPMedia* media, const TrackCodec& codec) {
  auto pts = PayloadTypesOf(media, codec);
  if (pts.empty()) return std::nullopt;
  return pts.front();
}

std::optional<uint8_t> MatchingOfferPayloadType(const GstSDPMedia* media, const TrackCodec& codec) {
  if (g_ascii_strcasecmp(EncodingName(codec).c_str(), "H264") != 0) return std::nullopt;
  const auto want = FormatParameters(codec.fmtp_line);
  const auto mode = want.find("packetization-mode");
  const auto profile = want.find("profile-level-id");
  if (mode == want.end() || profile == want.end()) return std::nullopt;
  for (uint8_t pt : PayloadTypesOf(media, codec)) {
    const gchar* fmtp = PayloadAttribute(media, "fmtp", pt);
    if (fmtp == nullptr) continue;
    const auto offered = FormatParameters(fmtp);
    auto offered_mode = offered.find("packetization-mode");
    auto offered_profile = offered.find("profile-level-id");
    if (offered_mode == offered.end() || offered_mode->second != mode->second) continue;
    if (offered_profile == offered.end() ||
        g_ascii_strcasecmp(offered_profile->second.c_str(), profile->second.c_str()) != 0) {
      continue;
    }
    return pt;
  }
  return std::nullopt;
}

void DescribeTracks(GstSDPMessage* answer, const std::vector<AnswerTrack>& tracks) {
  for (const auto& track : tracks) {
    auto found = TrackMedia(answer, track);
    if (!found) continue;
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, found->first));
    const std::string msid = track.stream_id + " " + track.track_id;
    const std::string pt = std::to_string(found->second);
    // Rebuilt in order: what is kept, msids rewritten, the codec's fmtp dropped and added anew.
    // A value that was absent stays absent, an empty one empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> attributes;
    bool have_msid = false;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      const std::string key = attr->key != nullptr ? attr->key : "";
      const bool has_value = attr->value != nullptr;
      std::string value = has_value ? attr->value : "";
      if (key == "msid") {
        if (have_msid) continue;
        have_msid = true;
        value = msid;
      } else if (key == "ssrc") {
        // "<ssrc> msid:<stream> <track>"
        const size_t space = value.find(' ');
        if (space != std::string::npos && value.compare(space + 1, 5, "msid:") == 0) {
          value = value.substr(0, space) + " msid:" + msid;
        }
      } else if (key == "fmtp" && !track.codec.fmtp_line.empty() &&
                 value.compare(0, pt.size() + 1, pt + " ") == 0) {
        continue;
      }
      const bool rtpmap = key == "rtpmap" && value.compare(0, pt.size() + 1, pt + " ") == 0;
      if (has_value) {
        attributes.emplace_back(key, std::move(value));
      } else {
        attributes.emplace_back(key, std::nullopt);
      }
      // The codec's fmtp follows its rtpmap.
      if (rtpmap && !track.codec.fmtp_line.empty()) {
        attributes.emplace_back("fmtp", pt + " " + track.codec.fmtp_line);
      }
    }
    if (!have_msid) attributes.emplace_back("msid", msid);
    while (gst_sdp_media_attributes_len(media) > 0) gst_sdp_media_remove_attribute(media, 0);
    for (const auto& [key, value] : attributes) {
      gst_sdp_media_add_attribute(media, key.c_str(), value ? value->c_str() : nullptr);
    }
  }
}

}  // namespace tamblo::webrtc
