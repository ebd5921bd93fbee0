#include "hub/api/pipeline_config_controllers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hub/api/controller_test_util.h"
#include "hub/repositories/event_recording_config_repository.h"
#include "hub/repositories/frame_capture_config_repository.h"
#include "hub/repositories/frame_processing_config_repository.h"
#include "hub/repositories/store_fixture_test_util.h"
#include "testing/testing.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;

// Counts the restarts; each call first runs on_call (when set), as the application reads the
// stored settings back when its hook runs.
class FakeRestartHooks : public PipelineRestartHooks {
 public:
  // The three overrides differ only in the counter they pass, so a test can tell which area's hook
  // ran.
  Status RestartServicesForFrameCaptureConfig() override { return Call(capture); }
  Status RestartServicesForFrameProcessingConfig() override { return Call(processing); }
  Status RestartServicesForEventRecordingConfig() override { return Call(recording); }

  // Atomic because the hooks run on the controllers' background tasks, possibly several at once,
  // while the test thread reads or resets the counts.
  std::atomic<int> capture{0};
  std::atomic<int> processing{0};
  std::atomic<int> recording{0};
  // Neither on_call nor result is guarded by a lock, so a test sets them before the first change
  // that could start a restart.
  std::function<void()> on_call;
  Status result = OkStatus();

 private:
  // Counts after on_call has returned, so a restart that is still blocked there does not show in
  // the count yet. A failing result is counted like a successful one.
  Status Call(std::atomic<int>& count) {
    if (on_call) on_call();
    ++count;
    return result;
  }
};

// Wraps a real settings service; the operations whose error is set fail with it.
template <class Interface>
class Breakable : public Interface {
 public:
  // Holds the real service, to which an operation goes as long as its error is unset.
  explicit Breakable(std::shared_ptr<Interface> real) : real_(std::move(real)) {}
  // The return type is taken from the interface itself, because the record type differs by area
  // and an override must match the base's return type.
  auto GetConfig(const Context& ctx)
      -> decltype(std::declval<Interface&>().GetConfig(ctx)) override {
    if (get_config_error) return *get_config_error;
    return real_->GetConfig(ctx);
  }
  // Reads the stored row rather than the answered record. It has an error of its own, so that a
  // change can be made to fail at its first read while GetConfig still works.
  auto GetModelConfig(const Context& ctx)
      -> decltype(std::declval<Interface&>().GetModelConfig(ctx)) override {
    if (get_model_error) return *get_model_error;
    return real_->GetModelConfig(ctx);
  }
  // A member template cannot be virtual, so this cannot override UpdateConfig itself. The three
  // subclasses below override it with their own row type and forward to here.
  template <class Row>
  Status Update(const Context& ctx, Row& row) {
    // Returns before the real service is reached, so a broken update leaves the stored row as it
    // was.
    if (update_error) return *update_error;
    return real_->UpdateConfig(ctx, row);
  }

  // Unset means the call passes through. They are plain members without a lock, so a test sets
  // them while no hook is reading the services.
  std::optional<Error> get_config_error, get_model_error, update_error;

 protected:
  std::shared_ptr<Interface> real_;
};

// Supplies the one override whose parameter type depends on the area. The two classes after it do
// the same for their rows.
class BreakableCapture : public Breakable<services::FrameCaptureConfigServiceInterface> {
 public:
  using Breakable::Breakable;
  Status UpdateConfig(const Context& ctx, models::FrameCaptureConfig& row) override {
    return Update(ctx, row);
  }
};
class BreakableProcessing : public Breakable<services::FrameProcessingConfigServiceInterface> {
 public:
  using Breakable::Breakable;
  Status UpdateConfig(const Context& ctx, models::FrameProcessingConfig& row) override {
    return Update(ctx, row);
  }
};
class BreakableRecording : public Breakable<services::EventRecordingConfigServiceInterface> {
 public:
  using Breakable::Breakable;
  Status UpdateConfig(const Context& ctx, models::EventRecordingConfig& row) override {
    return Update(ctx, row);
  }
};

// Selects the controller, the path and the sample body together, so one test loop can cover the
// three areas.
enum class Area { kCapture, kProcessing, kRecording };

// The result serves as the route pattern, as the request path and as the label in failure traces.
const char* PathOf(Area area) {
  switch (area) {
    case Area::kCapture:
      return "/api/v1/config/frame-capture";
    case Area::kProcessing:
      return "/api/v1/config/frame-processing";
    case Area::kRecording:
      return "/api/v1/config/event-recording";
  }
  // Reached only by a value that is no enumerator. Leaving out a default label lets a compiler
  // warn when a new area is not handled above.
  return "";
}

// A change every area accepts: each value differs from the default.
json::Value ValidBody(Area area) {
  // The members are listed in the order in which the read writes them, because tests compare the
  // read's text with this body marshalled. A new field has to go in at its place in the record.
  switch (area) {
    case Area::kCapture:
      return {{"maxConcurrentStreams", 7},
              {"circularBufferSize", 20},
              {"channelBufferSize", 100},
              {"defaultFrameRate", 5},
              {"defaultTargetWidth", 640}};
    case Area::kProcessing:
      return {{"channelBufferSize", 20},
              {"maxProcessorsPerStream", 4},
              {"enablePerformanceMonitoring", false},
              {"useGPU", false}};
    // The outputPath here is deliberately not the folder in use: a change must ignore it, and the
    // read after the change must still show the events folder.
    case Area::kRecording:
      return {{"enabled", false},
              {"deleteAfterUpload", false},
              {"preBufferDurationSeconds", 7},
              {"postBufferDurationSeconds", 8},
              {"debounceTimeoutSeconds", 9},
              {"minClipDurationSeconds", 4},
              {"maxClipDurationSeconds", 120},
              {"outputPath", "/elsewhere"},
              {"segmentDurationSeconds", 6},
              {"maxSegments", 11}};
  }
  return {};
}

// body parsed; a discarded value when it is no JSON.
json::Value Parse(const std::string& body) {
  // With exceptions off, bad input gives a discarded value instead of a throw, so callers check
  // is_discarded before they look up a member.
  return json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Gives the exact reply text, with error before message, so comparing with it checks the member
// order and the absence of further members too.
std::string ErrorBody(const std::string& error, const std::string& message) {
  return json::Marshal(json::Value{{"error", error}, {"message", message}});
}

// The three controllers and the combined read over the real services on a fresh store, with a
// data folder of their own and fake restart hooks.
class PipelineConfigControllersTest : public repositories::store_testing::StoreTest {
 protected:
  // The base class goes first because the repositories below need its db_. The data folder
  // variable is already set by then, since the fixture's members are initialised before SetUp
  // runs.
  void SetUp() override {
    StoreTest::SetUp();
    capture_ = std::make_shared<BreakableCapture>(
        services::NewFrameCaptureConfigService(repositories::NewFrameCaptureConfigRepository(db_)));
    processing_ = std::make_shared<BreakableProcessing>(services::NewFrameProcessingConfigService(
        repositories::NewFrameProcessingConfigRepository(db_)));
    recording_ = std::make_shared<BreakableRecording>(services::NewEventRecordingConfigService(
        repositories::NewEventRecordingConfigRepository(db_), files_));
    // The rows exist before any request, as after the daemon's start-up: the hooks of these
    // tests read the store while a change of another area writes it.
    ASSERT_TRUE(capture_->GetModelConfig(Context()));
    // A failed assertion here returns from SetUp, and the framework then skips the test body, so
    // no test runs with null controllers.
    ASSERT_TRUE(processing_->GetModelConfig(Context()));
    ASSERT_TRUE(recording_->GetModelConfig(Context()));
    Build();
  }

  // Makes new controllers over the same wrappers and hooks. Needed after each JoinRestarts before
  // another request, because the handlers dereference these pointers.
  void Build() {
    capture_ctl_ = std::make_shared<FrameCaptureConfigController>(capture_, hooks_);
    processing_ctl_ = std::make_shared<FrameProcessingConfigController>(processing_, hooks_);
    recording_ctl_ = std::make_shared<EventRecordingConfigController>(recording_, hooks_);
  }

  // Destroys the controllers, which waits for the restarts they started.
  void JoinRestarts() {
    // A reset destroys the controller, and so waits, only if it drops the last reference. A
    // handler from H that was still kept somewhere would hold the controller alive and let the
    // test go on too early.
    capture_ctl_.reset();
    processing_ctl_.reset();
    recording_ctl_.reset();
  }

  // The sum is final only after JoinRestarts. Before that, tasks may still be adding to it.
  int Restarts() const { return hooks_->capture + hooks_->processing + hooks_->recording; }

  // Turns a controller method into a handler. The lambda holds a shared reference, so the
  // controller lives at least as long as the handler does.
  template <class C>
  static http::Handler H(std::shared_ptr<C> c,
                         void (C::*op)(http::ServerRequest&, http::ServerResponse&) const) {
    return [c, op](http::ServerRequest& req, http::ServerResponse& resp) { ((*c).*op)(req, resp); };
  }

  // A switch rather than a table, because the three controllers are separate instantiations of the
  // template with no common base.
  Reply Get(Area area) {
    switch (area) {
      case Area::kCapture:
        return Do(H(capture_ctl_, &FrameCaptureConfigController::GetConfig), "GET", area);
      case Area::kProcessing:
        return Do(H(processing_ctl_, &FrameProcessingConfigController::GetConfig), "GET", area);
      case Area::kRecording:
        return Do(H(recording_ctl_, &EventRecordingConfigController::GetConfig), "GET", area);
    }
    return {};
  }

  // The body is passed on as raw text, so that tests can also send broken JSON.
  Reply Put(Area area, const std::string& body) {
    switch (area) {
      case Area::kCapture:
        return Do(H(capture_ctl_, &FrameCaptureConfigController::UpdateConfig), "PUT", area, body);
      case Area::kProcessing:
        return Do(H(processing_ctl_, &FrameProcessingConfigController::UpdateConfig), "PUT", area,
                  body);
      case Area::kRecording:
        return Do(H(recording_ctl_, &EventRecordingConfigController::UpdateConfig), "PUT", area,
                  body);
    }
    return {};
  }

  // Builds the combined controller for each call over the same wrappers, so an error set on one of
  // them shows here too. It has no hooks and starts no restarts, so there is nothing to join.
  Reply GetAll() {
    auto all = std::make_shared<PipelineConfigsController>(capture_, processing_, recording_);
    return api_testing::Run(H(all, &PipelineConfigsController::HandleGetAll), "GET",
                            "/api/v1/config/all", "/api/v1/config/all");
  }

  // The clip folder that the read reports. It differs from the stored OutputPath, which remains
  // "./event_clips".
  std::string EventsFolder() const { return data_dir_ + "/events"; }

  // The order of these members matters: the folder name comes from the temporary root, the
  // environment variable from the folder name, and files_ is made with the environment in place.
  // Destruction runs backwards, so the environment guards end before the folder's owner does.
  testing::TempDir data_root_{"pipeline_config_controllers_test"};
  const std::string data_dir_ = data_root_.Sub("data");
  testing::ScopedEnv data_env_{"TAMBLO_DATA_DIR", data_dir_};
  testing::ScopedEnv legacy_env_{"WKX_HUB_DATA_DIR", std::nullopt};
  const std::shared_ptr<const utils::FileManager> files_ = utils::NewFileManager();
  // Declared before the controllers and therefore released after them. When the controllers are
  // destroyed with the fixture, they can still wait for hooks that use this object and the
  // services.
  std::shared_ptr<FakeRestartHooks> hooks_ = std::make_shared<FakeRestartHooks>();
  std::shared_ptr<BreakableCapture> capture_;
  std::shared_ptr<BreakableProcessing> processing_;
  std::shared_ptr<BreakableRecording> recording_;
  std::shared_ptr<FrameCaptureConfigController> capture_ctl_;
  std::shared_ptr<FrameProcessingConfigController> processing_ctl_;
  std::shared_ptr<EventRecordingConfigController> recording_ctl_;

 private:
  // Private to the fixture, so tests go through Get and Put, which pair the area with the right
  // controller and method.
  static Reply Do(http::Handler handler, const std::string& method, Area area,
                  const std::string& body = "") {
    return api_testing::Run(std::move(handler), method, PathOf(area), PathOf(area), body);
  }
};

constexpr Area kAreas[] = {Area::kCapture, Area::kProcessing, Area::kRecording};

// Compares whole texts, which fixes the order of the members as well as their values. The clip
// folder is marshalled separately because it varies with the temporary folder and needs JSON
// quoting.
TEST_F(PipelineConfigControllersTest, ReadsAnswerTheDefaultsOfAnEmptyStore) {
  const std::string recording =
      R"({"enabled":true,"deleteAfterUpload":true,"preBufferDurationSeconds":5,)"
      R"("postBufferDurationSeconds":5,"debounceTimeoutSeconds":5,"minClipDurationSeconds":3,)"
      R"("maxClipDurationSeconds":300,"outputPath":)" +
      json::Marshal(EventsFolder()) + R"(,"segmentDurationSeconds":5,"maxSegments":5})";
  const std::vector<std::pair<Area, std::string>> cases = {
      {Area::kCapture,
       R"({"maxConcurrentStreams":10,"circularBufferSize":10,"channelBufferSize":50,)"
       R"("defaultFrameRate":2,"defaultTargetWidth":320})"},
      {Area::kProcessing, R"({"channelBufferSize":10,"maxProcessorsPerStream":3,)"
                          R"("enablePerformanceMonitoring":true,"useGPU":true})"},
      {Area::kRecording, recording},
  };
  for (const auto& [area, want] : cases) {
    SCOPED_TRACE(PathOf(area));
    Reply r = Get(area);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, want);
  }
}

// Covers a change from the request to the hook: the reply, the state of the store when the hook
// runs, one restart for each area, and the values read back by new controllers.
TEST_F(PipelineConfigControllersTest, AChangeIsStoredAnsweredAndThenRestartsItsServicesOnce) {
  const std::vector<std::pair<Area, std::string>> messages = {
      {Area::kCapture, "Frame capture configuration updated successfully"},
      {Area::kProcessing, "Frame processing configuration updated successfully"},
      {Area::kRecording, "Event recording configuration updated successfully"},
  };
  // What the store held when each hook ran.
  std::vector<std::string> seen;
  // Each controller starts its own tasks, so two hooks may append to seen at the same moment.
  std::mutex mu;
  // Captures locals by reference, so the restarts must be joined before this test body returns.
  hooks_->on_call = [&] {
    std::lock_guard lock(mu);
    // Takes one value from each area. The defaults would give 10, 3 and 5, and the three changes
    // make them 7, 4 and 11. The capture hook is sure to see its own 7, but may see 3 or 4 for
    // processing, depending on when its task runs.
    seen.push_back(json::Marshal(
        json::Value{{"capture", capture_->GetConfig(Context())->MaxConcurrentStreams},
                    {"processing", processing_->GetConfig(Context())->MaxProcessorsPerStream},
                    {"recording", recording_->GetConfig(Context())->MaxSegments}}));
  };

  for (const auto& [area, message] : messages) {
    SCOPED_TRACE(PathOf(area));
    Reply r = Put(area, json::Marshal(ValidBody(area)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::Marshal(json::Value{{"message", message}}));
  }
  // Must come before the counts and seen are read, as a reply can arrive while its hook has yet to
  // run.
  JoinRestarts();
  EXPECT_EQ(hooks_->capture, 1);
  EXPECT_EQ(hooks_->processing, 1);
  EXPECT_EQ(hooks_->recording, 1);
  ASSERT_EQ(seen.size(), 3u);
  // The last hook ran after the last change was stored, whatever order the tasks ran in.
  EXPECT_NE(std::find(seen.begin(), seen.end(), R"({"capture":7,"processing":4,"recording":11})"),
            seen.end());

  Build();
  for (Area area : kAreas) {
    SCOPED_TRACE(PathOf(area));
    json::Value want = ValidBody(area);
    if (area == Area::kRecording) want["outputPath"] = EventsFolder();  // the body's is ignored
    EXPECT_EQ(Get(area).body, json::Marshal(want));
  }
  // Looks at the stored row directly, because the answered record shows the folder in use and
  // would hide a changed OutputPath.
  auto row = recording_->GetModelConfig(Context());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->OutputPath, "./event_clips");
  EXPECT_EQ(row->UploadPath, "./upload_clips");
}

// Sends four changes for each area: the defaults as read, the sample body, and that same state
// twice more. Only the second alters a value, so one restart is expected.
TEST_F(PipelineConfigControllersTest, AChangeToTheStoredValuesIsAnsweredButRestartsNothing) {
  const std::vector<std::pair<Area, std::string>> messages = {
      {Area::kCapture, "Frame capture configuration updated successfully"},
      {Area::kProcessing, "Frame processing configuration updated successfully"},
      {Area::kRecording, "Event recording configuration updated successfully"},
  };
  for (const auto& [area, message] : messages) {
    SCOPED_TRACE(PathOf(area));
    const std::string ok = json::Marshal(json::Value{{"message", message}});
    // What a client reads and writes back untouched: the defaults, then a stored change. The
    // event recording read carries the clip folder, which a change never touches.
    Reply untouched = Put(area, Get(area).body);
    EXPECT_EQ(untouched.status, 200);
    EXPECT_EQ(untouched.body, ok);
    ASSERT_EQ(Put(area, json::Marshal(ValidBody(area))).status, 200);
    // Both bodies are made before the loop starts. For event recording they differ in outputPath,
    // "/elsewhere" against the events folder, and still count as unchanged because that member is
    // not taken from a change.
    for (const std::string& same : {json::Marshal(ValidBody(area)), Get(area).body}) {
      Reply again = Put(area, same);
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, ok);
    }
    JoinRestarts();
    EXPECT_EQ(Restarts(), 1) << "only the change that altered a value restarts services";
    Build();
    // Zeroed only after the join, so no late hook of this area can add to the count of the next
    // one.
    hooks_->capture = hooks_->processing = hooks_->recording = 0;
  }
}

// The hooks block until the test releases them, which it does only after all three replies have
// arrived. If restarts ran inside the request, each Put would sit out the ten seconds and leave
// the flag false.
TEST_F(PipelineConfigControllersTest, TheReplyDoesNotWaitForTheRestart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waited_for_reply{false};
  hooks_->on_call = [&] {
    // Bounded, so that a restart run inside the request fails the test instead of hanging it.
    waited_for_reply = released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  for (Area area : kAreas) EXPECT_EQ(Put(area, json::Marshal(ValidBody(area))).status, 200);
  // Has to precede the join, which would otherwise wait for hooks that are themselves waiting for
  // this release.
  release.set_value();
  JoinRestarts();
  EXPECT_EQ(Restarts(), 3);
  EXPECT_TRUE(waited_for_reply);
}

// The hook's error comes after the reply, so the client still gets 200. The count of 1 shows there
// is no second try, and the read shows the row is not rolled back.
TEST_F(PipelineConfigControllersTest, AFailedRestartIsOnlyLoggedAndKeepsTheStoredSettings) {
  hooks_->result = errors::New("pipeline busy");
  EXPECT_EQ(Put(Area::kCapture, json::Marshal(ValidBody(Area::kCapture))).status, 200);
  JoinRestarts();
  EXPECT_EQ(hooks_->capture, 1);
  Build();
  EXPECT_EQ(Get(Area::kCapture).body, json::Marshal(ValidBody(Area::kCapture)));
}

// One field of a valid body set to value, and what the change answers: "" for 200, else the
// VALIDATION_ERROR message.
struct RangeCase {
  // The key is the JSON member name, while the refusal text uses the field's capitalised name, as
  // in maxSegments and "MaxSegments must be between 1 and 20".
  Area area;
  const char* key;
  int value;
  const char* refused;
};

// Alters one member of an otherwise valid body for each case, so a refusal can only come from that
// member. For example, maxConcurrentStreams 50 is stored and 51 is refused, leaving the row from
// the case before.
TEST_F(PipelineConfigControllersTest, EveryRangeIncludesBothEndsAndRefusesBeyondThem) {
  const RangeCase cases[] = {
      {Area::kCapture, "maxConcurrentStreams", 1, ""},
      {Area::kCapture, "maxConcurrentStreams", 50, ""},
      {Area::kCapture, "maxConcurrentStreams", 0, "MaxConcurrentStreams must be between 1 and 50"},
      {Area::kCapture, "maxConcurrentStreams", 51, "MaxConcurrentStreams must be between 1 and 50"},
      {Area::kCapture, "circularBufferSize", 100, ""},
      {Area::kCapture, "circularBufferSize", 101, "CircularBufferSize must be between 1 and 100"},
      {Area::kCapture, "channelBufferSize", 1000, ""},
      {Area::kCapture, "channelBufferSize", 1001, "ChannelBufferSize must be between 1 and 1000"},
      {Area::kCapture, "defaultFrameRate", 60, ""},
      {Area::kCapture, "defaultFrameRate", 61, "DefaultFrameRate must be between 1 and 60"},
      {Area::kCapture, "defaultTargetWidth", 4096, ""},
      {Area::kCapture, "defaultTargetWidth", 4097, "DefaultTargetWidth must be between 1 and 4096"},
      {Area::kCapture, "defaultTargetWidth", -1, "DefaultTargetWidth must be between 1 and 4096"},
      {Area::kProcessing, "channelBufferSize", 100, ""},
      {Area::kProcessing, "channelBufferSize", 101, "ChannelBufferSize must be between 1 and 100"},
      {Area::kProcessing, "channelBufferSize", 0, "ChannelBufferSize must be between 1 and 100"},
      {Area::kProcessing, "maxProcessorsPerStream", 10, ""},
      {Area::kProcessing, "maxProcessorsPerStream", 11,
       "MaxProcessorsPerStream must be between 1 and 10"},
      {Area::kRecording, "preBufferDurationSeconds", 0, ""},
      {Area::kRecording, "preBufferDurationSeconds", 61,
       "PreBufferDurationSeconds must be between 0 and 60"},
      {Area::kRecording, "postBufferDurationSeconds", -1,
       "PostBufferDurationSeconds must be between 0 and 60"},
      {Area::kRecording, "debounceTimeoutSeconds", 300, ""},
      {Area::kRecording, "debounceTimeoutSeconds", 0,
       "DebounceTimeoutSeconds must be between 1 and 300"},
      {Area::kRecording, "minClipDurationSeconds", 61,
       "MinClipDurationSeconds must be between 1 and 60"},
      // No check across fields: a minimum above the maximum passes.
      {Area::kRecording, "minClipDurationSeconds", 60, ""},
      {Area::kRecording, "maxClipDurationSeconds", 60, ""},
      {Area::kRecording, "maxClipDurationSeconds", 3600, ""},
      {Area::kRecording, "maxClipDurationSeconds", 59,
       "MaxClipDurationSeconds must be between 60 and 3600"},
      {Area::kRecording, "segmentDurationSeconds", 31,
       "SegmentDurationSeconds must be between 1 and 30"},
      {Area::kRecording, "maxSegments", 20, ""},
      {Area::kRecording, "maxSegments", 21, "MaxSegments must be between 1 and 20"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}={}", PathOf(c.area), c.key, c.value));
    const std::string before = Get(c.area).body;
    // Counts add up over the whole table, so each case compares with the number before it. Two
    // accepted cases in a row for one area must not produce the same body, or the second would run
    // no hook and miss the expected increase.
    const int restarts = Restarts();
    json::Value body = ValidBody(c.area);
    body[c.key] = c.value;
    Reply r = Put(c.area, json::Marshal(body));
    // Joining makes the count final for both outcomes, and the rebuild is needed for the read that
    // follows a refusal.
    JoinRestarts();
    Build();
    if (*c.refused == '\0') {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Restarts(), restarts + 1);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody("VALIDATION_ERROR", c.refused));
    EXPECT_EQ(Get(c.area).body, before) << "a refused change was stored";
    EXPECT_EQ(Restarts(), restarts) << "a refused change restarted services";
  }
}

// A body and the code of the refusal; the refused bodies differ from the stored settings in
// every way they can, so that any part of them stored shows.
struct RefusedBody {
  Area area;
  std::string body;
  const char* error;
  std::string message;  // empty: any text (the decoder's)
};

// Separates two stages of refusal: bodies that do not bind, and bodies that bind but hold a value
// out of range. Neither may alter the row or start a restart.
TEST_F(PipelineConfigControllersTest, BadBodiesAreRefusedAndStoreNothing) {
  // Sets one member of the sample body and keeps the rest valid, so that member alone causes the
  // refusal.
  auto with = [](Area area, const char* key, json::Value value) {
    json::Value body = ValidBody(area);
    body[key] = std::move(value);
    return json::Marshal(body);
  };
  // Breaks two fields at once. circularBufferSize is second in the record and defaultTargetWidth
  // fifth, so the message must name the former, although the width is set first here.
  json::Value two_bad = ValidBody(Area::kCapture);
  two_bad["defaultTargetWidth"] = 5000;
  two_bad["circularBufferSize"] = 0;
  // The erased member binds as 0, which is below its lower limit of 1.
  json::Value no_debounce = ValidBody(Area::kRecording);
  no_debounce.erase("debounceTimeoutSeconds");

  // The negative oversized integer mirrors the positive one: -4294967285 is 11 minus 2^32, so
  // cutting it to 32 bits would give 11, a legal maxSegments. An empty object binds with zeros
  // throughout, and the first field in the record is the one reported.
  const std::vector<RefusedBody> cases = {
      // Wrong JSON types are not coerced.
      {Area::kCapture, with(Area::kCapture, "maxConcurrentStreams", "7"), "INVALID_REQUEST", ""},
      {Area::kCapture, with(Area::kCapture, "defaultFrameRate", 5.5), "INVALID_REQUEST", ""},
      {Area::kCapture, with(Area::kCapture, "defaultFrameRate", true), "INVALID_REQUEST", ""},
      {Area::kProcessing, with(Area::kProcessing, "useGPU", 0), "INVALID_REQUEST", ""},
      {Area::kProcessing, with(Area::kProcessing, "enablePerformanceMonitoring", "false"),
       "INVALID_REQUEST", ""},
      {Area::kRecording, with(Area::kRecording, "maxSegments", json::Value::array()),
       "INVALID_REQUEST", ""},
      // An integer beyond the field's size does not wrap into the range (2^32 + 7 is 7 mod 2^32).
      {Area::kCapture, with(Area::kCapture, "maxConcurrentStreams", int64_t{4294967303}),
       "INVALID_REQUEST", ""},
      {Area::kRecording, with(Area::kRecording, "maxSegments", int64_t{-4294967285}),
       "INVALID_REQUEST", ""},
      // Bodies that are no settings object at all.
      {Area::kCapture, "", "INVALID_REQUEST", ""},
      {Area::kProcessing, "{\"channelBufferSize\": 20", "INVALID_REQUEST", ""},
      {Area::kRecording, "[]", "INVALID_REQUEST", ""},
      {Area::kProcessing, "42", "INVALID_REQUEST", ""},
      // The earlier field in record order decides.
      {Area::kCapture, json::Marshal(two_bad), "VALIDATION_ERROR",
       "CircularBufferSize must be between 1 and 100"},
      // A missing member counts as 0.
      {Area::kRecording, json::Marshal(no_debounce), "VALIDATION_ERROR",
       "DebounceTimeoutSeconds must be between 1 and 300"},
      {Area::kCapture, "{}", "VALIDATION_ERROR", "MaxConcurrentStreams must be between 1 and 50"},
  };
  for (const RefusedBody& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", PathOf(c.area), c.body));
    const std::string before = Get(c.area).body;
    Reply r = Put(c.area, c.body);
    EXPECT_EQ(r.status, 400);
    auto reply = Parse(r.body);
    ASSERT_FALSE(reply.is_discarded()) << r.body;
    EXPECT_EQ(reply["error"], c.error);
    // Validation texts are fixed and compared exactly. The decoder's wording is left open, and
    // only has to be present.
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.error, c.message));
    } else {
      EXPECT_FALSE(reply["message"].get<std::string>().empty());
    }
    JoinRestarts();
    Build();
    EXPECT_EQ(Get(c.area).body, before) << "a refused change was stored";
  }
  // One check after the loop is enough, because no case here is accepted and each round has joined
  // its tasks.
  EXPECT_EQ(Restarts(), 0);
}

// Breaks a different operation in each area: the plain read, the read of the stored row inside a
// change, and the save. The raw "disk I/O error" must not appear in the replies, which the exact
// comparisons establish.
TEST_F(PipelineConfigControllersTest, StoreFailuresAnswerFixedMessagesAndRestartNothing) {
  const Error broken = errors::New("disk I/O error");
  capture_->get_config_error = broken;
  processing_->get_model_error = broken;
  recording_->update_error = broken;

  EXPECT_EQ(Get(Area::kCapture).body,
            ErrorBody("CONFIG_ERROR", "Failed to get frame capture configuration"));
  // The body is valid, so the request gets past validation and fails on loading the row it would
  // write into. That is why a PUT answers CONFIG_ERROR here and not UPDATE_ERROR.
  Reply model = Put(Area::kProcessing, json::Marshal(ValidBody(Area::kProcessing)));
  EXPECT_EQ(model.status, 500);
  EXPECT_EQ(model.body, ErrorBody("CONFIG_ERROR", "Failed to get current configuration"));
  Reply update = Put(Area::kRecording, json::Marshal(ValidBody(Area::kRecording)));
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.body,
            ErrorBody("UPDATE_ERROR", "Failed to update event recording configuration"));

  // Set only now, so that the changes above met just the one error chosen for their area.
  processing_->get_config_error = broken;
  recording_->get_config_error = broken;
  EXPECT_EQ(Get(Area::kProcessing).body,
            ErrorBody("CONFIG_ERROR", "Failed to get frame processing configuration"));
  Reply read = Get(Area::kRecording);
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body, ErrorBody("CONFIG_ERROR", "Failed to get event recording configuration"));
  JoinRestarts();
  EXPECT_EQ(Restarts(), 0);
}

// One area is changed first, so the combined read is compared with a mix of stored changes and
// defaults.
TEST_F(PipelineConfigControllersTest, TheCombinedReadHoldsEachReadUnderItsKey) {
  ASSERT_EQ(Put(Area::kRecording, json::Marshal(ValidBody(Area::kRecording))).status, 200);
  Reply all = GetAll();
  EXPECT_EQ(all.status, 200);
  auto got = Parse(all.body);
  ASSERT_FALSE(got.is_discarded()) << all.body;
  // The keys are collected in the order the parsed object yields them, and the vector comparison
  // checks that order along with the names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"eventRecording", "frameCapture", "frameProcessing"}));
  // Each part is marshalled again and compared with the text of the single read, so both reads
  // must agree on the members and on their values.
  EXPECT_EQ(json::Marshal(got["frameCapture"]), Get(Area::kCapture).body);
  EXPECT_EQ(json::Marshal(got["frameProcessing"]), Get(Area::kProcessing).body);
  EXPECT_EQ(json::Marshal(got["eventRecording"]), Get(Area::kRecording).body);

  // The restart started by the change above may still be running, but with on_call unset its hook
  // does not touch the services.
  processing_->get_config_error = errors::New("disk I/O error");
  Reply partial = GetAll();
  EXPECT_EQ(partial.status, 200);
  auto with_null = Parse(partial.body);
  ASSERT_FALSE(with_null.is_discarded()) << partial.body;
  EXPECT_TRUE(with_null["frameProcessing"].is_null());
  // A failed area must not disturb the others: the reply stays 200 and the capture part equals the
  // one read before the failure.
  EXPECT_EQ(with_null["frameCapture"], got["frameCapture"]);
}

}  // namespace
}  // namespace tamblo::api
