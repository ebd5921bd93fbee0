/*
 * Checks how a configuration is built, shown and stored. The BuildTest cases call Build with fixed
 * build values and set environment variables through ScopedEnv, so they do not touch the
 * process-wide configuration. The StringTest cases fill a Config by hand and look at the rendered
 * table, down to its padding. InitializeTest alone works on the global state, and its steps depend
 * on their order: nothing stored, a failure, a success, then another failure.
 */
#include "hub/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "hub/buildinfo/buildinfo.h"
#include "testing/testing.h"

namespace tamblo::config {
namespace {

using internal::Build;
using internal::BuildDefaults;
using internal::Flags;
using tamblo::testing::ScopedEnv;

// The values a release build would carry.
BuildDefaults ReleaseBuild() {
  // Production and development values differ in every field, so a mix-up between the two shows.
  // Only the development backend has a port, which lets the tests see whether derived URLs keep
  // it.
  return BuildDefaults{
      .environment = "prod",
      .prod_backend_url = "https://core.example.test",
      .prod_platform_url = "https://platform.example.test",
      .dev_backend_url = "https://core-dev.example.test:8443",
      .dev_platform_url = "https://platform-dev.example.test",
      .update_server_url = "https://updates.example.test",
      .mixpanel_token_prod = "0123456789abcdef0123456789abcdef",
      .mixpanel_token_dev = "fedcba9876543210fedcba9876543210",
      .discovery_interfaces = "*",
      .discovery_destination = "239.255.255.250:3702",
  };
}

// Build reads the update URL variable in every environment, so a value set on the machine running
// the tests would replace the one from ReleaseBuild. The fixture holds the variable unset for each
// test.
class BuildTest : public ::testing::Test {
 protected:
  ScopedEnv no_override_{"TAMBLO_UPDATE_BASE_URL", std::nullopt};
};

// Runs each environment with the same flags and compares the endpoints and analytics settings. The
// local environment ignores the endpoints and tokens in ReleaseBuild: it has its own addresses, no
// token, and analytics off.
TEST_F(BuildTest, EnvironmentValues) {
  struct Case {
    std::string flag;
    std::string environment, backend, platform, signaling, socket, token;
    // Serves as the expected value of both MixpanelEnabled and MixpanelEUResidency, which Build
    // switches on together.
    bool analytics;
  };
  const Case cases[] = {
      // An empty flag takes the build's environment.
      {"", "prod", "https://core.example.test", "https://platform.example.test",
       "wss://core.example.test/api/hub/connect", "wss://core.example.test/api/hub/commands",
       "0123456789abcdef0123456789abcdef", true},
      {"prod", "prod", "https://core.example.test", "https://platform.example.test",
       "wss://core.example.test/api/hub/connect", "wss://core.example.test/api/hub/commands",
       "0123456789abcdef0123456789abcdef", true},
      // The WebSocket URLs keep the backend's port.
      {"dev", "dev", "https://core-dev.example.test:8443", "https://platform-dev.example.test",
       "wss://core-dev.example.test:8443/api/hub/connect",
       "wss://core-dev.example.test:8443/api/hub/commands", "fedcba9876543210fedcba9876543210",
       true},
      {"local", "local", "https://localhost:9990", "https://localhost:9980",
       "wss://localhost:9990/api/hub/connect", "wss://localhost:9990/api/hub/commands", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flag=" + c.flag);
    auto cfg =
        Build(Flags{.env = c.flag, .proxyman = true, .log_level = "debug", .log_format = "json"},
              ReleaseBuild());
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    EXPECT_EQ(cfg->Environment, c.environment);
    EXPECT_EQ(cfg->BackendURL, c.backend);
    EXPECT_EQ(cfg->PlatformURL, c.platform);
    EXPECT_EQ(cfg->SignalingURL, c.signaling);
    EXPECT_EQ(cfg->SocketURL, c.socket);
    // The update server does not depend on the environment, so one value holds for all the cases,
    // the local one included.
    EXPECT_EQ(cfg->UpdateBaseURL, "https://updates.example.test");
    EXPECT_EQ(cfg->MixpanelToken, c.token);
    EXPECT_EQ(cfg->MixpanelEnabled, c.analytics);
    EXPECT_EQ(cfg->MixpanelEUResidency, c.analytics);
    EXPECT_TRUE(cfg->ProxymanEnabled);
    EXPECT_EQ(cfg->OnvifRefreshInterval, 60);
    EXPECT_EQ(cfg->LogLevel, "debug");
    EXPECT_EQ(cfg->LogFormat, "json");
  }
}

// Names are matched with their letter case, so "Prod" and "PROD" are unknown. The third case has
// an empty flag, so the build's "staging" becomes the name that is refused.
TEST_F(BuildTest, UnknownEnvironment) {
  struct Case {
    std::string flag, build_env, error;
  };
  // In the last case the quote in a"b stays as it is in the bare name and is escaped only in the
  // quoted flag.
  const Case cases[] = {
      {"Prod", "prod", R"(unknown environment: Prod (from flag="Prod", buildinfo="prod"))"},
      {"PROD", "local", R"(unknown environment: PROD (from flag="PROD", buildinfo="local"))"},
      {"", "staging", R"(unknown environment: staging (from flag="", buildinfo="staging"))"},
      {"a\"b", "prod", R"(unknown environment: a"b (from flag="a\"b", buildinfo="prod"))"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, as the next line changes its environment.
    BuildDefaults build = ReleaseBuild();
    build.environment = c.build_env;
    auto cfg = Build(Flags{.env = c.flag}, build);
    ASSERT_FALSE(cfg.has_value()) << c.flag;
    EXPECT_EQ(cfg.error().message(), c.error);
  }
}

// The variable must win both where the endpoints come from constants (local) and where they come
// from the build (prod).
TEST_F(BuildTest, UpdateBaseURLOverride) {
  for (const char* env : {"local", "prod"}) {
    ScopedEnv set("TAMBLO_UPDATE_BASE_URL", "http://127.0.0.1:18080/updates");
    auto cfg = Build(Flags{.env = env}, ReleaseBuild());
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->UpdateBaseURL, "http://127.0.0.1:18080/updates");
    // The padding is part of the match: "Update Base URL" is 15 bytes in a 22-byte column, so 22 +
    // 1 - 15 = 8 spaces come before the border.
    EXPECT_THAT(cfg->String(),
                ::testing::HasSubstr("│ Update Base URL        │ http://127.0.0.1:18080/updates"));
  }
  // Set but empty: the build's value stays.
  ScopedEnv empty("TAMBLO_UPDATE_BASE_URL", "");
  EXPECT_EQ(Build(Flags{.env = "local"}, ReleaseBuild())->UpdateBaseURL,
            "https://updates.example.test");
}

// The two peer variables stay set for both builds; the local one must follow them and the
// production one must ignore them. The different ports would reveal a swap of backend and
// platform.
TEST_F(BuildTest, LocalCloudPeerOverridesApplyOnlyInTheLocalEnvironment) {
  ScopedEnv backend("TAMBLO_LOCAL_BACKEND_URL", "https://localhost:40001");
  ScopedEnv platform("TAMBLO_LOCAL_PLATFORM_URL", "https://localhost:40002");
  ScopedEnv ca("TAMBLO_CLOUD_CA_FILE", "/tmp/cloud/ca.pem");
  auto local = Build(Flags{.env = "local"}, ReleaseBuild());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->BackendURL, "https://localhost:40001");
  EXPECT_EQ(local->PlatformURL, "https://localhost:40002");
  // Both WebSocket URLs must carry port 40001. They would show 9990 if Build derived them before
  // it applied the backend variable.
  EXPECT_EQ(local->SocketURL, "wss://localhost:40001/api/hub/commands");
  EXPECT_EQ(local->SignalingURL, "wss://localhost:40001/api/hub/connect");
  EXPECT_EQ(local->CloudCAFile, "/tmp/cloud/ca.pem");
  auto prod = Build(Flags{.env = "prod"}, ReleaseBuild());
  ASSERT_TRUE(prod.has_value());
  EXPECT_EQ(prod->BackendURL, "https://core.example.test");
  EXPECT_EQ(prod->PlatformURL, "https://platform.example.test");
}

// Goes through three states: the release values with no variables set, the values of this
// executable's own build, and variables that replace the release values.
TEST_F(BuildTest, DiscoverySettings) {
  ScopedEnv no_interfaces("TAMBLO_DISCOVERY_INTERFACES", std::nullopt);
  ScopedEnv no_destination("TAMBLO_DISCOVERY_DESTINATION", std::nullopt);
  auto release = Build(Flags{.env = "prod"}, ReleaseBuild());
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->DiscoveryInterfaces, "*");
  EXPECT_EQ(release->DiscoveryDestination, "239.255.255.250:3702");

  // This executable is a development build: discovery stays on loopback unless told otherwise.
  auto own = Build(Flags{}, internal::FromBuildInfo());
  // The empty flag makes Build use this executable's own environment, so that name has to be a
  // known one for the build to succeed.
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->DiscoveryInterfaces, "lo");
  EXPECT_EQ(own->DiscoveryDestination, "127.0.0.1:3702");

  // These guards are declared after the two that unset the same variables, so they take effect
  // from here on and are destroyed first. The production environment is used again to show that
  // the variables are not tied to the local one.
  ScopedEnv interfaces("TAMBLO_DISCOVERY_INTERFACES", "lo");
  ScopedEnv destination("TAMBLO_DISCOVERY_DESTINATION", "127.0.0.1:41702");
  auto set = Build(Flags{.env = "prod"}, ReleaseBuild());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->DiscoveryInterfaces, "lo");
  EXPECT_EQ(set->DiscoveryDestination, "127.0.0.1:41702");
}

// The last case splits into " Hub.LAN ", " " and "camera-box.home.arpa", with nothing after the
// final comma. The first is trimmed and put in lower case, the blank one is dropped, and two names
// remain in their original order.
TEST_F(BuildTest, AllowedHostsAreNamesSeparatedByCommas) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> hosts;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"hub.lan", {"hub.lan"}},
      {" Hub.LAN , ,camera-box.home.arpa,", {"hub.lan", "camera-box.home.arpa"}},
  };
  for (const Case& c : cases) {
    ScopedEnv hosts("TAMBLO_ALLOWED_HOSTS", c.value);
    auto cfg = Build(Flags{}, ReleaseBuild());
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->AllowedHosts, c.hosts) << c.value.value_or("(unset)");
  }
}

TEST_F(BuildTest, WebSocketURLWithoutBackendHost) {
  // A build without development endpoints leaves the derived URLs empty rather than hostless.
  BuildDefaults build = ReleaseBuild();
  // Build still succeeds with an empty backend URL; only the two URLs derived from it come out
  // empty.
  build.dev_backend_url = "";
  auto cfg = Build(Flags{.env = "dev"}, build);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->SignalingURL, "");
  EXPECT_EQ(cfg->SocketURL, "");
  // The path of the base URL is replaced, not extended: "/base/" does not appear in the result.
  EXPECT_EQ(internal::WebSocketURL("https://core.example.test/base/", "/api/hub/connect"),
            "wss://core.example.test/api/hub/connect");
  // An IPv6 host must keep its brackets, because without them the port could not be told from the
  // address.
  EXPECT_EQ(internal::WebSocketURL("https://[2001:db8::1]:9443", "/x"),
            "wss://[2001:db8::1]:9443/x");
}

// Compares the whole table, borders and row order included. OnvifRefreshInterval and the Mixpanel
// settings are not assigned, so their rows show the defaults of Config: 60, off and no token.
TEST(StringTest, LocalTable) {
  Config cfg;
  cfg.Environment = "local";
  cfg.ProxymanEnabled = true;
  cfg.BackendURL = "https://localhost:9990";
  cfg.PlatformURL = "https://localhost:9980";
  cfg.SignalingURL = "wss://localhost:9990/api/hub/connect";
  cfg.SocketURL = "wss://localhost:9990/api/hub/commands";
  cfg.UpdateBaseURL = "https://127.0.0.1:9970";
  // The log settings are filled in although String leaves them out; a row for either would break
  // the comparison below.
  cfg.LogLevel = "info";
  cfg.LogFormat = "text";
  // Columns: "Onvif Refresh Interval" (22) and the socket URL (37), each plus two.
  EXPECT_EQ(cfg.String(), R"(
┌────────────────────────┬───────────────────────────────────────┐
│ Setting                │ Value                                 │
├────────────────────────┼───────────────────────────────────────┤
│ Environment            │ local                                 │
│ Backend URL            │ https://localhost:9990                │
│ Platform URL           │ https://localhost:9980                │
│ Proxyman Enabled       │ true                                  │
│ Signaling URL          │ wss://localhost:9990/api/hub/connect  │
│ Socket URL             │ wss://localhost:9990/api/hub/commands │
│ Update Base URL        │ https://127.0.0.1:9970                │
│ Onvif Refresh Interval │ 60                                    │
│ Mixpanel Enabled       │ false                                 │
│ Mixpanel Token         │ (not set)                             │
│ Mixpanel EU Residency  │ false                                 │
└────────────────────────┴───────────────────────────────────────┘
)");
}

// The cases meet at the limit: 8 characters are fully masked, while 9 show the first 8 and "...".
TEST(StringTest, TokenDisplay) {
  struct Case {
    std::string token, shown;
  };
  const Case cases[] = {
      {"", "(not set)"},
      {"a", "***"},
      {"abcdefgh", "***"},
      {"abcdefghi", "abcdefgh..."},
      {"0123456789abcdef0123456789abcdef", "01234567..."},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.MixpanelToken = c.token;
    // The space after the shown text closes the match, so a cell in which the token goes on after
    // the expected text would fail.
    EXPECT_THAT(cfg.String(), ::testing::HasSubstr("│ Mixpanel Token         │ " + c.shown + " "))
        << c.token;
    // The whole token never appears.
    if (c.token.size() >= 8) {
      // Shorter tokens are left out because they prove nothing: "a" also occurs in labels such as
      // "Platform URL", and an empty string is found in any text.
      EXPECT_THAT(cfg.String(), ::testing::Not(::testing::HasSubstr(c.token)));
    }
  }
}

// Pins byte counting, which makes a row with multi-byte characters look narrower than its
// neighbours on screen.
TEST(StringTest, WidthsCountBytes) {
  // The longest value is "ééé": three characters, six bytes; "false" is five.
  Config cfg;
  cfg.Environment = "ééé";
  // Any token will do here. Without one the cell would read "(not set)", 9 bytes, and that would
  // set the column width instead of "ééé".
  cfg.MixpanelToken = "x";
  std::string text = cfg.String();
  // With a width of 6 bytes, "ééé" gets 6 + 1 - 6 = 1 space, "Value" gets 2 and "***" gets 4; the
  // border has 6 + 2 = 8 dashes.
  EXPECT_THAT(text, ::testing::HasSubstr("│ Environment            │ ééé │\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("│ Setting                │ Value  │\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("│ Mixpanel Token         │ ***    │\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\n└────────────────────────┴────────┘\n"));
}

// Needs a process in which Initialize has not yet succeeded, because the stored configuration is
// global and there is no call here to clear it.
TEST(InitializeTest, StoresOnlyOnSuccess) {
  ScopedEnv no_override("TAMBLO_UPDATE_BASE_URL", std::nullopt);
  ASSERT_FALSE(IsInitialized());
  ASSERT_EQ(Get(), nullptr);

  Status bad = Initialize("Local", false, "info", "text");
  ASSERT_FALSE(bad.has_value());
  // Initialize uses the real build values and not ReleaseBuild, so the expected text takes the
  // build's environment from buildinfo.
  EXPECT_EQ(bad.error().message(),
            std::string(R"(unknown environment: Local (from flag="Local", buildinfo=")") +
                buildinfo::kEnvironment + "\")");
  EXPECT_FALSE(IsInitialized());
  EXPECT_EQ(Get(), nullptr);

  ASSERT_TRUE(Initialize("local", true, "debug", "json").has_value());
  ASSERT_TRUE(IsInitialized());
  auto cfg = Get();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Environment, "local");
  EXPECT_TRUE(cfg->ProxymanEnabled);
  EXPECT_EQ(cfg->UpdateBaseURL, buildinfo::kUpdateServerURL);
  EXPECT_EQ(cfg->LogLevel, "debug");

  // A later failure leaves the stored configuration in place.
  EXPECT_FALSE(Initialize("nowhere", false, "", "").has_value());
  // Compares pointers, so the stored object must be the same one and not merely an equal copy.
  EXPECT_EQ(Get(), cfg);
}

}  // namespace
}  // namespace tamblo::config
