#include "hub/services/media/capture_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/models/errors.h"
#include "testing/log_capture.h"

namespace tamblo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

models::Profile MakeProfile(std::string id, std::string name, std::optional<int> width,
                            std::optional<int> height, std::string url = "") {
  models::Profile profile;
  profile.ID = std::move(id);
  profile.Name = std::move(name);
  profile.Width = width;
  profile.Height = height;
  profile.URL = url.empty() ? "rtsp://192.168.1.20:554/" + profile.ID : std::move(url);
  return profile;
}

std::vector<std::string> IDs(const std::vector<models::Profile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.ID);
  return ids;
}

TEST(MotionSourceProfilesTest, SmallerUsableProfilesSmallestFirst) {
  const std::vector<models::Profile> profiles = {
      MakeProfile("main", "Main", 1920, 1080),
      MakeProfile("mid", "Mid", 640, 360),
      MakeProfile("small", "Small", 320, 180),
  };
  EXPECT_THAT(IDs(MotionSourceProfiles(profiles, "main")), ElementsAre("small", "mid"));
  // The path of a substream has its own, smaller, candidates only.
  EXPECT_THAT(IDs(MotionSourceProfiles(profiles, "mid")), ElementsAre("small"));
  EXPECT_THAT(MotionSourceProfiles(profiles, "small"), IsEmpty());
}

TEST(MotionSourceProfilesTest, ExcludesUnusableProfiles) {
  const std::vector<models::Profile> profiles = {
      MakeProfile("main", "Main", 1920, 1080),
      MakeProfile("narrow", "Narrow", 240, 135),
      MakeProfile("no-height", "No height", 640, std::nullopt),
      MakeProfile("zero-height", "Zero height", 640, 0),
      MakeProfile("no-width", "No width", std::nullopt, 360),
      MakeProfile("http", "Http", 640, 360, "http://192.168.1.20/mjpeg"),
      MakeProfile("no-url", "No URL", 640, 360, "not a url"),
      MakeProfile("same", "Same size", 1920, 1080),
      MakeProfile("larger", "Larger", 2560, 1440),
      MakeProfile("ok", "Usable", 320, 240),
  };
  EXPECT_THAT(IDs(MotionSourceProfiles(profiles, "main")), ElementsAre("ok"));
}

TEST(MotionSourceProfilesTest, EqualAreasKeepTheChannelOrder) {
  const std::vector<models::Profile> profiles = {
      MakeProfile("b", "B", 640, 360), MakeProfile("main", "Main", 1920, 1080),
      MakeProfile("a", "A", 360, 640), MakeProfile("c", "C", 480, 270),
      MakeProfile("d", "D", 640, 360),
  };
  EXPECT_THAT(IDs(MotionSourceProfiles(profiles, "main")), ElementsAre("c", "b", "a", "d"));
}

TEST(MotionSourceProfilesTest, NoCandidatesWithoutTheMainSize) {
  const std::vector<models::Profile> small = {MakeProfile("sub", "Sub", 640, 360)};
  struct Case {
    std::string name;
    models::Profile main;
  };
  const Case cases[] = {
      {"no width", MakeProfile("main", "Main", std::nullopt, 1080)},
      {"no height", MakeProfile("main", "Main", 1920, std::nullopt)},
      {"zero size", MakeProfile("main", "Main", 0, 0)},
  };
  for (const auto& c : cases) {
    std::vector<models::Profile> profiles = small;
    profiles.push_back(c.main);
    EXPECT_THAT(MotionSourceProfiles(profiles, "main"), IsEmpty()) << c.name;
  }
  EXPECT_THAT(MotionSourceProfiles(small, "missing"), IsEmpty());
}

// Serves one hub channel (or one error) to GetByID; nothing else is used.
class FakeHubChannels : public repositories::HubChannelsRepository {
 public:
  Result<models::HubChannel> result = models::ErrRecordNotFound;
  std::vector<std::string> requested;

  Result<models::HubChannel> GetByID(const Context&, const std::string& id) override {
    requested.push_back(id);
    return result;
  }

  Status Create(const Context&, models::HubChannel&) override { return Unused(); }
  Status CreateOrUpdate(const Context&, models::HubChannel&) override { return Unused(); }
  Status Delete(const Context&, const std::string&) override { return Unused(); }
  Result<std::vector<models::HubChannel>> FindAllByExternalWorkflowId(const Context&,
                                                                      const std::string&) override {
    return Unused();
  }
  Result<std::vector<models::HubChannel>> GetAll(const Context&) override { return Unused(); }
  Result<std::vector<models::HubChannel>> GetAllIncludeDeleted(const Context&) override {
    return Unused();
  }
  Result<std::optional<models::HubChannel>> GetBestResolutionWithoutWorkflow(
      const Context&) override {
    return Unused();
  }
  Result<models::HubChannel> GetByChannelId(const Context&, const std::string&) override {
    return Unused();
  }
  Result<models::HubChannel> GetByIDIncludeDeleted(const Context&, const std::string&) override {
    return Unused();
  }
  Status SoftDelete(const Context&, const std::string&) override { return Unused(); }
  Status Update(const Context&, models::HubChannel&) override { return Unused(); }

 private:
  static Error Unused() { return errors::New("not used by the capture sources"); }
};

constexpr char kLoopback[] = "rtsp://127.0.0.1:8554/hub1/main";

models::HubChannel HubChannelWith(std::vector<models::Profile> profiles,
                                  std::optional<std::string> user = "admin",
                                  std::optional<std::string> password = "s3cr:t@x") {
  models::Device device;
  device.ID = "dev1";
  device.Username = std::move(user);
  device.Password = std::move(password);
  models::Channel channel;
  channel.ID = "chan1";
  channel.Device = device;
  channel.Profiles = std::move(profiles);
  models::HubChannel hub_channel;
  hub_channel.ID = "hub1";
  hub_channel.Channel = channel;
  return hub_channel;
}

struct Described {
  std::string url;
  int width;
  int height;
  std::string desc;
  friend bool operator==(const Described&, const Described&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Described& d) {
    return os << d.desc << " " << d.url << " " << d.width << "x" << d.height;
  }
};

std::vector<Described> Describe(const std::vector<MotionSource>& sources) {
  std::vector<Described> out;
  for (const auto& s : sources)
    out.push_back({s.source.URL, s.source.Width, s.source.Height, s.desc});
  return out;
}

const Described kMainRelay{kLoopback, 0, 0, "main relay"};

TEST(ResolveMotionSourcesTest, SubstreamsWithCredentialsThenTheMainRelay) {
  testing::LogCapture logs;
  FakeHubChannels repo;
  repo.result = HubChannelWith({
      MakeProfile("main", "Main", 1920, 1080),
      MakeProfile("mid", "Mid", 640, 360, "rtsp://192.168.1.20:554/mid?channel=1&sub=1"),
      MakeProfile("small", "Sub \"2\"", 320, 180, "rtsp://old:creds@192.168.1.20/small"),
  });
  auto sources = ResolveMotionSources(Context(), repo, "hub1/main", kLoopback);
  EXPECT_THAT(repo.requested, ElementsAre("hub1"));
  EXPECT_THAT(
      Describe(sources),
      ElementsAre(Described{"rtsp://admin:s3cr%3At%40x@192.168.1.20/small", 320, 180,
                            "substream \"Sub \\\"2\\\"\" 320x180"},
                  Described{"rtsp://admin:s3cr%3At%40x@192.168.1.20:554/mid?channel=1&sub=1", 640,
                            360, "substream \"Mid\" 640x360"},
                  kMainRelay));
  EXPECT_THAT(logs.Lines(), IsEmpty()) << logs.Dump();
}

TEST(ResolveMotionSourcesTest, KeepsTheProfileCredentialsWithoutDeviceOnes) {
  FakeHubChannels repo;
  repo.result =
      HubChannelWith({MakeProfile("main", "Main", 1920, 1080),
                      MakeProfile("small", "Small", 320, 180, "rtsp://own:pw@192.168.1.20/small")},
                     std::nullopt, std::nullopt);
  EXPECT_THAT(Describe(ResolveMotionSources(Context(), repo, "hub1/main", kLoopback)),
              ElementsAre(Described{"rtsp://own:pw@192.168.1.20/small", 320, 180,
                                    "substream \"Small\" 320x180"},
                          kMainRelay));
}

TEST(ResolveMotionSourcesTest, OnlyTheMainRelay) {
  models::HubChannel no_channel;
  no_channel.ID = "hub1";
  models::HubChannel no_device = HubChannelWith(
      {MakeProfile("main", "Main", 1920, 1080), MakeProfile("small", "Small", 320, 180)});
  no_device.Channel->Device.reset();
  struct Case {
    std::string name;
    std::string path;
    Result<models::HubChannel> channel;
  };
  const Case cases[] = {
      {"path without profile", "hub1", no_channel},
      {"no channel on the hub channel", "hub1/main", no_channel},
      {"no device on the channel", "hub1/main", no_device},
      {"only the main profile", "hub1/main",
       HubChannelWith({MakeProfile("main", "Main", 1920, 1080)})},
      {"main profile without size", "hub1/main",
       HubChannelWith({MakeProfile("main", "Main", std::nullopt, std::nullopt),
                       MakeProfile("small", "Small", 320, 180)})},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    FakeHubChannels repo;
    repo.result = c.channel;
    EXPECT_THAT(Describe(ResolveMotionSources(Context(), repo, c.path, kLoopback)),
                ElementsAre(kMainRelay))
        << c.name;
    EXPECT_THAT(logs.Lines(), IsEmpty()) << c.name << "\n" << logs.Dump();
  }
}

TEST(ResolveMotionSourcesTest, ReadErrorIsLoggedAndLeavesTheMainRelay) {
  testing::LogCapture logs;
  FakeHubChannels repo;
  repo.result = errors::Errorf("query hub channel: {}", models::ErrRecordNotFound);
  EXPECT_THAT(Describe(ResolveMotionSources(Context(), repo, "hub1/main", kLoopback)),
              ElementsAre(kMainRelay));
  EXPECT_TRUE(logs.Has("media_service",
                       "Capturing hub1/main from the main relay: reading hub channel hub1: query "
                       "hub channel: record not found"))
      << logs.Dump();
}

TEST(ResolveMotionSourcesTest, SkipsSubstreamsTheCaptureRejectsWithoutLoggingSecrets) {
  testing::LogCapture logs;
  FakeHubChannels repo;
  repo.result = HubChannelWith({
      MakeProfile("main", "Main", 1920, 1080),
      MakeProfile("amp", "Amp \"x\"", 320, 180, "rtsp://192.168.1.20/a&b"),
      MakeProfile("nohost", "No host", 480, 270, "rtsp:///stream"),
      MakeProfile("mid", "Mid", 640, 360),
  });
  EXPECT_THAT(Describe(ResolveMotionSources(Context(), repo, "hub1/main", kLoopback)),
              ElementsAre(Described{"rtsp://admin:s3cr%3At%40x@192.168.1.20:554/mid", 640, 360,
                                    "substream \"Mid\" 640x360"},
                          kMainRelay));
  EXPECT_TRUE(logs.Has("media_service",
                       "Not capturing hub1/main from profile \"Amp \\\"x\\\"\": its URL is not "
                       "accepted for capture: URL contains '&' outside of query parameters"))
      << logs.Dump();
  // A URL without a host is no stream source at all: never a candidate, like an http one.
  EXPECT_FALSE(logs.HasSubstring("media_service", "No host")) << logs.Dump();
  EXPECT_EQ(logs.Dump().find("s3cr"), std::string::npos) << logs.Dump();
}

}  // namespace
}  // namespace tamblo::media
