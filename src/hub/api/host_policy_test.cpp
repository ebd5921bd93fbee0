/*
 * Drives HostPolicy through its public calls and checks which Host headers, Origins and peer
 * addresses it accepts. The host name and interface addresses are injected, so the results do not
 * depend on the machine that runs the tests. Fixed expectations are tables walked by a loop whose
 * failure text names the row. The one behavior that depends on time, listing the addresses again,
 * is checked by counting listings and then waiting for a new one to get through.
 */
#include "hub/api/host_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tamblo::api {
namespace {

// The extra names carry capitals and a port, so the rows for "hub.lan" and "cams.home.arpa" pass
// only when the policy normalizes its settings as well as the header.
HostPolicy Policy(std::vector<std::string> addresses = {"192.168.1.20", "fe80::1", "2001:db8::7"},
                  std::string dev_ui_url = "http://localhost:5173/") {
  // The lambda keeps its own copy of the addresses, because the policy calls it after this
  // function has returned.
  return HostPolicy({.extra_names = {"Hub.LAN", "cams.home.arpa:8080"},
                     .dev_ui_url = std::move(dev_ui_url),
                     .host_name = "Kitchen-Box.example.org",
                     .list_addresses = [addresses] { return addresses; }});
}

// The refused rows include near misses: "127.0.0.1.evil.example" starts with an accepted address
// and would pass a mere prefix comparison.
TEST(HostPolicyTest, HostsThatNameThisMachine) {
  const HostPolicy policy = Policy();
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:3001", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.1:3001", true},
      {"127.1.2.3:80", true},  // all of 127.0.0.0/8 is loopback
      {"[::1]", true},
      {"[::1]:3001", true},
      {"[::ffff:127.0.0.1]:3001", true},
      {"192.168.1.20:3001", true},
      {"[fe80::1]:3001", true},
      {"[2001:DB8:0:0::7]", true},  // another spelling of an interface address
      {"kitchen-box.example.org:3001", true},
      {"kitchen-box", true},
      {"kitchen-box.local:3001", true},
      {"hub.lan", true},
      {"cams.home.arpa", true},  // a port given with a setting's name is ignored

      {"", false},
      {"evil.example", false},
      {"evil.example:3001", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"kitchen-box.local.evil.example", false},
      {"192.168.1.21", false},  // not an address of this machine
      {"[2001:db8::8]:3001", false},
      {"0.0.0.0:3001", false},
      {"localhost:", false},
      {"localhost:http", false},
      {"localhost:123456", false},
      {"[::1", false},
      {"[::1]x", false},
      {"::1", true},  // a bare IPv6 address has no port to split off
  };
  // The quotes keep the row with the empty host recognizable in a failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(policy.HostAllowed(c.host), c.allowed) << '"' << c.host << '"';
  }
}

TEST(HostPolicyTest, AnAddressTheMachineGetsLaterIsFound) {
  // Both variables are captured by reference, so they are declared before the policy and outlive
  // it.
  std::atomic<bool> joined{false};
  std::atomic<int> listings{0};
  const HostPolicy policy({.host_name = "box", .list_addresses = [&] {
                             ++listings;
                             std::vector<std::string> out = {"10.1.2.3"};
                             if (joined) out.push_back("10.9.9.9");
                             return out;
                           }});
  EXPECT_TRUE(policy.HostAllowed("10.1.2.3"));
  EXPECT_FALSE(policy.HostAllowed("10.9.9.9"));
  // Names and known addresses never list the interfaces; unknown addresses at most once a second.
  const int before = listings;
  // The name "box" is asked for in every round too, so a listing triggered by a known name would
  // also show up in the count.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(policy.HostAllowed("10.9.9.9"));
    EXPECT_TRUE(policy.HostAllowed("box"));
  }
  // One more listing is tolerated because the second may run out while the loop runs.
  EXPECT_LE(listings - before, 1);
  joined = true;
  // A single check could fail here: until a second has passed since the last listing, the new
  // address is still refused.
  EXPECT_TRUE(testing::Eventually([&] { return policy.HostAllowed("10.9.9.9"); }));
}

// Each row with a true cross value has a true same_or_dev as well. The rebinding row has matching
// Origin and Host, yet is refused because that name is not this machine's.
TEST(HostPolicyTest, OriginsOfTheDashboard) {
  const HostPolicy policy = Policy();
  struct Case {
    std::string origin;
    std::string host;  // the request's Host header
    bool same_or_dev;  // OriginAllowed
    bool cross;        // CrossOriginAllowed
  } cases[] = {
      // The page's own origin.
      {"http://127.0.0.1:3001", "127.0.0.1:3001", true, false},
      {"http://LocalHost:3001", "localhost:3001", true, false},
      {"http://[::1]:3001", "[::1]:3001", true, false},
      {"https://kitchen-box.local", "kitchen-box.local", true, false},
      {"http://192.168.1.20:3001", "192.168.1.20:3001", true, false},
      // The development UI server, under any of its loopback names.
      {"http://localhost:5173", "127.0.0.1:3001", true, true},
      {"http://127.0.0.1:5173", "127.0.0.1:5173", true, true},
      {"http://[::1]:5173", "127.0.0.1:3001", true, true},
      // Others.
      {"http://localhost:5174", "127.0.0.1:3001", false, false},
      {"https://localhost:5173", "127.0.0.1:3001", false, false},
      {"http://localhost:5173/page", "127.0.0.1:3001", false, false},
      {"http://localhost:8080", "localhost:3001", false, false},  // another local server
      {"http://127.0.0.1:3001", "localhost:3001", false, false},
      {"http://evil.example:3001", "evil.example:3001", false, false},  // rebinding
      {"http://evil.example", "127.0.0.1:3001", false, false},
      {"ftp://127.0.0.1:3001", "127.0.0.1:3001", false, false},
      {"null", "127.0.0.1:3001", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    // Two expectations share a row, so the trace names the pair for both.
    SCOPED_TRACE(c.origin + " for " + c.host);
    EXPECT_EQ(policy.OriginAllowed(c.origin, c.host), c.same_or_dev);
    EXPECT_EQ(policy.CrossOriginAllowed(c.origin), c.cross);
  }

  // A release build has no development server.
  const HostPolicy release = Policy({}, "");
  // This policy knows no interface addresses either, so the own-origin check below passes on the
  // loopback address alone.
  EXPECT_FALSE(release.CrossOriginAllowed("http://localhost:5173"));
  EXPECT_FALSE(release.OriginAllowed("http://localhost:5173", "127.0.0.1:3001"));
  EXPECT_TRUE(release.OriginAllowed("http://127.0.0.1:3001", "127.0.0.1:3001"));
}

TEST(HostPolicyTest, LoopbackPeers) {
  struct Case {
    std::string remote;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:51234", true},
      {"127.9.0.1:1", true},
      {"[::1]:51234", true},
      {"[::ffff:127.0.0.1]:5", true},
      {"192.168.1.20:51234", false},
      {"[fe80::1]:5", false},
      {"", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostPolicy::IsLoopbackPeer(c.remote), c.loopback) << c.remote;
  }
}

}  // namespace
}  // namespace tamblo::api
