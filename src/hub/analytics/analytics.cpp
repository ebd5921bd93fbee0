/*
 * Public calls become closures on a bounded channel, and one sender task takes them off in order
 * and runs them against the event client. Calls that only read state and queue hold mu_ shared,
 * while those that change IDs, super properties or flags hold it exclusively. The opt-out flag is
 * tested twice, when a job is queued and again when the sender takes it. Close and the destructor
 * mark the service closed and close the channel under the exclusive lock, then release it before
 * they wait, because the sender needs mu_ to finish. A null client, chosen by the factory, means
 * no channel and no sender.
 */
#include "hub/analytics/analytics.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/channel.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/logger/logger.h"

namespace tamblo::analytics {
namespace {

constexpr std::string_view kTag = "analytics";
// Counts waiting jobs only: the job being sent has already left the channel, so up to 513 can be
// outstanding.
constexpr size_t kQueueSize = 512;
constexpr std::chrono::seconds kSendLimit{10};

// The context key of the event source ("analytics.source").
struct SourceKey {
  using type = std::string;
};

// One queued send; it runs on the sender task with its own time limit.
using Job = std::function<Status(const Context&)>;

class Service : public AnalyticsService {
 public:
  Service(std::shared_ptr<EventClient> client, std::string device_id, std::string user_id,
          bool opted_out, Properties super_properties)
      : client_(std::move(client)),
        opted_out_(opted_out),
        device_id_(std::move(device_id)),
        user_id_(std::move(user_id)),
        super_(std::move(super_properties)) {
    // The sender starts in the body, when all members are initialized, because Send uses the queue
    // and mu_ through this at once.
    if (client_) {
      queue_ = std::make_unique<Channel<Job>>(kQueueSize);
      sender_ = Task::Start("analytics", Context(), [this](const Context& ctx) { Send(ctx); });
    }
  }

  ~Service() override {
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      if (queue_) queue_->Close();
    }
    // Runs after mu_ is released: the sender may be about to lock it to read opted_out_, and
    // joining it with the lock held would deadlock.
    sender_.Stop();
  }

  void Identify(const Context& ctx, const std::string& user_id,
                const Properties& user_properties) override {
    {
      std::unique_lock lock(mu_);
      user_id_ = user_id;
    }
    // Called outside the block above because it locks mu_ itself, and a shared_mutex must not be
    // locked twice by one thread.
    SetUserProperties(ctx, user_properties);
  }

  void Reset() override {
    std::unique_lock lock(mu_);
    user_id_.clear();
  }

  void SetEnabled(bool enabled) override {
    std::unique_lock lock(mu_);
    // Only the flag changes here. Jobs already queued stay until the sender reaches them, so those
    // still waiting when sending is switched on again are delivered.
    opted_out_ = !enabled;
  }

  void SetSuperProperty(const std::string& name, nlohmann::json value) override {
    std::unique_lock lock(mu_);
    super_[name] = std::move(value);
  }

  void SetUserProperties(const Context&, const Properties& properties) override {
    std::shared_lock lock(mu_);
    if (!ActiveLocked() || user_id_.empty() || properties.empty()) return;
    std::vector<PeopleProperties> people{{user_id_, properties}};
    PushLocked([client = client_, people = std::move(people)](const Context& ctx) {
      return client->PeopleSet(ctx, people);
    });
  }

  void Track(const Context& ctx, std::string_view event, const Properties& properties) override {
    std::shared_lock lock(mu_);
    if (!ActiveLocked()) return;

    // Later writes win: a super property environment=local and a call property environment=caller
    // give "caller", while "source" from either is replaced by the context's.
    Properties merged = super_;
    for (const auto& [name, value] : properties) merged[name] = value;
    merged["source"] = SourceFromContext(ctx);
    if (!device_id_.empty()) merged["$device_id"] = device_id_;
    if (!user_id_.empty()) merged["$user_id"] = user_id_;
    const std::string& distinct_id = user_id_.empty() ? device_id_ : user_id_;

    Event built = client_->NewEvent(std::string(event), distinct_id, std::move(merged));
    // Stamped at call time, so an event that waits in the queue still carries the moment it was
    // reported.
    built.properties["time"] = text::UnixMillis(SystemClock().Now());
    built.properties["$insert_id"] = random::NewUUID();
    PushLocked([client = client_, built = std::move(built)](const Context& job_ctx) {
      return client->Track(job_ctx, {built});
    });
  }

  void Close(std::chrono::nanoseconds timeout) override {
    {
      std::unique_lock lock(mu_);
      // Without a client queue_ is null, so this test must come before its use. A repeated call
      // returns here without waiting.
      if (!client_ || closed_) return;
      closed_ = true;
      queue_->Close();
    }
    if (!done_.WaitFor(timeout)) {
      logger::Warning(kTag, "Timed out flushing analytics queue");
    }
  }

 private:
  // Whether events may be queued. Requires mu_ (either mode).
  bool ActiveLocked() const { return client_ && !closed_ && !opted_out_; }

  // Queues job without waiting; a full queue loses it. Requires mu_ (either mode), which keeps
  // Close from closing the queue in between.
  void PushLocked(Job job) {
    if (!queue_->TrySend(std::move(job))) logger::Debug(kTag, "Queue full, dropping");
  }

  // The sender task: runs the jobs in queue order until the queue is closed and drained (or the
  // service is destroyed).
  void Send(const Context& ctx) {
    for (;;) {
      Job job;
      if (queue_->Receive(&job, ctx) != RecvStatus::kOk || ctx.Done()) break;
      bool opted_out;
      {
        std::shared_lock lock(mu_);
        // Copied so that the lock is not held during the send, which could block writers such as
        // Identify for up to kSendLimit.
        opted_out = opted_out_;
      }
      if (opted_out) continue;
      // Derived from the task's context, so stopping the task also ends a running send. Time spent
      // in the queue does not count against the limit.
      auto [job_ctx, cancel] = ctx.WithTimeout(kSendLimit);
      Status status = job(job_ctx);
      cancel();
      if (!status) logger::Debug(kTag, "Send failed: {}", status.error());
    }
    done_.Set();
  }

  // Set once at construction.
  const std::shared_ptr<EventClient> client_;  // null: analytics disabled
  std::unique_ptr<Channel<Job>> queue_;        // only with a client
  // Qualified because plain Event names the analytics event in this namespace.
  tamblo::Event done_;                         // set by the sender when it ends

  // Guards the fields below.
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  bool opted_out_;
  std::string device_id_;
  std::string user_id_;
  Properties super_;

  // Last, so that it is started after and stopped before everything it uses.
  Task sender_;
};

}  // namespace

std::shared_ptr<AnalyticsService> NewAnalyticsService(const AnalyticsOptions& options,
                                                      std::string device_id, std::string user_id,
                                                      bool opted_out, Properties super_properties) {
  std::shared_ptr<EventClient> client;
  if (!options.token.empty() && options.enabled) {
    client = options.event_client;
    if (!client) {
      MixpanelOptions mixpanel{.token = options.token};
      // An explicit URL beats eu_residency; with neither, the default in MixpanelOptions stays.
      if (!options.api_url.empty()) {
        mixpanel.api_url = options.api_url;
      } else if (options.eu_residency) {
        mixpanel.api_url = std::string(kMixpanelEUAPIURL);
      }
      client = NewMixpanelClient(std::move(mixpanel), options.http);
    }
    logger::Info(kTag, "Analytics enabled (EU residency: {}, opted out: {})", options.eu_residency,
                 opted_out);
  } else {
    logger::Info(kTag, "Analytics disabled (token not provided or not enabled)");
  }
  return std::make_shared<Service>(std::move(client), std::move(device_id), std::move(user_id),
                                   opted_out, std::move(super_properties));
}

std::string SourceFromContext(const Context& ctx) {
  const std::string* source = ctx.Value<SourceKey>();
  if (source == nullptr || source->empty()) return std::string(kSourceHub);
  return *source;
}

Context WithSource(const Context& ctx, std::string source) {
  return ctx.WithValue<SourceKey>(std::move(source));
}

bool IsAllowedClientEvent(std::string_view name) {
  return std::ranges::find(AllowedClientEvents, name) != AllowedClientEvents.end();
}

bool IsReservedEventProperty(std::string_view name) {
  // Exact, case-sensitive comparison: "$os" is reserved, "os" is not.
  return std::ranges::find(ReservedEventProperties, name) != ReservedEventProperties.end();
}

}  // namespace tamblo::analytics
