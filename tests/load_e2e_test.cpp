// The daemon under sustained load: fifty clients add, edit and delete cameras, their channels,
// profiles and hub channels over the local API while the cloud sync runs, and afterwards the
// store holds nothing that points at a deleted record, no segment folder of a deleted camera is
// left, the write-ahead log stayed small throughout and the daemon's memory is back near its level
// from before the load.
//
// TAMBLO_LOAD_SECONDS sets how long the clients write (default 40).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "store_rows.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kClients = 50;

// The resident memory of process pid in KiB (VmRSS), or -1.
int64_t ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::chrono::seconds LoadPeriod() {
  const char* v = std::getenv("TAMBLO_LOAD_SECONDS");
  const int seconds = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 40);
}

// What the clients saw: requests made, and those answered 5xx or not at all (with a sample).
struct Tally {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> failed{0};
  std::mutex mu;
  std::vector<std::string> samples;

  void Fail(const std::string& what) {
    ++failed;
    std::lock_guard lock(mu);
    if (samples.size() < 10) samples.push_back(what);
  }
};

class LoadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedInWithHub(daemon_, token_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 60s); }

  std::string DB() const { return hub_.DataDir() + "/default.db"; }

  // One request; its reply when it came with a status below 500, else null (counted failed).
  std::optional<platform::http::Response> Call(Tally& tally, const std::string& method,
                                               const std::string& path,
                                               const std::string& body = "") const {
    ++tally.requests;
    auto resp = e2e::TryCallAPI(port_, method, path, token_, body);
    if (!resp) {
      tally.Fail(method + " " + path + ": " + resp.error().message());
      return std::nullopt;
    }
    if (resp->status >= 500) {
      tally.Fail(method + " " + path + ": " + std::to_string(resp->status) + " " + resp->body);
      return std::nullopt;
    }
    return std::move(*resp);
  }

  static json Parse(const std::optional<platform::http::Response>& resp) {
    if (!resp || resp->status >= 300) return nullptr;
    return json::parse(resp->body, nullptr, false);
  }

  // What a user's script does with one camera: adds it, renames it, edits its channel, its
  // profile and its hub channel, and (unless keep) deletes it again.
  void CameraCycle(Tally& tally, const std::string& name, bool keep) const {
    const std::string url = "rtsp://" + hub_.ClosedAddress() + "/" + name;
    json add = {{"name", name}, {"url", url}, {"deviceType", "stream"}};
    json id = Parse(Call(tally, "POST", "/api/v1/devices", add.dump()));
    if (!id.is_string()) return;
    const std::string device = id.get<std::string>();

    json stored = Parse(Call(tally, "GET", "/api/v1/devices/" + device));
    if (stored.is_object()) {
      json renamed = stored;
      renamed.erase("channels");
      renamed["name"] = name + "-renamed";
      Call(tally, "PUT", "/api/v1/devices/" + device, renamed.dump());
    }
    std::string channel_id, profile_id;
    if (stored.is_object() && stored.contains("channels") && stored["channels"].is_array() &&
        !stored["channels"].empty()) {
      const json& channel = stored["channels"][0];
      channel_id = channel.value("id", "");
      if (channel.contains("profiles") && channel["profiles"].is_array() &&
          !channel["profiles"].empty()) {
        profile_id = channel["profiles"][0].value("id", "");
      }
    }
    if (!channel_id.empty()) {
      json channel = Parse(Call(tally, "GET", "/api/v1/channels/" + channel_id));
      if (channel.is_object()) {
        channel["name"] = name + "-channel";
        channel.erase("profiles");
        Call(tally, "PUT", "/api/v1/channels/" + channel_id, channel.dump());
      }
    }
    if (!profile_id.empty()) {
      json profile = Parse(Call(tally, "GET", "/api/v1/profiles/" + profile_id));
      if (profile.is_object()) {
        profile["name"] = name + "-profile";
        Call(tally, "PUT", "/api/v1/profiles/" + profile_id, profile.dump());
      }
    }
    json hub_channels = Parse(Call(tally, "GET", "/api/v1/hub-channels"));
    if (hub_channels.is_array()) {
      for (json hc : hub_channels) {
        if (!hc.is_object() || hc.value("channelId", "") != channel_id) continue;
        hc["isMotionDetectionEnabled"] = !hc.value("isMotionDetectionEnabled", true);
        hc.erase("channels");
        hc.erase("hubProfiles");
        Call(tally, "PUT", "/api/v1/hub-channels/" + hc.value("id", ""), hc.dump());
      }
    }
    if (!keep) Call(tally, "DELETE", "/api/v1/devices/" + device);
  }

  // Rows that refer to a record that is gone or deleted, one line each, from the file on disk.
  std::vector<std::string> Orphans() const {
    std::vector<std::string> out;
    struct Check {
      const char* what;
      const char* sql;
    };
    const Check checks[] = {
        {"hub channel without its channel",
         "SELECT id FROM hub_channels hc WHERE coalesce(channel_id, '') != '' AND NOT EXISTS "
         "(SELECT 1 FROM channels c WHERE c.id = hc.channel_id AND (c.deleted = 0 OR hc.deleted "
         "= 1))"},
        {"hub profile without its hub channel",
         "SELECT id FROM hub_profiles hp WHERE NOT EXISTS (SELECT 1 FROM hub_channels hc WHERE "
         "hc.id = hp.hub_channel_id AND (hc.deleted = 0 OR hp.deleted = 1))"},
        {"hub profile without its profile",
         "SELECT id FROM hub_profiles hp WHERE NOT EXISTS (SELECT 1 FROM profiles p WHERE p.id = "
         "hp.profile_id AND (p.deleted = 0 OR hp.deleted = 1))"},
        {"channel without its camera",
         "SELECT id FROM channels c WHERE NOT EXISTS (SELECT 1 FROM devices d WHERE d.id = "
         "c.device_id AND (d.deleted = 0 OR c.deleted = 1))"},
        {"profile without its channel",
         "SELECT id FROM profiles p WHERE NOT EXISTS (SELECT 1 FROM channels c WHERE c.id = "
         "p.channel_id AND (c.deleted = 0 OR p.deleted = 1))"},
        {"hub link without its camera",
         "SELECT device_id FROM hub_devices hd WHERE NOT EXISTS (SELECT 1 FROM devices d WHERE "
         "d.id = hd.device_id AND d.deleted = 0)"},
    };
    for (const Check& c : checks) {
      for (const std::string& row : e2e::StoreRows(DB(), c.sql)) {
        out.push_back(std::string(c.what) + ": " + row);
      }
    }
    return out;
  }

  // Segment folders (hub channel, or hub channel/profile) that no live hub profile is served from.
  std::vector<std::string> FoldersOfDeletedStreams() const {
    std::set<std::string> live;
    for (const std::string& row : e2e::StoreRows(
             DB(),
             "SELECT hc.id || '/' || hp.profile_id FROM hub_profiles hp JOIN hub_channels hc ON "
             "hc.id = hp.hub_channel_id WHERE hp.deleted = 0 AND hc.deleted = 0")) {
      live.insert(row);
      live.insert(row.substr(0, row.find('/')));
    }
    std::vector<std::string> out;
    const std::filesystem::path root = hub_.DataDir() + "/segments";
    std::error_code ec;
    for (const auto& channel : std::filesystem::directory_iterator(root, ec)) {
      const std::string hc = channel.path().filename().string();
      if (!live.contains(hc)) out.push_back(hc);
      for (const auto& profile : std::filesystem::directory_iterator(channel.path(), ec)) {
        const std::string path = hc + "/" + profile.path().filename().string();
        if (!live.contains(path)) out.push_back(path);
      }
    }
    return out;
  }

  e2e::HubProcesses hub_{"load_e2e"};
  std::optional<platform::process::Child> daemon_;
  std::string token_;
  int port_ = 0;
};

TEST_F(LoadE2ETest, FiftyWritingClientsLeaveNoOrphanNoFolderOfADeletedCameraASmallLogAndNoGrowth) {
  const int pid = daemon_->pid();

  // A few cycles per client first, so that what the daemon sets up on first use (its request
  // threads, the sync's client) is there and its bounded caches (each store connection's pages
  // and statements) have filled before the level is taken.
  {
    Tally warm;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 3; ++i) {
          CameraCycle(warm, "warm-" + std::to_string(c) + "-" + std::to_string(i), false);
        }
      });
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(warm.failed.load(), 0) << ::testing::PrintToString(warm.samples);
  }
  const int64_t before = ResidentKiB(pid);
  ASSERT_GT(before, 0);

  // Each client looks at the log after each of its cycles; the first asks for a sync before
  // each of its own.
  std::atomic<uintmax_t> largest_wal{0};
  auto watch_wal = [&] {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(DB() + "-wal", ec);
    uintmax_t seen = largest_wal;
    while (!ec && size > seen && !largest_wal.compare_exchange_weak(seen, size)) {
    }
  };
  Tally tally;
  const auto until = Clock::now() + LoadPeriod();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; Clock::now() < until; ++i) {
        if (c == 0) Call(tally, "POST", "/api/v1/sync");
        // A few cameras of the first clients stay, so that the store is not empty afterwards.
        CameraCycle(tally, "load-" + std::to_string(c) + "-" + std::to_string(i),
                    /*keep=*/c < 5 && i == 0);
        watch_wal();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const uintmax_t wal = largest_wal.load();
  std::cout << "requests: " << tally.requests.load() << ", failed: " << tally.failed.load()
            << ", largest log: " << (wal >> 20) << " MiB, memory before: " << before / 1024
            << " MiB, at the end of the load: " << ResidentKiB(pid) / 1024 << " MiB\n";

  EXPECT_EQ(tally.failed.load(), 0) << ::testing::PrintToString(tally.samples) << "\nthe log says: "
                                    << ::testing::PrintToString(hub_.LogLines("Failed to"));
  EXPECT_GT(tally.requests.load(), 1000);
  EXPECT_LT(wal, uintmax_t{64} << 20) << "the log reached " << (wal >> 20) << " MiB";

  // Once the daemon has stopped the streams of the deleted cameras.
  std::vector<std::string> folders;
  EXPECT_TRUE(tamblo::testing::Eventually(
      [&] {
        folders = FoldersOfDeletedStreams();
        return folders.empty();
      },
      60s))
      << ::testing::PrintToString(folders);
  EXPECT_THAT(Orphans(), ::testing::IsEmpty());
  EXPECT_EQ(e2e::StoreRows(DB(), "SELECT count(*) FROM devices WHERE deleted = 0"),
            std::vector<std::string>{"5"});

  // Memory returns to within half of its level once the hub has settled (it grew to several
  // times its level and stayed there while the allocator kept what the load had freed).
  int64_t after = 0;
  const bool settled = tamblo::testing::Eventually(
      [&] {
        after = ResidentKiB(pid);
        return after > 0 && after * 2 <= before * 3;
      },
      90s);
  std::cout << "memory after settling: " << after / 1024 << " MiB\n";
  EXPECT_TRUE(settled) << "memory " << after / 1024 << " MiB, before the load " << before / 1024
                       << " MiB";
}

}  // namespace
}  // namespace tamblo
