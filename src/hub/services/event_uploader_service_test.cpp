/*
 * Exercises the uploader end to end against an in-memory asset service and lookup plus a local
 * HTTP server that plays the storage. A test scripts failures in these fakes, writes a clip into a
 * temporary events folder, starts the uploader and hands the clip to its queue. From there the
 * uploader's own threads drive everything, so the tests poll for an outcome, mostly the clip
 * folder running empty, and then compare what the fakes recorded. Scripts, settings and hooks have
 * to be in place before the uploader starts. Restart tests stop and drop one uploader and then
 * start another on the same folder, so that only the files carry over.
 */
#include "hub/services/event_uploader_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "hub/models/errors.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/test_server.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

namespace http = platform::http;
namespace stdfs = std::filesystem;
using eventmanager::RecordedEvent;

// Joined by an underscore, the two IDs name the clip folder. Clips without a journal are expected
// to get their hub channel back from that folder name.
constexpr char kHubChannel[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kProfile[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A failure with no reply: the platform may have done what was asked.
Error LostReply() { return errors::Errorf("request failed: {}", http::ErrNetwork); }

// The workflow asset service as the uploader sees it: announcements hand out "asset-<n>" with
// an address on the test's storage server; each call takes the next scripted error, if any.
class FakeAssetService final : public WorkflowAssetServiceInterface {
 public:
  // One entry per announcement that arrived, also one that was answered with an error.
  struct Announced {
    std::string hub_channel_id, file_name, metadata;
    int64_t size;
  };

  Result<AnalyzeResult> AnalyzeUpload(const Context&, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::istream&,
                                      uint64_t) override {
    return errors::New("not used");
  }
  Status DeleteAsset(const Context&, std::string_view asset_id) override {
    std::lock_guard lock(mu_);
    deleted.push_back(std::string(asset_id));
    return OkStatus();
  }
  // The call is recorded before the scripted error is taken, so a run whose reply is lost still
  // counts in runs, just as the platform may have started it.
  Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteWorkflow(
      const Context&, std::string_view, const std::vector<std::string>& asset_ids) override {
    std::lock_guard lock(mu_);
    runs.push_back(asset_ids);
    if (auto err = Next(run_errors)) return *err;
    if (!has_workflow) return std::nullopt;
    return std::optional(clients::ExecuteWorkflowResult{.SessionID = "s", .Status = "Pending"});
  }
  Result<std::string> GetDownloadURL(const Context&, std::string_view) override {
    return errors::New("not used");
  }
  Result<clients::AssetUploadInfo> GetUploadURL(const Context& ctx, std::string_view hub_channel_id,
                                                std::string_view file_name,
                                                std::string_view metadata, int64_t size) override {
    // Runs before the mutex is taken: a hook that blocks here can hold several workers at once,
    // and the test can still read the fake through With.
    if (on_announce) on_announce();
    // The exchange lets exactly one announcement take the hold, and the flag turning false tells
    // the test that this announcement is under way.
    if (hold_announce.exchange(false)) {
      // The platform makes the asset, but the reply never comes before the caller stops.
      ctx.Wait();
      std::lock_guard lock(mu_);
      announced.push_back(
          {std::string(hub_channel_id), std::string(file_name), std::string(metadata), size});
      // The asset counts as made although its ID is not returned, so the next announcement gets
      // "asset-2" and the test can name the orphan "asset-1".
      ++made_;
      return ctx.Err().error();
    }
    std::lock_guard lock(mu_);
    announced.push_back(
        {std::string(hub_channel_id), std::string(file_name), std::string(metadata), size});
    // A scripted failure returns before the counter moves and uses up no number: after one lost
    // reply the next announcement still hands out "asset-1".
    if (auto err = Next(announce_errors)) return *err;
    std::string id = "asset-" + std::to_string(++made_);
    // The word "secret" in the address is a marker: a test searches the log for it to prove that
    // the presigned address is not written there.
    return clients::AssetUploadInfo{.AssetID = id,
                                    .UploadURL = storage + "/" + id + "?X-Amz-Signature=secret"};
  }

  // Runs f with the mutex held, for looking at several records in one consistent state. The mutex
  // is not recursive, so f must not call a method of the fake that locks it. The result is
  // returned by value, so no reference into the guarded data escapes through it.
  template <class F>
  auto With(F f) {
    std::lock_guard lock(mu_);
    return f(*this);
  }

  std::string storage;
  bool has_workflow = true;
  std::function<void()> on_announce;  // runs first in every announcement; set before the start
  std::atomic<bool> hold_announce = false;  // the next announcement waits for its caller's stop
  // Taken from the front, one per announcement; once the queue is empty, announcements succeed.
  std::deque<Error> announce_errors;
  std::deque<Error> run_errors;
  std::vector<Announced> announced;
  // The asset IDs of each call, failed calls included.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> deleted;

 private:
  // Takes the next scripted error off the queue, or gives nullopt when none is left. It does not
  // lock, so the caller must hold mu_.
  static std::optional<Error> Next(std::deque<Error>& errors) {
    if (errors.empty()) return std::nullopt;
    Error err = errors.front();
    errors.pop_front();
    return err;
  }
  std::mutex mu_;
  int made_ = 0;
};

// Gives the same preset answers to every question and notes what was asked, so a test can check
// that a lookup took place, and how often.
class FakeLookup final : public UploadLookupInterface {
 public:
  Result<bool> HasWorkflowRun(const Context&, const std::string&,
                              const std::string& asset_id) override {
    std::lock_guard lock(mu_);
    run_lookups.push_back(asset_id);
    return run_exists;
  }
  Result<std::vector<std::string>> FindAssets(const Context&, const std::string& file_name,
                                              const std::string&) override {
    std::lock_guard lock(mu_);
    asset_lookups.push_back(file_name);
    return lost_assets;
  }
  std::mutex mu_;
  bool run_exists = false;
  std::vector<std::string> lost_assets;
  std::vector<std::string> run_lookups;
  std::vector<std::string> asset_lookups;
};

// The storage behind the presigned addresses: answers each PUT with the next scripted status
// (200 when none is left) and keeps what arrived.
class Storage {
 public:
  // The handler uses the mutex, the script and the record, so server_ is declared after them: it
  // is constructed last and destroyed first, and no request can meet a member that is not alive.
  Storage()
      : server_([this](const http::testing::ReceivedRequest& req) {
          std::lock_guard lock(mu_);
          // Recorded before the status is chosen, so refused PUTs count in Puts() too.
          puts_.push_back(req);
          int status = 200;
          if (!statuses_.empty()) {
            status = statuses_.front();
            statuses_.pop_front();
          }
          return http::testing::Reply{.status = status, .body = status == 200 ? "" : "broken"};
        }) {}

  std::string URL() const { return server_.URL() + "/bucket"; }
  // Replaces the whole script and does not append to it. An empty list therefore brings the
  // storage back up, since a PUT without a scripted status gets 200.
  void Fail(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_.assign(statuses.begin(), statuses.end());
  }
  std::vector<http::testing::ReceivedRequest> Puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<int> statuses_;
  std::vector<http::testing::ReceivedRequest> puts_;
  http::testing::TestServer server_;
};

class EventUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/uploader_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/" + kHubChannel + "_" + kProfile;
    ASSERT_TRUE(fs::MakeDirs(folder_));
    assets_->storage = storage_.URL();
    config_.OutputPath = root_;
    config_.DeleteAfterUpload = true;
    // Short delays keep the retries fast. Doubling from 20 ms with the cap at 80 ms gives 20, 40,
    // 80, 80 and so on, so the cap is reached at the third retry.
    options_.first_retry_delay = std::chrono::milliseconds(20);
    options_.max_retry_delay = std::chrono::milliseconds(80);
  }
  void TearDown() override {
    // The uploader goes before its folder does, because it works on clips and journals in there.
    uploader_.reset();
    stdfs::remove_all(root_);
  }

  // A clip of size bytes in the hub channel's clip folder and its event.
  std::shared_ptr<RecordedEvent> Clip(const std::string& name, size_t size = 1000,
                                      Time start = Time(std::chrono::seconds(1714557600))) {
    const std::string path = folder_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anyone gets the event. The content is the first letter of the name repeated, which makes the
    // body of an "event_..." clip a run of 'e'.
    std::ofstream(path, std::ios::binary) << std::string(size, name[0]);
    // The event is shared with the uploader, so a test that keeps the pointer can read the upload
    // status from it later.
    return std::make_shared<RecordedEvent>(
        eventmanager::NewRecordedEvent(kHubChannel, std::string(kHubChannel) + "/" + kProfile, path,
                                       name, start, start + std::chrono::seconds(20)));
  }

  // The settings and options are passed by value: a change to config_ or options_ after this call
  // does not reach the running uploader. A restart test resets uploader_ first, since the
  // assignment here would drop the old one only after the new one exists.
  void StartUploader() {
    uploader_ = NewEventUploaderService(assets_, lookup_, "", config_, options_);
    ASSERT_TRUE(uploader_->Start());
  }
  // TrySend does not wait, so a queue that is full or closed fails the test at once and does not
  // block it.
  void Hand(const std::shared_ptr<RecordedEvent>& event) {
    ASSERT_TRUE(uploader_->GetUploadQueue()->TrySend(event));
  }

  // Waits (generously) until done() holds.
  template <class F>
  bool Eventually(F done) {
    // 3000 rounds of 10 ms allow about 30 seconds. A condition that holds early ends the wait
    // early, so the generous limit costs time only when a test fails.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // The files left in the clip folder, by name.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder_)) out.push_back(e.path().filename());
    // A directory is listed in no particular order; sorting lets the tests compare against a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts calls to start the workflow, including those that got an error back.
  size_t Runs() {
    return assets_->With([](auto& a) { return a.runs.size(); });
  }
  size_t Announced() {
    return assets_->With([](auto& a) { return a.announced.size(); });
  }

  std::string root_, folder_;
  Storage storage_;
  std::shared_ptr<FakeAssetService> assets_ = std::make_shared<FakeAssetService>();
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
  eventmanager::RuntimeEventRecordingConfig config_;
  EventUploaderOptions options_;
  std::shared_ptr<EventUploaderService> uploader_;
};

TEST(ClipAssetMetadataTest, TheStartIsWrittenInUTCWithWholeSeconds) {
  // The sample has both a fraction and an offset: 12:00:00.750 at +02:00 has to come out as
  // 10:00:00Z, with the 750 ms cut off and the two hours subtracted.
  auto start = text::ParseRFC3339("2024-05-01T12:00:00.750+02:00");
  ASSERT_TRUE(start) << start.error();
  RecordedEvent event;
  event.HubChannelID = "hc-1";
  event.EventStartTime = *start;
  EXPECT_EQ(ClipAssetMetadata(event),
            R"({"cameraId":"hc-1", "recordingStartTime":"2024-05-01T10:00:00Z"})");
}

TEST_F(EventUploaderTest, AnUploadedClipIsAnnouncedStoredRunAndThenRemoved) {
  StartUploader();
  auto event = Clip("event_a.mp4", 5000);
  Hand(event);
  // An empty folder means that the journal has gone as well as the clip, which makes it the sign
  // that the whole sequence is over.
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  auto puts = storage_.Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, std::string(5000, 'e'));
  EXPECT_EQ(puts[0].target, "/bucket/asset-1?X-Amz-Signature=secret");
  EXPECT_EQ(puts[0].Header("Content-Type"), "video/mp4");
  // The same text is expected twice, in the announcement and in the header of the PUT.
  const std::string metadata = std::string(R"({"cameraId":")") + kHubChannel +
                               R"(", "recordingStartTime":"2024-05-01T10:00:00Z"})";
  EXPECT_EQ(puts[0].Header("x-amz-meta-asset-metadata"), metadata);
  assets_->With([&](auto& a) {
    ASSERT_EQ(a.announced.size(), 1u);
    EXPECT_EQ(a.announced[0].hub_channel_id, kHubChannel);
    EXPECT_EQ(a.announced[0].file_name, "event_a.mp4");
    EXPECT_EQ(a.announced[0].metadata, metadata);
    EXPECT_EQ(a.announced[0].size, 5000);
    EXPECT_EQ(a.runs, std::vector<std::vector<std::string>>{{"asset-1"}});
  });
  EXPECT_EQ(event->UploadStatus, kUploadCompleted);
}

TEST_F(EventUploaderTest, FiveClipsUploadAtOnceAndTheSixthWaitsForAFreeWorker) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool release = false;
  // Parks every worker inside its announcement until release is set, and keeps the highest number
  // seen there at the same time.
  assets_->on_announce = [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++in_flight);
    cv.wait(lock, [&] { return release; });
    --in_flight;
  };
  StartUploader();
  for (int i = 0; i < 6; ++i) Hand(Clip("event_" + std::to_string(i) + ".mp4"));
  auto busy = [&] {
    std::lock_guard lock(mu);
    return in_flight;
  };
  ASSERT_TRUE(Eventually([&] { return busy() == 5; }));
  // Gives a sixth upload time to show up. Without the pause, the check could pass merely because
  // it ran too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(busy(), 5);
  EXPECT_EQ(uploader_->GetQueueLength(), 1u);
  EXPECT_EQ(uploader_->GetActiveUploads().size(), 5u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  // Read after all six clips are through, so it also covers the moment when the sixth took over a
  // freed worker.
  EXPECT_EQ(most, 5);
  EXPECT_EQ(Runs(), 6u);
}

TEST_F(EventUploaderTest, AFailedPutKeepsTheClipAndRetriesTheSameAssetWithGrowingDelays) {
  ::tamblo::testing::LogCapture log;
  // Four failures and then the default 200 make five PUTs, with waits of 20, 40, 80 and 80 ms
  // between them.
  storage_.Fail({500, 503, 500, 500});
  StartUploader();
  Hand(Clip("event_a.mp4"));
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  auto puts = storage_.Puts();
  ASSERT_EQ(puts.size(), 5u);
  for (const auto& put : puts) EXPECT_EQ(put.target, "/bucket/asset-1?X-Amz-Signature=secret");
  EXPECT_EQ(Announced(), 1u);
  for (const char* delay : {"retrying in 20ms", "retrying in 40ms", "retrying in 80ms"}) {
    EXPECT_TRUE(log.HasSubstring("event_uploader_service", delay)) << delay << log.Dump();
  }
  // 160 ms would be the next doubling, so its absence shows that the cap holds for the fourth
  // wait.
  EXPECT_FALSE(log.HasSubstring("event_uploader_service", "retrying in 160ms")) << log.Dump();
  EXPECT_FALSE(log.HasSubstring("event_uploader_service", "secret")) << log.Dump();
}

TEST_F(EventUploaderTest, ALostReplyIsLookedUpBeforeTheStepIsTakenAgain) {
  struct Case {
    const char* name;
    bool run_exists;
    size_t runs;  // workflow runs started in the end
  } cases[] = {{"the run took place", true, 1}, {"the run did not", false, 2}};
  // Both cases take the same path: the first announcement is lost, "lost-1" is found and deleted,
  // "asset-1" is announced and stored, and its run is lost. If the lookup then finds the run, the
  // one call stays the only one; if not, a second call follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case start with empty records and number their assets from 1 again.
    assets_ = std::make_shared<FakeAssetService>();
    assets_->storage = storage_.URL();
    assets_->announce_errors = {LostReply()};
    assets_->run_errors = {LostReply()};
    lookup_ = std::make_shared<FakeLookup>();
    lookup_->run_exists = c.run_exists;
    lookup_->lost_assets = {"lost-1"};
    StartUploader();
    Hand(Clip("event_a.mp4"));
    ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
    EXPECT_EQ(Runs(), c.runs);
    EXPECT_EQ(lookup_->run_lookups, std::vector<std::string>{"asset-1"});
    EXPECT_EQ(lookup_->asset_lookups, std::vector<std::string>{"event_a.mp4"});
    assets_->With([&](auto& a) {
      EXPECT_EQ(a.announced.size(), 2u);  // the first reply never came
      EXPECT_EQ(a.deleted, std::vector<std::string>{"lost-1"});
    });
    ASSERT_TRUE(uploader_->Stop());
  }
}

// An announcement the stop cuts short may have made its asset: the next run looks for it and
// deletes it before it announces the clip again, so no asset is left without its bytes.
TEST_F(EventUploaderTest, AnAnnouncementCutShortByTheStopIsLookedUpByTheNextRun) {
  assets_->hold_announce = true;
  StartUploader();
  Hand(Clip("event_a.mp4"));
  // The announcement is under way once the fake has taken the hold.
  ASSERT_TRUE(Eventually([&] { return !assets_->hold_announce.load(); }));
  ASSERT_TRUE(uploader_->Stop());
  uploader_.reset();
  // The journal has to survive beside the clip, since it is what tells the next run that an
  // announcement may have gone through.
  EXPECT_EQ(Left(), (std::vector<std::string>{"event_a.mp4", "event_a.mp4.upload.json"}));

  lookup_->lost_assets = {"asset-1"};
  // Nothing is handed over this time: the clip has to be picked up from the folder by Start
  // itself.
  StartUploader();
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  EXPECT_EQ(lookup_->asset_lookups, std::vector<std::string>{"event_a.mp4"});
  assets_->With([&](auto& a) {
    EXPECT_EQ(a.deleted, std::vector<std::string>{"asset-1"});
    EXPECT_EQ(a.runs, std::vector<std::vector<std::string>>{{"asset-2"}});
  });
}

TEST_F(EventUploaderTest, AnAddressTheStorageRefusesIsReplacedOnlyAfterItsAssetIsDeleted) {
  // Unlike the 500 and 503 answers, which are retried at the same address, a 403 says that the
  // address itself is no longer accepted.
  storage_.Fail({403});
  StartUploader();
  Hand(Clip("event_a.mp4"));
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  auto puts = storage_.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].target, "/bucket/asset-2?X-Amz-Signature=secret");
  assets_->With([&](auto& a) {
    EXPECT_EQ(a.deleted, std::vector<std::string>{"asset-1"});
    EXPECT_EQ(a.runs, std::vector<std::vector<std::string>>{{"asset-2"}});
  });
}

TEST_F(EventUploaderTest, ClipsLeftByAnEarlierRunAreUploadedOnceByTheNext) {
  // Far more failures than the first run can use up, so no PUT gets through before it is stopped.
  storage_.Fail(std::vector<int>(1000, 500));  // down for the first run
  StartUploader();
  Hand(Clip("event_a.mp4"));
  // Written after Start has looked through the folder and not put in the queue, so the first run
  // leaves it alone and it has no journal.
  Clip("event_2024-05-01_12-00-00.mp4");  // rendered, never handed over
  ASSERT_TRUE(Eventually([&] { return storage_.Puts().size() >= 2; }));
  ASSERT_TRUE(uploader_->Stop());
  uploader_.reset();
  EXPECT_EQ(Left(), (std::vector<std::string>{"event_2024-05-01_12-00-00.mp4", "event_a.mp4",
                                              "event_a.mp4.upload.json"}));

  // Drops what is left of the 500s, so the second run finds the storage working.
  storage_.Fail({});
  StartUploader();
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  assets_->With([&](auto& a) {
    // The first run's asset lost its address with that run: it goes before the next one comes.
    EXPECT_EQ(a.deleted, std::vector<std::string>{"asset-1"});
    // One run per clip: the one that failed during the first run and the one that was not handed
    // over.
    ASSERT_EQ(a.runs.size(), 2u);
    EXPECT_EQ(a.announced.back().hub_channel_id, kHubChannel);
  });
}

// Clips left without a journal (rendered, never handed over) are uploaded by the next run
// whether they are named as clips are now, after their start and their stream, or as earlier
// versions named them, after their start alone: the stream comes from the folder, the start
// from the name.
TEST_F(EventUploaderTest, ClipsLeftWithoutAJournalUploadInEitherNameForm) {
  ::tamblo::testing::ScopedTimeZone tz("CET-1");
  // The returned events are dropped on purpose; only the files matter, so the start time can come
  // from nowhere but the name.
  Clip("event_2024-05-01_12-00-00.mp4");
  Clip(std::string("event_2024-05-01_12-00-01_") + kHubChannel + "_" + kProfile + ".mp4");
  StartUploader();
  ASSERT_TRUE(Eventually([&] { return Left().empty(); })) << ::testing::PrintToString(Left());
  assets_->With([&](auto& a) {
    ASSERT_EQ(a.announced.size(), 2u);
    // A set, because the two clips may be announced in either order. Their starts differ by one
    // second to tell them apart.
    std::set<std::string> metadata;
    for (const auto& announced : a.announced) {
      EXPECT_EQ(announced.hub_channel_id, kHubChannel);
      metadata.insert(announced.metadata);
    }
    const std::string camera = std::string(R"({"cameraId":")") + kHubChannel + R"(", )";
    EXPECT_EQ(metadata,
              (std::set<std::string>{camera + R"("recordingStartTime":"2024-05-01T11:00:00Z"})",
                                     camera + R"("recordingStartTime":"2024-05-01T11:00:01Z"})"}));
    EXPECT_EQ(a.runs.size(), 2u);
  });
}

TEST_F(EventUploaderTest, AConfirmedClipKeptOnDiskIsNeverUploadedAgain) {
  config_.DeleteAfterUpload = false;
  StartUploader();
  Hand(Clip("event_a.mp4"));
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  // The run is recorded while the worker is still busy with the clip; waiting until it is no
  // longer active lets it finish its journal before the stop.
  ASSERT_TRUE(Eventually([&] { return uploader_->GetActiveUploads().empty(); }));
  ASSERT_TRUE(uploader_->Stop());
  uploader_.reset();
  EXPECT_EQ(Left(), (std::vector<std::string>{"event_a.mp4", "event_a.mp4.upload.json"}));

  StartUploader();
  // A new clip shows that the second run is really working. After it, two PUTs and two
  // announcements in total mean that the kept clip was not sent again.
  Hand(Clip("event_b.mp4"));
  ASSERT_TRUE(Eventually([&] { return Runs() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(storage_.Puts().size(), 2u);
  EXPECT_EQ(Announced(), 2u);
}

TEST_F(EventUploaderTest, AttemptsAndDiskAreBoundedOldestGivenUpFirst) {
  ::tamblo::testing::LogCapture log;
  options_.max_attempts = 3;
  // Room for two clips of 1000 bytes but not for three: 3000 exceeds 2500, and giving up one
  // brings the total back to 2000.
  options_.max_backlog_bytes = 2500;
  storage_.Fail(std::vector<int>(1000, 500));
  StartUploader();
  const Time t0 = Time(std::chrono::seconds(1714557600));
  Hand(Clip("event_1.mp4", 1000, t0));
  ASSERT_TRUE(Eventually([&] { return storage_.Puts().size() == 3; }));
  ASSERT_TRUE(
      Eventually([&] { return log.HasSubstring("event_uploader_service", "after 3 attempts"); }));
  // Longer than the largest retry delay of 80 ms, so a fourth attempt would have shown up by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(storage_.Puts().size(), 3u);  // given up: no fourth attempt
  // The journal that records the giving up is written after the warning, through a temporary
  // file of its own.
  EXPECT_TRUE(Eventually([&] {
    return Left() == std::vector<std::string>{"event_1.mp4", "event_1.mp4.upload.json"};
  })) << ::testing::PrintToString(Left());

  // Two more clips take the kept bytes past the budget: the given-up one goes first.
  Hand(Clip("event_2.mp4", 1000, t0 + std::chrono::minutes(1)));
  // The starts lie a minute apart, which makes event_1 clearly the oldest. Clips 2 and 3 fail as
  // well, so they stay on disk and count against the budget.
  Hand(Clip("event_3.mp4", 1000, t0 + std::chrono::minutes(2)));
  ASSERT_TRUE(Eventually([&] {
    return Left() == std::vector<std::string>{"event_2.mp4", "event_2.mp4.upload.json",
                                              "event_3.mp4", "event_3.mp4.upload.json"};
  })) << ::testing::PrintToString(Left());
  EXPECT_TRUE(log.HasSubstring("event_uploader_service", "exceed 2500 bytes")) << log.Dump();
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(EventUploaderTest, AVanishedClipAsksTheCloudNothing) {
  ::tamblo::testing::LogCapture log;
  StartUploader();
  auto event = Clip("event_a.mp4");
  // The file goes before the hand-over, so the uploader meets an event whose clip is already
  // missing. It has to fail before the announcement, or the platform would hold an asset without a
  // file.
  stdfs::remove(event->FilePath);
  Hand(event);
  ASSERT_TRUE(Eventually([&] { return event->UploadStatus == kUploadFailed; }));
  EXPECT_TRUE(log.Has("event_uploader_service", "File does not exist: " + event->FilePath))
      << log.Dump();
  EXPECT_EQ(Announced(), 0u);
}

TEST_F(EventUploaderTest, SizesPast32BitsReachThePlatformUncut) {
  // The refusal together with a single allowed attempt ends the upload after the announcement, so
  // five gibibytes are never sent.
  assets_->announce_errors = {errors::New("refused")};
  options_.max_attempts = 1;
  StartUploader();
  auto event = Clip("event_a.mp4", 0);
  // 5 << 30 is 5368709120, which is above 2^32; cut to 32 bits it would arrive as 1073741824.
  // Truncating upwards sets the length without writing the data.
  ASSERT_EQ(::truncate(event->FilePath.c_str(), int64_t{5} << 30), 0);  // sparse
  Hand(event);
  ASSERT_TRUE(Eventually([&] { return Announced() == 1; }));
  assets_->With([](auto& a) { EXPECT_EQ(a.announced[0].size, int64_t{5} << 30); });
}

TEST_F(EventUploaderTest, StopCutsAHangingPutAndKeepsTheClip) {
  ::tamblo::testing::LogCapture log;
  http::testing::TestServer hanging([&](const http::testing::ReceivedRequest&) {
    // Two minutes is far longer than the default stop timeout of 10 seconds, so a stop that waited
    // for the reply could not end cleanly.
    hanging.Hold(std::chrono::minutes(2));
    return http::testing::Reply{.status = 200};
  });
  assets_->storage = hanging.URL();
  StartUploader();
  Hand(Clip("event_a.mp4"));
  ASSERT_TRUE(hanging.WaitForRequests(1, std::chrono::seconds(30)) ||
              Eventually([&] { return !uploader_->GetActiveUploads().empty(); }));
  ASSERT_TRUE(Eventually([&] { return !uploader_->GetActiveUploads().empty(); }));
  ASSERT_TRUE(uploader_->Stop());
  EXPECT_TRUE(log.Has("event_uploader_service", "Event uploader service stopped cleanly"))
      << log.Dump();
  EXPECT_EQ(Left(), (std::vector<std::string>{"event_a.mp4", "event_a.mp4.upload.json"}));
  // After the stop the queue takes no more events, and the sender learns this from the false
  // result.
  EXPECT_FALSE(uploader_->GetUploadQueue()->TrySend(Clip("event_b.mp4")));
  hanging.Stop();
}

}  // namespace
}  // namespace tamblo::services
