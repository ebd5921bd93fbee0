/*
 * Checks the four scheduled jobs against hand-written fakes of the services they call. Most tests
 * fill in a fake's result fields, build the scheduler, call RunOnce on the test's own thread, and
 * compare call counters and captured log lines with literal expectations. A few tests go through
 * Start instead; there the scheduler makes the runs, so the test waits on Calls or Event before it
 * asserts. Fake results have to be set before a run begins, because the fakes mostly read them
 * without a lock. The window tests call IsWithinUpdateWindow directly with the process time zone
 * pinned.
 */
#include "hub/schedulers/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::schedulers {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::LogCapture;
using testing::ScopedTimeZone;
using ::testing::StartsWith;

// Upper bound for waiting on work done by another thread. A wait ends as soon as its condition
// holds, so the length costs time only when something is failing. Keep it well above 100 ms:
// StuckDownloadUpdater gives up after this long, and its test needs the download still stuck when
// it looks.
constexpr auto kWait = seconds(10);
// The FakeClock's default start, 2023-11-14T22:13:20Z, in milliseconds since the epoch.
constexpr int64_t kNowMs = 1700000000000;

// The moment of a UTC date and time.
Time Utc(int year, int month, int day, int hour, int minute, int second = 0) {
  // Zero-initialising clears the fields not set below. tm_year counts from 1900 and tm_mon from 0,
  // so 2026-03-01 is stored as 126 and 2.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the process time zone is. mktime would apply the zone
  // a ScopedTimeZone has set and shift the moments in the clock-change tests.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// One expected log line; Logged compares all three fields for exact equality.
struct LogLine {
  logger::Level level;
  std::string tag;
  std::string message;
};

// Looks for one exact match anywhere in the capture. Position and number of occurrences do not
// matter.
bool Logged(const LogCapture& logs, const LogLine& want) {
  for (const auto& line : logs.Lines()) {
    if (line.level == want.level && line.tag == want.tag && line.message == want.message) {
      return true;
    }
  }
  return false;
}

// Requires each wanted line to be present. Extra lines and a different order pass, and an empty
// list checks nothing, so a test that needs silence has to look at Lines() or Has() itself. EXPECT
// rather than ASSERT reports all missing lines in one go, each with the full dump.
void ExpectLogged(const LogCapture& logs, const std::vector<LogLine>& want) {
  for (const auto& line : want) {
    EXPECT_TRUE(Logged(logs, line))
        << "missing [" << line.level << "][" << line.tag << "]: " << line.message << "\ngot:\n"
        << logs.Dump();
  }
}

// Counts the calls of one fake operation and lets a test wait for them.
class Calls {
 public:
  // Called from inside a fake operation, so the count rises before the job has returned to its
  // scheduler. A test that needs the finished run has to wait for that separately.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True once at least n calls were made, false after kWait. The predicate is checked before
  // sleeping, so a call made before the wait began is not missed. It cannot prove that there were
  // no more than n calls; use count() after the runs have ended for that.
  bool WaitFor(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return n_ >= n; });
  }

 private:
  // Mutable so that count and WaitFor can lock through a const Calls, which is how
  // RunNowOperationsTriggerTheirJob holds them.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

// Records the force flag of each Sync and returns the preset result.
class FakeSyncService : public services::SyncService {
 public:
  Status Sync(const Context&, bool force) override {
    {
      // The flag is stored before calls.Add, so a test woken by WaitFor already finds it in
      // forces(). The block ends the lock first, since mu_ guards forces_ only and Calls has its
      // own mutex.
      std::lock_guard lock(mu_);
      forces_.push_back(force);
    }
    calls.Add();
    return result;
  }
  void StartListeners(const Context&) override {}
  std::vector<bool> forces() const {
    std::lock_guard lock(mu_);
    return forces_;
  }

  // Success unless a test assigns an error. Sync reads it outside the lock, so set it before the
  // run.
  Status result;
  Calls calls;

 private:
  mutable std::mutex mu_;
  std::vector<bool> forces_;
};

// Returns the same preset state on each read. Syncing does not move LastUpdateTime forward, so
// repeated runs at one clock time see the same age.
class FakeSyncStateRepository : public repositories::SyncStateRepository {
 public:
  Result<models::SyncState> GetSyncState(const Context&) override { return state; }
  Status ResetSyncState(const Context&) override { return OkStatus(); }
  Status UpdateLastSyncTime(const Context&, int64_t) override { return OkStatus(); }
  Status UpdateSyncState(const Context&, int64_t, int64_t) override { return OkStatus(); }

  // Starts as a readable state that was never synced. Assigning an Error instead makes
  // GetSyncState fail.
  Result<models::SyncState> state;
};

// Counts uploads only; ScanForCrash does nothing and leaves no trace.
class FakeLogReportService : public services::LogReportService {
 public:
  void ScanForCrash() override {}
  Status UploadPendingCrashReport(const Context&) override {
    calls.Add();
    return result;
  }
  Status result;
  Calls calls;
};

// Only EnsureInstallationUpToDate is counted, as it is the operation the job is expected to run.
class FakeInstallationService : public services::InstallationService {
 public:
  Result<std::optional<models::Installation>> GetInstallation(const Context&) override {
    return std::optional<models::Installation>();
  }
  Result<models::Installation> EnsureInstallationUpToDate(const Context&) override {
    calls.Add();
    return result;
  }
  Result<models::Installation> RegisterInstallation(const Context&) override { return result; }
  Result<models::Installation> result;
  Calls calls;
};

// Counts reads of the settings. With auto-update off the update job goes no further than that
// read, so this counter is how a test sees that such a run took place.
class FakeConfigRepository : public repositories::ConfigRepository {
 public:
  Result<models::Config> GetConfig(const Context&) override {
    calls.Add();
    return config;
  }
  Status SetAnalyticsOptOut(const Context&, bool) override { return OkStatus(); }
  Status UpdateConfig(const Context&, models::Config&) override { return OkStatus(); }
  Result<models::Config> config;
  Calls calls;
};

// The status, the check result and the download result are separate knobs. A check that reports
// "available" does not change what GetStatus returns, and a download does so only when
// ready_after_download is set.
class FakeUpdater : public updater::UpdaterService {
 public:
  updater::UpdateInfo GetStatus() const override {
    std::lock_guard lock(mu_);
    return updater::UpdateInfo{.Status = status};
  }
  Result<updater::UpdateInfo> CheckForUpdate(const Context&, const std::string& channel) override {
    // This vector has no lock, so read it only once the run is over, as Decisions does after
    // RunOnce returns.
    channels.push_back(channel);
    checks.Add();
    return check;
  }
  Status Download(const Context&) override {
    downloads.Add();
    // A failed download leaves the status alone even with ready_after_download set, so the next
    // run would check again instead of going straight to the install.
    if (download && ready_after_download) {
      std::lock_guard lock(mu_);
      status = updater::kStatusReady;
    }
    return download;
  }
  Status Install(const Context&) override {
    installs.Add();
    return install;
  }
  void SetBroadcaster(updater::StatusBroadcaster) override {}
  void StartBackgroundCheck() override {}

  std::string status{updater::kStatusIdle};
  bool ready_after_download = false;
  Result<updater::UpdateInfo> check = updater::UpdateInfo{.Status = "up_to_date"};
  Status download;
  Status install;
  std::vector<std::string> channels;
  Calls checks, downloads, installs;

 private:
  mutable std::mutex mu_;
};

// The default "03:00" puts the install window at 02:30 to 03:30, both ends included. The fixture's
// inside_ and outside_ times are chosen against it.
models::Config Settings(bool auto_update, std::string time = "03:00") {
  models::Config config;
  config.AutoUpdateEnabled = auto_update;
  config.AutoUpdateTime = std::move(time);
  return config;
}

// A non-empty managed_by, such as "apt", makes the job stop after the check without downloading.
updater::UpdateInfo Available(std::string version, std::string managed_by = "") {
  return updater::UpdateInfo{
      .Status = "available", .NewVersion = std::move(version), .ManagedBy = std::move(managed_by)};
}

// ---- construction and the run-now operations ----

TEST(JobsTest, EmptyNamesAndIDsGetDefaults) {
  // No scheduler is started in this test, so both schedulers of a kind can share one fake.
  auto sync = std::make_shared<FakeSyncService>();
  auto state = std::make_shared<FakeSyncStateRepository>();
  auto reports = std::make_shared<FakeLogReportService>();
  auto installation = std::make_shared<FakeInstallationService>();
  auto updater = std::make_shared<FakeUpdater>();
  auto config = std::make_shared<FakeConfigRepository>();
  struct Case {
    std::shared_ptr<BasicScheduler> made_unnamed;
    std::string default_name;
    std::shared_ptr<BasicScheduler> made_named;
  };
  // The default names are written out instead of taken from the header's constants, so a changed
  // constant fails here.
  std::vector<Case> cases = {
      {NewSyncScheduler("", "", sync, state, minutes(10)), "SyncScheduler",
       NewSyncScheduler("job-1", "My Job", sync, state, minutes(10))},
      {NewCrashReportScheduler("", "", reports), "CrashReportScheduler",
       NewCrashReportScheduler("job-1", "My Job", reports)},
      {NewInstallationScheduler("", "", installation), "InstallationScheduler",
       NewInstallationScheduler("job-1", "My Job", installation)},
      {NewUpdateScheduler("", "", updater, config), "UpdateScheduler",
       NewUpdateScheduler("job-1", "My Job", updater, config)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_name);
    SchedulerInfo unnamed = c.made_unnamed->GetInfo();
    EXPECT_EQ(unnamed.Name, c.default_name);
    // The rest of a generated ID is not predictable to the test, so only its prefix is checked.
    EXPECT_THAT(unnamed.ID, StartsWith("scheduler-"));
    EXPECT_EQ(unnamed.Status, StatusIdle);
    SchedulerInfo named = c.made_named->GetInfo();
    EXPECT_EQ(named.ID, "job-1");
    EXPECT_EQ(named.Name, "My Job");
  }
}

// SyncNow, UpdateNow and CheckNow run their own job at once, and only while it is running.
TEST(JobsTest, RunNowOperationsTriggerTheirJob) {
  FakeClock clock;
  auto sync = std::make_shared<FakeSyncService>();
  auto state = std::make_shared<FakeSyncStateRepository>();  // never synced: the job syncs
  auto installation = std::make_shared<FakeInstallationService>();
  auto updater = std::make_shared<FakeUpdater>();
  auto config = std::make_shared<FakeConfigRepository>();
  // With auto-update off the run ends after reading the settings, which is the one call counted
  // for CheckNow below.
  config->config = Settings(false);
  SchedulerOptions options{.clock = &clock};

  auto sync_scheduler = NewSyncScheduler("sync-1", "", sync, state, minutes(10), options);
  auto installation_scheduler =
      NewInstallationScheduler("installation-1", "", installation, options);
  auto update_scheduler = NewUpdateScheduler("update-1", "", updater, config, options);
  struct Case {
    std::string name;
    // Non-owning; the shared pointers declared above outlive the cases.
    BasicScheduler* scheduler;
    std::function<Status(const Context&)> trigger;
    const Calls* job_calls;
  };
  std::vector<Case> cases = {
      {"SyncNow", sync_scheduler.get(),
       [&](const Context& ctx) { return sync_scheduler->SyncNow(ctx); }, &sync->calls},
      {"UpdateNow", installation_scheduler.get(),
       [&](const Context& ctx) { return installation_scheduler->UpdateNow(ctx); },
       &installation->calls},
      {"CheckNow", update_scheduler.get(),
       [&](const Context& ctx) { return update_scheduler->CheckNow(ctx); }, &config->calls},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before Start the trigger has to be refused with an error naming the scheduler's ID, for
    // example "scheduler sync-1 is not running".
    Status refused = c.trigger(ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "scheduler " + c.scheduler->GetID() + " is not running");

    // The fake clock is not advanced in this test, so the hour never passes. A final count of
    // exactly one therefore means that the trigger caused the run and that Start alone did not add
    // another.
    ASSERT_TRUE(c.scheduler->Start(ctx, hours(1)));
    ASSERT_TRUE(c.trigger(ctx));
    EXPECT_TRUE(c.job_calls->WaitFor(1));
    // WaitFor(1) shows only that the job was entered. Letting the runs finish first makes the
    // exact count below meaningful.
    EXPECT_TRUE(c.scheduler->WaitForRuns(kWait));
    EXPECT_EQ(c.job_calls->count(), 1);
    ASSERT_TRUE(c.scheduler->Stop());
  }
}

// The job of a started scheduler runs on its timer, through the scheduler.
TEST(JobsTest, StartedJobRunsEveryPeriod) {
  FakeClock clock;
  auto reports = std::make_shared<FakeLogReportService>();
  auto scheduler =
      NewCrashReportScheduler("crash-report-1", "Crash Report Upload", reports, {.clock = &clock});
  ASSERT_TRUE(scheduler->Start(Context(), minutes(5)));
  clock.Advance(minutes(5));
  // Waiting for the first call before advancing again keeps the two periods apart, so each is
  // shown to cause its own run.
  EXPECT_TRUE(reports->calls.WaitFor(1));
  clock.Advance(minutes(5));
  EXPECT_TRUE(reports->calls.WaitFor(2));
  // The counter rises inside the job, before the scheduler has the result. Without this wait
  // LastSuccessful could still be empty when it is read.
  EXPECT_TRUE(scheduler->WaitForRuns(kWait));
  EXPECT_TRUE(scheduler->GetInfo().LastSuccessful.has_value());
  ASSERT_TRUE(scheduler->Stop());
}

// An updater whose download ignores cancellation until released.
class StuckDownloadUpdater : public FakeUpdater {
 public:
  // Signals that the run is inside the download, then blocks without looking at the context, so
  // cancelling the run has no effect here. The wait is bounded, so a test that fails before
  // releasing it still ends.
  Status Download(const Context&) override {
    entered->Set();
    release->WaitFor(kWait);
    return OkStatus();
  }
  Status Install(const Context&) override {
    ++*installs;
    return OkStatus();
  }
  // The events and the counter are held by shared pointers so that the test's copies stay valid
  // after the scheduler has destroyed the updater.
  std::shared_ptr<Event> entered = std::make_shared<Event>();
  std::shared_ptr<Event> release = std::make_shared<Event>();
  // Hides the Calls member of the same name in FakeUpdater; the Install above counts here instead.
  std::shared_ptr<std::atomic<int>> installs = std::make_shared<std::atomic<int>>(0);
};

// Destroying a job under a run that ignores its cancellation waits for the run, which still
// finds the job's services (the scheduler holds the only reference to the updater here).
TEST(JobsTest, DestroyingAJobWaitsForARunThatIgnoresCancellation) {
  ScopedTimeZone tz("UTC0");
  // 03:00 is the middle of the window set by Settings(true), so the run goes on to Install once
  // the download is released.
  FakeClock clock(Utc(2026, 3, 1, 3, 0));
  auto updater = std::make_shared<StuckDownloadUpdater>();
  updater->check = Available("1.2.0");
  // Copied before the updater is moved into the scheduler, as the test has no pointer to it
  // afterwards.
  auto entered = updater->entered;
  auto release = updater->release;
  auto installs = updater->installs;
  auto config = std::make_shared<FakeConfigRepository>();
  config->config = Settings(true);
  // Both limits are 10 ms, far below the 100 ms checked further down. Destruction that is still
  // blocked by then is waiting for the run itself and not for these limits.
  auto scheduler = NewUpdateScheduler(
      "update-1", "", std::move(updater), config,
      {.clock = &clock, .stop_grace = milliseconds(10), .cancel_wait = milliseconds(10)});
  ASSERT_TRUE(scheduler->Start(Context(), hours(1)));
  ASSERT_TRUE(scheduler->CheckNow(Context()));
  ASSERT_TRUE(entered->WaitFor(kWait));

  Event destroyed;
  // The reset blocks until the run ends, so it needs its own thread while the test thread stays
  // free to release the download. The jthread is declared after the event and the scheduler it
  // refers to, so it is joined before they go out of scope.
  std::jthread destroyer([&] {
    scheduler.reset();
    destroyed.Set();
  });
  EXPECT_FALSE(destroyed.WaitFor(milliseconds(100)));
  release->Set();
  EXPECT_TRUE(destroyed.WaitFor(kWait));
  // The run reached Install after the download returned, so the updater was still alive although
  // its scheduler was already being destroyed.
  EXPECT_EQ(installs->load(), 1);
}

// ---- sync job ----

TEST(SyncJobTest, SyncsOnlyWhenTheLastSyncIsOldEnough) {
  const Error kStateError = errors::New("database is locked");
  struct Case {
    std::string name;
    Result<int64_t> last_update_ms;  // an error: the sync state cannot be read
    bool syncs;
    LogLine line;
  };
  // Ages are measured from kNowMs against a minimum of 600'000 ms. A LastUpdateTime of 0 is the
  // epoch, so the age is 1'700'000'000 s, printed as 472222h13m20s. An age of 724'500 ms is
  // 12m4.5s and prints as 12m5s, while 724'499 ms prints as 12m4s. A future sync has a negative
  // age, which is below the minimum and so skips.
  const std::vector<Case> cases = {
      {"one second short",
       kNowMs - 599'000,
       false,
       {logger::kDebug, "sync_scheduler",
        "Skipping scheduled sync - last sync was 9m59s ago (minimum interval: 10m0s)"}},
      {"exactly the minimum",
       kNowMs - 600'000,
       true,
       {logger::kDebug, "sync_scheduler", "Performing scheduled sync - last sync was 10m0s ago"}},
      {"never synced",
       0,
       true,
       {logger::kDebug, "sync_scheduler",
        "Performing scheduled sync - last sync was 472222h13m20s ago"}},
      {"half a second rounds up",
       kNowMs - 724'500,
       true,
       {logger::kDebug, "sync_scheduler", "Performing scheduled sync - last sync was 12m5s ago"}},
      {"less than half rounds down",
       kNowMs - 724'499,
       true,
       {logger::kDebug, "sync_scheduler", "Performing scheduled sync - last sync was 12m4s ago"}},
      // Rounding is for the text only: the decision takes the exact age.
      {"rounded up to the minimum",
       kNowMs - 599'500,
       false,
       {logger::kDebug, "sync_scheduler",
        "Skipping scheduled sync - last sync was 10m0s ago (minimum interval: 10m0s)"}},
      {"last sync in the future",
       kNowMs + 5'000,
       false,
       {logger::kDebug, "sync_scheduler",
        "Skipping scheduled sync - last sync was -5s ago (minimum interval: 10m0s)"}},
      {"state unreadable",
       kStateError,
       true,
       {logger::kWarning, "sync_scheduler", "Failed to get sync state: database is locked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // The cases are computed from kNowMs, so a different default start of FakeClock should fail
    // here and not as a set of confusing ages.
    ASSERT_EQ(std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch()).count(),
              kNowMs);
    auto sync = std::make_shared<FakeSyncService>();
    auto state = std::make_shared<FakeSyncStateRepository>();
    if (c.last_update_ms) {
      state->state->LastUpdateTime = *c.last_update_ms;
    } else {
      state->state = c.last_update_ms.error();
    }
    auto scheduler = NewSyncScheduler("sync-1", "", sync, state, minutes(10), {.clock = &clock});
    LogCapture logs;
    // Skipping is a success, and so is syncing after the state could not be read; that read error
    // is only logged.
    EXPECT_TRUE(scheduler->RunOnce(Context()));
    // One false means exactly one sync, not forced. An empty list means Sync was not called.
    EXPECT_EQ(sync->forces(), c.syncs ? std::vector<bool>{false} : std::vector<bool>{});
    ExpectLogged(logs, {c.line});
  }
}

TEST(SyncJobTest, SyncFailureIsReturned) {
  // Both passes reach Sync: a readable state here was never synced, and an unreadable one does not
  // hold the sync back. In the second pass the returned error has to be Sync's and not the "no
  // table" of the state read.
  for (bool state_readable : {true, false}) {
    SCOPED_TRACE(state_readable);
    FakeClock clock;
    auto sync = std::make_shared<FakeSyncService>();
    sync->result = errors::New("cloud unreachable");
    auto state = std::make_shared<FakeSyncStateRepository>();
    if (!state_readable) state->state = errors::New("no table");
    auto scheduler = NewSyncScheduler("sync-1", "", sync, state, minutes(10), {.clock = &clock});
    Status st = scheduler->RunOnce(Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cloud unreachable");
  }
}

TEST(SyncJobTest, SetMinimumSyncIntervalChangesTheDecision) {
  FakeClock clock;
  auto sync = std::make_shared<FakeSyncService>();
  auto state = std::make_shared<FakeSyncStateRepository>();
  // Five minutes old, and it stays so: neither the clock nor the fake's stored time moves between
  // the steps.
  state->state->LastUpdateTime = kNowMs - 5 * 60'000;
  auto scheduler = NewSyncScheduler("sync-1", "", sync, state, minutes(10), {.clock = &clock});
  struct Step {
    Duration minimum;
    int syncs_after;
  };
  // The counts are cumulative. For an age of five minutes, a minimum of 10 minutes skips (0), 1
  // minute syncs (1), 1 hour skips (still 1), and 5 minutes syncs (2) because an age equal to the
  // minimum is enough.
  for (const Step& step :
       {Step{minutes(10), 0}, Step{minutes(1), 1}, Step{hours(1), 1}, Step{minutes(5), 2}}) {
    scheduler->SetMinimumSyncInterval(step.minimum);
    ASSERT_TRUE(scheduler->RunOnce(Context()));
    EXPECT_EQ(sync->calls.count(), step.syncs_after) << text::FormatDuration(step.minimum);
  }
}

// ---- crash-report and installation jobs ----

TEST(CrashReportJobTest, FailureIsLoggedAndReturned) {
  auto reports = std::make_shared<FakeLogReportService>();
  auto scheduler = NewCrashReportScheduler("crash-report-1", "", reports);
  {
    // A successful run has to stay silent. The inner scope ends this capture before the failing
    // run gets its own.
    LogCapture logs;
    EXPECT_TRUE(scheduler->RunOnce(Context()));
    EXPECT_EQ(logs.Lines().size(), 0u) << logs.Dump();
  }
  reports->result = errors::New("upload refused");
  LogCapture logs;
  Status st = scheduler->RunOnce(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload refused");
  ExpectLogged(logs, {{logger::kWarning, "crash_report_scheduler",
                       "Crash report upload failed, will retry: upload refused"}});
  // One call per run: the failed upload is not tried again within the same RunOnce.
  EXPECT_EQ(reports->calls.count(), 2);
}

TEST(InstallationJobTest, LogsItsOutcome) {
  auto installation = std::make_shared<FakeInstallationService>();
  auto scheduler = NewInstallationScheduler("installation-1", "", installation);
  {
    LogCapture logs;
    EXPECT_TRUE(scheduler->RunOnce(Context()));
    ExpectLogged(
        logs,
        {{logger::kDebug, "installation_scheduler", "Performing scheduled installation update"},
         {logger::kDebug, "installation_scheduler", "Installation update completed successfully"}});
  }
  installation->result = errors::New("disk full");
  LogCapture logs;
  Status st = scheduler->RunOnce(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  ExpectLogged(logs, {{logger::kWarning, "installation_scheduler",
                       "Failed to update installation: disk full"}});
  // ExpectLogged cannot show that a line is absent, so the success message is ruled out
  // separately.
  EXPECT_FALSE(logs.Has("installation_scheduler", "Installation update completed successfully"));
}

// ---- update job ----

class UpdateJobTest : public ::testing::Test {
 protected:
  // The window is read in local time. With the zone pinned to UTC, the moments built by Utc show
  // the same hour on the local clock.
  ScopedTimeZone tz_{"UTC0"};
  const Time inside_ = Utc(2026, 3, 1, 3, 10);  // ten minutes after the "03:00" of the settings
  const Time outside_ = Utc(2026, 3, 1, 12, 0);
};

TEST_F(UpdateJobTest, Decisions) {
  const Error kBoom = errors::New("boom");
  // The defaults describe a run with auto-update on, nothing downloaded yet and a check that finds
  // nothing new. Each case sets only what differs.
  struct Case {
    std::string name;
    Result<models::Config> config = Settings(true);
    std::string status{updater::kStatusIdle};
    Result<updater::UpdateInfo> check = updater::UpdateInfo{.Status = "up_to_date"};
    Status download;
    Status install;
    // Chooses the clock's start: 03:10 when true, 12:00 when false.
    bool in_window = true;
    // Expectations.
    std::string error;  // empty: the run succeeds
    // A count left at zero is still asserted, so a case that omits it states that the step must
    // not be reached.
    int checks = 0, downloads = 0, installs = 0;
    std::vector<LogLine> lines;
  };
  // The counts show how far each run gets. A "ready" status goes to the window decision with no
  // check, a managed install stops before the download, and an update found outside the window is
  // still downloaded but not installed. A check that itself fails returns its error, while one
  // that succeeds with the status "error" ends the run without one.
  const std::vector<Case> cases = {
      {.name = "settings unreadable",
       .config = kBoom,
       .error = "boom",
       .lines = {{logger::kWarning, "update_scheduler", "Failed to read config: boom"}}},
      {.name = "auto-update off",
       .config = Settings(false),
       .status = std::string(updater::kStatusReady),
       .lines = {{logger::kDebug, "update_scheduler", "Auto-update disabled, skipping"}}},
      {.name = "ready inside the window",
       .status = std::string(updater::kStatusReady),
       .installs = 1,
       .lines = {{logger::kInfo, "update_scheduler",
                  "Artifact already ready, checking install window"}}},
      {.name = "ready but install fails",
       .status = std::string(updater::kStatusReady),
       .install = kBoom,
       .error = "boom",
       .installs = 1},
      {.name = "ready outside the window",
       .status = std::string(updater::kStatusReady),
       .in_window = false,
       .lines = {{logger::kInfo, "update_scheduler",
                  "Outside install window (03:00), will install later"}}},
      {.name = "check fails",
       .check = kBoom,
       .error = "boom",
       .checks = 1,
       .lines = {{logger::kWarning, "update_scheduler", "Update check failed: boom"}}},
      {.name = "up to date", .checks = 1},
      {.name = "check reports an error status",
       .check = updater::UpdateInfo{.Status = "error", .Error = "bad manifest"},
       .checks = 1},
      {.name = "managed by a package manager",
       .check = Available("1.2.0", "apt"),
       .checks = 1,
       .lines = {{logger::kInfo, "update_scheduler",
                  "Update 1.2.0 available but install is managed by apt; not downloading"}}},
      {.name = "download fails",
       .check = Available("1.2.0"),
       .download = kBoom,
       .error = "boom",
       .checks = 1,
       .downloads = 1,
       .lines = {{logger::kInfo, "update_scheduler", "Downloading update 1.2.0"},
                 {logger::kError, "update_scheduler", "Update download failed: boom"}}},
      {.name = "available inside the window",
       .check = Available("1.2.0"),
       .checks = 1,
       .downloads = 1,
       .installs = 1,
       .lines = {{logger::kInfo, "update_scheduler", "Downloading update 1.2.0"},
                 {logger::kInfo, "update_scheduler", "Proceeding with installation of 1.2.0"}}},
      {.name = "install fails",
       .check = Available("1.2.0"),
       .install = kBoom,
       .error = "boom",
       .checks = 1,
       .downloads = 1,
       .installs = 1,
       .lines = {{logger::kError, "update_scheduler", "Update installation failed: boom"}}},
      {.name = "available outside the window",
       .check = Available("1.2.0"),
       .in_window = false,
       .checks = 1,
       .downloads = 1,
       .lines = {{logger::kInfo, "update_scheduler",
                  "Update 1.2.0 downloaded and ready, but outside configured install window "
                  "(03:00), will install later"}}},
      {.name = "unreadable install time counts as inside",
       .config = Settings(true, "noon"),
       .check = Available("1.2.0"),
       .in_window = false,
       .checks = 1,
       .downloads = 1,
       .installs = 1,
       .lines = {{logger::kWarning, "update_scheduler",
                  "Invalid AutoUpdateTime format \"noon\", proceeding with update"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.in_window ? inside_ : outside_);
    auto updater = std::make_shared<FakeUpdater>();
    updater->status = c.status;
    updater->check = c.check;
    updater->download = c.download;
    updater->install = c.install;
    auto config = std::make_shared<FakeConfigRepository>();
    config->config = c.config;
    auto scheduler = NewUpdateScheduler("update-1", "", updater, config, {.clock = &clock});

    LogCapture logs;
    Status st = scheduler->RunOnce(Context());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      // ASSERT, because the next line reads an error that a successful status does not have. A
      // failure here ends the whole test, so later cases are not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(updater->checks.count(), c.checks);
    EXPECT_EQ(updater->downloads.count(), c.downloads);
    EXPECT_EQ(updater->installs.count(), c.installs);
    for (const auto& channel : updater->channels) EXPECT_EQ(channel, "") << "the build's channel";
    ExpectLogged(logs, c.lines);
  }
}

// An update downloaded outside the window waits, then the first run inside the window installs
// it through the "ready" path without checking again.
TEST_F(UpdateJobTest, DownloadedOutsideTheWindowIsInstalledInsideIt) {
  FakeClock clock(outside_);  // 12:00
  auto updater = std::make_shared<FakeUpdater>();
  updater->check = Available("1.2.0");
  // Without this the status would stay idle, and the later runs would check and download again
  // instead of taking the "ready" path.
  updater->ready_after_download = true;
  auto config = std::make_shared<FakeConfigRepository>();
  config->config = Settings(true);
  auto scheduler = NewUpdateScheduler("update-1", "", updater, config, {.clock = &clock});

  ASSERT_TRUE(scheduler->RunOnce(Context()));
  EXPECT_EQ(updater->downloads.count(), 1);
  EXPECT_EQ(updater->installs.count(), 0);

  // 12:00 plus 14h29m is 02:29, 31 minutes before 03:00 and so just outside.
  clock.Advance(hours(14) + minutes(29));  // 02:29 the next day
  ASSERT_TRUE(scheduler->RunOnce(Context()));
  EXPECT_EQ(updater->installs.count(), 0);

  // 02:30 is exactly 30 minutes before 03:00, and the window includes its edges.
  clock.Advance(minutes(1));  // 02:30
  LogCapture logs;
  ASSERT_TRUE(scheduler->RunOnce(Context()));
  EXPECT_EQ(updater->installs.count(), 1);
  // Still one after three runs, so the second and third relied on the updater's status alone.
  EXPECT_EQ(updater->checks.count(), 1);
  EXPECT_EQ(updater->downloads.count(), 1);
  ExpectLogged(logs, {{logger::kInfo, "update_scheduler",
                       "Artifact already ready, checking install window"}});
}

// ---- install window ----

TEST(UpdateWindowTest, WindowAroundTheConfiguredTime) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    std::string text;
    Time now;
    bool inside;
  };
  // The distance goes to the nearest occurrence of the configured time, whichever day that falls
  // on. "23:50" at 00:20 is 30 minutes after the previous day's 23:50 and inside, while 00:21 is
  // 31 minutes and outside. "00:10" at 23:45 is 25 minutes before the next day's and inside.
  const std::vector<Case> cases = {
      {"03:00", Utc(2026, 3, 1, 3, 0), true},
      {"03:00", Utc(2026, 3, 1, 2, 30), true},
      {"03:00", Utc(2026, 3, 1, 3, 30), true},
      {"03:00", Utc(2026, 3, 1, 2, 29), false},
      {"03:00", Utc(2026, 3, 1, 3, 31), false},
      {"03:00", Utc(2026, 3, 1, 2, 29, 30), false},  // 30.5 minutes: fractions count
      {"03:00", Utc(2026, 3, 1, 3, 30) + milliseconds(1), false},
      {"03:00", Utc(2026, 3, 1, 15, 0), false},
      {"3:00", Utc(2026, 3, 1, 3, 10), true},
      {"3:00", Utc(2026, 3, 1, 12, 0), false},
      {"14:45", Utc(2026, 3, 1, 15, 15), true},
      // Around midnight.
      {"00:10", Utc(2026, 3, 1, 23, 45), true},
      {"00:10", Utc(2026, 3, 1, 23, 39), false},
      {"23:50", Utc(2026, 3, 1, 0, 20), true},
      {"23:50", Utc(2026, 3, 1, 0, 21), false},
      {"23:50", Utc(2026, 3, 1, 23, 19), false},
      {"00:00", Utc(2026, 3, 1, 23, 30), true},
      {"", Utc(2026, 3, 1, 12, 0), true},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithinUpdateWindow(c.text, c.now), c.inside)
        << text::Quote(c.text) << " at " << text::FormatRFC3339UTC(c.now);
  }
  // One capture spans all cases: neither a readable text nor an empty one may cause the warning.
  EXPECT_EQ(logs.Lines().size(), 0u) << logs.Dump();
}

TEST(UpdateWindowTest, UnreadableTimeCountsAsInsideWithAWarning) {
  ScopedTimeZone tz("UTC0");
  // Nine hours from 03:00, so a lenient reading of texts such as "3:5" or "03:00:00" would give
  // false. True has to come from the fallback.
  const Time far_from_any = Utc(2026, 3, 1, 12, 0);
  // The format is strict: one or two hour digits, a colon, exactly two minute digits, hour up to
  // 23 and minute up to 59. Spaces, signs, seconds and a third hour digit are rejected, not
  // trimmed or ignored.
  for (std::string text : {"3:5", "24:00", "03:00:00", "noon", "03:60", "-1:00", " 3:00", "03:00 ",
                           "003:00", ":00", "3:", "03.00", "+3:00", "3:0\xff"}) {
    SCOPED_TRACE(text);
    LogCapture logs;
    EXPECT_TRUE(IsWithinUpdateWindow(text, far_from_any));
    ExpectLogged(logs, {{logger::kWarning, "update_scheduler",
                         "Invalid AutoUpdateTime format " + text::Quote(text) +
                             ", proceeding with update"}});
  }
}

// On the days the clocks change, the window is measured in real time from the moment the local
// clock shows the configured time.
TEST(UpdateWindowTest, ClockChangeDays) {
  // A POSIX zone rule, whose offset sign is reversed: CET-1 is one hour ahead of UTC. Summer time
  // runs from the last Sunday of March, at the default 02:00, to the last Sunday of October at
  // 03:00. Spelling the rule out avoids depending on an installed zone database.
  ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::string name;
    Time now;
    bool inside;
  };
  // 2026-03-29: 02:00 CET becomes 03:00 CEST at 01:00 UTC, so 03:00 local is 01:00 UTC.
  // 2026-10-25: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 03:00 local is only 03:00 CET,
  // 02:00 UTC.
  const std::vector<Case> cases = {
      {"spring, 01:45 CET, 15 real minutes before", Utc(2026, 3, 29, 0, 45), true},
      {"spring, 01:30 CET", Utc(2026, 3, 29, 0, 30), true},
      {"spring, 01:29 CET", Utc(2026, 3, 29, 0, 29), false},
      {"spring, 03:30 CEST", Utc(2026, 3, 29, 1, 30), true},
      {"spring, 03:31 CEST", Utc(2026, 3, 29, 1, 31), false},
      {"autumn, 02:45 CEST, first pass, 75 real minutes before", Utc(2026, 10, 25, 0, 45), false},
      {"autumn, 02:45 CET, second pass", Utc(2026, 10, 25, 1, 45), true},
      {"autumn, 03:30 CET", Utc(2026, 10, 25, 2, 30), true},
      {"autumn, 03:31 CET", Utc(2026, 10, 25, 2, 31), false},
      {"summer day, 03:20 CEST", Utc(2026, 7, 1, 1, 20), true},
      {"summer day, 03:20 UTC is 05:20 CEST", Utc(2026, 7, 1, 3, 20), false},
  };
  // At 00:30 UTC on the spring day the local clock shows 01:30, 90 minutes short of 03:00 by its
  // digits, yet only 30 real minutes remain, so it is inside. In summer 03:00 CEST is 01:00 UTC:
  // 01:20 UTC is inside, and 03:20 UTC would pass only if the text were wrongly read as UTC.
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithinUpdateWindow("03:00", c.now), c.inside) << c.name;
  }
}

}  // namespace
}  // namespace tamblo::schedulers
