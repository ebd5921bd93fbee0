/*
 * Passes changes of stored records to subscribed queues. Subscriptions live in a map keyed by
 * record type and origin; publishing looks up the event's own origin and then "*", and offers the
 * event to each queue found without waiting. Repositories enter through RegisterChange, which
 * records the change in the journal, if one is set, and only then hands publication to
 * DeferPostCommit. The subscriber map and the journal pointer have separate locks.
 */
#include "hub/session/notifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "hub/logger/logger.h"

namespace tamblo::session {

namespace {

constexpr std::string_view kTag = "notifier";

// Subscribe, Unsubscribe and Publish must all build their keys here, or lookups miss: "device" and
// "user" give "device:user".
std::string Key(std::string_view type, std::string_view origin) {
  return fmt::format("{}:{}", type, origin);
}

}  // namespace

std::string FormatChangeEvent(const ChangeEvent& event) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("{{ObjectID:{} ObjectType:{} Operation:{} Origin:{}}}", event.ObjectID,
                     event.ObjectType, event.Operation, event.Origin);
}

void ChangeNotifier::Subscribe(const models::ObjectType& type, const Origin& origin,
                               std::shared_ptr<ChangeQueue> queue) {
  std::unique_lock lock(mu_);
  subscribers_[Key(type, origin)].push_back(std::move(queue));
  logger::Debug(kTag, "Subscribed to changes for {} (Origin: {})", type, origin);
}

void ChangeNotifier::Unsubscribe(const models::ObjectType& type, const Origin& origin,
                                 const std::shared_ptr<ChangeQueue>& queue) {
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(Key(type, origin));
  if (it == subscribers_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), queue);
  if (pos == list.end()) return;
  // The key may keep an empty list, which Publish treats like no subscribers.
  list.erase(pos);
  logger::Debug(kTag, "Unsubscribed from changes for {} (Origin: {})", type, origin);
}

void ChangeNotifier::Publish(const ChangeEvent& event) const {
  // Held until the last TrySend, so once Unsubscribe returns, no Publish is still using the
  // removed subscription.
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ChangeQueue>> recipients;
  if (auto it = subscribers_.find(Key(event.ObjectType, event.Origin)); it != subscribers_.end()) {
    recipients = it->second;
  }
  if (auto it = subscribers_.find(Key(event.ObjectType, OriginAny)); it != subscribers_.end()) {
    recipients.insert(recipients.end(), it->second.begin(), it->second.end());
  }
  if (recipients.empty()) return;
  logger::Debug(kTag, "Publishing event: {} to {} subscribers", FormatChangeEvent(event),
                recipients.size());
  for (const auto& queue : recipients) {
    if (!queue->TrySend(event)) {
      logger::Warning(kTag,
                      "Failed to send event to subscriber for {} (Origin: {}): channel full or "
                      "closed",
                      event.ObjectType, event.Origin);
    }
  }
}

void ChangeNotifier::SetJournal(std::shared_ptr<ChangeJournal> journal) {
  MutexLock lock(journal_mu_);
  journal_ = std::move(journal);
}

std::shared_ptr<ChangeJournal> ChangeNotifier::Journal() const {
  MutexLock lock(journal_mu_);
  // Returns a copy of the pointer, so a journal in use stays alive when SetJournal replaces it
  // meanwhile.
  return journal_;
}

std::shared_ptr<ChangeNotifier> NewChangeNotifier() { return std::make_shared<ChangeNotifier>(); }

Status RegisterChange(const Context& ctx, const std::shared_ptr<ChangeNotifier>& notifier,
                      std::string id, models::ObjectType type, OperationType operation) {
  // Contexts never change, so the origin read now is the one the function would read when it
  // runs. Holding the event rather than ctx keeps the pending list from owning itself.
  ChangeEvent event{std::move(id), std::move(type), std::move(operation), GetOrigin(ctx)};
  // Without a notifier the change is neither journaled nor published, and the write still
  // succeeds.
  if (notifier == nullptr) return OkStatus();
  // Runs before the publication is deferred, so an error returns with nothing queued, and before
  // event is moved into the lambda.
  if (auto journal = notifier->Journal()) TAMBLO_RETURN_IF_ERROR(journal->Record(ctx, event));
  DeferPostCommit(ctx, [notifier, event = std::move(event)] { notifier->Publish(event); });
  return OkStatus();
}

}  // namespace tamblo::session
