// Test support for the hub services: the entity store fixture with the settings, installation
// and user repositories beside it, the services built over them with a recording analytics
// sink, and helpers that make the store refuse a kind of write. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hub/analytics/analytics.h"
#include "hub/analytics/fake_analytics.h"
#include "hub/repositories/config_repository.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/repositories/installation_repository.h"
#include "hub/repositories/user_repository.h"
#include "hub/services/app_config_service.h"
#include "hub/services/device_service.h"
#include "hub/services/entity_services.h"
#include "hub/services/hub_service.h"
#include "hub/services/installation_service.h"

namespace tamblo::services::services_testing {

// Records what the services report.
using FakeAnalytics = analytics::analytics_testing::FakeAnalytics;

class ServicesStoreTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    configs_ = repositories::NewConfigRepository(db_);
    installations_ = repositories::NewInstallationRepository(db_);
    users_ = repositories::NewUserRepository(db_, session_, notifier_);
    InstallationEnvironment environment;
    environment.app_version = "0.9.1";
    environment.collect = [] {
      return sysinfo::SystemInfo{"Debian GNU/Linux 12 (bookworm)", "QEMU Standard PC", "de",
                                 "de_DE"};
    };
    installation_ = NewInstallationService(session_, installations_, nullptr, users_, environment);
    app_config_ = NewAppConfigService(session_, nullptr, configs_, analytics_);
    hub_service_ = NewHubService(session_, hubs_, hub_channels_, hub_profiles_, installation_,
                                 app_config_, analytics_);
    device_service_ = NewDeviceService(session_, devices_, channels_, profiles_, hub_channels_,
                                       hub_profiles_, hub_service_, analytics_);
    channel_service_ = NewChannelService(session_, channels_);
    profile_service_ = NewProfileService(session_, profiles_);
    hub_channel_service_ = NewHubChannelService(session_, hub_channels_, analytics_);
    hub_profile_service_ = NewHubProfileService(session_, hub_profiles_, analytics_);
  }

  void TearDown() override {
    hub_profile_service_.reset();
    hub_channel_service_.reset();
    profile_service_.reset();
    channel_service_.reset();
    device_service_.reset();
    hub_service_.reset();
    app_config_.reset();
    installation_.reset();
    configs_.reset();
    installations_.reset();
    users_.reset();
    EntityStoreTest::TearDown();
  }

  // Stores the installation record with that ID.
  void Install(const std::string& id) {
    models::Installation installation;
    installation.ID = id;
    installation.Platform = "linux";
    auto st = installations_->Save(Context::Background(), installation);
    ASSERT_TRUE(st) << st.error();
  }

  // From now on the store refuses the statements `when` names (for example "INSERT ON
  // hub_profiles"), as a full disk or a broken row would.
  void Refuse(const std::string& name, const std::string& when, const std::string& condition = "") {
    std::string sql = "CREATE TRIGGER " + name + " BEFORE " + when +
                      (condition.empty() ? "" : " WHEN " + condition) +
                      " BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
    auto st = H().Exec(database::Sql::Trusted(sql));
    ASSERT_TRUE(st) << st.error();
  }

  // Every row of the camera and hub tables, as text, for "nothing changed" checks.
  std::string Dump() const {
    std::string out;
    for (const char* table : {"devices", "channels", "profiles", "hubs", "hub_devices",
                              "hub_channels", "hub_profiles"}) {
      out += table;
      out += ":";
      auto st = H().Query(
          database::Sql::Trusted(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2"), {},
          [&](const database::Row& row) -> Status {
            for (int i = 0; i < row.ColumnCount(); ++i) out += " " + row.Text(i);
            out += ";";
            return OkStatus();
          });
      EXPECT_TRUE(st) << st.error();
      out += "\n";
    }
    return out;
  }

  std::shared_ptr<repositories::ConfigRepository> configs_;
  std::shared_ptr<repositories::InstallationRepository> installations_;
  std::shared_ptr<repositories::UserRepository> users_;
  std::shared_ptr<FakeAnalytics> analytics_ = std::make_shared<FakeAnalytics>();
  std::shared_ptr<InstallationService> installation_;
  std::shared_ptr<AppConfigServiceInterface> app_config_;
  std::shared_ptr<HubServiceInterface> hub_service_;
  std::shared_ptr<DeviceServiceInterface> device_service_;
  std::shared_ptr<ChannelServiceInterface> channel_service_;
  std::shared_ptr<ProfileServiceInterface> profile_service_;
  std::shared_ptr<HubChannelServiceInterface> hub_channel_service_;
  std::shared_ptr<HubProfileServiceInterface> hub_profile_service_;
};

}  // namespace tamblo::services::services_testing
