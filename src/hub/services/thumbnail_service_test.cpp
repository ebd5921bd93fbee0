/*
 * Exercises the thumbnail service against an entity store, with fakes standing in for the relay,
 * the media tool and the upload client. A picture's path can be followed through them: FakeRelay's
 * URL turns up in the arguments FakeRunner records, the file FakeRunner writes lands in the
 * snapshots folder, and FakeThumbnails keeps the bytes read back at upload. Captures run in the
 * background, so the fakes guard their state with a mutex and results are awaited by polling.
 * Deps() copies the fixture's pointers, so a fake must be replaced before the service starts. The
 * tests at the end use the real runner with a shell script in place of ffmpeg.
 */
#include "hub/services/thumbnail_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/repositories/entity_test_util.h"
#include "hub/utils/file_manager.h"
#include "platform/process/process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeProfile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// An upper bound, not a delay: a wait ends as soon as its condition holds, so the full time is
// spent just when a test is about to fail.
constexpr auto kPatience = std::chrono::seconds(20);

// Polls cond until it holds or kPatience passes; true when it held.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return cond();
}

// Writes content to path, creating its folders.
void Write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, content);
}

// Serves every profile the test lets it serve at "rtsp://127.0.0.1:8554/hc-<channel>/<profile>".
class FakeRelay final : public ThumbnailRelay {
 public:
  // The choice rests on the profile ID alone; the channel ID merely goes into the URL.
  std::optional<std::string> LoopbackURL(const Context&, const std::string& channel_id,
                                         const std::string& profile_id) override {
    std::lock_guard lock(mu_);
    if (!serve_all_ && !served_.contains(profile_id)) return std::nullopt;
    return URL(channel_id, profile_id);
  }
  static std::string URL(const std::string& channel_id, const std::string& profile_id) {
    return "rtsp://127.0.0.1:8554/hc-" + channel_id + "/" + profile_id;
  }
  // Ends the initial state of serving everything, so an empty set means that nothing is served. It
  // may be called while jobs run: the next lookup sees the new set.
  void ServeOnly(std::set<std::string> profiles) {
    std::lock_guard lock(mu_);
    serve_all_ = false;
    served_ = std::move(profiles);
  }

 private:
  std::mutex mu_;
  bool serve_all_ = true;
  std::set<std::string> served_;
};

// Records every run; by default writes "JPEG<n>" to the output path (the last argument) and
// succeeds. With hold set, runs wait until release or their context ends.
class FakeRunner final : public MediaToolRunner {
 public:
  Result<process::Output> Run(const Context& ctx, const std::vector<std::string>& argv,
                              Duration) override {
    std::unique_lock lock(mu_);
    // Recorded before any waiting, so a held or cancelled capture counts in Runs() as well.
    runs_.push_back(argv);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    if (hold_) {
      // The end of the context does not notify cv_ by itself, so this callback does. It takes mu_
      // so that the notice cannot fall between the wait's check of ctx.Done() and its going to
      // sleep, which would leave the run blocked.
      auto wake = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
    }
    --running_;
    cv_.notify_all();
    // A cancelled run fails and writes no file, even when Release came at the same time.
    if (ctx.Done()) return ctx.Err().error();
    // The number is how many runs are recorded by now, so a lone first run writes "JPEG1", while
    // runs that were held together can write the same number.
    testing::WriteFile(argv.back(), "JPEG" + std::to_string(runs_.size()));
    return process::Output{};
  }

  // Catches the runs that reach the check of hold_ from now on, so call it before the service
  // starts to hold the first capture.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns a copy, so a test can walk it while captures go on adding runs.
  std::vector<std::vector<std::string>> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // The high-water mark of running_, which also catches a short peak between two polls of
  // Running().
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::vector<std::string>> runs_;
  int running_ = 0;
  int max_running_ = 0;
};

// Hands out "https://store.example/<device>/<channel>" and keeps what each upload read.
class FakeThumbnails final : public clients::ThumbnailsClient {
 public:
  Result<std::string> GetUploadURL(const Context&, const std::string& device_id,
                                   const std::string& channel_id,
                                   const std::string& file_name) const override {
    std::lock_guard lock(mu_);
    file_names_.push_back(file_name);
    return "https://store.example/" + device_id + "/" + channel_id;
  }
  Status UploadToURL(const Context&, const std::string& url,
                     const std::string& path) const override {
    std::ifstream in(path, std::ios::binary);
    // Reads the file at the moment of upload, so the entry shows what was on disk then; a missing
    // file would be kept as an empty body. The extra parentheses keep the line from being parsed
    // as a function declaration.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mu_);
    uploads_.push_back({url, body});
    return OkStatus();
  }
  std::vector<std::pair<std::string, std::string>> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  // The client interface's methods are const, so the lock and the records they change have to be
  // mutable.
  mutable std::mutex mu_;
  mutable std::vector<std::string> file_names_;
  mutable std::vector<std::pair<std::string, std::string>> uploads_;
};

// The argument after flag in argv, or "" when flag is absent.
std::string ArgAfter(const std::vector<std::string>& argv, std::string_view flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  // A flag that is the last argument has nothing after it and also gives "", instead of reading
  // past the end.
  return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

// Owns the fakes, the temporary data folder and the service under test. A test adds its cameras,
// changes the fakes or the Deps() it needs, and then calls StartService.
class ThumbnailServiceTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    // Set before the file manager is created and asked for its path, so that the snapshots folder
    // is worked out from the temporary folder.
    data_env_.Set(data_.path().string());
    files_ = utils::NewFileManager();
    auto root = files_->GetSnapshotsPath("");
    ASSERT_TRUE(root) << root.error();
    snapshots_ = *root;
  }
  void TearDown() override {
    // Null when a test has already reset the service or never started one. Stopping comes before
    // the base class tears down the store, because running jobs still use its repositories.
    if (service_ != nullptr) service_->Stop();
    service_.reset();
    EntityStoreTest::TearDown();
  }

  // Leaves the interval at 10 minutes, the capture limit at 30 seconds and max_captures at 5.
  // Exact run counts rest on this: no second periodic capture falls due within the 20 seconds a
  // test waits.
  ThumbnailServiceDeps Deps() {
    ThumbnailServiceDeps deps;
    deps.notifier = notifier_;
    deps.file_manager = files_;
    deps.thumbnails = thumbnails_;
    deps.devices = devices_;
    deps.channels = channels_;
    deps.relay = relay_;
    deps.runner = runner_;
    return deps;
  }
  void StartService(ThumbnailServiceDeps deps) {
    // Assigned before Start is called, so TearDown stops the service even when Start fails.
    service_ = NewThumbnailService(std::move(deps));
    auto s = service_->Start(ctx_);
    ASSERT_TRUE(s) << s.error();
  }
  void StartService() { StartService(Deps()); }

  // An ONVIF camera "dev-<n>" with a user and password, channel "ch-<n>" and the profiles.
  void AddCamera(const std::string& n, std::vector<models::Profile> profiles,
                 const std::string& type = "onvif") {
    // Stored from the top down, device, channel, then profiles, since each record names the one
    // above it. The password is a fixed word that tests can search for in arguments and logs.
    models::Device device = MakeDevice("dev-" + n);
    device.DeviceType = type;
    device.Username = "admin";
    device.Password = "s3cret";
    Put(device);
    Put(MakeChannel("ch-" + n, "dev-" + n));
    for (auto& p : profiles) {
      p.ChannelID = "ch-" + n;
      Put(p);
    }
  }
  // A single profile with a usable size. Its ID carries n because profile IDs are unique in the
  // store, and its channel ID stays empty until AddCamera fills it in.
  static std::vector<models::Profile> Sized(const std::string& n) {
    return {MakeProfile("p-" + n, "", 1280, 720)};
  }

  int RunsFor(const std::string& channel_id) const {
    auto runs = runner_->Runs();
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [&](const auto& argv) {
      // The slashes on both sides make the match exact: "/hc-ch-1/" is not found in a URL that
      // holds "/hc-ch-10/".
      return ArgAfter(argv, "-i").find("/hc-" + channel_id + "/") != std::string::npos;
    }));
  }

  testing::TempDir data_;
  testing::ScopedEnv data_env_{"TAMBLO_DATA_DIR", std::nullopt};
  std::shared_ptr<utils::FileManager> files_;
  std::string snapshots_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeThumbnails> thumbnails_ = std::make_shared<FakeThumbnails>();
  Context ctx_;
  std::shared_ptr<ThumbnailServiceImpl> service_;
};

// One row of the profile table. An absent served set leaves the relay serving everything, while an
// empty one makes it serve nothing, hence the optional.
struct ProfileCase {
  std::string name;
  std::vector<models::Profile> profiles;
  std::optional<std::set<std::string>> served;  // nullopt: every profile
  std::string chosen;                           // "": no capture
  std::string warning;                          // logged when nothing is chosen
};

// Areas decide: 1920 x 1080 = 2073600 beats 640 x 360 = 230400, and 1600 x 900 ties with 900 x
// 1600 at 1440000, where the first one stays. A width of 4000 without a height has area 0 and
// loses to 640 x 480. When every area is 0, the channel is reported as having no profiles.
TEST_F(ThumbnailServiceTest, CapturesTheLargestProfileTheRelayServes) {
  const std::vector<ProfileCase> cases = {
      {"larger wins",
       {MakeProfile("small", "", 640, 360), MakeProfile("big", "", 1920, 1080)},
       std::nullopt,
       "big",
       ""},
      {"first of equal areas",
       {MakeProfile("wide", "", 1600, 900), MakeProfile("tall", "", 900, 1600)},
       std::nullopt,
       "wide",
       ""},
      {"absent height counts as zero",
       {MakeProfile("nosize", "", 4000, std::nullopt), MakeProfile("sd", "", 640, 480)},
       std::nullopt,
       "sd",
       ""},
      {"largest not relayed",
       {MakeProfile("main", "", 1920, 1080), MakeProfile("sub", "", 640, 360)},
       std::set<std::string>{"sub"},
       "sub",
       ""},
      {"no sizes",
       {MakeProfile("a"), MakeProfile("b", "", 0, 1080)},
       std::nullopt,
       "",
       "has no profiles"},
      {"nothing relayed",
       {MakeProfile("main", "", 1920, 1080)},
       std::set<std::string>{},
       "",
       "has no stream served by the hub's relay"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ProfileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    testing::LogCapture logs;
    // Fresh fakes for each case, so that runs are counted from zero and an earlier ServeOnly does
    // not carry over. StartService below copies the pointers, so this has to come first.
    runner_ = std::make_shared<FakeRunner>();
    relay_ = std::make_shared<FakeRelay>();
    // Profile IDs are unique in the store: each case's get its number in front.
    std::vector<models::Profile> profiles = c.profiles;
    for (auto& p : profiles) p.ID = n + p.ID;
    std::set<std::string> served;
    for (const std::string& id : c.served.value_or(std::set<std::string>{})) served.insert(n + id);
    // Skipped when served is absent: the local set is empty then too, and passing it on would turn
    // "every profile" into "none".
    if (c.served.has_value()) relay_->ServeOnly(served);
    AddCamera(n, profiles);
    StartService();
    if (c.chosen.empty()) {
      // The warning shows that the job has made its choice, so the count of zero after it is not
      // just read too early.
      EXPECT_TRUE(Eventually([&] {
        return logs.Has("thumbnail", "Device dev-" + n + " channel ch-" + n + " " + c.warning);
      })) << logs.Dump();
      EXPECT_EQ(RunsFor("ch-" + n), 0);
    } else {
      ASSERT_TRUE(Eventually([&] { return RunsFor("ch-" + n) == 1; }));
      auto argv = runner_->Runs().back();
      EXPECT_EQ(ArgAfter(argv, "-i"), FakeRelay::URL("ch-" + n, n + c.chosen));
    }
    service_->Stop();
    service_.reset();
    // Only this case's camera runs next time.
    auto st = devices_->Delete(User(), "dev-" + n);
    ASSERT_TRUE(st) << st.error();
  }
}

TEST_F(ThumbnailServiceTest, ReadsTheRelayOverTcpWithoutTheCameraPassword) {
  testing::LogCapture logs;
  AddCamera("1", Sized("1"));
  StartService();
  // Waits for the upload and not merely for the run, because the checks below need the finished
  // picture on disk.
  ASSERT_TRUE(Eventually([&] { return thumbnails_->Uploads().size() == 1; }));
  auto argv = runner_->Runs().at(0);
  for (const std::string& arg : argv) EXPECT_THAT(arg, Not(HasSubstr("s3cret")));
  EXPECT_THAT(logs.Dump(), Not(HasSubstr("s3cret")));
  EXPECT_EQ(ArgAfter(argv, "-rtsp_transport"), "tcp");
  EXPECT_EQ(ArgAfter(argv, "-protocol_whitelist"), "rtsp,rtp,tcp,udp");
  // Input options come before the input.
  auto at = [&](std::string_view a) {
    // An absent argument gives argv.size(), which is not below the index of "-i", so a missing
    // option fails the comparisons as well.
    return std::find(argv.begin(), argv.end(), a) - argv.begin();
  };
  EXPECT_LT(at("-protocol_whitelist"), at("-i"));
  EXPECT_LT(at("-rtsp_transport"), at("-i"));

  const fs::path dir = fs::path(snapshots_) / "dev-1" / "ch-1";
  // The tool writes to a temporary name and the picture appears as latest.jpg afterwards, so a
  // half-written frame does not replace the last good one.
  EXPECT_EQ(argv.back(), (dir / "latest.tmp.jpg").string());
  EXPECT_EQ(testing::ReadFile(dir / "latest.jpg"), "JPEG1");
  EXPECT_FALSE(fs::exists(dir / "latest.tmp.jpg"));
  // The mask keeps the nine permission bits and drops set-ID and sticky bits, which may come from
  // the parent folder.
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ(thumbnails_->Uploads().at(0),
            (std::pair<std::string, std::string>{"https://store.example/dev-1/ch-1", "JPEG1"}));
}

TEST_F(ThumbnailServiceTest, AStreamTheRelayServesLaterIsCapturedBeforeTheNextTick) {
  // A camera added a moment ago: its stream comes up on the relay after its job started.
  relay_->ServeOnly({});
  AddCamera("1", Sized("1"));
  auto deps = Deps();
  // Short enough to retry several times within the test: with doubling, the tries fall at about 0,
  // 20, 60 and 140 ms. The regular interval is still 10 minutes, so an upload seen here must come
  // from a retry.
  deps.relay_retry = std::chrono::milliseconds(20);
  StartService(std::move(deps));
  // Gives the job time to miss at least once before the stream comes up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  relay_->ServeOnly({"p-1"});
  EXPECT_TRUE(Eventually([&] { return thumbnails_->Uploads().size() == 1; }));
}

TEST_F(ThumbnailServiceTest, RelayURLOfAnotherSchemeIsRefused) {
  // Answers with a file URL, which the media tool could open as readily as a stream, so the scheme
  // has to be checked before the tool is run.
  class OtherScheme final : public ThumbnailRelay {
   public:
    std::optional<std::string> LoopbackURL(const Context&, const std::string&,
                                           const std::string&) override {
      return "file:///etc/passwd";
    }
  };
  testing::LogCapture logs;
  AddCamera("1", Sized("1"));
  auto deps = Deps();
  deps.relay = std::make_shared<OtherScheme>();
  StartService(std::move(deps));
  EXPECT_TRUE(Eventually([&] {
    return logs.Has("thumbnail",
                    "Device dev-1 channel ch-1 profile p-1 has invalid or empty stream URL");
  })) << logs.Dump();
  EXPECT_TRUE(runner_->Runs().empty());
}

// Twelve cameras compete for the default of five slots: with the runs held, five captures occupy
// the slots and seven wait.
TEST_F(ThumbnailServiceTest, NeverRunsMoreThanTheCaptureLimitAtOnce) {
  runner_->Hold();
  for (int i = 0; i < 12; ++i) AddCamera(std::to_string(i), Sized(std::to_string(i)));
  StartService();
  ASSERT_TRUE(Eventually([&] { return runner_->Running() == 5; }));
  // Reaching five does not show that a sixth stays out, so it gets some time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runner_->Running(), 5);
  runner_->Release();
  ASSERT_TRUE(Eventually([&] { return thumbnails_->Uploads().size() == 12; }));
  // Covers the whole test, including the moments when a finished capture handed its slot to a
  // waiting one.
  EXPECT_EQ(runner_->MaxRunning(), 5);
}

// Of the four cameras just "live" qualifies: one has a deleted channel, one is itself deleted and
// one is not of type "onvif".
TEST_F(ThumbnailServiceTest, StartSkipsDeletedChannelsAndDevices) {
  AddCamera("live", Sized("live"));
  AddCamera("gone-channel", Sized("gone-channel"));
  AddCamera("gone-device", Sized("gone-device"));
  AddCamera("stream", Sized("stream"), "stream");
  MarkDeleted<models::Channel>("ch-gone-channel");
  MarkDeleted<models::Device>("dev-gone-device");
  StartService();
  ASSERT_TRUE(Eventually([&] { return thumbnails_->Uploads().size() == 1; }));
  // Stopped before counting, so that no late capture can change the numbers between the checks.
  service_->Stop();
  EXPECT_EQ(RunsFor("ch-live"), 1);
  EXPECT_EQ(runner_->Runs().size(), 1u);
}

// The second run of ch-1 can be put down to the update, as the next periodic capture is 10 minutes
// away. Camera 2 gets the same change but is not an ONVIF device, so it must stay without a run.
TEST_F(ThumbnailServiceTest, UpdatedChannelCapturesAgainAndOtherDevicesAreLeftAlone) {
  AddCamera("1", Sized("1"));
  AddCamera("2", Sized("2"), "stream");
  StartService();
  ASSERT_TRUE(Eventually([&] { return RunsFor("ch-1") == 1; }));
  models::Channel channel = Stored<models::Channel>("ch-1");
  channel.Name = "renamed";
  ASSERT_TRUE(channels_->Update(User(), channel));
  models::Channel other = Stored<models::Channel>("ch-2");
  other.Name = "renamed";
  ASSERT_TRUE(channels_->Update(User(), other));
  EXPECT_TRUE(Eventually([&] { return RunsFor("ch-1") == 2; }));
  EXPECT_EQ(RunsFor("ch-2"), 0);
}

TEST_F(ThumbnailServiceTest, AChannelChangedAfterStopStartsNoJob) {
  AddCamera("1", Sized("1"));
  StartService();
  ASSERT_TRUE(Eventually([&] { return RunsFor("ch-1") == 1; }));
  service_->Stop();
  models::Channel channel = Stored<models::Channel>("ch-1");
  channel.Name = "renamed";
  ASSERT_TRUE(channels_->Update(User(), channel));
  // The change listener still hears it; a stopped service only lets it pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(RunsFor("ch-1"), 1);
}

TEST_F(ThumbnailServiceTest, SoftDeleteOfTheChannelOrItsDeviceStopsTheJob) {
  // The word also names the camera, giving "ch-channel" and "ch-device". The first camera is still
  // in the store during the second round, but deleted, so it adds no run.
  for (const std::string what : {"channel", "device"}) {
    SCOPED_TRACE(what);
    runner_ = std::make_shared<FakeRunner>();
    runner_->Hold();
    AddCamera(what, Sized(what));
    StartService();
    ASSERT_TRUE(Eventually([&] { return runner_->Running() == 1; }));
    auto s = what == "channel" ? channels_->SoftDelete(User(), "ch-" + what)
                               : devices_->SoftDelete(User(), "dev-" + what);
    ASSERT_TRUE(s) << s.error();
    // The stopped job's capture ends through its context, and no job is started again.
    EXPECT_TRUE(Eventually([&] { return runner_->Running() == 0; }));
    // Released after the count has dropped to zero: earlier, the capture could have ended through
    // the release, which would prove nothing about its context.
    runner_->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runner_->Runs().size(), 1u);
    service_->Stop();
    service_.reset();
  }
}

TEST_F(ThumbnailServiceTest, RealDeleteStopsTheJobAndRemovesTheChannelUnderEveryDevice) {
  AddCamera("1", Sized("1"));
  StartService();
  ASSERT_TRUE(Eventually([&] { return thumbnails_->Uploads().size() == 1; }));
  // A stale folder of the same channel under another device, and another channel's pictures.
  Write(fs::path(snapshots_) / "dev-old" / "ch-1" / "latest.jpg", "old");
  // Shares the folder "dev-old" with the stale pictures, so removing that whole folder instead of
  // its "ch-1" part would fail the test.
  Write(fs::path(snapshots_) / "dev-old" / "ch-9" / "latest.jpg", "keep");
  ASSERT_TRUE(channels_->Delete(User(), "ch-1"));
  EXPECT_TRUE(Eventually([&] {
    return !fs::exists(fs::path(snapshots_) / "dev-1" / "ch-1") &&
           !fs::exists(fs::path(snapshots_) / "dev-old" / "ch-1");
  }));
  EXPECT_TRUE(fs::exists(fs::path(snapshots_) / "dev-old" / "ch-9" / "latest.jpg"));
  // Recreated by a capture of the stopped job it would be back: none comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runner_->Runs().size(), 1u);
}

// The real runner against an "ffmpeg" on PATH that writes its output and its process ID and
// then never ends, as a camera that never answers.
class HangingToolTest : public ThumbnailServiceTest {
 protected:
  void SetUp() override {
    ThumbnailServiceTest::SetUp();
    const fs::path tool = bin_.path() / "ffmpeg";
    // The loop leaves the last argument, the output path, in $last. The process ID is written
    // after the partial output, so once it can be read, the output file has existed. The exec
    // replaces the shell with sleep under the same ID, so the recorded ID is that of the process
    // that hangs.
    testing::WriteFile(tool,
                       "#!/bin/sh\n"
                       "for last; do :; done\n"
                       "echo partial > \"$last\"\n"
                       "echo $$ > \"" +
                           (bin_.path() / "pid").string() +
                           "\"\n"
                           "exec sleep 600\n");
    fs::permissions(tool, fs::perms(0755));
    // In front of the old PATH, so that this script is found before an installed ffmpeg, while
    // sleep can still be found behind it.
    path_env_.Set(bin_.path().string() + ":" + std::string(std::getenv("PATH")));
  }
  pid_t ToolPid() const {
    std::string text = testing::ReadFile(bin_.path() / "pid");
    // The shell creates the file before it writes the number, so an empty file is possible and
    // gives 0; Started() then keeps waiting.
    return text.empty() ? 0 : std::stoi(text);
  }
  bool Started() const { return fs::exists(bin_.path() / "pid") && ToolPid() > 0; }

  testing::TempDir bin_;
  testing::ScopedEnv path_env_{"PATH", std::getenv("PATH")};
};

TEST_F(HangingToolTest, CaptureIsKilledAtTheLimitAndTheLastPictureStays) {
  testing::LogCapture logs;
  AddCamera("1", Sized("1"));
  const fs::path dir = fs::path(snapshots_) / "dev-1" / "ch-1";
  Write(dir / "latest.jpg", "previous");
  auto deps = Deps();
  deps.runner = nullptr;  // the real one
  deps.capture_limit = std::chrono::milliseconds(300);
  StartService(std::move(deps));
  ASSERT_TRUE(Eventually([&] {
    return logs.HasSubstring("thumbnail",
                             "Thumbnail capture timed out for device dev-1 channel ch-1 after");
  })) << logs.Dump();
  // Shows that the script got as far as writing its partial output, so the missing temporary file
  // below was removed and not just never made.
  ASSERT_TRUE(Started());
  EXPECT_TRUE(Eventually([&] { return !process::IsProcessAlive(ToolPid()); }));
  EXPECT_FALSE(fs::exists(dir / "latest.tmp.jpg"));
  EXPECT_EQ(testing::ReadFile(dir / "latest.jpg"), "previous");
  EXPECT_TRUE(thumbnails_->Uploads().empty());
}

TEST_F(HangingToolTest, StopDuringACaptureKillsTheToolAndWaitsForTheJob) {
  AddCamera("1", Sized("1"));
  auto deps = Deps();
  deps.runner = nullptr;
  // Far beyond the length of the test, so the kill can come from Stop alone and not from the
  // limit.
  deps.capture_limit = std::chrono::hours(1);
  StartService(std::move(deps));
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  service_->Stop();
  // Checked once, without polling: when Stop returns, the tool must already have ended and its
  // partial file must be gone.
  EXPECT_FALSE(process::IsProcessAlive(ToolPid()));
  EXPECT_FALSE(fs::exists(fs::path(snapshots_) / "dev-1" / "ch-1" / "latest.tmp.jpg"));
}

}  // namespace
}  // namespace tamblo::services
