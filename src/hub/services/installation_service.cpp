/*
 * Keeps the single record describing this installation current and passes it on to the cloud. Both
 * refreshing calls go through one private step that reads, rebuilds and saves the record; they
 * differ in what follows. One leaves the report to a background task and logs its failure, the
 * other reports on the caller's thread and returns the failure. A report starts only after the
 * save has succeeded, so the cloud is not told of a record that the store refused. Reading the
 * record takes neither the refresh lock nor a report.
 */
#include "hub/services/installation_service.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/random.h"
#include "base/task.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"
#include "hub/services/service_internal.h"

namespace tamblo::services {

namespace {

constexpr std::string_view kTag = "installation_service";

// Reports through the cloud's installation endpoint; the cloud's copy of the record is not kept.
class CloudInstallationReporter final : public InstallationReporter {
 public:
  explicit CloudInstallationReporter(std::shared_ptr<clients::InstallationClient> client)
      : client_(std::move(client)) {}
  // The error passes through unchanged, so the caller sees the client's own message and adds its
  // context itself.
  Status ReportInstallation(const Context& ctx, const models::Installation& installation) override {
    auto reply = client_->UpdateInstallation(ctx, installation);
    if (!reply) return reply.error();
    return OkStatus();
  }

 private:
  const std::shared_ptr<clients::InstallationClient> client_;
};

class InstallationServiceImpl final : public InstallationService {
 public:
  InstallationServiceImpl(std::shared_ptr<session::Session> session,
                          std::shared_ptr<repositories::InstallationRepository> installations,
                          std::shared_ptr<InstallationReporter> reporter,
                          std::shared_ptr<repositories::UserRepository> users,
                          InstallationEnvironment environment)
      : session_(std::move(session)),
        installations_(std::move(installations)),
        reporter_(std::move(reporter)),
        users_(std::move(users)),
        environment_(std::move(environment)) {
    // The defaults are settled once, here, so that Refresh can call collect and read app_version
    // without checking them. Values that the caller did set are kept.
    if (!environment_.collect) environment_.collect = sysinfo::Collect;
    if (environment_.app_version.empty()) {
      environment_.app_version =
          std::string_view(buildinfo::kVersion).empty() ? "0.0.1" : buildinfo::kVersion;
    }
  }

  // Waits for the reports still running.
  ~InstallationServiceImpl() override { reports_.Wait(); }

  Result<std::optional<models::Installation>> GetInstallation(const Context& ctx) override {
    return installations_->Get(ctx);
  }

  Result<models::Installation> EnsureInstallationUpToDate(const Context& ctx) override {
    // A failed refresh returns here, before a report task is started.
    TAMBLO_ASSIGN_OR_RETURN(models::Installation installation, Refresh(ctx));
    if (reporter_ != nullptr) {
      // The report outlives the caller's request: it runs with a context of its own.
      reports_.Go("install-report", [reporter = reporter_, installation] {
        if (auto s = reporter->ReportInstallation(Context::Background(), installation); !s) {
          logger::Warning(kTag, "Failed to sync installation to backend: {}", s.error());
        }
      });
    }
    return installation;
  }

  Result<models::Installation> RegisterInstallation(const Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(models::Installation installation, Refresh(ctx));
    if (reporter_ != nullptr) {
      // The record is already saved and stays so when the report fails; a later call refreshes the
      // same record and reports it again.
      if (auto s = reporter_->ReportInstallation(ctx, installation); !s) {
        return errors::Errorf("register installation {} with backend: {}", installation.ID,
                              s.error());
      }
    }
    return installation;
  }

 private:
  // Reads, refreshes and saves the record in one unit of work, one refresh at a time, so that
  // two overlapping first launches cannot store two records (and so two installation IDs).
  Result<models::Installation> Refresh(const Context& ctx) {
    // The lock is taken before the unit of work begins and held past its end, so a second caller
    // reads what the first one saved and takes the update branch.
    std::lock_guard lock(refresh_mu_);
    models::Installation installation;
    // The unit of work returns one Status for reading and saving alike; this flag tells them apart
    // for the log. An error of the unit of work itself is logged as a failed save.
    bool read_failed = false;
    Status st = internal::InUnitOfWork(*session_, ctx, [&](const Context& tx) -> Status {
      auto stored = installations_->Get(tx);
      if (!stored) {
        read_failed = true;
        return stored.error();
      }
      const sysinfo::SystemInfo info = environment_.collect();
      std::optional<std::string> user_id;
      if (users_ != nullptr) {
        // A failed lookup counts as nobody signed in: the refresh goes on, and the assignment of
        // UserID below then clears a user stored earlier.
        if (auto user = users_->GetCurrentUser(tx); user && !user->ID.empty()) user_id = user->ID;
      }
      if (stored->has_value()) {
        logger::Info(kTag, "Updating installation with current system information");
        // Starting from the stored record keeps its ID and UDID, as well as whatever the
        // assignments below do not touch.
        installation = std::move(**stored);
      } else {
        logger::Info(kTag, "First launch detected, creating installation");
        // Only the UDID is made here; the ID that a first launch returns is not set by this
        // function.
        installation.UDID = GenerateUDID();
      }
      installation.Platform = environment_.platform;
      installation.Language = info.language;
      installation.Locale = info.locale;
      installation.OSVersion = info.os_version;
      installation.DeviceModel = info.device_model;
      installation.AppVersion = environment_.app_version;
      installation.UserID = user_id;
      return installations_->Save(tx, installation);
    });
    if (!st) {
      if (read_failed) {
        logger::Error(kTag, "Failed to check existing installation: {}", st.error());
      } else {
        logger::Error(kTag, "Failed to save installation: {}", st.error());
      }
      return st.error();
    }
    logger::Info(kTag, "Installation updated successfully");
    return installation;
  }

  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::InstallationRepository> installations_;
  const std::shared_ptr<InstallationReporter> reporter_;  // may be null
  // May be null: the record is then saved without a user.
  const std::shared_ptr<repositories::UserRepository> users_;
  // Not const because the constructor fills in the defaults; nothing changes it afterwards.
  InstallationEnvironment environment_;
  std::mutex refresh_mu_;  // one refresh at a time
  TaskGroup reports_;      // the background reports; last member, so joined first
};

}  // namespace

std::shared_ptr<InstallationReporter> NewCloudInstallationReporter(
    std::shared_ptr<clients::InstallationClient> client) {
  return std::make_shared<CloudInstallationReporter>(std::move(client));
}

// The argument counts bytes, and each byte becomes two digits: 16 bytes give 32 characters.
std::string GenerateUDID() { return random::Hex(16); }

std::shared_ptr<InstallationService> NewInstallationService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::InstallationRepository> installations,
    std::shared_ptr<InstallationReporter> reporter,
    std::shared_ptr<repositories::UserRepository> users, InstallationEnvironment environment) {
  return std::make_shared<InstallationServiceImpl>(std::move(session), std::move(installations),
                                                   std::move(reporter), std::move(users),
                                                   std::move(environment));
}

}  // namespace tamblo::services
