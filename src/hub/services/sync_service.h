// The two-way sync of the account's records (devices, channels, profiles, layouts, hubs, hub
// channels, hub profiles) between the local store and the cloud.
//
//   auto journal = repositories::NewSyncJournal(sync_items);
//   notifier->SetJournal(journal);            // the user's edits, journalled as they are made
//   auto sync = services::NewSyncService({.session = session, ..., .journal = journal});
//   sync->StartListeners(app_ctx);           // syncs 2 s after a burst of journalled edits
//   Status st = sync->Sync(ctx, /*force=*/false);
//
// Local edits (changes of origin "user") are journalled as sync items by the journal, in the
// unit of work of the edit (repositories/sync_journal.h). A sync sends every record whose sync
// item changed after the local watermark, stores the records the cloud sends back (only this
// hub's hub, hub channels and hub profiles), deletes the local records the cloud no longer
// lists, and advances two watermarks: the cloud's timestamp, sent back next time, and the
// newest sync item sent. The writes of a sync carry the origin "sync", so they are never
// journalled themselves.
//
// What a sync never loses:
//   - a kind whose ID list the reply leaves out says nothing about which records the account
//     holds: local records of that kind stay; only a listed (even empty) set deletes;
//   - a record created locally while the sync is under way, or with an edit not in its request,
//     is not deleted, and the cloud's copy of it does not overwrite it: the local change, sent
//     next time, wins; neither is a record of the request the cloud did not take deleted;
//   - the records of a reply are stored, and the records it no longer lists deleted, in one
//     unit of work, so that a sync cut short (the process killed, the store failing at commit)
//     leaves all of it or none;
//   - a record the cloud refused and named (by its "id", or by its "kind" and "index" in the
//     request, in the refusal's details) is journalled again, so that it alone is sent again
//     with the next sync while the watermark moves past the rest; refusals that name no record
//     hold the whole request back once, but not twice in a row, so that no refusal holds back
//     the changes made after it for ever; a local record that could not be read holds the
//     watermark back; when a record of the reply could not be stored, the cloud timestamp
//     stays, so the cloud sends it again;
//   - a sync that fails at the cloud while journalled changes wait is tried again after 2 s
//     (the debounce), then after twice as long each time up to 10 minutes, until one succeeds;
//     a new edit starts over with the debounce;
//   - the cloud's copy of a channel does not overwrite the profile it shows by default, which
//     the cloud does not keep.
// Records travel with their camera credentials (the cloud keeps them for the account's other
// devices); nothing here writes a record, a request or a reply body to the log.
//
// Log lines carry the tag "sync_service". One sync runs at a time: a sync asked for while
// another is under way waits for it, so that each run reads the watermarks where the run before
// left them and none moves them back. The service is safe to use from any thread; destroying it stops the pending debounce or retry timer and waits
// for the syncs the timer started.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/clients/sync_client.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/channels_repository.h"
#include "hub/repositories/device_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/repositories/hub_repository.h"
#include "hub/repositories/installation_repository.h"
#include "hub/repositories/layout_repository.h"
#include "hub/repositories/profiles_repository.h"
#include "hub/repositories/sync_item_repository.h"
#include "hub/repositories/sync_journal.h"
#include "hub/repositories/sync_state_repository.h"
#include "hub/repositories/user_repository.h"
#include "hub/services/hub_services.h"
#include "hub/session/session.h"

namespace tamblo::services {

// A sync found no installation record, whose ID is the hub ID the reply is filtered by.
inline const Error ErrSyncNoInstallation = errors::New("no installation record stored");

struct SyncServiceDeps {
  std::shared_ptr<session::Session> session;                            // required
  std::shared_ptr<repositories::AuthRepository> auths;                  // required
  std::shared_ptr<repositories::SyncStateRepository> sync_states;       // required
  std::shared_ptr<repositories::SyncItemRepository> sync_items;         // required
  std::shared_ptr<repositories::DeviceRepository> devices;              // required
  std::shared_ptr<repositories::LayoutRepository> layouts;              // required
  std::shared_ptr<repositories::UserRepository> users;                  // kept; users do not travel
  std::shared_ptr<repositories::ChannelsRepository> channels;           // required
  std::shared_ptr<repositories::ProfilesRepository> profiles;           // required
  std::shared_ptr<repositories::HubRepository> hubs;                    // required
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;    // required
  std::shared_ptr<repositories::HubProfilesRepository> hub_profiles;    // required
  std::shared_ptr<repositories::InstallationRepository> installations;  // required
  std::shared_ptr<clients::SyncClient> client;                          // required
  // The journal of the user's edits, the notifier's journal; none: StartListeners logs and
  // does nothing.
  std::shared_ptr<repositories::SyncJournal> journal;
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;  // none: no "sync_failed"
  // The quiet time after the last journalled edit before a sync runs, and the first wait before
  // a failed sync is tried again.
  Duration debounce = std::chrono::seconds(2);
  // The longest wait before a failed sync is tried again (the periodic sync's interval).
  Duration retry_max = std::chrono::minutes(10);
  // The clock of the debounce and retry timers; the system clock when null. Must outlive the
  // service.
  Clock* clock = nullptr;
};

// The sync service (the interface is services::SyncService):
//   Sync            without a stored cloud access token: logs and returns no error. Otherwise
//                   one sync as above (with force, both watermarks are reset first). Returned
//                   errors: those of the sync state, installation and sync item reads
//                   (ErrSyncNoInstallation when none is stored) and of the cloud call, each after
//                   "sync_failed" was tracked; store failures of single records are only logged.
//   StartListeners  from now on each commit the journal recorded a change in re-arms the
//                   debounce timer, and a sync that fails at the cloud while journalled changes
//                   wait arms the retry timer; the syncs of both timers run with ctx. Call it
//                   once.
std::shared_ptr<SyncService> NewSyncService(SyncServiceDeps deps);

}  // namespace tamblo::services
