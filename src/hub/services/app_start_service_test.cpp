#include "hub/services/app_start_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace tamblo::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The order in which the start-up tasks reached their collaborators.
struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

class FakeInstallation final : public InstallationService {
 public:
  FakeInstallation(Journal& journal, Result<models::Installation> result)
      : journal_(journal), result_(std::move(result)) {}
  Result<std::optional<models::Installation>> GetInstallation(const Context&) override {
    return std::optional<models::Installation>();
  }
  Result<models::Installation> EnsureInstallationUpToDate(const Context&) override {
    journal_.Add("installation");
    return result_;
  }
  Result<models::Installation> RegisterInstallation(const Context&) override { return result_; }

 private:
  Journal& journal_;
  Result<models::Installation> result_;
};

class FakeProcessing final : public frameprocessing::FrameProcessingServiceInterface {
 public:
  explicit FakeProcessing(Journal& journal) : journal_(journal) {}
  Status ApplyGlobalConfig(const frameprocessing::FrameProcessorServiceConfig&) override {
    return OkStatus();
  }
  Status Start(const Context&,
               std::shared_ptr<framecapture::FrameCaptureService> capture) override {
    journal_.Add(capture != nullptr ? "processing over capture" : "processing without capture");
    return OkStatus();
  }
  Status Stop() override { return OkStatus(); }

 private:
  Journal& journal_;
};

TEST(AppStartServiceTest, StartsThePipelinesOnlyAfterTheInstallationIsCurrent) {
  for (bool installation_ok : {false, true}) {
    SCOPED_TRACE(installation_ok);
    Journal journal;
    auto bus = std::shared_ptr<notifications::Notifier>(notifications::NewNotifier());
    std::promise<void> started;
    bus->Subscribe({notifications::EventAppStarted}, [&](const notifications::Event& e) {
      if (!e.Payload.has_value()) started.set_value();
    });
    Result<models::Installation> result = models::Installation{};
    if (!installation_ok) result = errors::New("database is locked");
    // The real capture service, already started, so that its start in the tasks fails.
    auto capture =
        framecapture::NewFrameCaptureServiceWithConfig(framecapture::kStartupCaptureConfig);
    ASSERT_TRUE(capture->Start(Context::Background()));
    testing::LogCapture logs;
    auto service = NewAppStartService({std::make_shared<FakeInstallation>(journal, result), capture,
                                       std::make_shared<FakeProcessing>(journal), bus});

    Status st = service->RunStartupTasks(Context::Background());
    auto published = started.get_future().wait_for(std::chrono::seconds(installation_ok ? 5 : 0));
    if (installation_ok) {
      // A capture that fails to start is only logged; processing still starts.
      EXPECT_TRUE(st) << st.error();
      EXPECT_THAT(journal.steps, ElementsAre("installation", "processing over capture"));
      EXPECT_TRUE(logs.Has("app_start_service",
                           "Failed to start frame capture service: frame capture service is "
                           "already running"))
          << logs.Dump();
      EXPECT_EQ(published, std::future_status::ready);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "database is locked");
      EXPECT_THAT(journal.steps, ElementsAre("installation"));
      EXPECT_FALSE(logs.HasSubstring("app_start_service", "frame capture")) << logs.Dump();
      EXPECT_NE(published, std::future_status::ready);
    }
    ASSERT_TRUE(bus->Close(std::chrono::seconds(5)));
    EXPECT_TRUE(capture->Stop());
  }
}

}  // namespace
}  // namespace tamblo::services
