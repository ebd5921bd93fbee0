// Clip upload end to end: the real daemon turns the motion of GStreamer test cameras into clips
// and uploads each to the cloud stand-in's object store, byte for byte with its metadata, starts
// its hub channel's workflow on it and empties the events folder; through failures of the store,
// an outage and a restart of the daemon, no clip is lost and none is uploaded twice.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "testing/peers/camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::peers::CameraOptions;
using testing::peers::RtspCamera;
using testing::peers::StoredAsset;
namespace fs = std::filesystem;

// Every regular file under root (the clips and their journals), by path.
std::vector<fs::path> FilesUnder(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  return out;
}

// The clips under root.
std::vector<fs::path> Clips(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& p : FilesUnder(root)) {
    if (p.extension() == ".mp4" && !p.filename().string().starts_with(".")) out.push_back(p);
  }
  return out;
}

// The SHA-256 of a file as lower-case hex, by sha256sum.
std::string Sha256(const fs::path& file) {
  platform::process::Options options;
  options.argv = {"sha256sum", "--", file.string()};
  options.stdout_mode = platform::process::Stdio::kPipe;
  auto out = platform::process::Run(Context::Background(), options, 60s);
  EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
  return out ? out->out.substr(0, out->out.find(' ')) : "";
}

template <class F>
bool WaitFor(F done, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

class ClipUploadE2ETest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 30s); }

  // The daemon of the test, with a back-off shortened for the test (the product's starts at
  // 15 s), signed in on the first start.
  void StartDaemon() {
    auto child = hub_.StartDaemon({{"TAMBLO_UPLOAD_RETRY_DELAYS", "300ms,2s"}});
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    port_ = hub_.WaitForPort(daemon_->pid());
    ASSERT_NE(port_, 0) << "the daemon recorded no port";
    if (token_.empty()) token_ = hub_.SignIn();
  }
  void RestartDaemon() {
    e2e::HubProcesses::StopDaemon(daemon_, 30s);
    daemon_.reset();
    StartDaemon();
  }

  // A hub with one stream camera per URL.
  void AddCameras(const std::vector<std::string>& urls) {
    const e2e::Env env = {{"TAMBLO_TOKEN", token_}};
    auto out = hub_.Tamblo({"hub", "create", "--name", "Home Hub"}, env);
    ASSERT_EQ(out.status.code, 0) << out.err;
    for (size_t i = 0; i < urls.size(); ++i) {
      out = hub_.Tamblo(
          {"cameras", "add", "stream", "--name", "Cam " + std::to_string(i), "--url", urls[i]},
          env);
      ASSERT_EQ(out.status.code, 0) << out.err;
    }
  }

  // The hub channels, as the local API lists them.
  nlohmann::json HubChannels() {
    auto got = e2e::CallAPI(port_, "GET", "/api/v1/hub-channels", token_);
    auto list = nlohmann::json::parse(got.body, nullptr, false);
    if (list.is_object() && list.contains("data")) list = list["data"];
    EXPECT_TRUE(list.is_array()) << got.status << " " << got.body;
    return list.is_array() ? list : nlohmann::json::array();
  }

  // Gives every hub channel the analysis workflow workflow_id.
  void SetWorkflow(const std::string& workflow_id) {
    for (auto hub_channel : HubChannels()) {
      hub_channel["externalWorkflowId"] = workflow_id;
      auto put =
          e2e::CallAPI(port_, "PUT", "/api/v1/hub-channels/" + hub_channel["id"].get<std::string>(),
                       token_, hub_channel.dump());
      ASSERT_EQ(put.status, 200) << put.body;
    }
  }

  std::vector<StoredAsset> Assets() {
    auto assets = hub_.cloud()->Assets(hub_.cloud()->DemoAccount().email);
    EXPECT_TRUE(assets) << assets.error();
    return assets ? *assets : std::vector<StoredAsset>{};
  }

  // A camera whose picture moves for move_seconds from its first play: one motion episode.
  static std::unique_ptr<RtspCamera> MovingCamera(double move_seconds = 8) {
    CameraOptions options{.width = 640, .height = 360, .fps = 10};
    options.scene = "moving";
    options.move_seconds = move_seconds;
    auto camera = RtspCamera::Start(options);
    EXPECT_TRUE(camera) << camera.error();
    return camera ? std::move(*camera) : nullptr;
  }

  std::string Log() const { return tamblo::testing::ReadFile(hub_.LogFile()); }
  std::string Tail() const {
    const std::string log = Log();
    return log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  }

  fs::path Events() const { return fs::path(hub_.DataDir()) / "events"; }

  e2e::HubProcesses hub_{"clip_upload_e2e"};
  std::string token_;
  int port_ = 0;
  std::optional<platform::process::Child> daemon_;
};

TEST_F(ClipUploadE2ETest, AMotionClipReachesTheStoreByteForByteAndItsWorkflowRuns) {
  auto camera = MovingCamera();
  ASSERT_NE(camera, nullptr);
  auto* cloud = hub_.StartCloud();
  ASSERT_NE(cloud, nullptr);
  const std::string email = cloud->DemoAccount().email;
  auto workflow = cloud->AddWorkflow(email, "Parcels");
  ASSERT_TRUE(workflow) << workflow.error();
  const std::string result = R"({"parcel":false,"summary":"a moving block"})";
  ASSERT_TRUE(cloud->ScriptWorkflow(email, *workflow, {.analysis_result_json = result}));
  // The store is down until the clip on disk has been read, so that it can be compared.
  ASSERT_TRUE(cloud->SetStorageFaults({.down_for = 10min}));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(AddCameras({camera->url()}));
  ASSERT_NO_FATAL_FAILURE(SetWorkflow(*workflow));
  const auto hub_channels = HubChannels();
  ASSERT_EQ(hub_channels.size(), 1u);
  const std::string hub_channel = hub_channels[0]["id"].get<std::string>();

  ASSERT_TRUE(WaitFor(
      [&] {
        auto stats = cloud->GetStorageStats();
        return !Clips(Events()).empty() && stats && stats->dropped > 0;
      },
      150s))
      << Tail();
  const auto clips = Clips(Events());
  ASSERT_EQ(clips.size(), 1u);
  const std::string sha256 = Sha256(clips[0]);
  const auto size = static_cast<int64_t>(fs::file_size(clips[0]));
  EXPECT_TRUE(fs::exists(clips[0].string() + ".upload.json"));

  ASSERT_TRUE(cloud->SetStorageFaults({.down_for = 0s}));
  ASSERT_TRUE(WaitFor([&] { return FilesUnder(Events()).empty(); }, 60s)) << Tail();

  auto assets = Assets();
  ASSERT_EQ(assets.size(), 1u);
  const StoredAsset& asset = assets[0];
  EXPECT_TRUE(asset.stored);
  EXPECT_FALSE(asset.deleted);
  EXPECT_EQ(asset.puts, 1);
  EXPECT_EQ(asset.sha256, sha256);
  EXPECT_EQ(asset.size, size);
  EXPECT_EQ(asset.expected_size, size);
  EXPECT_EQ(asset.type, "Video");
  EXPECT_EQ(asset.content_type, "video/mp4");
  EXPECT_EQ(asset.file_name, clips[0].filename().string());
  EXPECT_TRUE(
      asset.metadata.starts_with(R"({"cameraId":")" + hub_channel + R"(", "recordingStartTime":")"))
      << asset.metadata;
  EXPECT_TRUE(asset.metadata.ends_with(R"(Z"})")) << asset.metadata;

  auto runs = cloud->WorkflowRuns(email);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].workflow_id, *workflow);
  EXPECT_EQ((*runs)[0].asset_ids, std::vector<std::string>{asset.asset_id});
  EXPECT_NE(Log().find("Workflow execution triggered for event"), std::string::npos) << Tail();

  // The recordings commands show the scripted result, fetch the clip back and delete it.
  const e2e::Env env = {{"TAMBLO_TOKEN", token_}};
  nlohmann::json listed;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto out = hub_.Tamblo({"recordings", "list", "--json"}, env);
        listed = nlohmann::json::parse(out.out, nullptr, false);
        return out.status.code == 0 && listed.is_object() && listed["items"].size() == 1 &&
               listed["items"][0].value("analysisResultJson", "") == result;
      },
      60s))
      << listed.dump();
  EXPECT_EQ(listed["items"][0]["assetIds"], nlohmann::json::array({asset.asset_id}));
  auto out = hub_.Tamblo({"recordings", "list"}, env);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.out.find(asset.asset_id), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("ready"), std::string::npos) << out.out;

  const std::string copy = hub_.Sub("copy.mp4");
  out = hub_.Tamblo({"recordings", "download", asset.asset_id, "-o", copy}, env);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_EQ(Sha256(copy), sha256);
  out = hub_.Tamblo({"recordings", "download", asset.asset_id, "-o", copy}, env);
  EXPECT_EQ(out.status.code, 6) << out.out << out.err;

  out = hub_.Tamblo({"recordings", "delete", asset.asset_id, "--yes"}, env);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  assets = Assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_TRUE(assets[0].deleted);
}

TEST_F(ClipUploadE2ETest, FailuresAnOutageAndARestartLoseNoClipAndUploadNoneTwice) {
  std::vector<std::unique_ptr<RtspCamera>> cameras;
  std::vector<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    // The daemon starts the pipelines of its cameras one after the other, each some seconds
    // after the camera's first play on a loaded machine: the second must still be moving then.
    cameras.push_back(MovingCamera(20));
    ASSERT_NE(cameras.back(), nullptr);
    urls.push_back(cameras.back()->url());
  }
  auto* cloud = hub_.StartCloud();
  ASSERT_NE(cloud, nullptr);
  const std::string email = cloud->DemoAccount().email;
  auto workflow = cloud->AddWorkflow(email);
  ASSERT_TRUE(workflow) << workflow.error();
  // The store answers 500 three times, then it is down for a minute.
  ASSERT_TRUE(cloud->SetStorageFaults({.fail_next = 3, .status = 500, .then_down_for = 60s}));

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(AddCameras(urls));
  ASSERT_NO_FATAL_FAILURE(SetWorkflow(*workflow));

  // Both clips are kept while the store is down; the daemon restarts in the middle of it.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto stats = cloud->GetStorageStats();
        return stats && stats->refused >= 3 && stats->dropped > 0 && Clips(Events()).size() == 2;
      },
      300s))
      << Tail();
  std::set<std::string> hashes;
  for (const auto& clip : Clips(Events())) hashes.insert(Sha256(clip));
  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  EXPECT_EQ(Clips(Events()).size(), 2u);

  ASSERT_TRUE(WaitFor([&] { return FilesUnder(Events()).empty(); }, 150s)) << Tail();
  EXPECT_NE(Log().find("Picked up 2 clips left for upload"), std::string::npos) << Tail();

  // The restarted daemon may record clips of its own (its motion model starts afresh); every
  // clip, those of the episode first, is stored once: one accepted PUT per live asset, no two
  // assets of the same bytes, and the assets of the first daemon's announcements deleted.
  std::multiset<std::string> stored;
  std::set<std::string> live;
  for (const auto& asset : Assets()) {
    if (asset.deleted) {
      EXPECT_FALSE(asset.stored) << asset.asset_id;
      continue;
    }
    live.insert(asset.asset_id);
    EXPECT_TRUE(asset.stored) << asset.asset_id;
    EXPECT_EQ(asset.puts, 1) << asset.asset_id;
    stored.insert(asset.sha256);
  }
  for (const auto& hash : hashes) EXPECT_EQ(stored.count(hash), 1u) << hash;
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
  auto stats = cloud->GetStorageStats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(static_cast<size_t>(stats->accepted), live.size());
  auto runs = cloud->WorkflowRuns(email);
  ASSERT_TRUE(runs) << runs.error();
  std::multiset<std::string> run_assets;
  for (const auto& run : *runs) run_assets.insert(run.asset_ids.begin(), run.asset_ids.end());
  EXPECT_EQ(run_assets, std::multiset<std::string>(live.begin(), live.end()));
}

}  // namespace
}  // namespace tamblo
