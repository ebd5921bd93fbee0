// Figures of the local store as the daemon uses it, on a real database file:
//   - the read made on every API call that lists cameras: DeviceRepository::GetAll of 50 devices,
//     each with 2 channels of 2 profiles;
//   - a burst of 1,000 device writes whose change events reach a subscriber task, made inside one
//     unit of work and as 1,000 separate statements.
//
//   build/bench/store_bench [--benchmark_filter=...]
// The database lives in a fresh folder under $TMPDIR (default /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "hub/database/database.h"
#include "hub/repositories/device_repository.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"
#include "quiet_logs.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;

// One migrated database in its own folder, with the repository the benchmarks use.
class Store {
 public:
  Store() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto db = database::InitDB((dir_ / "default.db").string());
    if (!db) {
      fprintf(stderr, "InitDB: %s\n", db.error().message().c_str());
      std::abort();
    }
    db_ = *db;
    session_ = session::NewStoreSession(db_);
    notifier_ = session::NewChangeNotifier();
    devices_ = repositories::NewDeviceRepository(db_, session_, notifier_);
  }
  ~Store() {
    devices_.reset();
    session_.reset();
    db_ = database::DB();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
  std::shared_ptr<repositories::DeviceRepository> devices_;
};

models::Device Camera(int n, int channels, int profiles) {
  models::Device d;
  d.Name = "Camera " + std::to_string(n);
  d.URL = "http://192.0.2." + std::to_string(n % 250 + 1) + "/onvif/device_service";
  d.DeviceType = "onvif";
  d.Manufacturer = "Acme";
  d.Model = "IPC-1";
  d.Username = "admin";
  d.Password = "secret";
  for (int c = 0; c < channels; ++c) {
    models::Channel ch;
    ch.Name = "Channel " + std::to_string(c + 1);
    ch.SourceToken = "VideoSource_" + std::to_string(c + 1);
    for (int p = 0; p < profiles; ++p) {
      models::Profile pr;
      pr.Name = p == 0 ? "main" : "sub";
      pr.URL = d.URL + "/stream" + std::to_string(c) + std::to_string(p);
      pr.Width = p == 0 ? 1920 : 640;
      pr.Height = p == 0 ? 1080 : 360;
      pr.Transport = "tcp";
      ch.Profiles.push_back(std::move(pr));
    }
    d.Channels.push_back(std::move(ch));
  }
  return d;
}

using bench::QuietLogs;

void BM_DeviceGetAll(benchmark::State& state) {
  QuietLogs();
  const int devices = static_cast<int>(state.range(0));
  Store store;
  const Context ctx;
  for (int i = 0; i < devices; ++i) {
    models::Device d = Camera(i, 2, 2);
    if (!store.devices_->Create(ctx, d)) std::abort();
  }
  for (auto _ : state) {
    auto all = store.devices_->GetAll(ctx);
    if (!all || static_cast<int>(all->size()) != devices || (*all)[0].Channels.size() != 2 ||
        (*all)[0].Channels[0].Profiles.size() != 2) {
      state.SkipWithError("GetAll returned the wrong tree");
      break;
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * devices);  // devices read
  state.counters["rows_per_call"] = devices * (1 + 2 + 4);
}
BENCHMARK(BM_DeviceGetAll)->Arg(50)->Unit(benchmark::kMicrosecond);

// A subscriber task that reads its queue as the services do and counts what arrives.
class Subscriber {
 public:
  explicit Subscriber(session::ChangeNotifier& notifier)
      : queue_(std::make_shared<session::ChangeQueue>(1024)) {
    notifier.Subscribe(models::ObjectTypeDevice, session::OriginAny, queue_);
    reader_ = std::jthread([this] {
      while (queue_->Receive()) received_.fetch_add(1, std::memory_order_release);
    });
  }
  ~Subscriber() { queue_->Close(); }

  // Waits until n events in all have arrived.
  void WaitFor(int64_t n) const {
    while (received_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }

 private:
  std::shared_ptr<session::ChangeQueue> queue_;
  std::atomic<int64_t> received_{0};
  std::jthread reader_;
};

constexpr int kBurst = 1000;

void BM_WriteBurst_OneUnitOfWork(benchmark::State& state) {
  QuietLogs();
  Store store;
  Subscriber subscriber(*store.notifier_);
  const Context ctx = session::WithOrigin(Context(), session::OriginUser);
  int64_t expected = 0;
  for (auto _ : state) {
    Status st = store.session_->Transaction(ctx, [&](const Context& tx) -> Status {
      for (int i = 0; i < kBurst; ++i) {
        models::Device d = Camera(i, 0, 0);
        TAMBLO_RETURN_IF_ERROR(store.devices_->Create(tx, d));
      }
      return OkStatus();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    expected += kBurst;
    subscriber.WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);  // writes with their event delivered
}
BENCHMARK(BM_WriteBurst_OneUnitOfWork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteBurst_SeparateStatements(benchmark::State& state) {
  QuietLogs();
  Store store;
  Subscriber subscriber(*store.notifier_);
  const Context ctx = session::WithOrigin(Context(), session::OriginUser);
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      models::Device d = Camera(i, 0, 0);
      Status st = store.devices_->Create(ctx, d);
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    expected += kBurst;
    subscriber.WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_WriteBurst_SeparateStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamblo
