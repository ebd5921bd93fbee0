// PublishService: the cloud side of the relay. It creates the platform stream a hub channel is
// published to, stores the stream's publish URLs on every hub profile of the channel, and
// remembers which ingest endpoints the platform gave, so that the cloud access token is sent
// only to those.
//
//   auto publish = NewPublishService({.stream_client = ..., .hub_channels = ..., ...});
//   auto urls = publish->GetPublishEndpoint(ctx, hub_channel_id, metadata);
//   if (publish->IsPlatformEndpoint(parsed_rtsp_url)) ...
//
// The endpoints are remembered for the life of the process only: a URL stored on a hub profile
// by an earlier run is not trusted until the platform names its endpoint again.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/stream_client.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "platform/url/url.h"

namespace tamblo::media {

// The log tag of the publish service.
inline constexpr std::string_view kPublishServiceLogTag = "publish_service";

class PublishService {
 public:
  virtual ~PublishService() = default;
  // Creates the platform stream of a hub channel, with metadata (a JSON object, sent as compact
  // JSON text with members sorted by name; none: null) and returns its publish URLs. Every hub
  // profile of the channel whose stored URLs differ gets the new ones (an empty RTSP URL is not
  // stored), each in a save of its own under the change origin "user". The error of the
  // platform call comes back as it is and nothing is stored; failures to read the channel or to
  // save a profile are logged and the URLs still returned.
  virtual Result<clients::AssetURLs> GetPublishEndpoint(
      const Context& ctx, const std::string& hub_channel_id,
      const std::optional<nlohmann::json>& metadata) = 0;
  // True when the platform gave, in this process, an RTSP publish URL with u's scheme and host
  // (host and port, compared without regard to case).
  virtual bool IsPlatformEndpoint(const platform::url::URL& u) const = 0;
};

struct PublishServiceDeps {
  std::shared_ptr<clients::StreamClientInterface> stream_client;      // required
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;  // required
  std::shared_ptr<repositories::HubProfilesRepository> hub_profiles;  // required
};

std::shared_ptr<PublishService> NewPublishService(PublishServiceDeps deps);

}  // namespace tamblo::media
