#include "hub/api/onvif_controller.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "hub/api/dtos/dtos.h"
#include "hub/logger/logger.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using Steady = std::chrono::steady_clock;

constexpr char kTag[] = "onvif_controller";

// Cameras waiting for the request's task. Bounded, so that a flood of answers cannot grow it
// without end; what does not fit is dropped with a warning.
constexpr size_t kMaxPending = 256;

// The hand-off between the discovery's listener calls and the request's task.
class HandOff {
 public:
  // Called on discovery threads; never blocks beyond the lock.
  void Put(const discovery::Onvif& camera) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (pending_.size() >= kMaxPending) {
        logger::Warning(kTag, "Dropping discovered device {}: too many waiting", camera.Hostname);
        return;
      }
      pending_.push_back(camera);
    }
    cv_.notify_one();
  }

  // The next camera, or none once deadline passed or ctx ended.
  std::optional<discovery::Onvif> Take(const Context& ctx, Steady::time_point deadline) {
    std::unique_lock lock(mu_);
    while (pending_.empty()) {
      if (ctx.Done() || Steady::now() >= deadline) return std::nullopt;
      // The context's cancellation has no hook into this wait; wake up often enough to see it.
      cv_.wait_until(lock, std::min(deadline, Steady::now() + std::chrono::milliseconds(100)));
    }
    discovery::Onvif camera = std::move(pending_.front());
    pending_.pop_front();
    return camera;
  }

  // From now on every camera is dropped.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<discovery::Onvif> pending_;
  bool closed_ = false;
};

}  // namespace

OnvifController::OnvifController(std::shared_ptr<discovery::DiscoveryService> discovery,
                                 std::shared_ptr<analytics::AnalyticsServiceInterface> analytics,
                                 Duration window)
    : discovery_(std::move(discovery)), analytics_(std::move(analytics)), window_(window) {}

void OnvifController::HandleDiscoverDevices(http::ServerRequest& req,
                                            http::ServerResponse& resp) const {
  resp.SetStatus(200);
  resp.SetHeader("Content-Type", "application/json-seq");
  if (!resp.Flush()) return;

  if (discovery_ == nullptr) {
    logger::Error(kTag, "DiscoveryService is not initialized.");
    resp.Write(json::Marshal(dtos::ToJSON(dtos::ResponseDTO{
        .Message = "Discovery service not available", .Status = std::string(dtos::StatusError)})));
    resp.Write("\n");
    (void)resp.Flush();
    return;
  }

  auto hand_off = std::make_shared<HandOff>();
  const discovery::ListenerID listener = discovery_->OnDeviceFound(
      [hand_off](const discovery::Onvif& camera) { hand_off->Put(camera); });
  const Steady::time_point deadline = Steady::now() + window_;
  discovery_->TriggerProbe();

  const Context& ctx = req.context();
  int found = 0;
  bool window_ended = false;
  for (;;) {
    std::optional<discovery::Onvif> camera = hand_off->Take(ctx, deadline);
    if (!camera) {
      logger::Debug(kTag,
                    "ONVIF discovery streaming finished due to context done (timeout/cancelled).");
      window_ended = !ctx.Done();
      break;
    }
    logger::Debug(kTag, "Streaming discovered device: {}", camera->Hostname);
    resp.Write(json::Marshal(discovery::ToJSON(*camera)));
    resp.Write("\n");
    if (Status flushed = resp.Flush(); !flushed) {
      logger::Error(kTag, "Failed to encode device to stream: {}", flushed.error());
      break;
    }
    ++found;
  }
  hand_off->Close();
  discovery_->RemoveDeviceListener(listener);

  if (window_ended && analytics_ != nullptr) {
    analytics_->Track(ctx, analytics::events::kOnvifDiscoveryCompleted, {{"found_count", found}});
  }
}

}  // namespace tamblo::api
