// Capture sources of a stream path: where motion detection reads a path's frames from.
//
// Motion detection decodes at a small width, so when the camera channel offers smaller
// profiles (substreams) the path is captured from the smallest usable one, straight from the
// camera, and the loopback relay of the path's own stream (the "main relay") is the fallback
// that is always there. The list runs from the preferred source to the main relay; the capture
// restart back-off (capture_restart.h) steps along it when a source keeps ending.
//
// The functions keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "hub/framecapture/capturer.h"
#include "hub/models/records.h"
#include "hub/repositories/hub_channel_repository.h"

namespace tamblo::media {

// Narrowest substream that is worth decoding for motion detection.
inline constexpr int kMinSubstreamWidth = 320;

// One place a path's capture can read from.
struct MotionSource {
  framecapture::Source source;  // 0 x 0 for the main relay: the capture service probes it
  std::string desc;             // for log lines: "main relay" or "substream \"name\" WxH"
};

// The substream candidates among a channel's profiles for the path's profile profile_id: every
// other profile with a width of at least 320, a height above 0, a stream source URL
// (utils::ValidateStreamURL) and an area below the path's own profile's. Smallest area first;
// equal areas keep the order of profiles. Empty when the path's profile is missing or has no
// stored size.
std::vector<models::Profile> MotionSourceProfiles(const std::vector<models::Profile>& profiles,
                                                  std::string_view profile_id);

// The capture sources of path (the text of a models::StreamPath; any other text gets the main
// relay alone): the usable substreams, with the device's user name and password put into their
// URLs, then the main relay (loopback_url, size 0 x 0). Never empty; the last element is always
// the main relay. Reads the hub channel with repo.GetByID(ctx, ...); every failure is logged (tag
// "media_service") and only leaves fewer substreams. No URL carrying credentials is ever logged.
std::vector<MotionSource> ResolveMotionSources(const Context& ctx,
                                               repositories::HubChannelsRepository& repo,
                                               const std::string& path,
                                               const std::string& loopback_url);

}  // namespace tamblo::media
