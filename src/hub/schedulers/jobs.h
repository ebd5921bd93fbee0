// The hub's scheduled jobs: interval schedulers whose task calls one service and decides, from
// stored state, whether to act.
//
//   SyncScheduler          syncs with the cloud when the last sync is old enough
//   CrashReportScheduler   uploads a pending crash report
//   InstallationScheduler  refreshes the installation record
//   UpdateScheduler        checks for, downloads and installs updates inside the install window
//
//   auto sync = schedulers::NewSyncScheduler("sync-1", "Backend Sync", sync_service,
//                                            sync_state_repo, std::chrono::minutes(10));
//   manager->RegisterAndStart(sync, std::chrono::seconds(60));
//
// Each job is a BasicScheduler (its operations are the job's) and adds the services its task
// uses. RunOnce is the task itself: the scheduler calls it on every run, and tests call it
// directly. A job keeps no state of its own beyond the minimum sync interval; every decision is
// taken afresh from the stored sync state, the app settings and the updater's status. A job
// logs its own failures and returns them to its scheduler; the next period simply runs it again.
//
// Runs of one job may overlap (see scheduler.h); the services guard their own state. All
// operations are safe from any thread. The services must outlive the scheduler's runs; the
// schedulers share ownership of them.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/repositories/config_repository.h"
#include "hub/repositories/sync_state_repository.h"
#include "hub/schedulers/scheduler.h"
#include "hub/services/hub_services.h"
#include "hub/services/updater/updater.h"

namespace tamblo::schedulers {

// The names the constructors use when given an empty one.
inline constexpr std::string_view kSyncSchedulerName = "SyncScheduler";
inline constexpr std::string_view kCrashReportSchedulerName = "CrashReportScheduler";
inline constexpr std::string_view kInstallationSchedulerName = "InstallationScheduler";
inline constexpr std::string_view kUpdateSchedulerName = "UpdateScheduler";

// Whether now, read in the process's local time zone, lies within 30 minutes (inclusive) either
// side of today's update_time, the "H:MM" or "HH:MM" 24-hour text of the app settings; the
// window wraps around midnight ("23:50" covers 23:20 to 00:20). An empty text counts as inside;
// so does a text that cannot be read, after the warning
// "Invalid AutoUpdateTime format %q, proceeding with update" (tag "update_scheduler").
// The distance is real elapsed time, so on a day with a clock change "03:00" means the moment
// the local clock shows 03:00.
bool IsWithinUpdateWindow(std::string_view update_time, Time now);

// Syncs with the cloud when the last sync (the sync state's LastUpdateTime) is at least the
// minimum sync interval old, or when the sync state cannot be read. Logs under "sync_scheduler".
class SyncScheduler : public BasicScheduler {
 public:
  // An empty name becomes kSyncSchedulerName, an empty id a generated one (see BasicScheduler).
  // options.clock also gives the job its "now".
  SyncScheduler(SchedulerID id, std::string name,
                std::shared_ptr<services::SyncService> sync_service,
                std::shared_ptr<repositories::SyncStateRepository> sync_state_repository,
                Duration minimum_sync_interval, SchedulerOptions options = {});
  ~SyncScheduler() override;

  // Starts one run now (RunNow, with its errors).
  Status SyncNow(const Context& ctx);
  // Replaces the minimum age of the last sync that a run requires before it syncs.
  void SetMinimumSyncInterval(Duration d);

  // One run: the result of Sync (force off), or no error when the run skipped.
  Status RunOnce(const Context& ctx);

 private:
  const std::shared_ptr<services::SyncService> sync_service_;
  const std::shared_ptr<repositories::SyncStateRepository> sync_state_repository_;
  Clock* const clock_;
  mutable std::shared_mutex interval_mu_;  // guards minimum_sync_interval_
  Duration minimum_sync_interval_;
};

// Uploads a pending crash report (within the log-report service's own limits). Logs under
// "crash_report_scheduler".
class CrashReportScheduler : public BasicScheduler {
 public:
  // An empty name becomes kCrashReportSchedulerName.
  CrashReportScheduler(SchedulerID id, std::string name,
                       std::shared_ptr<services::LogReportService> log_report_service,
                       SchedulerOptions options = {});
  ~CrashReportScheduler() override;

  // One run: the upload's error, after the warning "Crash report upload failed, will retry: %v".
  Status RunOnce(const Context& ctx);

 private:
  const std::shared_ptr<services::LogReportService> log_report_service_;
};

// Refreshes the installation record. Logs under "installation_scheduler".
class InstallationScheduler : public BasicScheduler {
 public:
  // An empty name becomes kInstallationSchedulerName.
  InstallationScheduler(SchedulerID id, std::string name,
                        std::shared_ptr<services::InstallationService> installation_service,
                        SchedulerOptions options = {});
  ~InstallationScheduler() override;

  // Starts one run now (RunNow, with its errors).
  Status UpdateNow(const Context& ctx);

  // One run: the error of EnsureInstallationUpToDate, if any.
  Status RunOnce(const Context& ctx);

 private:
  const std::shared_ptr<services::InstallationService> installation_service_;
};

// Checks for an update on the build's channel, downloads it and installs it inside the install
// window of the app settings (IsWithinUpdateWindow); an update downloaded outside the window
// is installed by the first run inside it. Does nothing while auto-update is off, and never
// downloads an install that a package manager manages. Logs under "update_scheduler".
class UpdateScheduler : public BasicScheduler {
 public:
  // An empty name becomes kUpdateSchedulerName. options.clock also gives the job its "now".
  UpdateScheduler(SchedulerID id, std::string name,
                  std::shared_ptr<updater::UpdaterService> updater_service,
                  std::shared_ptr<repositories::ConfigRepository> config_repo,
                  SchedulerOptions options = {});
  ~UpdateScheduler() override;

  // Starts one run now (RunNow, with its errors).
  Status CheckNow(const Context& ctx);

  // One run: the first failure of reading the settings, checking, downloading or installing.
  Status RunOnce(const Context& ctx);

 private:
  const std::shared_ptr<updater::UpdaterService> updater_service_;
  const std::shared_ptr<repositories::ConfigRepository> config_repo_;
  Clock* const clock_;
};

std::shared_ptr<SyncScheduler> NewSyncScheduler(
    SchedulerID id, std::string name, std::shared_ptr<services::SyncService> sync_service,
    std::shared_ptr<repositories::SyncStateRepository> sync_state_repository,
    Duration minimum_sync_interval, SchedulerOptions options = {});
std::shared_ptr<CrashReportScheduler> NewCrashReportScheduler(
    SchedulerID id, std::string name,
    std::shared_ptr<services::LogReportService> log_report_service, SchedulerOptions options = {});
std::shared_ptr<InstallationScheduler> NewInstallationScheduler(
    SchedulerID id, std::string name,
    std::shared_ptr<services::InstallationService> installation_service,
    SchedulerOptions options = {});
std::shared_ptr<UpdateScheduler> NewUpdateScheduler(
    SchedulerID id, std::string name, std::shared_ptr<updater::UpdaterService> updater_service,
    std::shared_ptr<repositories::ConfigRepository> config_repo, SchedulerOptions options = {});

}  // namespace tamblo::schedulers
