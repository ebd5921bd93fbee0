// AI workflows from the command line end to end: the real daemon and `tamblo` against the cloud
// stand-in. A workflow drafted from a sentence is linked to the hub's channel, runs on a real MP4
// made by ffmpeg with `workflow run --wait` and ends with the stand-in's scripted result; it is
// then taken off its channel and deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "hub_processes.h"
#include "testing/peers/camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using testing::peers::CameraOptions;
using testing::peers::RtspCamera;
using testing::peers::StoredAsset;
namespace fs = std::filesystem;

// The SHA-256 of a file as lower-case hex, by sha256sum.
std::string Sha256(const fs::path& file) {
  platform::process::Options options;
  options.argv = {"sha256sum", "--", file.string()};
  options.stdout_mode = platform::process::Stdio::kPipe;
  auto out = platform::process::Run(Context::Background(), options, 60s);
  EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
  return out ? out->out.substr(0, out->out.find(' ')) : "";
}

// A two-second MP4 of ffmpeg's test picture at path.
void MakeClip(const fs::path& path) {
  platform::process::Options options;
  options.argv = {"ffmpeg",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=size=320x240:rate=10",
                  "-t",
                  "2",
                  "-pix_fmt",
                  "yuv420p",
                  path.string()};
  options.stderr_mode = platform::process::Stdio::kPipe;
  auto out = platform::process::Run(Context::Background(), options, 60s);
  ASSERT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
}

nlohmann::json ParseJSON(const platform::process::Output& out) {
  auto j = nlohmann::json::parse(out.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out.out << out.err;
  return j;
}

class WorkflowE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    CameraOptions options{.width = 640, .height = 360, .fps = 10};
    auto camera = RtspCamera::Start(options);
    ASSERT_TRUE(camera) << camera.error();
    camera_ = std::move(*camera);
    port_ = hub_.StartSignedIn(daemon_, token_);
    ASSERT_NE(port_, 0);
    auto out = Run({"hub", "create", "--name", "Home Hub"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    out = Run({"cameras", "add", "stream", "--name", "Porch", "--url", camera_->url()});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 30s); }

  platform::process::Output Run(std::vector<std::string> args) const {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}});
  }

  // The one hub channel of the hub.
  nlohmann::json HubChannel() {
    auto out = Run({"hub", "channels", "list", "--json"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    auto list = ParseJSON(out);
    EXPECT_TRUE(list.is_array() && list.size() == 1) << out.out;
    return list.is_array() && !list.empty() ? list[0] : nlohmann::json::object();
  }

  e2e::HubProcesses hub_{"workflow_e2e"};
  std::unique_ptr<RtspCamera> camera_;
  std::optional<platform::process::Child> daemon_;
  std::string token_;
  int port_ = 0;
};

TEST_F(WorkflowE2ETest, ADraftedWorkflowRunsOnALocalFileAndEndsWithItsResult) {
  auto* cloud = hub_.cloud();
  const std::string email = cloud->DemoAccount().email;

  // Drafted from a sentence and linked to the only channel without a workflow.
  auto out =
      Run({"workflow", "create", "--description", "a parcel left on the doorstep", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  const auto created = ParseJSON(out);
  const std::string workflow_id = created.value("workflowId", "");
  const std::string name = created.value("name", "");
  ASSERT_FALSE(workflow_id.empty()) << out.out;
  EXPECT_FALSE(created.value("prompt", "").empty()) << out.out;
  EXPECT_EQ(HubChannel().value("externalWorkflowId", ""), workflow_id);

  out = Run({"workflow", "list", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  const auto listed = ParseJSON(out);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << out.out;
  EXPECT_EQ(listed[0].value("id", ""), workflow_id);
  EXPECT_EQ(listed[0].value("sourcePrompt", ""), "a parcel left on the doorstep");

  const std::string result = R"({"parcel":true,"summary":"a box by the door"})";
  ASSERT_TRUE(
      cloud->ScriptWorkflow(email, workflow_id, {.analysis_result_json = result, .after = 1500ms}));
  const fs::path clip = hub_.Sub("doorbell.mp4");
  ASSERT_NO_FATAL_FAILURE(MakeClip(clip));

  // Referred to by name; waits through the "Pending" polls for the scripted result.
  out = Run(
      {"workflow", "run", name, "--file", clip.string(), "--wait", "--timeout", "2m", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  const auto item = ParseJSON(out);
  EXPECT_EQ(item.value("analysisResultJson", ""), result) << out.out;
  EXPECT_NE(out.err.find("Waiting for analysis of asset"), std::string::npos) << out.err;
  ASSERT_TRUE(item.contains("assetIds") && item["assetIds"].is_array() &&
              item["assetIds"].size() == 1)
      << out.out;
  const std::string asset_id = item["assetIds"][0].get<std::string>();

  // The upload reached the store byte for byte, as a video with the analyse metadata.
  auto assets = cloud->Assets(email);
  ASSERT_TRUE(assets) << assets.error();
  ASSERT_EQ(assets->size(), 1u);
  const StoredAsset& asset = (*assets)[0];
  EXPECT_EQ(asset.asset_id, asset_id);
  EXPECT_TRUE(asset.stored);
  EXPECT_EQ(asset.puts, 1);
  EXPECT_EQ(asset.sha256, Sha256(clip));
  EXPECT_EQ(asset.size, static_cast<int64_t>(fs::file_size(clip)));
  EXPECT_EQ(asset.type, "Video");
  EXPECT_EQ(asset.content_type, "video/mp4");
  EXPECT_EQ(asset.file_name, "doorbell.mp4");
  EXPECT_EQ(asset.metadata, R"({"source":"cli-analyze","workflowId":")" + workflow_id + R"("})");

  // The table form of the same wait prints the result text under its label.
  out = Run({"workflow", "results", workflow_id, "--asset", asset_id});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.out.find(asset_id), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("ready"), std::string::npos) << out.out;

  // Taken off its channel (which stops its notifications), then deleted on the platform.
  out = Run({"workflow", "deactivate", workflow_id, "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_EQ(ParseJSON(out).value("deactivated", false), true) << out.out;
  const auto channel = HubChannel();
  EXPECT_EQ(channel.value("externalWorkflowId", ""), "");
  EXPECT_EQ(channel.value("isEventAnalysisNotificationEnabled", true), false);

  out = Run({"workflow", "delete", workflow_id, "--yes"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  out = Run({"workflow", "get", workflow_id});
  EXPECT_EQ(out.status.code, 5) << out.out << out.err;
}

TEST_F(WorkflowE2ETest, AFailedAnalysisAndARefusedDescriptionEndWithTheirExitCodes) {
  auto* cloud = hub_.cloud();
  auto out = Run({"workflow", "create", "--description", "please refuse this one"});
  EXPECT_EQ(out.status.code, 6) << out.out << out.err;
  EXPECT_EQ(HubChannel().value("externalWorkflowId", ""), "");

  out = Run({"workflow", "create", "--description", "a cat on the sofa", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  const std::string workflow_id = ParseJSON(out).value("workflowId", "");
  ASSERT_TRUE(cloud->ScriptWorkflow(cloud->DemoAccount().email, workflow_id,
                                    {.failed = true, .error_message = "the model timed out"}));
  const fs::path clip = hub_.Sub("sofa.mp4");
  ASSERT_NO_FATAL_FAILURE(MakeClip(clip));
  out = Run({"workflow", "run", workflow_id, "--file", clip.string(), "--wait"});
  EXPECT_EQ(out.status.code, 1) << out.out << out.err;
  EXPECT_NE(out.err.find("failed: the model timed out"), std::string::npos) << out.err;

  out = Run({"workflow", "run", workflow_id, "--file", hub_.Sub("missing.mp4")});
  EXPECT_EQ(out.status.code, 6) << out.out << out.err;
}

}  // namespace
}  // namespace tamblo
