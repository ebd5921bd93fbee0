#include "hub/notifications/notifier.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/task.h"
#include "hub/logger/logger.h"

namespace tamblo::notifications {
namespace {

constexpr std::string_view kTag = "notifications";

class NotifierImpl final : public Notifier {
 public:
  ~NotifierImpl() override {
    if (auto status = Close(kDefaultCloseTimeout); !status) {
      logger::Warning(kTag, "{}; waiting for them to return", status.error());
    }
    tasks_.Wait();
  }

  void Subscribe(const std::vector<EventType>& types, Handler handler) override {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::unique_lock lock(mu_);
    for (const EventType& type : types) {
      handlers_[type].push_back(shared);
      logger::Debug(kTag, "Handler subscribed to event type: {}", type);
    }
  }

  void Publish(const Event& event) override {
    if (Closed()) {
      logger::Warning(kTag, "Notifier closed, event not delivered: {}", event.Type);
      return;
    }
    std::vector<std::shared_ptr<const Handler>> handlers;
    {
      std::shared_lock lock(mu_);
      if (auto it = handlers_.find(event.Type); it != handlers_.end()) handlers = it->second;
    }
    logger::Debug(kTag, "Publishing event: {}, handlers count: {}", event.Type, handlers.size());
    for (auto& handler : handlers) Launch(std::move(handler), event);
  }

  Status Close(Duration timeout) override {
    {
      // Nothing runs after Close: let go of the handlers and of what they hold (a task still
      // running keeps its own). They are destroyed here, outside the locks.
      std::unordered_map<EventType, std::vector<std::shared_ptr<const Handler>>> dropped;
      {
        std::unique_lock lock(mu_);
        dropped.swap(handlers_);
      }
    }
    std::unique_lock lock(run_mu_);
    closed_ = true;
    if (!idle_.wait_for(lock, timeout, [&] { return running_ == 0; })) {
      return errors::Errorf("{} notification handler(s) still running after {}", running_,
                            text::FormatDuration(timeout));
    }
    return OkStatus();
  }

 private:
  bool Closed() {
    std::lock_guard lock(run_mu_);
    return closed_;
  }

  void Launch(std::shared_ptr<const Handler> handler, const Event& event) {
    std::lock_guard lock(run_mu_);
    if (closed_) {
      logger::Warning(kTag, "Notifier closed, event not delivered: {}", event.Type);
      return;
    }
    ++running_;
    // Go is called under run_mu_ so that Close cannot pass between the count and the start.
    tasks_.Go("notify", [this, handler = std::move(handler), event = event]() mutable {
      RunHandler(*handler, event);
      // The handler and the event are let go of before the handler counts as ended: once Close
      // has seen every handler end, the last references to what they reach (the services, the
      // bus itself among them) are dropped by Close's caller, not on this task, where the bus's
      // destruction would have it join itself.
      handler.reset();
      event = Event{};
      std::lock_guard done(run_mu_);
      --running_;
      idle_.notify_all();
    });
  }

  static void RunHandler(const Handler& handler, const Event& event) {
    try {
      handler(event);
    } catch (const std::exception& e) {
      logger::Error(kTag, "Handler panic recovered: {}", e.what());
    } catch (...) {
      logger::Error(kTag, "Handler panic recovered: {}", "unknown exception");
    }
  }

  // Subscriptions: event type -> handlers in subscription order.
  std::shared_mutex mu_;
  std::unordered_map<EventType, std::vector<std::shared_ptr<const Handler>>> handlers_;

  // Handler tasks: how many have not returned, and whether Close was called.
  std::mutex run_mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  bool closed_ = false;
  // Declared last so that its threads are joined before the state above goes away.
  TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<Notifier> NewNotifier() { return std::make_unique<NotifierImpl>(); }

}  // namespace tamblo::notifications
