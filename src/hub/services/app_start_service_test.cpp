#include "hub/services/app_start_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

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

 private:
  Journal& journal_;
  Result<models::Installation> result_;
};

class FakeCapture final : public framecapture::FrameCaptureServiceInterface {
 public:
  explicit FakeCapture(Journal& journal) : journal_(journal) {}
  Status ApplyGlobalConfig(const framecapture::FrameCaptureServiceConfig&) override {
    return OkStatus();
  }
  Status ApplyStreamConfig(const std::string&, std::optional<int>, std::optional<int>) override {
    return OkStatus();
  }
  Status Start(const Context&) override {
    journal_.Add("capture");
    return errors::New("no decoder");
  }
  Status Stop() override { return OkStatus(); }

 private:
  Journal& journal_;
};

class FakeProcessing final : public frameprocessing::FrameProcessingServiceInterface {
 public:
  explicit FakeProcessing(Journal& journal) : journal_(journal) {}
  Status ApplyGlobalConfig(const frameprocessing::FrameProcessorServiceConfig&) override {
    return OkStatus();
  }
  Status Start(const Context&) override {
    journal_.Add("processing");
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
    auto service = NewAppStartService({std::make_shared<FakeInstallation>(journal, result),
                                       std::make_shared<FakeCapture>(journal),
                                       std::make_shared<FakeProcessing>(journal), bus});

    Status st = service->RunStartupTasks(Context::Background());
    auto published = started.get_future().wait_for(std::chrono::seconds(installation_ok ? 5 : 0));
    if (installation_ok) {
      // A capture that fails to start is only logged; processing still starts.
      EXPECT_TRUE(st) << st.error();
      EXPECT_THAT(journal.steps, ElementsAre("installation", "capture", "processing"));
      EXPECT_EQ(published, std::future_status::ready);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "database is locked");
      EXPECT_THAT(journal.steps, ElementsAre("installation"));
      EXPECT_NE(published, std::future_status::ready);
    }
    ASSERT_TRUE(bus->Close(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace tamblo::services
