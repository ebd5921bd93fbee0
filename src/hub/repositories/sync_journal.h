// SyncJournal: the journal of the user's edits that the cloud sync sends, kept as sync items
// (SyncItemRepository, one entry per record, stamped with the time of its latest change).
//
// Set as the change notifier's journal (session::ChangeNotifier::SetJournal), it records every
// change of origin "user" to a device, channel, profile, user, hub, hub channel or hub profile
// in the unit of work that makes the change, so that an edit and its entry are committed
// together: no edit can be lost between its commit and the sync. Changes of other origins (the
// sync's own writes, background work) and of layouts are not recorded. After the commit of a
// unit of work that recorded a change, the function of SetOnRecorded runs once, on the
// committing thread (at once for a change made outside a unit of work).
//
//   auto journal = repositories::NewSyncJournal(sync_items);
//   notifier->SetJournal(journal);
//   journal->SetOnRecorded([sync] { sync->Schedule(); });
//
// Safe to use from any thread.
#pragma once

#include <functional>
#include <memory>

#include "hub/repositories/sync_item_repository.h"
#include "hub/session/notifier.h"

namespace tamblo::repositories {

class SyncJournal : public session::ChangeJournal {
 public:
  // fn runs after each commit that recorded a change; it must not block (arming a timer, say).
  // None: nothing runs.
  virtual void SetOnRecorded(std::function<void()> fn) = 0;
};

std::shared_ptr<SyncJournal> NewSyncJournal(std::shared_ptr<SyncItemRepository> items);

}  // namespace tamblo::repositories
