/*
 * Creates platform streams, saves their URLs on hub profiles and keeps the set of endpoints the
 * platform has named. GetPublishEndpoint runs the steps in order: create the stream, remember its
 * RTSP endpoint, then update the profiles. Only the first step can fail the call. The endpoint set
 * is the one piece of changing state; mu_ guards it and is never held during a repository or
 * platform call.
 */
#include "hub/services/media/publish_service.h"

#include <set>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/session/session.h"

namespace tamblo::media {
namespace {

namespace url = platform::url;

// The part of a publish URL its endpoint is known by: scheme and host, lower case.
std::string EndpointOf(const url::URL& u) { return u.scheme + "://" + text::ToLower(u.host); }

class PublishServiceImpl final : public PublishService {
 public:
  explicit PublishServiceImpl(PublishServiceDeps deps) : deps_(std::move(deps)) {}

  Result<clients::AssetURLs> GetPublishEndpoint(
      const Context& ctx, const std::string& hub_channel_id,
      const std::optional<nlohmann::json>& metadata) override {
    std::optional<std::string> metadata_text;
    if (metadata) {
      std::string out;
      json::AppendValue(out, *metadata, /*escape_html=*/true);
      metadata_text = std::move(out);
    }
    TAMBLO_ASSIGN_OR_RETURN(clients::StreamInfo info,
                            deps_.stream_client->CreateStream(ctx, hub_channel_id, metadata_text));
    // Remembered before the profiles are saved, so whoever reacts to a save already finds the
    // endpoint known.
    RememberEndpoint(info.URLs.RTSP);
    StoreURLs(ctx, hub_channel_id, info.URLs);
    return info.URLs;
  }

  bool IsPlatformEndpoint(const url::URL& u) const override {
    MutexLock lock(mu_);
    return endpoints_.contains(EndpointOf(u));
  }

 private:
  void RememberEndpoint(const std::string& rtsp_url) {
    if (rtsp_url.empty()) return;
    auto u = url::Parse(rtsp_url);
    if (!u || u->host.empty()) return;
    MutexLock lock(mu_);
    endpoints_.insert(EndpointOf(*u));
  }

  void StoreURLs(const Context& ctx, const std::string& hub_channel_id,
                 const clients::AssetURLs& urls) {
    auto hub_channel = deps_.hub_channels->GetByID(ctx, hub_channel_id);
    if (!hub_channel) {
      logger::Error(kPublishServiceLogTag, "Failed to get hub channel: {}", hub_channel.error());
      return;
    }
    const Context user_ctx = session::WithOrigin(ctx, session::OriginUser);
    // Taken by value, since the URLs are changed in place before saving.
    for (models::HubProfile hub_profile : hub_channel->HubProfiles) {
      bool changed = false;
      auto take = [&](std::optional<std::string>& stored, const std::string& given) {
        // An unset optional differs from an empty string, so an empty WebRTC or HLS URL is stored
        // over an unset one and counts as a change.
        if (stored != given) {
          stored = given;
          changed = true;
        }
      };
      if (!urls.RTSP.empty()) take(hub_profile.RtspUrl, urls.RTSP);
      take(hub_profile.WebRtcUrl, urls.WebRTC);
      take(hub_profile.HlsUrl, urls.HLS);
      if (!changed) continue;
      // A failed save is logged and the loop goes on, so the remaining profiles still get their
      // URLs.
      if (auto st = deps_.hub_profiles->Update(user_ctx, hub_profile); !st) {
        logger::Error(kPublishServiceLogTag, "Failed to update hub profile: {}", st.error());
      }
    }
  }

  const PublishServiceDeps deps_;
  mutable Mutex mu_;
  std::set<std::string> endpoints_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<PublishService> NewPublishService(PublishServiceDeps deps) {
  return std::make_shared<PublishServiceImpl>(std::move(deps));
}

}  // namespace tamblo::media
