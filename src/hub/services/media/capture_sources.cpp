#include "hub/services/media/capture_sources.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/models/stream_path.h"
#include "hub/services/media/motion_processor_config.h"
#include "hub/utils/stream_url.h"

namespace tamblo::media {
namespace {

// Width x height, 0 when either is unset. Wide enough that no stored size can overflow it.
int64_t Area(const models::Profile& profile) {
  if (!profile.Width || !profile.Height) return 0;
  return static_cast<int64_t>(*profile.Width) * static_cast<int64_t>(*profile.Height);
}

MotionSource MainRelay(const std::string& loopback_url) {
  return MotionSource{.source = {.URL = loopback_url, .Width = 0, .Height = 0},
                      .desc = "main relay"};
}

}  // namespace

std::vector<models::Profile> MotionSourceProfiles(const std::vector<models::Profile>& profiles,
                                                  std::string_view profile_id) {
  int64_t main_area = 0;
  for (const auto& profile : profiles) {
    if (profile.ID == profile_id) {
      main_area = Area(profile);
      break;
    }
  }
  std::vector<models::Profile> candidates;
  if (main_area <= 0) return candidates;
  for (const auto& profile : profiles) {
    if (profile.ID == profile_id) continue;
    if (!profile.Width || *profile.Width < kMinSubstreamWidth) continue;
    if (!profile.Height || *profile.Height <= 0) continue;
    if (!utils::ValidateStreamURL(profile.URL)) continue;
    if (Area(profile) >= main_area) continue;
    candidates.push_back(profile);
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const models::Profile& a, const models::Profile& b) { return Area(a) < Area(b); });
  return candidates;
}

std::vector<MotionSource> ResolveMotionSources(const Context& ctx,
                                               repositories::HubChannelsRepository& repo,
                                               const std::string& path,
                                               const std::string& loopback_url) {
  std::vector<MotionSource> sources;
  auto stream_path = models::StreamPath::Parse(path);
  if (!stream_path) {
    sources.push_back(MainRelay(loopback_url));
    return sources;
  }

  auto hub_channel = repo.GetByID(ctx, stream_path->hub_channel_id());
  if (!hub_channel) {
    logger::Warning(kMediaLogTag, "Capturing {} from the main relay: reading hub channel {}: {}",
                    path, stream_path->hub_channel_id(), hub_channel.error());
  } else if (hub_channel->Channel && hub_channel->Channel->Device) {
    const models::Channel& channel = *hub_channel->Channel;
    const models::Device& device = *channel.Device;
    const std::string user = device.Username.value_or("");
    const std::string password = device.Password.value_or("");
    for (const auto& profile : MotionSourceProfiles(channel.Profiles, stream_path->profile_id())) {
      auto url = utils::BuildStreamURL(profile.URL, user, password);
      if (!url) {
        // The parse error may quote the URL, credentials and all: not logged.
        logger::Warning(kMediaLogTag, "Not capturing {} from profile {}: building its URL failed",
                        path, text::Quote(profile.Name));
        continue;
      }
      // The decoder is a child process: the URL reaches it as text, credentials and all.
      std::string capture_url = url->String();
      if (auto valid = framecapture::ValidateRTSPURL(capture_url); !valid) {
        logger::Warning(kMediaLogTag,
                        "Not capturing {} from profile {}: its URL is not accepted for capture: {}",
                        path, text::Quote(profile.Name), valid.error());
        continue;
      }
      const int width = *profile.Width;
      const int height = *profile.Height;
      sources.push_back(MotionSource{
          .source = {.URL = std::move(capture_url), .Width = width, .Height = height},
          .desc = fmt::format("substream {} {}x{}", text::Quote(profile.Name), width, height)});
    }
  }
  sources.push_back(MainRelay(loopback_url));
  return sources;
}

}  // namespace tamblo::media
