// A hub's first sync of an account with 200 cameras (each with two channels of two profiles)
// into an empty store, through the real sync service and sync client against the cloud
// stand-in's own records over HTTPS, against the store's own bulk write of the same rows in one
// unit of work: the floor that storing them costs at the least. The cloud exchange alone (the
// sync client's call) is measured too, to show how much of the sync it is. Prints the three and
// the ratio sync / floor (in time).
//
//   build/bench/first_sync_bench
// The stores live in a fresh folder under $TMPDIR (default /tmp), removed at the end; the
// stand-in runs on 127.0.0.1 for the length of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/sync_client.h"
#include "hub/database/database.h"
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
#include "hub/services/sync_service.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"
#include "platform/httpclient/client.h"
#include "quiet_logs.h"
#include "testing/peers/cloud.h"
#include "times_reporter.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;
namespace runtime = clients::runtime;

constexpr int kCameras = 200;
constexpr int kChannels = 2;  // per camera
constexpr int kProfiles = 2;  // per channel
// Each camera brings one device row, two channel rows and four profile rows, so this is 200 * (1 +
// 2 * (1 + 2)) = 1400. It counts only these three kinds, not the installation or the sign-in that
// Store writes for itself.
constexpr int kRows = kCameras * (1 + kChannels * (1 + kProfiles));
constexpr char kHubID[] = "0a1b2c3d-0000-4000-8000-000000000001";

// The kind goes into the first group and the number into the last, so ID(1, 5) and ID(2, 5)
// differ. The same arguments give the same text again, which is how a channel or profile record
// names its parent without looking it up.
std::string ID(int kind, int n) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", kind, n);
  return text;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// One migrated, empty store in its own folder with the repositories the sync service uses.
class Store {
 public:
  // The order matters: the database is opened first, the session and the notifier are made from it
  // or beside it, and the repositories take all three. The journal needs sync_items_, and the
  // notifier gets the journal before it is passed to any repository.
  explicit Store(const fs::path& dir) : dir_{dir} {
    fs::create_directories(dir);
    auto db = database::InitDB((dir / "default.db").string());
    if (!db) Die("InitDB: " + db.error().message());
    db_ = *db;
    session_ = session::NewStoreSession(db_);
    notifier_ = session::NewChangeNotifier();
    auths_ = repositories::NewAuthRepository(db_);
    sync_states_ = repositories::NewSyncStateRepository(db_);
    sync_items_ = repositories::NewSyncItemRepository(db_);
    journal_ = repositories::NewSyncJournal(sync_items_);
    notifier_->SetJournal(journal_);
    installations_ = repositories::NewInstallationRepository(db_);
    users_ = repositories::NewUserRepository(db_, session_, notifier_);
    devices_ = repositories::NewDeviceRepository(db_, session_, notifier_);
    channels_ = repositories::NewChannelsRepository(db_, session_, notifier_);
    profiles_ = repositories::NewProfilesRepository(db_, session_, notifier_);
    layouts_ = repositories::NewLayoutRepository(db_, session_, notifier_);
    hubs_ = repositories::NewHubRepository(db_, session_, notifier_);
    hub_channels_ = repositories::NewHubChannelRepository(db_, session_, notifier_);
    hub_profiles_ = repositories::NewHubProfileRepository(db_, session_, notifier_);
    const Context ctx;
    // The installation and the sign-in are stored here, in the constructor, so that OnFreshStores
    // writes them while the timer is paused and they do not count towards the sync.
    models::Installation installation;
    installation.ID = kHubID;
    installation.Platform = "linux";
    if (!installations_->Save(ctx, installation)) Die("cannot store the installation");
    models::Auth auth;
    auth.AccessToken = "stand-in token";  // the sync client sends its own
    if (!auths_->Save(ctx, auth)) Die("cannot store the sign-in");
  }
  // Builds a sync service over this store's own repositories and keeps it in service_. The
  // reference holds until the next call replaces that service or the store is destroyed.
  // BM_FirstSync calls this inside its timed step, so building the service is part of its figure.
  services::SyncService& Service(std::shared_ptr<clients::SyncClient> client) {
    service_ = services::NewSyncService({.session = session_,
                                         .auths = auths_,
                                         .sync_states = sync_states_,
                                         .sync_items = sync_items_,
                                         .devices = devices_,
                                         .layouts = layouts_,
                                         .users = users_,
                                         .channels = channels_,
                                         .profiles = profiles_,
                                         .hubs = hubs_,
                                         .hub_channels = hub_channels_,
                                         .hub_profiles = hub_profiles_,
                                         .installations = installations_,
                                         .client = std::move(client),
                                         .journal = journal_});
    return *service_;
  }

  // Whether every camera row arrived.
  bool Complete() const {
    // Compares row counts only, not contents: 200 devices, 400 channels and 800 profiles, together
    // kRows. Rows marked deleted count too, and a read that fails makes the answer false rather
    // than ending the run.
    const Context ctx;
    auto d = devices_->GetAllIncludeDeleted(ctx);
    auto c = channels_->GetAllIncludeDeleted(ctx);
    auto p = profiles_->GetAllIncludeDeleted(ctx);
    return d && c && p && d->size() == kCameras && c->size() == kCameras * kChannels &&
           p->size() == kCameras * kChannels * kProfiles;
  }

  // Declared first, so that the folder is removed once everything over it has closed.
  struct Folder {
    fs::path path;
    // Members are destroyed in reverse order, so service_ goes first, then the repositories, then
    // db_, and this last. The error_code form keeps a failed removal from throwing out of a
    // destructor.
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir_;
  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
  std::shared_ptr<repositories::SyncJournal> journal_;
  std::shared_ptr<repositories::AuthRepository> auths_;
  std::shared_ptr<repositories::SyncStateRepository> sync_states_;
  std::shared_ptr<repositories::SyncItemRepository> sync_items_;
  std::shared_ptr<repositories::InstallationRepository> installations_;
  std::shared_ptr<repositories::UserRepository> users_;
  std::shared_ptr<repositories::DeviceRepository> devices_;
  std::shared_ptr<repositories::ChannelsRepository> channels_;
  std::shared_ptr<repositories::ProfilesRepository> profiles_;
  std::shared_ptr<repositories::LayoutRepository> layouts_;
  std::shared_ptr<repositories::HubRepository> hubs_;
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  std::shared_ptr<repositories::HubProfilesRepository> hub_profiles_;
  std::shared_ptr<services::SyncService> service_;
};

// The stand-in with the account's cameras, and a sync client signed in to it.
class Cloud {
 public:
  // Fills the account with one PutRecord call per row, 1400 in all, each parent before its
  // children, and signs in last. All of this happens once, when TheCloud is first called.
  Cloud() {
    auto started = testing::peers::CloudStandIn::Start();
    if (!started) Die("cloud stand-in: " + started.error().message());
    cloud_ = std::move(*started);
    const std::string email = cloud_->DemoAccount().email;
    const int64_t t = 1767225600000;
    for (int d = 0; d < kCameras; ++d) {
      const std::string host = "192.0.2." + std::to_string(d % 250 + 1);
      Put(email, "devices",
          {{"id", ID(1, d)},
           {"name", "Camera " + std::to_string(d)},
           {"deviceType", "onvif"},
           {"url", "http://" + host + "/onvif/device_service"},
           {"host", host},
           {"manufacturer", "Acme"},
           {"model", "Dome 4K"},
           {"username", "admin"},
           {"password", "s3cret"},
           {"createdAt", t},
           {"modifiedAt", t},
           {"deleted", false}});
      for (int c = 0; c < kChannels; ++c) {
        // Numbers the channels across the whole account, so that IDs stay unique: camera 3 has
        // channels 6 and 7, and channel 7 has profiles 14 and 15. Channels end at 399 and profiles
        // at 799.
        const int cn = d * kChannels + c;
        Put(email, "channels",
            {{"id", ID(2, cn)},
             {"deviceId", ID(1, d)},
             {"name", "Channel " + std::to_string(c + 1)},
             {"sourceToken", "VideoSource_" + std::to_string(c + 1)},
             {"isMotionDetectionEnabled", true},
             {"createdAt", t},
             {"modifiedAt", t},
             {"deleted", false}});
        for (int p = 0; p < kProfiles; ++p) {
          Put(email, "profiles",
              {{"id", ID(3, cn * kProfiles + p)},
               {"channelId", ID(2, cn)},
               {"name", p == 0 ? "mainStream" : "subStream"},
               {"token", "Profile_" + std::to_string(p + 1)},
               {"url", "rtsp://" + host + ":554/Streaming/Channels/" + std::to_string(101 + p)},
               {"width", p == 0 ? 3840 : 640},
               {"height", p == 0 ? 2160 : 360},
               {"transport", "tcp"},
               {"createdAt", t},
               {"modifiedAt", t},
               {"deleted", false}});
        }
      }
    }
    // Needs cloud_ to be set, since the sign-in reads the address, the account and the CA file
    // from it.
    client_ = SignedInClient();
  }

  // The reference may be kept for the length of a benchmark, because the one Cloud is a static
  // that lives until the program exits.
  const std::shared_ptr<clients::SyncClient>& client() const { return client_; }

 private:
  void Put(const std::string& email, const char* kind, const nlohmann::json& record) {
    if (auto s = cloud_->PutRecord(email, kind, record.dump()); !s) {
      Die(std::string("PutRecord ") + kind + ": " + s.error().message());
    }
  }

  std::shared_ptr<clients::SyncClient> SignedInClient() const {
    const auto& demo = cloud_->DemoAccount();
    auto signed_in = platform::http::NewClient()->Do(
        Context(),
        {.method = "POST",
         .url = cloud_->core_url() + "/api/auth/signin",
         .headers = {{"Content-Type", "application/json"}},
         .body = nlohmann::json{{"email", demo.email}, {"password", demo.password}}.dump(),
         .timeout = std::chrono::seconds(20),
         .ca_file = cloud_->ca_file()});
    if (!signed_in) Die("sign-in: " + signed_in.error().message());
    // A reply without accessToken yields an empty string here. The HTTP status is not looked at; a
    // sign-in refused with a JSON body is caught by the empty token, and the body is printed as
    // the reason.
    const std::string token = nlohmann::json::parse(signed_in->body).value("accessToken", "");
    if (token.empty()) Die("sign-in: " + signed_in->body);
    // The editor runs on later requests, after this function has returned, so it captures the
    // token by value.
    auto core = clients::core_api::NewClientWithResponses(
        cloud_->core_url(),
        {runtime::WithHTTPClient(runtime::NewHTTPSender({.ca_file = cloud_->ca_file()})),
         runtime::WithRequestEditorFn([token](const Context&, runtime::Request& req) -> Status {
           req.SetHeader("Authorization", "Bearer " + token);
           return OkStatus();
         })});
    if (!core) Die("core client: " + core.error().message());
    return clients::NewSyncClient(*core);
  }

  std::unique_ptr<testing::peers::CloudStandIn> cloud_;
  std::shared_ptr<clients::SyncClient> client_;
};

Cloud& TheCloud() {
  static Cloud cloud;
  return cloud;
}

// mkdtemp writes the unique suffix over the X's in place, which is why the path is built in a
// modifiable string. An empty TMPDIR counts as unset. Later calls return the same folder, and the
// first call creates it even if it comes from the cleanup in main.
fs::path Scratch() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/first_sync_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// Runs step on a fresh empty store in every iteration, timing only step, and checks that the
// store then holds every camera row.
void OnFreshStores(benchmark::State& state, const char* name,
                   const std::function<Status(Store&)>& step) {
  bench::QuietLogs();
  // Numbers the stores within one call: sync0, sync1 and so on. The count restarts when the
  // library calls the benchmark again with more iterations; the names are free by then, as each
  // store removes its folder when it is destroyed.
  int n = 0;
  for (auto _ : state) {
    // The timer runs only around step. Opening and migrating the store happen before it is
    // resumed, and the row check after it is paused again. The inner block makes the store close
    // and its folder go while the timer is still paused.
    state.PauseTiming();
    {
      Store store(Scratch() / (name + std::to_string(n++)));
      state.ResumeTiming();
      Status st = step(store);
      state.PauseTiming();
      // A failed step is reported with its own message, and one that succeeded but left rows
      // missing with a fixed text. SkipWithError does not leave the loop by itself, hence the
      // break.
      if (!st || !store.Complete()) {
        state.SkipWithError(st ? "too few rows were stored" : st.error().message().c_str());
        break;
      }
    }
    // The next iteration begins with PauseTiming, which expects a running timer.
    state.ResumeTiming();
  }
  // Makes the library report rows per second: 10 iterations count as 14000 items.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Each iteration syncs into a store that has never synced, so the whole account is fetched and
// written every time. The client is shared by all iterations, and its sign-in is not timed.
void BM_FirstSync(benchmark::State& state) {
  const auto& client = TheCloud().client();
  OnFreshStores(state, "sync",
                [&](Store& store) { return store.Service(client).Sync(Context(), false); });
}

void BM_CloudExchange(benchmark::State& state) {
  bench::QuietLogs();
  const auto& client = TheCloud().client();
  for (auto _ : state) {
    auto reply = client->Sync(Context(), {});
    if (!reply || reply->Devices.size() != kCameras) {
      state.SkipWithError("the reply lacks cameras");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_FloorOneUnitOfWork(benchmark::State& state) {
  // Fetched once before any timing, so the floor holds no cloud work, only the copying and writing
  // of these rows.
  auto reply = TheCloud().client()->Sync(Context(), {});
  if (!reply) {
    state.SkipWithError(reply.error().message().c_str());
    return;
  }
  const Context ctx = session::WithOrigin(Context(), session::OriginSync);
  OnFreshStores(state, "floor", [&](Store& store) {
    // The rows are written as they came; CreateOrUpdate may fill in what it stores.
    clients::SyncResponse rows = *reply;
    // The writes use tx, the context the transaction hands in, rather than ctx, so that they
    // belong to the one unit of work. Devices go before channels and channels before profiles,
    // since each row names its parent. The first write that fails ends the step with its status.
    return store.session_->Transaction(ctx, [&](const Context& tx) -> Status {
      for (auto& d : rows.Devices) TAMBLO_RETURN_IF_ERROR(store.devices_->CreateOrUpdate(tx, d));
      for (auto& c : rows.Channels) TAMBLO_RETURN_IF_ERROR(store.channels_->CreateOrUpdate(tx, c));
      for (auto& p : rows.Profiles) TAMBLO_RETURN_IF_ERROR(store.profiles_->CreateOrUpdate(tx, p));
      return OkStatus();
    });
  });
}

}  // namespace
}  // namespace tamblo

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("FirstSync/200cameras", tamblo::BM_FirstSync)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("CloudExchange/200cameras", tamblo::BM_CloudExchange)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Floor/OneUnitOfWork", tamblo::BM_FloorOneUnitOfWork)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  tamblo::bench::TimesReporter reporter;
  if (!tamblo::bench::RunBenchmarks(&argc, argv, reporter)) return 1;

  // The names must match those registered above plus the /real_time that UseRealTime appends.
  const auto sync = reporter.Real("FirstSync/200cameras/real_time");
  const auto exchange = reporter.Real("CloudExchange/200cameras/real_time");
  const auto floor = reporter.Real("Floor/OneUnitOfWork/real_time");
  // The ratio needs only the sync and the floor; the share of the exchange is printed when that
  // figure is there as well. An exchange of 100 ms in a sync of 400 ms prints 25%.
  if (sync && floor) {
    std::printf("\nfirst sync of %d cameras, %d channels, %d profiles (%d rows)\n",
                tamblo::kCameras, tamblo::kCameras * tamblo::kChannels,
                tamblo::kCameras * tamblo::kChannels * tamblo::kProfiles, tamblo::kRows);
    if (exchange)
      std::printf("share of the cloud exchange in the sync: %.0f%%\n", 100 * *exchange / *sync);
    // A sync of 300 ms over a floor of 120 ms prints 2.50, that is, two and a half times the cost
    // of storing the rows alone.
    std::printf("ratio first sync / bulk write in one unit of work: %.2f\n", *sync / *floor);
  }
  // The stores have already removed their own folders, so this takes away the folder that held
  // them. A failed removal is ignored and does not change the exit status.
  std::error_code ec;
  std::filesystem::remove_all(tamblo::Scratch(), ec);
  return 0;
}
