/*
 * Turns the user's changes into sync items and signals a listener once they are committed. Record
 * filters an event by origin and kind, writes the entry through the repository on the caller's
 * context, and defers the signal; Recorded then runs the function last given to SetOnRecorded.
 * That function is the only state that changes, and the mutex guards it.
 */
#include "hub/repositories/sync_journal.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/mutex.h"
#include "hub/models/object_type.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

// The kinds the cloud sync follows; layouts are not among them.
const std::array<const models::ObjectType*, 7> kJournalled = {
    &models::ObjectTypeDevice,    &models::ObjectTypeChannel, &models::ObjectTypeProfile,
    &models::ObjectTypeUser,      &models::ObjectTypeHub,     &models::ObjectTypeHubChannel,
    &models::ObjectTypeHubProfile};

// The deferred signal holds a shared_ptr to the journal so that it outlives the commit;
// shared_from_this needs an object already owned by one, as NewSyncJournal creates it.
class SyncJournalImpl final : public SyncJournal,
                              public std::enable_shared_from_this<SyncJournalImpl> {
 public:
  explicit SyncJournalImpl(std::shared_ptr<SyncItemRepository> items) : items_(std::move(items)) {}

  Status Record(const Context& ctx, const session::ChangeEvent& event) override {
    if (event.Origin != session::OriginUser) return OkStatus();
    const bool followed = std::any_of(kJournalled.begin(), kJournalled.end(),
                                      [&](const auto* type) { return *type == event.ObjectType; });
    if (!followed) return OkStatus();
    auto item = items_->CreateOrUpdateByObjectId(ctx, event.ObjectID, event.ObjectType);
    if (!item) return errors::Errorf("failed to create/update SyncItem: {}", item.error());
    // One signal per unit of work, however many records it changed.
    session::DeferPostCommitOnce(ctx, this, [self = shared_from_this()] { self->Recorded(); });
    return OkStatus();
  }

  void SetOnRecorded(std::function<void()> fn) override {
    MutexLock lock(mu_);
    on_recorded_ = std::move(fn);
  }

 private:
  void Recorded() {
    std::function<void()> fn;
    {
      // Copied under the lock and called after its release, so the function may itself call
      // SetOnRecorded without deadlock.
      MutexLock lock(mu_);
      fn = on_recorded_;
    }
    if (fn) fn();
  }

  const std::shared_ptr<SyncItemRepository> items_;
  Mutex mu_;
  std::function<void()> on_recorded_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<SyncJournal> NewSyncJournal(std::shared_ptr<SyncItemRepository> items) {
  return std::make_shared<SyncJournalImpl>(std::move(items));
}

}  // namespace tamblo::repositories
