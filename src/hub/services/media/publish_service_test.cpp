/*
 * Runs the publish service against a test entity store and a fake platform. Each test sets the
 * URLs or the error that FixedStreams answers with, calls GetPublishEndpoint, then looks at the
 * result, the stored profiles, the change events or the log. The fixture holds one channel with
 * two profiles: hp-1 starts with old RTSP and WebRTC URLs and hp-2 is put in as MakeHubProfile
 * builds it, so both replacing and first storing are covered.
 */
#include "hub/services/media/publish_service.h"

#include <gtest/gtest.h>

#include <vector>

#include "hub/repositories/entity_test_util.h"
#include "hub/session/notifier.h"
#include "testing/log_capture.h"

namespace tamblo::media {
namespace {

using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;

// A platform that answers every stream creation with the same URLs, or fails.
class FixedStreams final : public clients::StreamClientInterface {
 public:
  Result<clients::StreamInfo> CreateStream(const Context&, std::string_view name,
                                           std::optional<std::string> metadata) override {
    // Recorded before the failure check, so refused calls are counted too.
    calls.push_back({std::string(name), std::move(metadata)});
    if (fail) return *fail;
    return clients::StreamInfo{.StreamID = "s1", .URLs = urls};
  }
  clients::AssetURLs urls;
  std::optional<Error> fail;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
};

class PublishServiceTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    Put(MakeHubChannel("hc", "c1"));
    models::HubProfile stored = MakeHubProfile("hp-1", "hc", "p1");
    stored.RtspUrl = "rtsp://ingest.example/old";
    stored.WebRtcUrl = "https://ingest.example/old";
    Put(stored);
    Put(MakeHubProfile("hp-2", "hc", "p2"));
    // Subscribed after the starting records are put in, so the queue holds only what the service
    // saves.
    notifier_->Subscribe(models::ObjectTypeHubProfile, session::OriginAny, changes_);
    service_ = NewPublishService(
        {.stream_client = streams_, .hub_channels = hub_channels_, .hub_profiles = hub_profiles_});
  }

  // The hub profile saves, as change events of origin "user".
  std::vector<std::string> ProfileSaves() {
    std::vector<std::string> ids;
    while (auto got = changes_->TryReceive()) {
      EXPECT_EQ(got->Origin, session::OriginUser);
      ids.push_back(got->ObjectID);
    }
    return ids;
  }

  std::shared_ptr<FixedStreams> streams_ = std::make_shared<FixedStreams>();
  std::shared_ptr<PublishService> service_;
  std::shared_ptr<session::ChangeQueue> changes_ = std::make_shared<session::ChangeQueue>(10);
};

TEST_F(PublishServiceTest, EveryHubProfileOfTheChannelGetsTheURLsInASaveOfItsOwn) {
  // The capital letter in the RTSP host is deliberate: the URL must be stored as given, while the
  // endpoint comparison further down ignores case.
  streams_->urls = {.WebRTC = "https://ingest.example/w",
                    .RTSP = "rtsp://Ingest.example:8554/s1",
                    .HLS = "https://ingest.example/h"};
  auto urls = service_->GetPublishEndpoint(Context::Background(), "hc",
                                           nlohmann::json{{"tags", {"live"}}, {"cameraId", "hc"}});
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(*urls, streams_->urls);
  // Must hold before calls[0] is read, hence ASSERT and not EXPECT.
  ASSERT_EQ(streams_->calls.size(), 1u);
  EXPECT_EQ(streams_->calls[0].first, "hc");
  // The tags were given first but come out after cameraId, because the members are sorted by name.
  EXPECT_EQ(streams_->calls[0].second, R"({"cameraId":"hc","tags":["live"]})");
  for (const char* id : {"hp-1", "hp-2"}) {
    auto hp = Stored<models::HubProfile>(id);
    EXPECT_EQ(hp.RtspUrl, "rtsp://Ingest.example:8554/s1") << id;
    EXPECT_EQ(hp.WebRtcUrl, "https://ingest.example/w") << id;
    EXPECT_EQ(hp.HlsUrl, "https://ingest.example/h") << id;
  }
  // One event for each profile shows that neither was saved twice.
  EXPECT_EQ(ProfileSaves(), (std::vector<std::string>{"hp-1", "hp-2"}));

  // The endpoint is the scheme and the host with its port, in any letter case.
  struct Case {
    std::string url;
    bool trusted;
  };
  // User info and path play no part in the comparison. The three refused URLs differ in scheme, in
  // the missing port and in a host that merely begins with the known one.
  for (const Case& c : std::vector<Case>{{"rtsp://ingest.example:8554/other", true},
                                         {"rtsp://jwt:x@INGEST.example:8554/s1", true},
                                         {"rtsps://ingest.example:8554/s1", false},
                                         {"rtsp://ingest.example/s1", false},
                                         {"rtsp://ingest.example.evil:8554/s1", false}}) {
    auto u = platform::url::Parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(service_->IsPlatformEndpoint(*u), c.trusted) << c.url;
  }
}

TEST_F(PublishServiceTest, AnEmptyRTSPURLLeavesTheStoredOnesAlone) {
  streams_->urls = {.WebRTC = "", .RTSP = "", .HLS = "https://ingest.example/h"};
  ASSERT_TRUE(service_->GetPublishEndpoint(Context::Background(), "hc", std::nullopt));
  EXPECT_EQ(streams_->calls[0].second, std::nullopt);
  auto first = Stored<models::HubProfile>("hp-1");
  EXPECT_EQ(first.RtspUrl, "rtsp://ingest.example/old");
  EXPECT_EQ(first.WebRtcUrl, "");  // stored where it differs, even empty
  EXPECT_EQ(Stored<models::HubProfile>("hp-2").RtspUrl, std::nullopt);
  // The URL stored on hp-1 does not make its endpoint known: only a platform answer does, and this
  // one named no RTSP URL.
  auto u = platform::url::Parse("rtsp://ingest.example/old");
  EXPECT_FALSE(service_->IsPlatformEndpoint(*u));
}

TEST_F(PublishServiceTest, APlatformErrorStoresNothing) {
  // Kept in a variable so that the same error can be recognised in the result, which shows it was
  // not wrapped into something unrelated.
  const Error refused = errors::New("create stream failed with status 500: busy");
  streams_->fail = refused;
  auto urls = service_->GetPublishEndpoint(Context::Background(), "hc", std::nullopt);
  ASSERT_FALSE(urls);
  EXPECT_TRUE(errors::Is(urls.error(), refused));
  // The failed call returns before the profiles are touched, so no change event may appear.
  EXPECT_TRUE(ProfileSaves().empty());
}

TEST_F(PublishServiceTest, AMissingChannelIsLoggedAndTheURLsStillReturned) {
  testing::LogCapture logs;
  // Only RTSP is set; with no such channel there are no profiles to update, and the returned URL
  // is the whole result.
  streams_->urls = {.RTSP = "rtsp://ingest.example/s1"};
  auto urls = service_->GetPublishEndpoint(Context::Background(), "nope", std::nullopt);
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(urls->RTSP, "rtsp://ingest.example/s1");
  // The log line is the sole sign of the failed lookup, as the call itself succeeds.
  EXPECT_TRUE(logs.HasSubstring(kPublishServiceLogTag, "Failed to get hub channel: "));
}

}  // namespace
}  // namespace tamblo::media
