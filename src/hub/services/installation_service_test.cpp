/*
 * Checks the installation service against a real store, with fakes in place of the cloud and the
 * system information. The cases cover creating and refreshing the record, both ways of reporting,
 * a refused save and overlapping first launches. Several of them build a new service over the same
 * store to stand for a restart of the hub. They lean on the service's destructor waiting for its
 * report tasks, which makes it possible to check the log, the order of reports or their absence
 * without sleeping.
 */
#include "hub/services/installation_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hub/services/services_test_util.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

// Remembers what it was asked to report; answers with result.
class FakeReporter final : public InstallationReporter {
 public:
  explicit FakeReporter(Status result = OkStatus()) : result_(std::move(result)) {}
  Status ReportInstallation(const Context&, const models::Installation& installation) override {
    std::lock_guard lock(mu_);
    reported_.push_back(installation);
    cv_.notify_all();
    return result_;
  }
  // Waits (bounded) until n reports arrived; returns them.
  std::vector<models::Installation> WaitFor(size_t n) {
    // When the five seconds pass, whatever has arrived is returned, so callers check the size
    // themselves. With n at 0 the condition holds at once and the call is a plain locked read.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reported_.size() >= n; });
    return reported_;
  }

 private:
  const Status result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<models::Installation> reported_;
};

class InstallationServiceTest : public services_testing::ServicesStoreTest {
 protected:
  // Each call makes a separate service, but all of them share the fixture's session and
  // repositories, so a second one finds the record that the first one saved.
  std::shared_ptr<InstallationService> NewService(std::shared_ptr<InstallationReporter> reporter,
                                                  std::string os_version = "Debian 12") {
    InstallationEnvironment environment;
    environment.app_version = "0.9.1";
    environment.collect = [os_version] {
      return sysinfo::SystemInfo{os_version, "QEMU Standard PC", "de", "de_DE"};
    };
    return NewInstallationService(session_, installations_, std::move(reporter), users_,
                                  environment);
  }

  const Context ctx_ = Context::Background();
};

TEST_F(InstallationServiceTest, FirstLaunchCreatesTheRecordLaterOnesRefreshIt) {
  auto reporter = std::make_shared<FakeReporter>();
  // The temporary service is destroyed at the end of this statement and waits for its report. The
  // first report has therefore arrived before the second service exists, which fixes the order
  // checked at the end: Debian 12 at index 0, Debian 13 at index 1.
  auto first = NewService(reporter)->EnsureInstallationUpToDate(ctx_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->ID.empty());
  EXPECT_TRUE(std::regex_match(first->UDID.value_or(""), std::regex("[0-9a-f]{32}")))
      << first->UDID.value_or("");
  EXPECT_EQ(first->Platform, ::tamblo::testing::ThisPlatform().os);
  EXPECT_EQ(first->AppVersion, "0.9.1");
  EXPECT_EQ(first->OSVersion, "Debian 12");
  EXPECT_EQ(first->DeviceModel, "QEMU Standard PC");
  EXPECT_EQ(first->Language, "de");
  EXPECT_EQ(first->Locale, "de_DE");
  EXPECT_FALSE(first->UserID.has_value());

  // The user signs in; the machine is upgraded.
  models::User user;
  user.Email = "ada@example.com";
  // Create has to fill in user.ID: the service ignores a user with an empty ID, and the comparison
  // of UserID below would then fail.
  ASSERT_TRUE(users_->Create(ctx_, user));
  auto second = NewService(reporter, "Debian 13")->EnsureInstallationUpToDate(ctx_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->UDID, first->UDID);
  EXPECT_EQ(second->OSVersion, "Debian 13");
  EXPECT_EQ(second->UserID, user.ID);

  // Reads the record back instead of trusting the returned value, which shows that the refresh
  // reached the store.
  auto stored = installation_->GetInstallation(ctx_);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->ID, first->ID);
  EXPECT_EQ(Rows<models::Installation>(), 1);

  auto reported = reporter->WaitFor(2);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1].OSVersion, "Debian 13");
}

TEST_F(InstallationServiceTest, AFailingReportKeepsTheSavedRecord) {
  testing::LogCapture logs;
  auto reporter = std::make_shared<FakeReporter>(errors::New("backend answered 500"));
  {
    auto service = NewService(reporter);
    auto saved = service->EnsureInstallationUpToDate(ctx_);
    ASSERT_TRUE(saved) << saved.error();
    // This shows only that the report was made. The warning is logged after the reporter has
    // returned, so the log is checked once the service is gone.
    reporter->WaitFor(1);
  }  // the service waits for its report task
  EXPECT_TRUE(logs.Has("installation_service",
                       "Failed to sync installation to backend: backend answered 500"))
      << logs.Dump();
  EXPECT_EQ(Rows<models::Installation>(), 1);
}

TEST_F(InstallationServiceTest, RegisteringWaitsForTheReportAndNamesTheInstallationWhenItFails) {
  auto ok = std::make_shared<FakeReporter>();
  auto saved = NewService(ok)->RegisterInstallation(ctx_);
  ASSERT_TRUE(saved) << saved.error();
  auto reported = ok->WaitFor(0);  // already there: the call waited for it
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].ID, saved->ID);

  const Error down = errors::New("failed to update installation: 500");
  // The new service finds the record saved above, which is why the message expected below can name
  // saved->ID.
  auto refused = NewService(std::make_shared<FakeReporter>(down))->RegisterInstallation(ctx_);
  ASSERT_FALSE(refused);
  // The added text must wrap the cause, not replace it, so that callers can still match the
  // original error.
  EXPECT_TRUE(errors::Is(refused.error(), down));
  EXPECT_EQ(refused.error().message(), "register installation " + saved->ID +
                                           " with backend: failed to update installation: 500");
  EXPECT_EQ(Rows<models::Installation>(), 1);  // saved all the same
}

TEST_F(InstallationServiceTest, TheCloudReporterSendsTheRecordThroughTheInstallationClient) {
  class FakeClient final : public clients::InstallationClient {
   public:
    Result<models::Installation> UpdateInstallation(
        const Context&, const models::Installation& installation) const override {
      sent.push_back(installation);
      if (fail) return *fail;
      return installation;
    }
    // Mutable because UpdateInstallation is const in the client interface, yet the fake has to
    // record its calls.
    mutable std::vector<models::Installation> sent;
    std::optional<Error> fail;
  };
  auto client = std::make_shared<FakeClient>();
  auto reporter = NewCloudInstallationReporter(client);
  models::Installation installation;
  installation.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(reporter->ReportInstallation(ctx_, installation));
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0].ID, installation.ID);
  client->fail = errors::New("update installation request failed: refused");
  auto st = reporter->ReportInstallation(ctx_, installation);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update installation request failed: refused");
}

TEST_F(InstallationServiceTest, AFailedSaveReportsNothing) {
  // The read still succeeds and finds no record; only the insert is refused. The service therefore
  // takes the save branch of its error log.
  Refuse("refuse", "INSERT ON installations");
  testing::LogCapture logs;
  auto reporter = std::make_shared<FakeReporter>();
  auto service = NewService(reporter);
  auto saved = service->EnsureInstallationUpToDate(ctx_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(logs.HasSubstring("installation_service", "Failed to save installation: "))
      << logs.Dump();
  EXPECT_EQ(Rows<models::Installation>(), 0);
  // After this no report task can still be running, so an empty list means that none was started
  // and not that one is late.
  service.reset();
  EXPECT_THAT(reporter->WaitFor(0), ::testing::IsEmpty());
}

TEST_F(InstallationServiceTest, OverlappingFirstLaunchesStoreOneRecord) {
  auto service = NewService(nullptr);
  // Each thread writes only its own element and the vector is not resized, so the results need no
  // lock.
  std::vector<std::string> ids(4);
  {
    // The threads are joined when this vector goes out of scope, before the results are read.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < ids.size(); ++i) {
      callers.emplace_back([&, i] {
        auto saved = service->EnsureInstallationUpToDate(ctx_);
        if (saved) ids[i] = saved->ID;
      });
    }
  }
  EXPECT_EQ(Rows<models::Installation>(), 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // If every call had failed, all IDs would be equal but empty; this check rules that out.
  EXPECT_FALSE(ids[0].empty());
}

}  // namespace
}  // namespace tamblo::services
