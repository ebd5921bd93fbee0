/*
 * Runs the hub channel config controller's handlers over the fixture's real repositories, with
 * fakes for applying settings, resetting motion detection and reading stream sizes. A test sends
 * requests through the fixture's helpers, compares the status and body, then reads the stored rows
 * and what the fakes recorded. The controller starts applications that can still be running after
 * the reply, so JoinApplies comes before any look at the applier's record. JoinApplies leaves no
 * controller, so Build must follow before the next request.
 */
#include "hub/api/hub_channel_config_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/api/controller_test_util.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/repositories/hub_channel_config_repository.h"
#include "hub/services/entity_services.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;
using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;
using repositories::entity_testing::MakeProfile;

// Counts the applications and records, for each, the history stored when it ran.
class FakeApplier : public HubChannelConfigApplier {
 public:
  // Takes the same repository as the controller, so an application reads exactly what has been
  // stored by then.
  explicit FakeApplier(std::shared_ptr<repositories::HubChannelConfigRepository> configs)
      : configs_(std::move(configs)) {}
  // Reads the row first and then records it. A row that cannot be read is noted as -1, which lies
  // outside the accepted history range of 50 to 1000 and so cannot pass for a stored value.
  Status ApplyHubChannelConfig(const std::string& id) override {
    auto row = configs_->GetByHubChannelID(Context(), id);
    // Applications run beside the test, and the lock keeps both vectors in step with each other.
    // The tests read the vectors without it, which is sound once JoinApplies has returned.
    std::lock_guard lock(mu);
    applied.push_back(id);
    seen_history.push_back(row ? row->History : -1);
    return result;
  }
  std::mutex mu;
  std::vector<std::string> applied;
  std::vector<int> seen_history;
  // What an application answers. Set it before sending the request that starts one, because the
  // tests write it without the lock.
  Status result = OkStatus();

 private:
  std::shared_ptr<repositories::HubChannelConfigRepository> configs_;
};

// Answers each stream path from results; a path not listed is not running.
class FakeResetter : public MotionDetectionResetter {
 public:
  // The path is noted before the lookup, so asked also lists the streams that turn out not to be
  // running.
  Status ResetMotionDetection(const std::string& path) override {
    asked.push_back(path);
    auto it = results.find(path);
    if (it == results.end()) {
      // The cause is what tells a stream that is not running from a real failure: the reset test
      // expects 200 with a count of 0 when both streams answer this, but 500 when one gives a
      // plain error and none was reset.
      return errors::WithCause(fmt::format("stream {} not found", path),
                               frameprocessing::ErrStreamDoesNotExist);
    }
    return it->second;
  }
  // OkStatus counts as a stream that was reset, and an error without the cause above as a real
  // failure.
  std::map<std::string, Status> results;
  std::vector<std::string> asked;
};

// Plays the running captures: it fails until a test sets size, and then gives that size for
// whichever path is asked.
class FakeDimensions : public StreamDimensionsSource {
 public:
  Result<std::pair<int, int>> GetStreamDimensions(const std::string& path) const override {
    asked.push_back(path);
    if (!size) return errors::New("stream not captured");
    return *size;
  }
  std::optional<std::pair<int, int>> size;
  // Mutable because the interface's method is const, yet the fake has to record the question.
  mutable std::vector<std::string> asked;
};

// The real hub channel service, counting its calls.
class CountingHubChannels : public services::HubChannelUpdater {
 public:
  explicit CountingHubChannels(std::shared_ptr<services::HubChannelServiceInterface> real)
      : real_(std::move(real)) {}
  // The call is counted before fail is looked at, so a failed save counts too. With fail set the
  // real service is not reached and the stored hub channel stays as it was.
  Result<models::HubChannel> UpdateHubChannel(const Context& ctx,
                                              models::HubChannel hub_channel) override {
    ++calls;
    if (fail) return *fail;
    return real_->UpdateHubChannel(ctx, std::move(hub_channel));
  }
  std::atomic<int> calls{0};
  std::optional<Error> fail;

 private:
  std::shared_ptr<services::HubChannelServiceInterface> real_;
};

// With exceptions off, malformed text does not throw here but yields a value that is not an array
// or object, so the test ends in a failed check on the reply and not in the parser.
json::Value Parse(const std::string& body) {
  return json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Goes through json::Marshal so that the result can be compared with a reply body as exact text.
std::string ErrorBody(const std::string& error, const std::string& message) {
  return json::Marshal(json::Value{{"error", error}, {"message", message}});
}

constexpr char kBase[] = "/api/v1/config/hub-channels";

// The controller over a real store holding device "dev" with channel "ch" and hub channel "hc"
// on it; "hc" has hub profiles on profiles "p1" (1280x720) and "p2" (no size).
class HubChannelConfigControllerTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  // The base fixture runs first because db_, session_ and the entity repositories belong to it.
  // After the device, each row names one put before it, so keep parents ahead of children when
  // adding rows.
  void SetUp() override {
    EntityStoreTest::SetUp();
    configs_ = repositories::NewHubChannelConfigRepository(db_);
    applier_ = std::make_shared<FakeApplier>(configs_);
    hub_channel_service_ = std::make_shared<CountingHubChannels>(
        services::NewHubChannelService(session_, hub_channels_, nullptr));
    Put(MakeDevice("dev"));
    Put(MakeChannel("ch", "dev"));
    Put(MakeProfile("p1", "ch", 1280, 720));
    Put(MakeProfile("p2", "ch"));
    Put(MakeHubChannel("hc", "ch"));
    Put(MakeHubProfile("hp1", "hc", "p1"));
    Put(MakeHubProfile("hp2", "hc", "p2"));
    Build();
  }

  // The controller goes first: its destructor waits for running applications, and those still read
  // the store through configs_, which the base fixture may take down.
  void TearDown() override {
    controller_.reset();
    EntityStoreTest::TearDown();
  }

  // Makes a new controller over the same store and fakes, so stored rows and recorded calls carry
  // over. Needed after JoinApplies, which leaves controller_ null.
  void Build() {
    controller_ = std::make_shared<HubChannelConfigController>(
        HubChannelConfigDeps{.hub_channels = hub_channels_,
                             .configs = configs_,
                             .hub_profiles = hub_profiles_,
                             .dimensions = dimensions_,
                             .resetter = resetter_,
                             .applier = applier_,
                             .hub_channel_service = hub_channel_service_});
  }

  // Destroys the controller, which waits for the applications it started.
  void JoinApplies() { controller_.reset(); }

  using Op = void (HubChannelConfigController::*)(http::ServerRequest&,
                                                  http::ServerResponse&) const;

  // Puts kBase before both the route pattern and the concrete path, so the handler can take the id
  // from the match. Get("hc") pairs the pattern "/:hubChannelId" with the path "/hc", each behind
  // the base.
  Reply Do(Op op, const std::string& method, const std::string& pattern, const std::string& path,
           const std::string& body = "") {
    // The copy keeps the controller alive while the handler runs. JoinApplies relies on
    // controller_ being the last owner, so no copy may outlive this call.
    auto c = controller_;
    return api_testing::Run(
        [c, op](http::ServerRequest& req, http::ServerResponse& resp) { ((*c).*op)(req, resp); },
        method, std::string(kBase) + pattern, std::string(kBase) + path, body);
  }
  Reply GetAll() { return Do(&HubChannelConfigController::GetAllConfigs, "GET", "", ""); }
  Reply Get(const std::string& id) {
    return Do(&HubChannelConfigController::GetConfig, "GET", "/:hubChannelId", "/" + id);
  }
  Reply Update(const std::string& id, const std::string& body) {
    return Do(&HubChannelConfigController::UpdateConfig, "PUT", "/:hubChannelId", "/" + id, body);
  }
  Reply Reset(const std::string& id) {
    return Do(&HubChannelConfigController::ResetMotionDetection, "POST",
              "/:hubChannelId/reset-motion-detection", "/" + id + "/reset-motion-detection");
  }
  Reply GetMask(const std::string& id) {
    return Do(&HubChannelConfigController::GetMaskConfig, "GET", "/:hubChannelId/mask",
              "/" + id + "/mask");
  }
  Reply SetMask(const std::string& id, const std::string& body) {
    return Do(&HubChannelConfigController::SetMaskConfig, "POST", "/:hubChannelId/mask",
              "/" + id + "/mask", body);
  }

  // Reads the row past the controller. A failed read is reported with EXPECT, since ASSERT cannot
  // be used in a function that returns a value; the test then goes on with a default row, so later
  // value checks may fail as well.
  models::HubChannelConfig StoredConfig(const std::string& id = "hc") {
    auto row = configs_->GetByHubChannelID(Context(), id);
    EXPECT_TRUE(row) << row.error();
    return row ? *row : models::HubChannelConfig{};
  }

  std::shared_ptr<repositories::HubChannelConfigRepository> configs_;
  std::shared_ptr<FakeApplier> applier_;
  // This fake and the next need nothing from the store, so they are made here; the applier and the
  // counting service have to wait for SetUp.
  std::shared_ptr<FakeResetter> resetter_ = std::make_shared<FakeResetter>();
  std::shared_ptr<FakeDimensions> dimensions_ = std::make_shared<FakeDimensions>();
  std::shared_ptr<CountingHubChannels> hub_channel_service_;
  std::shared_ptr<HubChannelConfigController> controller_;
};

// Sets all six stored settings to values that differ from the defaults, so a test can tell a saved
// row from a fresh one. The enabled flag is left out, which keeps the hub channel service out of
// the request.
const char kFullChange[] =
    R"({"frameCapture":{"frameRate":5,"targetWidth":640},)"
    R"("motionDetection":{"maxProcessingTimeMs":900,"frameSkipCount":3,"history":700,)"
    R"("varThreshold":40.5}})";

// SetUp stores no settings row, so the values come from the defaults. The flag is not one of them:
// it is read from the hub channel itself. The body is compared as text, which fixes the key order
// and shows that unset capture values are left out, not sent as null.
TEST_F(HubChannelConfigControllerTest, AReadCreatesTheDefaultRowAndShowsTheChannelsFlag) {
  Reply r = Get("hc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"hubChannelId":"hc","frameCapture":{},"motionDetection":{"enabled":true,)"
                    R"("maxProcessingTimeMs":200,"frameSkipCount":0,"history":500,)"
                    R"("varThreshold":16}})");
  // The read itself wrote the row; nothing else in this test does.
  EXPECT_EQ(Rows<models::HubChannelConfig>(), 1);
}

TEST_F(HubChannelConfigControllerTest, TheListAnswersAnEmptyArrayWithoutHubChannels) {
  Put(MakeHubChannel("hc-2", "ch"));
  Reply some = GetAll();
  EXPECT_EQ(some.status, 200);
  ASSERT_TRUE(Parse(some.body).is_array());
  EXPECT_EQ(Parse(some.body).size(), 2u);
  // Listing creates missing rows as a single read does: neither channel had one before GetAll.
  EXPECT_EQ(Rows<models::HubChannelConfig>(), 2);

  MarkDeleted<models::HubChannel>("hc");
  MarkDeleted<models::HubChannel>("hc-2");
  Reply none = GetAll();
  EXPECT_EQ(none.status, 200);
  // Compared as text, because an empty list has to come out as [] and not as null.
  EXPECT_EQ(none.body, "[]");
}

// The applier notes the history it finds when it runs. Seeing 700 and not the default 500 proves
// that the row was saved before the application read it.
TEST_F(HubChannelConfigControllerTest, AChangeIsStoredAnsweredAndThenAppliedOnce) {
  Reply r = Update("hc", kFullChange);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Hub channel configuration updated successfully",)"
                    R"("hubChannelId":"hc"})");
  // Without this wait the vectors could still be empty, or be written while they are read.
  JoinApplies();
  EXPECT_EQ(applier_->applied, std::vector<std::string>{"hc"});
  EXPECT_EQ(applier_->seen_history, std::vector<int>{700});  // stored before it was applied
  EXPECT_EQ(hub_channel_service_->calls, 0);

  // The joined controller is gone, so a new one answers. It shares only the store and the fakes
  // with the old one, so the values below must have come from the stored row.
  Build();
  EXPECT_EQ(Get("hc").body,
            R"({"hubChannelId":"hc","frameCapture":{"frameRate":5,"targetWidth":640},)"
            R"("motionDetection":{"enabled":true,"maxProcessingTimeMs":900,"frameSkipCount":3,)"
            R"("history":700,"varThreshold":40.5}})");

  // Without frameCapture the channel goes back to the global capture settings.
  EXPECT_EQ(Update("hc", R"({"motionDetection":{"history":300}})").status, 200);
  models::HubChannelConfig row = StoredConfig();
  EXPECT_EQ(row.FrameRate, std::nullopt);
  EXPECT_EQ(row.TargetWidth, std::nullopt);
}

// Motion settings are merged, unlike the capture settings, which are replaced as a block. Here
// history goes from 700 to 300 while 900, 3 and 40.5 stay from the first change.
TEST_F(HubChannelConfigControllerTest, AMotionValueLeftOutKeepsTheStoredOne) {
  ASSERT_EQ(Update("hc", kFullChange).status, 200);
  ASSERT_EQ(Update("hc", R"({"motionDetection":{"history":300}})").status, 200);
  models::HubChannelConfig row = StoredConfig();
  EXPECT_EQ(row.History, 300);
  EXPECT_EQ(row.MaxProcessingTimeMs, 900);
  EXPECT_EQ(row.FrameSkipCount, 3);
  EXPECT_EQ(row.VarThreshold, 40.5);
}

// Starts from a row without default motion values, so a refused change that was saved in part, or
// that put defaults back, would show in the final checks.
TEST_F(HubChannelConfigControllerTest, ARefusedChangeStoresAndAppliesNothing) {
  ASSERT_EQ(Update("hc", kFullChange).status, 200);
  // The accepted change above starts an application of its own. It has to finish before the record
  // is cleared, or it could be added afterwards and look like the work of a refused change.
  JoinApplies();
  applier_->applied.clear();
  Build();
  // Many values lie one step outside a limit, such as 61 for a top of 60 or 49 for a bottom of 50.
  // The zeros also show that an explicit 0 is checked against the range and not taken as a value
  // left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"frameCapture":{"frameRate":0}})", "frameRate must be between 1 and 60"},
      {R"({"frameCapture":{"frameRate":61}})", "frameRate must be between 1 and 60"},
      {R"({"frameCapture":{"targetWidth":4097}})", "targetWidth must be between 1 and 4096"},
      {R"({"motionDetection":{"maxProcessingTimeMs":0}})",
       "maxProcessingTimeMs must be between 1 and 5000"},
      {R"({"motionDetection":{"maxProcessingTimeMs":5001}})",
       "maxProcessingTimeMs must be between 1 and 5000"},
      {R"({"motionDetection":{"frameSkipCount":-1}})", "frameSkipCount must be between 0 and 10"},
      {R"({"motionDetection":{"frameSkipCount":11}})", "frameSkipCount must be between 0 and 10"},
      {R"({"motionDetection":{"history":0}})", "history must be between 50 and 1000"},
      {R"({"motionDetection":{"history":49}})", "history must be between 50 and 1000"},
      {R"({"motionDetection":{"history":1001}})", "history must be between 50 and 1000"},
      {R"({"motionDetection":{"varThreshold":0.5}})", "varThreshold must be between 1 and 100"},
      {R"({"motionDetection":{"varThreshold":500}})", "varThreshold must be between 1 and 100"},
      // A flag change beside a bad value is refused with it.
      {R"({"motionDetection":{"enabled":false,"history":20}})",
       "history must be between 50 and 1000"},
      {R"({"motionDetection":{"history":"many"}})",
       "json: cannot unmarshal string into field "
       "HubChannelConfigDTO.motionDetection.history of type int"},
      {R"({"motionDetection":{"enabled":1}})",
       "json: cannot unmarshal number into field "
       "HubChannelConfigDTO.motionDetection.enabled of type bool"},
      {R"([1])", "json: cannot unmarshal array into value of type HubChannelConfigDTO"},
      // The path names the channel; a body naming another one is refused.
      {R"({"hubChannelId":"other","motionDetection":{"history":100}})",
       "hubChannelId in body does not match the path"},
  };
  // The cases share one row and run in turn; the row is checked once after the loop, so a failure
  // there does not say which body caused it.
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    Reply r = Update("hc", body);
    EXPECT_EQ(r.status, 400);
    json::Value reply = Parse(r.body);
    EXPECT_EQ(reply["error"], "INVALID_REQUEST");
    EXPECT_EQ(reply["message"], message);
  }
  // Only the status and the code are checked, which leaves the parser free to word its own
  // message.
  Reply garbage = Update("hc", "{not json");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(Parse(garbage.body)["error"], "INVALID_REQUEST");

  // Waiting first gives an application started by mistake the time to show up, so the empty record
  // below means something.
  JoinApplies();
  EXPECT_TRUE(applier_->applied.empty());
  EXPECT_EQ(hub_channel_service_->calls, 0);
  // One case sends enabled false beside a bad history. The flag lives on the hub channel, not in
  // the settings row, so it needs a check of its own.
  EXPECT_TRUE(Stored<models::HubChannel>("hc").IsMotionDetectionEnabled);
  models::HubChannelConfig row = StoredConfig();
  EXPECT_EQ(row.FrameRate, 5);
  EXPECT_EQ(row.TargetWidth, 640);
  EXPECT_EQ(row.MaxProcessingTimeMs, 900);
  EXPECT_EQ(row.FrameSkipCount, 3);
  EXPECT_EQ(row.History, 700);
  EXPECT_EQ(row.VarThreshold, 40.5);
}

// Both ends of a range belong to it. The bodies run in order on one row: the second leaves the
// upper ends, and the third clears the capture values with null but has no motion block, so
// history 1000 and threshold 100 remain.
TEST_F(HubChannelConfigControllerTest, TheRangeEndsAreAccepted) {
  const std::vector<std::string> bodies = {
      R"({"frameCapture":{"frameRate":1,"targetWidth":1},"motionDetection":)"
      R"({"maxProcessingTimeMs":1,"frameSkipCount":0,"history":50,"varThreshold":1}})",
      R"({"frameCapture":{"frameRate":60,"targetWidth":4096},"motionDetection":)"
      R"({"maxProcessingTimeMs":5000,"frameSkipCount":10,"history":1000,"varThreshold":100}})",
      R"({"frameCapture":{"frameRate":null,"targetWidth":null}})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Update("hc", body).status, 200);
  }
  models::HubChannelConfig row = StoredConfig();
  EXPECT_EQ(row.FrameRate, std::nullopt);
  EXPECT_EQ(row.History, 1000);
  EXPECT_EQ(row.VarThreshold, 100.0);
}

TEST_F(HubChannelConfigControllerTest, TheFlagGoesThroughTheServiceOnlyWhenItDiffers) {
  // The flag is already on after SetUp, so sending true changes nothing, and leaving it out means
  // no change either. Neither request may reach the service.
  ASSERT_EQ(Update("hc", R"({"motionDetection":{"enabled":true}})").status, 200);
  ASSERT_EQ(Update("hc", R"({"motionDetection":{}})").status, 200);
  EXPECT_EQ(hub_channel_service_->calls, 0);

  // Taken before the change so that the fields the request does not name can be compared
  // afterwards.
  const models::HubChannel before = Stored<models::HubChannel>("hc");
  ASSERT_EQ(Update("hc", R"({"motionDetection":{"enabled":false}})").status, 200);
  EXPECT_EQ(hub_channel_service_->calls, 1);
  const models::HubChannel after = Stored<models::HubChannel>("hc");
  EXPECT_FALSE(after.IsMotionDetectionEnabled);
  // Turning the flag must not count as an edit of the hub channel: its modification time stays.
  EXPECT_EQ(after.ModifiedAt, before.ModifiedAt);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(Parse(Get("hc").body)["motionDetection"]["enabled"], false);

  // A failing save of the flag keeps the settings row as it was.
  hub_channel_service_->fail = errors::New("disk full");
  // The flag is off from the step above, so true differs and the service is called, and fails.
  // History is still the default 500 because no earlier body here set it; a stored 800 would mean
  // the settings were saved although the flag was not.
  Reply r = Update("hc", R"({"motionDetection":{"enabled":true,"history":800}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("UPDATE_ERROR", "Failed to update motion detection"));
  EXPECT_EQ(StoredConfig().History, 500);
}

// A stream's path is the hub channel id, a slash and the profile id, as in "hc/p1". The answer is
// an error only when no stream was reset and at least one failed for a reason other than not
// running.
TEST_F(HubChannelConfigControllerTest, ResetCountsTheRunningStreams) {
  // Neither stream runs.
  Reply none = Reset("hc");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"message":"Motion detection reset successfully for 0 streams",)"
                       R"("hubChannelId":"hc","streamsReset":0})");
  // A stream that is not running does not end the loop: the second is asked as well.
  EXPECT_EQ(resetter_->asked, (std::vector<std::string>{"hc/p1", "hc/p2"}));

  resetter_->results = {{"hc/p1", OkStatus()}, {"hc/p2", OkStatus()}};
  Reply both = Reset("hc");
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(Parse(both.body)["streamsReset"], 2);
  EXPECT_EQ(Parse(both.body)["message"], "Motion detection reset successfully for 2 streams");

  // One reset and one real failure still count as a success.
  resetter_->results["hc/p2"] = errors::New("no motion detection processor found for stream hc/p2");
  EXPECT_EQ(Parse(Reset("hc").body)["streamsReset"], 1);

  // Taking hc/p1 out makes it a stream that is not running. Nothing is reset now, so the failure
  // of hc/p2 decides the answer and its text is added to the message.
  resetter_->results.erase("hc/p1");
  Reply failed = Reset("hc");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorBody("RESET_FAILED",
                                   "Failed to reset motion detection: no motion detection "
                                   "processor found for stream hc/p2"));

  // A hub channel without hub profiles resets nothing and succeeds.
  Put(MakeHubChannel("hc-bare", "ch"));
  EXPECT_EQ(Parse(Reset("hc-bare").body)["streamsReset"], 0);

  // A reset works on running streams and changes no settings, so it must not start an application,
  // however many resets were sent.
  JoinApplies();
  EXPECT_TRUE(applier_->applied.empty());
}

// The frame size comes from the first hub profile's profile when that has one stored, here
// 1280x720 from p1, and otherwise from the running capture.
TEST_F(HubChannelConfigControllerTest, TheMaskReadShowsSnapshotFrameSizeAndZones) {
  Reply fresh = GetMask("hc");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"snapshotUrl":"/snapshots/dev/ch/latest.jpg","frameWidth":1280,)"
                        R"("frameHeight":720,"gridWidth":16,"gridHeight":16,"zones":[]})");
  // The stored size was enough, so the capture was not asked.
  EXPECT_TRUE(dimensions_->asked.empty());

  // Stored texts that all read as no zones.
  for (const char* stored : {"null", "[]", "", "{broken"}) {
    SCOPED_TRACE(stored);
    models::HubChannelConfig row = StoredConfig();
    // Written through the repository, because a mask request could not store a text such as
    // "{broken".
    row.MotionDetectionMask = stored;
    ASSERT_TRUE(configs_->Update(Context(), row));
    EXPECT_EQ(Parse(GetMask("hc").body)["zones"], json::Value::array());
  }

  // A first hub profile without a stored size asks the capture for its stream's size.
  Put(MakeProfile("p3", "ch"));
  Put(MakeHubChannel("hc-2", "ch"));
  Put(MakeHubProfile("hp3", "hc-2", "p3"));
  // No size is set on the fake yet, so it answers with an error. The read still succeeds and
  // reports 0 by 0.
  json::Value unknown = Parse(GetMask("hc-2").body);
  EXPECT_EQ(unknown["frameWidth"], 0);
  EXPECT_EQ(unknown["frameHeight"], 0);
  dimensions_->size = std::pair{640, 360};
  json::Value captured = Parse(GetMask("hc-2").body);
  EXPECT_EQ(captured["frameWidth"], 640);
  EXPECT_EQ(captured["frameHeight"], 360);
  // Two reads give two questions: the failed first answer is not remembered, so the size appears
  // as soon as the capture knows it.
  EXPECT_EQ(dimensions_->asked, (std::vector<std::string>{"hc-2/p3", "hc-2/p3"}));

  // Without hub profiles there is no size; without its device there is no snapshot.
  Put(MakeHubChannel("hc-bare", "ch"));
  // The fake would now answer 640 by 360 for any path, so zeros here show that its size is not
  // used for a hub channel without profiles.
  json::Value bare = Parse(GetMask("hc-bare").body);
  EXPECT_EQ(bare["frameWidth"], 0);
  EXPECT_EQ(bare["frameHeight"], 0);
  // Comes last because the snapshot path holds the device id, and every hub channel in this test
  // hangs on this device.
  MarkDeleted<models::Device>("dev");
  EXPECT_EQ(Parse(GetMask("hc").body)["snapshotUrl"], "");
}

TEST_F(HubChannelConfigControllerTest, AMaskChangeIsStoredAnsweredAndApplied) {
  // Both zones just touch the edge of the 16x16 grid: 0 + 16 and 15 + 1 are both 16, which is
  // still inside.
  Reply r = SetMask("hc", R"({"zones":[{"x":0,"y":0,"width":16,"height":2},)"
                          R"({"x":15,"y":15,"width":1,"height":1}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Mask configuration saved","hubChannelId":"hc","zonesCount":2})");
  // The zones are stored as compact JSON text with this key order, so a change in how they are
  // written shows up here.
  EXPECT_EQ(StoredConfig().MotionDetectionMask,
            R"([{"x":0,"y":0,"width":16,"height":2},{"x":15,"y":15,"width":1,"height":1}])");
  EXPECT_EQ(Parse(GetMask("hc").body)["zones"],
            Parse(R"([{"x":0,"y":0,"width":16,"height":2},{"x":15,"y":15,"width":1,"height":1}])"));

  // An empty list and a missing one are stored differently, as "[]" and "null", but both read back
  // as an empty array.
  Reply cleared = SetMask("hc", R"({"zones":[]})");
  EXPECT_EQ(Parse(cleared.body)["zonesCount"], 0);
  EXPECT_EQ(StoredConfig().MotionDetectionMask, "[]");
  EXPECT_EQ(SetMask("hc", "{}").status, 200);
  EXPECT_EQ(StoredConfig().MotionDetectionMask, "null");
  EXPECT_EQ(Parse(GetMask("hc").body)["zones"], json::Value::array());

  JoinApplies();
  // Each of the three accepted requests starts its own application, including those that only
  // clear the mask.
  EXPECT_EQ(applier_->applied, (std::vector<std::string>{"hc", "hc", "hc"}));
}

TEST_F(HubChannelConfigControllerTest, ARefusedMaskStoresAndAppliesNothing) {
  ASSERT_EQ(SetMask("hc", R"({"zones":[{"x":1,"y":1,"width":1,"height":1}]})").status, 200);
  JoinApplies();
  // The record is cleared after the join, so only applications started by the refused masks could
  // fill it again.
  applier_->applied.clear();
  Build();
  const std::string kept = StoredConfig().MotionDetectionMask;
  // A value below its minimum gives INVALID_REQUEST, and a zone past the grid INVALID_ZONE: 15 + 2
  // and 10 + 7 both make 17, over the 16 allowed. Zones are numbered from 0, so the second is
  // "Zone 1". With x at 1, a width of 2147483647 makes a sum too large for a 32-bit int, so the
  // bounds check must not wrap round and accept it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"zones":[{"x":15,"y":0,"width":2,"height":1}]})", "INVALID_ZONE",
       "Zone 0 exceeds 16x16 grid bounds"},
      {R"({"zones":[{"x":0,"y":0,"width":1,"height":1},{"x":0,"y":16,"width":1,"height":1}]})",
       "INVALID_ZONE", "Zone 1 exceeds 16x16 grid bounds"},
      {R"({"zones":[{"x":0,"y":10,"width":1,"height":7}]})", "INVALID_ZONE",
       "Zone 0 exceeds 16x16 grid bounds"},
      {R"({"zones":[{"x":1,"y":1,"width":2147483647,"height":1}]})", "INVALID_ZONE",
       "Zone 0 exceeds 16x16 grid bounds"},
      {R"({"zones":[{"x":-1,"y":0,"width":1,"height":1}]})", "INVALID_REQUEST",
       "zones[0].x must be at least 0"},
      {R"({"zones":[{"x":0,"y":0,"width":0,"height":1}]})", "INVALID_REQUEST",
       "zones[0].width must be at least 1"},
      {R"({"zones":[{"x":0,"y":0,"width":1,"height":1},{"x":0,"y":0,"width":1,"height":0}]})",
       "INVALID_REQUEST", "zones[1].height must be at least 1"},
      {R"({"zones":[{"x":0,"y":-3,"width":1,"height":1}]})", "INVALID_REQUEST",
       "zones[0].y must be at least 0"},
      {R"({"zones":"all"})", "INVALID_REQUEST",
       "json: cannot unmarshal string into field SetMaskRequestDTO.zones of type array"},
  };
  for (const auto& [body, error, message] : cases) {
    SCOPED_TRACE(body);
    Reply r = SetMask("hc", body);
    EXPECT_EQ(r.status, 400);
    json::Value reply = Parse(r.body);
    EXPECT_EQ(reply["error"], error);
    EXPECT_EQ(reply["message"], message);
  }
  EXPECT_EQ(SetMask("hc", "zones please").status, 400);
  JoinApplies();
  EXPECT_TRUE(applier_->applied.empty());
  EXPECT_EQ(StoredConfig().MotionDetectionMask, kept);
}

// A hub channel marked as deleted and one that was never stored must look the same to the caller.
TEST_F(HubChannelConfigControllerTest, AnUnknownHubChannelIsNotFoundOnEveryPath) {
  MarkDeleted<models::HubChannel>("hc");
  for (const std::string id : {"hc", "no-such-channel"}) {
    SCOPED_TRACE(id);
    const std::string not_found = ErrorBody("NOT_FOUND", "Hub channel not found");
    // The last request has a body that is not JSON and still gets 404, so for masks the hub
    // channel is looked up before the body is parsed.
    for (const Reply& r : {Get(id), Update(id, kFullChange), Reset(id), GetMask(id),
                           SetMask(id, R"({"zones":[]})"), SetMask(id, "not json at all")}) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, not_found);
    }
  }
  JoinApplies();
  EXPECT_TRUE(applier_->applied.empty());
  EXPECT_TRUE(resetter_->asked.empty());
  // Reads create default rows for existing hub channels only; a row here would belong to no live
  // channel.
  EXPECT_EQ(Rows<models::HubChannelConfig>(), 0);
}

TEST_F(HubChannelConfigControllerTest, AFailedApplicationIsOnlyLogged) {
  // Set before the request, since the application may run at once.
  applier_->result = errors::New("pipeline busy");
  EXPECT_EQ(Update("hc", kFullChange).status, 200);
  JoinApplies();
  EXPECT_EQ(applier_->applied.size(), 1u);
  // The failure comes too late for the reply, and it does not undo the save: the new settings stay
  // stored.
  EXPECT_EQ(StoredConfig().History, 700);
}

}  // namespace
}  // namespace tamblo::api
