// A background service that the start-up tasks start (on "app_started" and "user_logged_in", from
// handler tasks of their own) and that the application closes at shutdown. A start that comes
// after the close is refused, and one that races the close is undone once it returns, so that
// nothing the close ended runs again afterwards. Neither is a start made once the application's
// context has ended, though the close itself comes later in the shutdown.
//
//   auto live_view = std::make_shared<ClosableStarter>([&] { return p2p->Start(); },
//                                                      [&] { p2p->Stop(); });
//   start_up_deps.live_view = live_view;  // start-up calls Start(ctx)
//   ...
//   live_view->Close();                   // at shutdown: stops it for good
//
// Thread safety: Start and Close may be called from any threads at once.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "hub/services/app_start_service.h"

namespace tamblo::app {

class ClosableStarter final : public services::StartableService {
 public:
  ClosableStarter(std::function<Status()> start, std::function<void()> stop)
      : start_(std::move(start)), stop_(std::move(stop)) {}

  // Starts the service unless Close ran or ctx (the application's) has ended, as it has from
  // the first step of the shutdown on; "application is shutting down" then.
  Status Start(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx.Done()) return errors::New("application is shutting down");
    }
    Status started = start_();
    bool undo = false;
    {
      std::lock_guard lock(mu_);
      undo = closed_;
    }
    // Close stopped the service before this start went through: stop it again.
    if (undo) stop_();
    return started;
  }

  // Stops the service and refuses every later start.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    stop_();
  }

 private:
  const std::function<Status()> start_;
  const std::function<void()> stop_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace tamblo::app
