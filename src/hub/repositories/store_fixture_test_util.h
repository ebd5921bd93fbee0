// Test support for the repositories: a migrated database in a fresh temporary folder per test,
// a fake clock for the times the store writes, and a change queue subscribed to every record
// kind with every origin. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "hub/database/database.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"
#include "testing/testing.h"

namespace tamblo::repositories::store_testing {

// 2026-03-01T08:15:02Z
inline constexpr int64_t kStartSeconds = 1772352902;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::Options options;
    options.clock = &clock_;
    // A write that waits on a lock fails fast instead of holding the test for five seconds.
    options.busy_timeout = std::chrono::milliseconds(300);
    auto db = database::InitDB(dir_.Sub("default.db"), options);
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    session_ = session::NewStoreSession(db_);
    notifier_ = session::NewChangeNotifier();
    for (const auto& type :
         {models::ObjectTypeDevice, models::ObjectTypeChannel, models::ObjectTypeProfile,
          models::ObjectTypeLayout, models::ObjectTypeUser, models::ObjectTypeHub,
          models::ObjectTypeHubChannel, models::ObjectTypeHubProfile}) {
      notifier_->Subscribe(type, session::OriginAny, events_);
    }
  }

  void TearDown() override {
    session_.reset();
    db_ = database::DB();
  }

  // A plain handle on the shared pool, for arranging and inspecting rows.
  database::Handle H() const { return db_.WithContext(Context::Background()); }

  template <models::Table R>
  int64_t Rows() const {
    auto n = database::Count<R>(H());
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  template <models::Table R>
  std::vector<R> All() const {
    auto rows = database::Find<R>(H());
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<R>{};
  }

  // The events published so far, emptying the queue.
  std::vector<session::ChangeEvent> Events() {
    std::vector<session::ChangeEvent> out;
    while (auto e = events_->TryReceive()) out.push_back(*e);
    return out;
  }

  testing::TempDir dir_{"repositories_test"};
  FakeClock clock_{Time(std::chrono::seconds(kStartSeconds))};
  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
  std::shared_ptr<session::ChangeQueue> events_ = std::make_shared<session::ChangeQueue>(256);
};

}  // namespace tamblo::repositories::store_testing
