#include "hub/services/sync_service.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One kind of record as a sync handles it: its names in log lines and on the wire, its
// repository, its ID list in the reply and its records in requests and replies.
template <class R, class Repo>
struct Kind {
  std::string_view one;   // "hub channel"
  std::string_view many;  // "hub channels"
  std::string_view wire;  // "hubChannels", the member of the sync bodies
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

// A record of the request that the cloud refused and named.
struct Refused {
  std::string id;
  models::ObjectType type;
};

// What the refusals of a reply say about the request.
struct Refusals {
  std::vector<Refused> named;
  // Some refusal names no record of the request.
  bool unnamed = false;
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
    // One run at a time: each reads the watermarks where the run before left them, so that
    // runs asked for at once never move them back or send a change twice.
    MutexLock run(run_mu_);
    return SyncLocked(session::WithOrigin(caller_ctx, session::OriginSync), force);
  }

 private:
  Status SyncLocked(const Context& ctx, bool force) REQUIRES(run_mu_) {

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
    // sent again (a record that could not be read for a reason other than being gone, or the
    // whole request when the cloud refused records without naming them).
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
    if (!reply) {
      if (!items->empty()) RetryLater();
      return Failed(ctx, reply.error());
    }

    Refusals refusals;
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
      refusals = Identify(reply->Errors, request);
    }
    const bool hold_unnamed = refusals.unnamed && HoldForUnnamed(state->LastLocalSyncedTime);
    if (hold_unnamed) {
      // The refusals do not say which record they are about: every change of this request is
      // sent again.
      for (const models::SyncItem& item : *items) hold(UnixNanos(item.UpdatedAt));
    }

    // The local watermark: past every change this request carried, or just before the oldest
    // one to send again, never behind where this run started.
    auto watermark = [&] {
      if (!held) return covered;
      return std::max(state->LastLocalSyncedTime, std::min(covered, *held - 1));
    };
    const std::optional<int> not_stored =
        Apply(ctx, *reply, hub_id, before, watermark(), refusals.named);
    int64_t last_update = reply->Timestamp;
    if (!not_stored) {
      // Nothing of the reply was stored, so the cloud is asked for it again; the refused
      // records were not journalled again either: they are held back here instead.
      last_update = state->LastUpdateTime;
      for (const Refused& r : refusals.named) {
        for (const models::SyncItem& item : *items) {
          if (item.ObjectId == r.id) hold(UnixNanos(item.UpdatedAt));
        }
      }
    } else if (*not_stored > 0) {
      logger::Warning(kTag,
                      "{} record(s) of the cloud could not be stored; they are asked for "
                      "again in the next sync",
                      *not_stored);
      last_update = state->LastUpdateTime;
    }
    const int64_t last_local = watermark();
    if (hold_unnamed) {
      held_for_unnamed_ = last_local;
    } else {
      held_for_unnamed_.reset();
    }

    if (auto s = d_.sync_states->UpdateSyncState(ctx, last_update, last_local); !s) {
      logger::Error(kTag, "Failed to update sync state: {}", s.error());
    }
    Succeeded();
    return OkStatus();
  }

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
    f(Kind<models::Device, repositories::DeviceRepository>{"device", "devices", "devices",
                                                           d_.devices, &SyncResponse::DeviceIds,
                                                           &SyncRecords::Devices},
      0);
    f(Kind<models::Channel, repositories::ChannelsRepository>{"channel", "channels", "channels",
                                                              d_.channels,
                                                              &SyncResponse::ChannelIds,
                                                              &SyncRecords::Channels},
      1);
    f(Kind<models::Profile, repositories::ProfilesRepository>{"profile", "profiles", "profiles",
                                                              d_.profiles,
                                                              &SyncResponse::ProfileIds,
                                                              &SyncRecords::Profiles},
      2);
    f(Kind<models::Layout, repositories::LayoutRepository>{"layout", "layouts", "layouts",
                                                           d_.layouts, &SyncResponse::LayoutIds,
                                                           &SyncRecords::Layouts},
      3);
    f(Kind<models::Hub, repositories::HubRepository>{"hub", "hubs", "hubs", d_.hubs,
                                                     &SyncResponse::HubIds, &SyncRecords::Hubs},
      4);
    f(Kind<models::HubChannel, repositories::HubChannelsRepository>{"hub channel", "hub channels",
                                                                    "hubChannels", d_.hub_channels,
                                                                    &SyncResponse::HubChannelIds,
                                                                    &SyncRecords::HubChannels},
      5);
    f(Kind<models::HubProfile, repositories::HubProfilesRepository>{"hub profile", "hub profiles",
                                                                    "hubProfiles", d_.hub_profiles,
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

  // Which records of request the refusals name. The cloud names a record by its "id" or by its
  // kind and position in the request ("kind", "index"), both in the refusal's details; a refusal
  // naming neither, or a record the request does not carry, names none.
  Refusals Identify(const std::vector<clients::SyncError>& errors,
                    const clients::SyncRequest& request) const {
    Refusals out;
    for (const clients::SyncError& e : errors) {
      std::optional<Refused> named;
      const auto& info = e.AdditionalInfo;
      const bool has_info = info && info->is_object();
      const std::string id = has_info && info->contains("id") && (*info)["id"].is_string()
                                 ? Lower((*info)["id"].get<std::string>())
                                 : "";
      const std::string wire = has_info && info->contains("kind") && (*info)["kind"].is_string()
                                   ? (*info)["kind"].get<std::string>()
                                   : "";
      const bool has_index = has_info && info->contains("index") &&
                             (*info)["index"].is_number_integer() &&
                             (*info)["index"].get<int64_t>() >= 0;
      const size_t index = has_index ? (*info)["index"].get<size_t>() : 0;
      // By its ID first, then by its position.
      ForEachKind([&](const auto& kind, int i) {
        if (named || id.empty() || (!wire.empty() && wire != kind.wire)) return;
        for (const auto& r : request.*kind.records) {
          if (Lower(r.ID) == id) {
            named = Refused{r.ID, ObjectTypeOf(i)};
            return;
          }
        }
      });
      ForEachKind([&](const auto& kind, int i) {
        const auto& records = request.*kind.records;
        if (named || !has_index || wire != kind.wire || index >= records.size()) return;
        if (!records[index].ID.empty()) named = Refused{records[index].ID, ObjectTypeOf(i)};
      });
      if (named) {
        out.named.push_back(std::move(*named));
      } else {
        out.unnamed = true;
      }
    }
    return out;
  }

  // Whether refusals naming no record hold this run's changes back: once, but not again when the
  // run before was held for the same reason and this one started where it left the watermark,
  // so that such refusals never hold back every later change for ever.
  bool HoldForUnnamed(int64_t started_at) REQUIRES(run_mu_) {
    if (held_for_unnamed_ && *held_for_unnamed_ == started_at) {
      logger::Warning(kTag,
                      "The cloud again refused records without naming them; the changes of this "
                      "request are not sent again");
      return false;
    }
    return true;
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

  // Applies the reply in one unit of work, so that the store holds all of it or none: journals
  // the refused records again (so that they, and only they, are sent next time), stores the
  // reply's records and deletes the local records the cloud no longer lists. A record with a
  // change journalled after watermark (nanoseconds), which the next request sends, is neither
  // overwritten nor deleted: what the user changed locally wins over the cloud's older copy.
  // Returns how many records could not be stored, or none when the unit of work failed.
  std::optional<int> Apply(const Context& ctx, clients::SyncResponse& reply,
                           const std::string& hub_id, const std::array<Before, 7>& before,
                           int64_t watermark, const std::vector<Refused>& refused) const {
    int failed = 0;
    Status st = d_.session->Transaction(ctx, [&](const Context& tx) -> Status {
      for (const Refused& r : refused) {
        if (auto item = d_.sync_items->CreateOrUpdateByObjectId(tx, r.id, r.type); !item) {
          logger::Error(kTag, "Failed to journal the refused {} {} again: {}", r.type, r.id,
                        item.error());
          return item.error();
        }
      }
      auto pending = d_.sync_items->GetAllModifiedAfter(tx, FromUnixNanos(watermark));
      if (!pending) {
        logger::Error(kTag, "Failed to get the local changes not yet sent: {}", pending.error());
        return pending.error();
      }
      IDSet changed;
      for (const models::SyncItem& item : *pending) changed.insert(item.ObjectId);
      failed = SaveResponse(tx, reply, hub_id, changed);
      HandleDeletions(tx, reply, before, changed);
      return OkStatus();
    });
    if (!st) {
      logger::Error(kTag, "failed to store the records of the reply: {}", st.error());
      return std::nullopt;
    }
    return failed;
  }

  // Stores the reply's records kind by kind, but for those in changed; returns how many could
  // not be stored.
  int SaveResponse(const Context& tx, clients::SyncResponse& reply, const std::string& hub_id,
                   const IDSet& changed) const {
    int failed = 0;
    ForEachKind([&](const auto& kind, int) {
      for (auto& row : reply.*kind.records) {
        if (!Belongs(tx, row, hub_id)) continue;
        if (changed.contains(row.ID)) {
          logger::Debug(kTag, "Keeping the local {} {}: it has a change not yet sent", kind.one,
                        row.ID);
          continue;
        }
        KeepLocalOnlyFields(tx, row);
        if (auto s = kind.repo->CreateOrUpdate(tx, row); !s) {
          logger::Error(kTag, "failed to save {}: {}", kind.one, s.error());
          ++failed;
        }
      }
    });
    return failed;
  }

  // The cloud's copy of a channel does not carry the profile it shows by default: the local
  // choice stays.
  void KeepLocalOnlyFields(const Context& tx, models::Channel& channel) const {
    if (channel.DefaultProfileID) return;
    if (auto local = d_.channels->GetByIDIncludeDeleted(tx, channel.ID)) {
      channel.DefaultProfileID = local->DefaultProfileID;
    }
  }
  template <class R>
  void KeepLocalOnlyFields(const Context&, R&) const {}

  // Deletes the local records the cloud no longer lists. Only a kind the reply lists counts,
  // and of it only records stored before the request, not carried by it, and not in changed.
  void HandleDeletions(const Context& tx, const clients::SyncResponse& reply,
                       const std::array<Before, 7>& before, const IDSet& changed) const {
    ForEachKind([&](const auto& kind, int i) {
      const auto& listed = reply.*kind.ids;
      if (!listed || !before[i].stored) return;
      const IDSet keep(listed->begin(), listed->end());
      for (const std::string& id : *before[i].stored) {
        if (keep.contains(id) || before[i].sent.contains(id) || changed.contains(id)) continue;
        auto s = kind.repo->Delete(tx, id);
        if (!s && !errors::Is(s.error(), models::ErrRecordNotFound)) {
          logger::Error(kTag, "Failed to delete {} {}: {}", kind.one, id, s.error());
        }
      }
    });
  }

  // Re-arms the debounce timer after a journalled change; when it fires, a sync runs. A retry
  // waiting is replaced, and the back-off starts over.
  void ScheduleSync() {
    MutexLock lock(timer_mu_);
    if (stopping_ || !app_ctx_) return;
    ArmLocked(d_.debounce, TimerKind::kDebounce);
    retry_delay_ = d_.debounce;
    logger::Debug(kTag, "Sync scheduled {} ms after the last change",
                  std::chrono::duration_cast<std::chrono::milliseconds>(d_.debounce).count());
  }

  // After a failed sync with journalled changes waiting: tries again after the back-off, which
  // doubles with each failure from the debounce interval up to retry_max. Nothing is armed while
  // a debounce or a retry is already waiting.
  void RetryLater() {
    MutexLock lock(timer_mu_);
    if (stopping_ || !app_ctx_ || timer_kind_ != TimerKind::kNone) return;
    const Duration delay = retry_delay_;
    retry_delay_ = std::min<Duration>(retry_delay_ * 2, d_.retry_max);
    ArmLocked(delay, TimerKind::kRetry);
    logger::Warning(kTag, "Sync failed with local changes waiting; trying again in {}",
                    text::FormatDuration(delay));
  }

  // After a successful sync: a retry waiting is no longer needed.
  void Succeeded() {
    MutexLock lock(timer_mu_);
    retry_delay_ = d_.debounce;
    if (timer_kind_ != TimerKind::kRetry) return;
    timer_.Stop();
    ++timers_armed_;  // in case it fired already
    timer_kind_ = TimerKind::kNone;
  }

  enum class TimerKind { kNone, kDebounce, kRetry };

  void ArmLocked(Duration d, TimerKind kind) REQUIRES(timer_mu_) {
    timer_.Stop();
    timer_ = clock_->AfterFunc(d, [weak = weak_from_this(), armed = ++timers_armed_] {
      if (auto self = weak.lock()) self->StartTimedSync(armed);
    });
    timer_kind_ = kind;
  }

  // Runs the sync of the timer armed as number armed, unless a later one replaced it.
  void StartTimedSync(uint64_t armed) {
    MutexLock lock(timer_mu_);
    if (stopping_ || !app_ctx_ || armed != timers_armed_) return;
    timer_kind_ = TimerKind::kNone;
    syncs_.Go("sync", [this, ctx = *app_ctx_] {
      if (auto s = Sync(ctx, false); !s) {
        logger::Error(kTag, "Failed to sync after throttling: {}", s.error());
      }
    });
  }

  const SyncServiceDeps d_;
  Clock* const clock_;
  bool listening_ = false;  // set once by StartListeners

  // Guards the timer of the debounce and of the retries; no store or cloud call runs under it.
  Mutex timer_mu_;
  Timer timer_ GUARDED_BY(timer_mu_);
  TimerKind timer_kind_ GUARDED_BY(timer_mu_) = TimerKind::kNone;  // what timer_ waits for
  uint64_t timers_armed_ GUARDED_BY(timer_mu_) = 0;                // numbers the timers
  Duration retry_delay_ GUARDED_BY(timer_mu_) = d_.debounce;       // the next retry's wait
  std::optional<Context> app_ctx_ GUARDED_BY(timer_mu_);           // the timed syncs' context
  bool stopping_ GUARDED_BY(timer_mu_) = false;                    // set once by the destructor
  TaskGroup syncs_;                                                // the syncs the timer started

  // Held by a sync for the whole run; taken before timer_mu_.
  Mutex run_mu_ ACQUIRED_BEFORE(timer_mu_);
  // The local watermark a run left when refusals naming no record held its changes back.
  std::optional<int64_t> held_for_unnamed_ GUARDED_BY(run_mu_);
};

}  // namespace

std::shared_ptr<SyncService> NewSyncService(SyncServiceDeps deps) {
  return std::make_shared<SyncServiceImpl>(std::move(deps));
}

}  // namespace tamblo::services
