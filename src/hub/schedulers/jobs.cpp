/*
 * Supplies the work done by four periodic schedulers: cloud sync, crash report upload,
 * installation refresh and self-update. Each class passes a callback to BasicScheduler that calls
 * its own RunOnce, and the returned Status tells the base how the run went. Sync runs are held
 * back by a minimum interval since the last sync, and installs by a daily time window. The
 * callbacks use members of the derived classes, so each destructor must call CloseAndJoinRuns
 * before those members go away.
 */
#include "hub/schedulers/jobs.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/models/clock_time.h"

namespace tamblo::schedulers {
namespace {

constexpr std::string_view kSyncTag = "sync_scheduler";
constexpr std::string_view kCrashReportTag = "crash_report_scheduler";
constexpr std::string_view kInstallationTag = "installation_scheduler";
constexpr std::string_view kUpdateTag = "update_scheduler";

// Half the install window: how far from the configured time an install may start.
constexpr double kWindowHalfMinutes = 30;
// Used to measure distance around the clock: two times of day are at most half of this, 720
// minutes, apart.
constexpr double kMinutesPerDay = 24 * 60;

std::string NameOr(std::string name, std::string_view fallback) {
  return name.empty() ? std::string(fallback) : std::move(name);
}

// The result is a borrowed pointer that the schedulers keep, so a clock given in options must
// outlive them.
Clock* ClockOf(const SchedulerOptions& options) {
  return options.clock != nullptr ? options.clock : &SystemClock();
}

// d rounded to whole seconds, halves away from zero (as elapsed times are printed).
Duration RoundToSecond(Duration d) {
  constexpr int64_t kSecond = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  int64_t n = d.count();
  // Integer division drops the fraction towards zero. For 1.5 s whole is 1 s and rest 0.5 s, which
  // rounds up to 2 s; for -1.5 s they are -1 s and -0.5 s, giving -2 s. Negative values do occur,
  // when the last sync lies in the future.
  int64_t whole = n / kSecond * kSecond;  // towards zero
  int64_t rest = n - whole;               // same sign as n
  if (rest >= kSecond / 2) whole += kSecond;
  if (rest <= -kSecond / 2) whole -= kSecond;
  return Duration(whole);
}

}  // namespace

// Tells whether now is within 30 minutes of the configured local time, before or after it. An
// empty or unreadable time sets no restriction, so a bad setting does not block updates for good.
bool IsWithinUpdateWindow(std::string_view update_time, Time now) {
  if (update_time.empty()) return true;
  std::optional<models::ClockTime> at = models::ParseClockTime(update_time);
  if (!at) {
    logger::Warning(kUpdateTag, "Invalid AutoUpdateTime format {}, proceeding with update",
                    text::Quote(update_time));
    return true;
  }
  // floor rounds down for times before 1970 too, where a plain cast would round towards zero.
  std::time_t now_seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  std::tm local{};
  // localtime_r fills the caller's buffer, unlike localtime, whose shared result another thread
  // could overwrite. If the conversion fails, the install is allowed, as with an unreadable
  // setting.
  if (localtime_r(&now_seconds, &local) == nullptr) return true;
  // Keeps today's local date and replaces only the time of day, so target is the configured time
  // on the current day.
  local.tm_hour = at->hour;
  local.tm_min = at->minute;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // whichever offset applies at that hour of today
  Time target = std::chrono::system_clock::from_time_t(std::mktime(&local));
  double minutes = std::abs(std::chrono::duration<double, std::ratio<60>>(now - target).count());
  // The nearest occurrence may belong to yesterday or tomorrow. With 00:10 configured and now at
  // 23:50, target is 1420 minutes back; 1440 - 1420 = 20, which is inside the window.
  if (minutes > kMinutesPerDay / 2) minutes = kMinutesPerDay - minutes;
  // Both ends are included: with 03:00 configured, 02:30:00 and 03:30:00 pass, while 03:30:01 does
  // not.
  return minutes <= kWindowHalfMinutes;
}

// ---- SyncScheduler ----

SyncScheduler::SyncScheduler(
    SchedulerID id, std::string name, std::shared_ptr<services::SyncService> sync_service,
    std::shared_ptr<repositories::SyncStateRepository> sync_state_repository,
    Duration minimum_sync_interval, SchedulerOptions options)
    : BasicScheduler(
          std::move(id), NameOr(std::move(name), kSyncSchedulerName),
          [this](const Context& ctx) { return RunOnce(ctx); }, options),
      sync_service_(std::move(sync_service)),
      sync_state_repository_(std::move(sync_state_repository)),
      clock_(ClockOf(options)),
      minimum_sync_interval_(minimum_sync_interval) {}

// Members of this class are destroyed before the base destructor starts. A run still going by then
// would use a dead service, repository or mutex, so runs have to end here.
SyncScheduler::~SyncScheduler() { CloseAndJoinRuns(); }

Status SyncScheduler::SyncNow(const Context& ctx) { return RunNow(ctx); }

void SyncScheduler::SetMinimumSyncInterval(Duration d) {
  // Excludes a RunOnce that is reading the interval on another thread. The new value applies from
  // the next read; a run that has already copied the old one finishes with it.
  std::unique_lock lock(interval_mu_);
  minimum_sync_interval_ = d;
}

// Syncs when the last sync is at least the minimum interval old, and otherwise reports success
// without doing anything. With a minimum of 5 minutes and a last sync at 12:00, a run at 12:04
// skips and one at 12:05 syncs.
Status SyncScheduler::RunOnce(const Context& ctx) {
  Result<models::SyncState> state = sync_state_repository_->GetSyncState(ctx);
  if (!state) {
    logger::Warning(kSyncTag, "Failed to get sync state: {}", state.error());
    // Without a known last sync the interval cannot be judged, so the run syncs rather than skips.
    return sync_service_->Sync(ctx, false);
  }
  Duration minimum;
  {
    // The interval is copied under the lock and the lock released at once, so a long sync does not
    // hold up SetMinimumSyncInterval.
    std::shared_lock lock(interval_mu_);
    minimum = minimum_sync_interval_;
  }
  // LastUpdateTime counts milliseconds since the Unix epoch. A value of 0 becomes 1970, which is
  // older than any ordinary interval and so leads to a sync.
  Time last_sync{std::chrono::milliseconds(state->LastUpdateTime)};
  // A last sync in the future (the watermark is the cloud's clock, which may run ahead of
  // ours) gives a negative age: the run skips until our clock has caught up.
  Duration elapsed = clock_->Now() - last_sync;
  if (elapsed >= minimum) {
    logger::Debug(kSyncTag, "Performing scheduled sync - last sync was {} ago",
                  text::FormatDuration(RoundToSecond(elapsed)));
    return sync_service_->Sync(ctx, false);
  }
  logger::Debug(kSyncTag, "Skipping scheduled sync - last sync was {} ago (minimum interval: {})",
                text::FormatDuration(RoundToSecond(elapsed)), text::FormatDuration(minimum));
  return OkStatus();
}

// ---- CrashReportScheduler ----

CrashReportScheduler::CrashReportScheduler(
    SchedulerID id, std::string name,
    std::shared_ptr<services::LogReportService> log_report_service, SchedulerOptions options)
    : BasicScheduler(
          std::move(id), NameOr(std::move(name), kCrashReportSchedulerName),
          [this](const Context& ctx) { return RunOnce(ctx); }, options),
      log_report_service_(std::move(log_report_service)) {}

CrashReportScheduler::~CrashReportScheduler() { CloseAndJoinRuns(); }

// A failure is logged and also returned, so the scheduler base sees the run as failed.
Status CrashReportScheduler::RunOnce(const Context& ctx) {
  Status status = log_report_service_->UploadPendingCrashReport(ctx);
  if (!status) {
    logger::Warning(kCrashReportTag, "Crash report upload failed, will retry: {}", status.error());
  }
  return status;
}

// ---- InstallationScheduler ----

InstallationScheduler::InstallationScheduler(
    SchedulerID id, std::string name,
    std::shared_ptr<services::InstallationService> installation_service, SchedulerOptions options)
    : BasicScheduler(
          std::move(id), NameOr(std::move(name), kInstallationSchedulerName),
          [this](const Context& ctx) { return RunOnce(ctx); }, options),
      installation_service_(std::move(installation_service)) {}

InstallationScheduler::~InstallationScheduler() { CloseAndJoinRuns(); }

Status InstallationScheduler::UpdateNow(const Context& ctx) { return RunNow(ctx); }

Status InstallationScheduler::RunOnce(const Context& ctx) {
  logger::Debug(kInstallationTag, "Performing scheduled installation update");
  Result<models::Installation> installation =
      installation_service_->EnsureInstallationUpToDate(ctx);
  if (!installation) {
    logger::Warning(kInstallationTag, "Failed to update installation: {}", installation.error());
    // Only the error is passed on; on success the installation record is dropped, since the base
    // needs no more than a status.
    return installation.error();
  }
  logger::Debug(kInstallationTag, "Installation update completed successfully");
  return OkStatus();
}

// ---- UpdateScheduler ----

UpdateScheduler::UpdateScheduler(SchedulerID id, std::string name,
                                 std::shared_ptr<updater::UpdaterService> updater_service,
                                 std::shared_ptr<repositories::ConfigRepository> config_repo,
                                 SchedulerOptions options)
    : BasicScheduler(
          std::move(id), NameOr(std::move(name), kUpdateSchedulerName),
          [this](const Context& ctx) { return RunOnce(ctx); }, options),
      updater_service_(std::move(updater_service)),
      config_repo_(std::move(config_repo)),
      clock_(ClockOf(options)) {}

// Waits for a check, download or install in progress, because RunOnce uses the updater service,
// the config repository and the clock until it returns.
UpdateScheduler::~UpdateScheduler() { CloseAndJoinRuns(); }

Status UpdateScheduler::CheckNow(const Context& ctx) { return RunNow(ctx); }

// Takes an update through check, download and install, stopping early with success wherever there
// is nothing to do yet. Config is read anew on each run, so changed settings apply from the next
// one. An update that misses the window stays downloaded, and a later run picks it up through the
// ready status.
Status UpdateScheduler::RunOnce(const Context& ctx) {
  Result<models::Config> config = config_repo_->GetConfig(ctx);
  if (!config) {
    logger::Warning(kUpdateTag, "Failed to read config: {}", config.error());
    // With no config it is unknown whether updates are enabled, so the run fails instead of
    // assuming a default.
    return config.error();
  }
  if (!config->AutoUpdateEnabled) {
    logger::Debug(kUpdateTag, "Auto-update disabled, skipping");
    return OkStatus();
  }
  // Refers into config, which must stay alive and unchanged for the rest of the run.
  const std::string& install_time = config->AutoUpdateTime;

  // An update downloaded by an earlier run waits for the window without a new check.
  if (updater_service_->GetStatus().Status == updater::kStatusReady) {
    logger::Info(kUpdateTag, "Artifact already ready, checking install window");
    // The window is checked again on each run, so a waiting update is installed by the first run
    // that falls inside it.
    if (IsWithinUpdateWindow(install_time, clock_->Now())) return updater_service_->Install(ctx);
    logger::Info(kUpdateTag, "Outside install window ({}), will install later", install_time);
    return OkStatus();
  }

  Result<updater::UpdateInfo> info = updater_service_->CheckForUpdate(ctx, "");
  if (!info) {
    logger::Warning(kUpdateTag, "Update check failed: {}", info.error());
    return info.error();
  }
  if (info->Status != updater::kStatusAvailable) return OkStatus();

  // Something else manages this installation, so the new version is only logged. The test must
  // come before Download, which would otherwise fetch an update not meant to be installed here.
  if (!info->ManagedBy.empty()) {
    logger::Info(kUpdateTag, "Update {} available but install is managed by {}; not downloading",
                 info->NewVersion, info->ManagedBy);
    return OkStatus();
  }
  logger::Info(kUpdateTag, "Downloading update {}", info->NewVersion);
  if (Status downloaded = updater_service_->Download(ctx); !downloaded) {
    logger::Error(kUpdateTag, "Update download failed: {}", downloaded.error());
    return downloaded;
  }
  // The clock is read after the download, which may take long. With 03:00 configured, a download
  // begun at 03:25 and finished at 03:35 is 35 minutes off and has to wait.
  if (!IsWithinUpdateWindow(install_time, clock_->Now())) {
    logger::Info(kUpdateTag,
                 "Update {} downloaded and ready, but outside configured install window ({}), "
                 "will install later",
                 info->NewVersion, install_time);
    return OkStatus();
  }
  logger::Info(kUpdateTag, "Proceeding with installation of {}", info->NewVersion);
  if (Status installed = updater_service_->Install(ctx); !installed) {
    logger::Error(kUpdateTag, "Update installation failed: {}", installed.error());
    return installed;
  }
  return OkStatus();
}

// ---- constructors ----

std::shared_ptr<SyncScheduler> NewSyncScheduler(
    SchedulerID id, std::string name, std::shared_ptr<services::SyncService> sync_service,
    std::shared_ptr<repositories::SyncStateRepository> sync_state_repository,
    Duration minimum_sync_interval, SchedulerOptions options) {
  // The name may be empty: the constructor then puts in kSyncSchedulerName. The other three
  // factories fall back to their own default names in the same way.
  return std::make_shared<SyncScheduler>(std::move(id), std::move(name), std::move(sync_service),
                                         std::move(sync_state_repository), minimum_sync_interval,
                                         options);
}

std::shared_ptr<CrashReportScheduler> NewCrashReportScheduler(
    SchedulerID id, std::string name,
    std::shared_ptr<services::LogReportService> log_report_service, SchedulerOptions options) {
  return std::make_shared<CrashReportScheduler>(std::move(id), std::move(name),
                                                std::move(log_report_service), options);
}

std::shared_ptr<InstallationScheduler> NewInstallationScheduler(
    SchedulerID id, std::string name,
    std::shared_ptr<services::InstallationService> installation_service, SchedulerOptions options) {
  return std::make_shared<InstallationScheduler>(std::move(id), std::move(name),
                                                 std::move(installation_service), options);
}

std::shared_ptr<UpdateScheduler> NewUpdateScheduler(
    SchedulerID id, std::string name, std::shared_ptr<updater::UpdaterService> updater_service,
    std::shared_ptr<repositories::ConfigRepository> config_repo, SchedulerOptions options) {
  // The scheduler takes a share in both services, so they stay alive until its destructor has
  // joined the last run.
  return std::make_shared<UpdateScheduler>(
      std::move(id), std::move(name), std::move(updater_service), std::move(config_repo), options);
}

}  // namespace tamblo::schedulers
