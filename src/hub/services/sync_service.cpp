#include "hub/services/sync_service.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/models/object_type.h"

namespace tamblo::services {

namespace {

constexpr std::string_view kTag = "sync_service";
constexpr int64_t kNanosPerSecond = 1'000'000'000;

using IDSet = std::set<std::string>;

int64_t UnixNanos(const models::Timestamp& t) {
  return t.UnixSeconds() * kNanosPerSecond + t.Nanoseconds();
}

models::Timestamp FromUnixNanos(int64_t ns) {
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return models::Timestamp::FromUnix(seconds, nanos);
}

// One kind of record as the deletion step handles it: its names in log lines, its repository
// and its ID list in the reply.
template <class R, class Repo>
struct Kind {
  std::string_view one;   // "hub channel"
  std::string_view many;  // "hub channels"
  std::shared_ptr<Repo> repo;
  std::optional<std::vector<std::string>> clients::SyncResponse::*ids;
  std::vector<R> clients::SyncRecords::*records;
};

// What a run knows about the local records of one kind before its request is sent.
struct Before {
  // The IDs stored then, deleted ones included; none when they could not be read.
  std::optional<IDSet> stored;
  // The IDs the request carries.
  IDSet sent;
};

class SyncServiceImpl final : public SyncService,
                              public std::enable_shared_from_this<SyncServiceImpl> {
 public:
  explicit SyncServiceImpl(SyncServiceDeps deps)
      : d_(std::move(deps)), clock_(d_.clock != nullptr ? d_.clock : &SystemClock()) {}

  ~SyncServiceImpl() override {
    {
      MutexLock lock(timer_mu_);
      stopping_ = true;
      timer_.Stop();
    }
    if (listening_) d_.journal->SetOnRecorded(nullptr);
    syncs_.Wait();
  }

  void StartListeners(const Context& ctx) override {
    if (d_.journal == nullptr) {
      logger::Error(kTag, "No change journal, cannot start listeners.");
      return;
    }
    {
      MutexLock lock(timer_mu_);
      if (app_ctx_) return;
      app_ctx_ = ctx;
    }
    logger::Info(kTag, "Starting database change listeners...");
    d_.journal->SetOnRecorded([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->ScheduleSync();
    });
    listening_ = true;
    logger::Info(kTag, "SyncService listeners started.");
  }

  Status Sync(const Context& caller_ctx, bool force) override {
    if (!HasAccessToken(caller_ctx)) {
      logger::Info(kTag, "Skipping sync - no valid backend access token");
      return OkStatus();
    }
    const Context ctx = session::WithOrigin(caller_ctx, session::OriginSync);

    if (force) {
      if (auto s = d_.sync_states->ResetSyncState(ctx); !s) {
        logger::Error(kTag, "Failed to reset sync state: {}", s.error());
        return s.error();
      }
      logger::Info(kTag, "Sync state reset for forced sync");
    }
    auto state = d_.sync_states->GetSyncState(ctx);
    if (!state) {
      logger::Error(kTag, "Failed to get sync state: {}", state.error());
      return Failed(ctx, state.error());
    }
    auto installation = d_.installations->Get(ctx);
    if (!installation || !installation->has_value()) {
      Error err = installation ? ErrSyncNoInstallation : installation.error();
      logger::Error(kTag, "Failed to get installation: {}", err);
      return Failed(ctx, err);
    }
    const std::string hub_id = (*installation)->ID;
    logger::Debug(kTag, "Sync state lastUpdateTime: {}, lastLocalSyncedTime: {}",
                  state->LastUpdateTime, state->LastLocalSyncedTime);

    // The stored IDs are taken before the journal is read: a record that appears later was not
    // known to this request, and the reply's ID lists cannot speak for it.
    std::array<Before, 7> before;
    ReadStoredIDs(ctx, before);

    auto items = d_.sync_items->GetAllModifiedAfter(ctx, FromUnixNanos(state->LastLocalSyncedTime));
    if (!items) {
      logger::Error(kTag, "Failed to get all sync items modified after the last sync: {}",
                    items.error());
      return Failed(ctx, items.error());
    }

    // covered: the newest change this request speaks for. held: the oldest change that must be
    // sent again (a record that could not be read for a reason other than being gone).
    int64_t covered = state->LastLocalSyncedTime;
    std::optional<int64_t> held;
    auto hold = [&held](int64_t changed) { held = held ? std::min(*held, changed) : changed; };
    clients::SyncRequest request;
    request.Timestamp = state->LastUpdateTime;
    for (const models::SyncItem& item : *items) {
      const int64_t changed = UnixNanos(item.UpdatedAt);
      covered = std::max(covered, changed);
      if (!AddToRequest(ctx, item, request, before)) hold(changed);
    }

    auto reply = d_.client->Sync(ctx, request);
    if (!reply) return Failed(ctx, reply.error());

    if (!reply->Errors.empty()) {
      std::vector<std::string> texts;
      for (const clients::SyncError& e : reply->Errors) {
        texts.push_back(e.String());
        logger::Warning(kTag, "Backend rejected a record: {}", texts.back());
      }
      logger::Warning(kTag,
                      "Sync completed with {} rejected record(s); the rest of the batch was "
                      "applied",
                      texts.size());
      Track(ctx, fmt::format("{} record(s) rejected: [{}]", texts.size(), fmt::join(texts, " ")));
      // The refusals do not say which record they are about: every change of this request is
      // sent again.
      for (const models::SyncItem& item : *items) hold(UnixNanos(item.UpdatedAt));
    }

    const int not_stored = SaveResponse(ctx, *reply, hub_id);
    HandleDeletions(ctx, *reply, before, covered);

    int64_t last_update = reply->Timestamp;
    if (not_stored > 0) {
      logger::Warning(kTag,
                      "{} record(s) of the cloud could not be stored; they are asked for "
                      "again in the next sync",
                      not_stored);
      last_update = state->LastUpdateTime;
    }
    int64_t last_local = covered;
    if (held) {
      // Just before the oldest change to send again, never behind where this run started.
      last_local = std::max(state->LastLocalSyncedTime, std::min(covered, *held - 1));
    }
    if (auto s = d_.sync_states->UpdateSyncState(ctx, last_update, last_local); !s) {
      logger::Error(kTag, "Failed to update sync state: {}", s.error());
    }
    return OkStatus();
  }

 private:
  bool HasAccessToken(const Context& ctx) const {
    auto auth = d_.auths->Get(ctx);
    return auth && auth->has_value() && !(*auth)->AccessToken.value_or("").empty();
  }

  void Track(const Context& ctx, std::string message) const {
    if (d_.analytics == nullptr) return;
    d_.analytics->Track(ctx, analytics::events::kSyncFailed,
                        {{"error_message", std::move(message)}});
  }

  Error Failed(const Context& ctx, Error err) const {
    Track(ctx, fmt::format("{}", err));
    return err;
  }

  // The seven kinds in the order records are stored and deleted; f is called with each Kind
  // and its index.
  template <class F>
  void ForEachKind(F&& f) const {
    using clients::SyncRecords;
    using clients::SyncResponse;
    f(
        Kind<models::Device, repositories::DeviceRepository>{
            "device", "devices", d_.devices, &SyncResponse::DeviceIds, &SyncRecords::Devices},
        0);
    f(
        Kind<models::Channel, repositories::ChannelsRepository>{
            "channel", "channels", d_.channels, &SyncResponse::ChannelIds, &SyncRecords::Channels},
        1);
    f(
        Kind<models::Profile, repositories::ProfilesRepository>{
            "profile", "profiles", d_.profiles, &SyncResponse::ProfileIds, &SyncRecords::Profiles},
        2);
    f(
        Kind<models::Layout, repositories::LayoutRepository>{
            "layout", "layouts", d_.layouts, &SyncResponse::LayoutIds, &SyncRecords::Layouts},
        3);
    f(Kind<models::Hub, repositories::HubRepository>{"hub", "hubs", d_.hubs, &SyncResponse::HubIds,
                                                     &SyncRecords::Hubs},
      4);
    f(Kind<models::HubChannel, repositories::HubChannelsRepository>{"hub channel", "hub channels",
                                                                    d_.hub_channels,
                                                                    &SyncResponse::HubChannelIds,
                                                                    &SyncRecords::HubChannels},
      5);
    f(Kind<models::HubProfile, repositories::HubProfilesRepository>{"hub profile", "hub profiles",
                                                                    d_.hub_profiles,
                                                                    &SyncResponse::HubProfileIds,
                                                                    &SyncRecords::HubProfiles},
      6);
  }

  void ReadStoredIDs(const Context& ctx, std::array<Before, 7>& before) const {
    ForEachKind([&](const auto& kind, int i) {
      auto rows = kind.repo->GetAllIncludeDeleted(ctx);
      if (!rows) {
        logger::Error(kTag, "Failed to get all existing {}: {}", kind.many, rows.error());
        return;
      }
      IDSet ids;
      for (const auto& row : *rows) ids.insert(row.ID);
      before[i].stored = std::move(ids);
    });
  }

  // Appends the record of item to its list in request. False when the record must be sent
  // again later: it exists but could not be read.
  bool AddToRequest(const Context& ctx, const models::SyncItem& item, clients::SyncRequest& request,
                    std::array<Before, 7>& before) const {
    bool ok = true;
    ForEachKind([&](const auto& kind, int i) {
      if (item.ObjectType != ObjectTypeOf(i)) return;
      auto row = kind.repo->GetByIDIncludeDeleted(ctx, item.ObjectId);
      if (!row) {
        // A record deleted for real since is skipped; any other failure is retried next time.
        if (!errors::Is(row.error(), models::ErrRecordNotFound)) {
          logger::Error(kTag, "Failed to read {} {} for sync: {}", kind.one, item.ObjectId,
                        row.error());
          ok = false;
        }
        return;
      }
      StripRelations(*row);
      before[i].sent.insert(row->ID);
      (request.*kind.records).push_back(std::move(*row));
    });
    return ok;
  }

  static const models::ObjectType& ObjectTypeOf(int kind) {
    static const std::array<const models::ObjectType*, 7> kTypes = {
        &models::ObjectTypeDevice,    &models::ObjectTypeChannel, &models::ObjectTypeProfile,
        &models::ObjectTypeLayout,    &models::ObjectTypeHub,     &models::ObjectTypeHubChannel,
        &models::ObjectTypeHubProfile};
    return *kTypes[kind];
  }

  static void StripRelations(models::Device& d) { d.Channels.clear(); }
  static void StripRelations(models::Channel& c) { c.Profiles.clear(); }
  static void StripRelations(models::Hub& h) { h.HubChannels.clear(); }
  static void StripRelations(models::HubChannel& hc) { hc.HubProfiles.clear(); }
  static void StripRelations(models::Profile&) {}
  static void StripRelations(models::Layout&) {}
  static void StripRelations(models::HubProfile&) {}

  // Whether a reply record of kind i belongs on this hub.
  bool Belongs(const Context&, const models::Hub& hub, const std::string& hub_id) const {
    return hub.ID == hub_id;
  }
  bool Belongs(const Context&, const models::HubChannel& hc, const std::string& hub_id) const {
    return hc.HubID == hub_id;
  }
  bool Belongs(const Context& ctx, const models::HubProfile& hp, const std::string& hub_id) const {
    auto hc = d_.hub_channels->GetByID(ctx, hp.HubChannelID);
    return hc && hc->HubID == hub_id;
  }
  template <class R>
  bool Belongs(const Context&, const R&, const std::string&) const {
    return true;
  }

  // Stores the reply's records kind by kind in one unit of work, so that the store holds all of
  // them or none; returns how many could not be stored (all of them when the unit of work
  // failed).
  int SaveResponse(const Context& ctx, clients::SyncResponse& reply,
                   const std::string& hub_id) const {
    int failed = 0;
    int total = 0;
    Status st = d_.session->Transaction(ctx, [&](const Context& tx) -> Status {
      ForEachKind([&](const auto& kind, int) {
        for (auto& row : reply.*kind.records) {
          if (!Belongs(tx, row, hub_id)) continue;
          ++total;
          if (auto s = kind.repo->CreateOrUpdate(tx, row); !s) {
            logger::Error(kTag, "failed to save {}: {}", kind.one, s.error());
            ++failed;
          }
        }
      });
      return OkStatus();
    });
    if (!st) {
      logger::Error(kTag, "failed to store the records of the reply: {}", st.error());
      return total;
    }
    return failed;
  }

  // Deletes the local records the cloud no longer lists. Only a kind the reply lists counts,
  // and of it only records stored before the request, not carried by it, and without a change
  // newer than covered (nanoseconds) still to be sent.
  void HandleDeletions(const Context& ctx, const clients::SyncResponse& reply,
                       const std::array<Before, 7>& before, int64_t covered) const {
    auto pending = d_.sync_items->GetAllModifiedAfter(ctx, FromUnixNanos(covered));
    if (!pending) {
      logger::Error(kTag, "Failed to get the local changes not yet sent, keeping every record: {}",
                    pending.error());
      return;
    }
    IDSet changed;
    for (const models::SyncItem& item : *pending) changed.insert(item.ObjectId);
    ForEachKind([&](const auto& kind, int i) {
      const auto& listed = reply.*kind.ids;
      if (!listed || !before[i].stored) return;
      const IDSet keep(listed->begin(), listed->end());
      for (const std::string& id : *before[i].stored) {
        if (keep.contains(id) || before[i].sent.contains(id) || changed.contains(id)) continue;
        auto s = kind.repo->Delete(ctx, id);
        if (!s && !errors::Is(s.error(), models::ErrRecordNotFound)) {
          logger::Error(kTag, "Failed to delete {} {}: {}", kind.one, id, s.error());
        }
      }
    });
  }

  // Re-arms the debounce timer after a journalled change; when it fires, a sync runs.
  void ScheduleSync() {
    MutexLock lock(timer_mu_);
    if (stopping_ || !app_ctx_) return;
    timer_.Stop();
    timer_ = clock_->AfterFunc(d_.debounce, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->StartDebouncedSync();
    });
    logger::Debug(kTag, "Sync scheduled {} ms after the last change",
                  std::chrono::duration_cast<std::chrono::milliseconds>(d_.debounce).count());
  }

  void StartDebouncedSync() {
    MutexLock lock(timer_mu_);
    if (stopping_ || !app_ctx_) return;
    syncs_.Go("sync", [this, ctx = *app_ctx_] {
      if (auto s = Sync(ctx, false); !s) {
        logger::Error(kTag, "Failed to sync after throttling: {}", s.error());
      }
    });
  }

  const SyncServiceDeps d_;
  Clock* const clock_;
  bool listening_ = false;  // set once by StartListeners

  // Guards only the debounce timer; no store or cloud call runs under it.
  Mutex timer_mu_;
  Timer timer_ GUARDED_BY(timer_mu_);
  std::optional<Context> app_ctx_ GUARDED_BY(timer_mu_);  // the debounced syncs' context
  bool stopping_ GUARDED_BY(timer_mu_) = false;           // set once by the destructor
  TaskGroup syncs_;                                       // the syncs the timer started
};

}  // namespace

std::shared_ptr<SyncService> NewSyncService(SyncServiceDeps deps) {
  return std::make_shared<SyncServiceImpl>(std::move(deps));
}

}  // namespace tamblo::services
