/*
 * Exercises the discovery service end to end over loopback UDP, then checks its address helpers
 * directly. The service tests point a real service at a Responder, whose thread counts each probe
 * and answers it with datagrams chosen by the test, echoing the probe's message ID when the answer
 * should count. Most of them start with a period of one hour, so that only the scan made by Start
 * runs by itself, wait until GetLastScanTime changes, call Stop, and then look at the cache and at
 * what the listeners got. The last two tests use no Responder and call the destination parser and
 * the interface listing themselves.
 */
#include "hub/services/discovery/discovery.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/services/discovery/network.h"
#include "hub/services/discovery/wsd_message.h"
#include "hub/services/discovery/wsd_message_test_util.h"
#include "testing/testing.h"

namespace tamblo::discovery {
namespace {

using tamblo::testing::Eventually;
using namespace std::chrono_literals;

// A camera stand-in on 127.0.0.1: a UDP socket on an ephemeral port that answers every probe
// it receives with the datagrams reply(message ID of the probe) returns, after delay.
class Responder {
 public:
  using Replies = std::function<std::vector<std::string>(const std::string& message_id)>;

  explicit Responder(Replies reply, Duration delay = {}) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick a free port, so tests do not collide with each other or with a
    // real discovery service; getsockname below reads back which one it chose.
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses fd_ at once and the socket must be bound before a probe can
    // arrive.
    thread_ = std::jthread([this, delay](std::stop_token stop) { Serve(stop, delay); });
  }
  // The join comes before the close, so Serve never polls or reads a closed descriptor. It can
  // take one poll timeout, or the whole delay when a probe is being answered.
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  std::string destination() const { return "127.0.0.1:" + std::to_string(port_); }
  int probes() const { return probes_.load(); }

 private:
  void Serve(std::stop_token stop, Duration delay) {
    std::vector<char> buffer(65536);
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN};
      // The 20 ms timeout bounds how long a stop request goes unnoticed while no probe arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // The reply parser also reads probes: a Probe parses as a reply that has a message ID and no
      // matches, and the ID is all that is needed here.
      auto probe = internal::ParseReply(std::string_view(buffer.data(), n));
      if (!probe) continue;
      // Counted before the delay and the answers, so probes() can reach its expected value while
      // the scan that sent them is still reading.
      ++probes_;
      // Sleeps on the only serving thread, so a second probe waits in the socket buffer and its
      // answers leave about two delays after it was sent.
      std::this_thread::sleep_for(delay);
      for (const std::string& d : reply_(probe->message_id)) {
        // Answers go to the address the probe came from, which is the socket the service reads for
        // that probe.
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Replies reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test thread reads it while Serve increments it.
  std::atomic<int> probes_{0};
  std::jthread thread_;
};

// The window is cut from the default 5 s to 300 ms because a scan reads until its window ends, and
// each test waits for at least one whole scan.
std::shared_ptr<DiscoveryService> NewService(const Responder& responder, Duration window = 300ms) {
  auto service = NewDiscoveryService(
      {.interfaces = "lo", .destination = responder.destination(), .probe_window = window});
  EXPECT_TRUE(service.has_value()) << service.error();
  return *service;
}

// Tells only whether a first scan has ended, since the time stays at the epoch until then. Waiting
// for a later scan takes a comparison with a saved time.
bool ScanFinished(const DiscoveryService& service) { return service.GetLastScanTime() != Time{}; }

// Every camera a listener received, safe to read while scans run.
class Received {
 public:
  // The returned function holds a pointer to this object, so the object must stay alive for as
  // long as the service may call the listener.
  DeviceListener Listener() {
    return [this](const Onvif& camera) {
      std::lock_guard lock(mu_);
      cameras_.push_back(camera);
    };
  }
  std::vector<Onvif> Get() const {
    std::lock_guard lock(mu_);
    return cameras_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Onvif> cameras_;
};

constexpr char kCamera[] = "urn:uuid:camera-1";

TEST(DiscoveryServiceTest, TakesOnlyMatchesAnsweringItsProbeOnItsOwnNetwork) {
  Responder responder([](const std::string& id) {
    return std::vector<std::string>{
        // The camera answers both probe types with one endpoint address; its second XAddr is
        // the reply's source.
        testdata::Match(kCamera, id,
                        "http://cam.local/onvif/device_service "
                        "http://127.0.0.1:8080/onvif/device_service",
                        "onvif://www.onvif.org/name/Front+Door "
                        "onvif://www.onvif.org/MAC/a0:b1:c2:d3:e4:f5"),
        // Unsolicited: answers another probe, or none.
        testdata::Match("urn:uuid:stranger", "urn:uuid:someone-else", "http://127.0.0.5/"),
        testdata::Match("urn:uuid:no-relates-to", "", "http://127.0.0.6/"),
        testdata::kHello,
        // Answers our probe, but points off the probing interface's network.
        testdata::Match("urn:uuid:elsewhere", id, "http://192.0.2.10/onvif/device_service"),
        "not xml at all",
    };
  });
  auto service = NewService(responder);
  Received received;
  service->OnDeviceFound(received.Listener());
  service->Start(1h);
  ASSERT_TRUE(Eventually([&] { return ScanFinished(*service); }));
  service->Stop();

  EXPECT_EQ(responder.probes(), 2);  // "NetworkVideoTransmitter" and "Device"
  // Traced from the first reply: cam.local is not an IPv4 address, so the second XAddr gives host,
  // port 8080 and path. The scope key "MAC" matches in lower case, and "Front+Door" decodes to
  // "Front Door".
  const Onvif want{.Hostname = "127.0.0.1",
                   .Port = "8080",
                   .Path = "/onvif/device_service",
                   .URN = kCamera,
                   .MAC = "a0:b1:c2:d3:e4:f5",
                   .Name = "Front Door"};
  EXPECT_THAT(service->GetCachedDevices(), ::testing::ElementsAre(::testing::Pair(kCamera, want)));
  // Exactly one call, although the camera answered both datagrams: a repeated endpoint address
  // within a probe is not delivered twice.
  EXPECT_THAT(received.Get(), ::testing::ElementsAre(want));
}

// The first answer leaves 600 ms after its probe arrives, about 400 ms after the 200 ms window has
// closed, so the scan ends with nothing cached.
TEST(DiscoveryServiceTest, RepliesAfterTheWindowAreDropped) {
  Responder responder(
      [](const std::string& id) {
        return std::vector<std::string>{testdata::Match(kCamera, id, "http://127.0.0.1/")};
      },
      600ms);
  auto service = NewService(responder, 200ms);
  service->Start(1h);
  ASSERT_TRUE(Eventually([&] { return ScanFinished(*service); }));
  service->Stop();
  EXPECT_TRUE(service->GetCachedDevices().empty());
}

TEST(DiscoveryServiceTest, IsDeviceOnline) {
  Responder responder([](const std::string& id) {
    return std::vector<std::string>{
        testdata::Match(kCamera, id, "http://127.0.0.1/", "onvif://www.onvif.org/mac/aa:bb:cc")};
  });
  auto service = NewService(responder);
  EXPECT_FALSE(service->IsDeviceOnline("127.0.0.1"));  // nothing has answered yet
  service->Start(1h);
  ASSERT_TRUE(Eventually([&] { return ScanFinished(*service); }));
  service->Stop();
  struct Case {
    const char *host, *urn, *mac;
    bool online;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "", true},
      {"127.0.0.1", "", "aa:bb:cc", true},
      {"127.0.0.1", "", "AA:BB:CC", false},  // MACs compare byte for byte
      {"127.0.0.1", "urn:uuid:unknown", "", true},
      {"127.0.0.2", kCamera, "", true},  // a cached URN is enough
      {"127.0.0.2", "", "", false},
      {"127.0.0.2", "urn:uuid:unknown", "aa:bb:cc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service->IsDeviceOnline(c.host, c.urn, c.mac), c.online)
        << c.host << " " << c.urn << " " << c.mac;
  }
}

TEST(DiscoveryServiceTest, ScansAtStartOnThePeriodAndUntilStop) {
  Responder responder([](const std::string&) { return std::vector<std::string>{}; });
  auto service = NewService(responder, 50ms);
  service->Start(20ms);
  // Each scan sends two datagrams, so six probes mean three scans: the one at start and at least
  // two made by the period.
  ASSERT_TRUE(Eventually([&] { return responder.probes() >= 6; }));  // three scans or more
  service->Stop();
  const int after_stop = responder.probes();
  service->Stop();  // a second Stop does nothing
  service->TriggerProbe();
  // Ten periods long, so a loop that survived Stop, or a trigger that still worked after it, would
  // show up as further probes.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(responder.probes(), after_stop);
}

TEST(DiscoveryServiceTest, TriggerScansAtOnceAndNeverWaitsForARunningScan) {
  Responder responder([](const std::string&) { return std::vector<std::string>{}; });
  {
    // Before Start a trigger does nothing.
    auto service = NewService(responder);
    service->TriggerProbe();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(responder.probes(), 0);
    EXPECT_FALSE(ScanFinished(*service));
  }
  {
    auto service = NewService(responder, 100ms);
    service->Start(1h);
    // Waits for both the finish time and the count, so the four probes expected below are the two
    // of this scan plus two from the trigger.
    ASSERT_TRUE(Eventually([&] { return ScanFinished(*service) && responder.probes() == 2; }));
    service->TriggerProbe();
    EXPECT_TRUE(Eventually([&] { return responder.probes() == 4; }));
    service->Stop();
  }
  {
    // Probes that would read for an hour: a trigger while one runs returns at once, and Stop
    // ends the scan rather than waiting it out.
    const int before = responder.probes();
    auto service = NewService(responder, 1h);
    service->Start(1h);
    service->TriggerProbe();  // the loop's own scan, beside the one Start runs
    // Two datagrams from the scan of Start and two from the triggered one. Both scans are now
    // inside their one-hour windows, so the calls below meet running scans.
    ASSERT_TRUE(Eventually([&] { return responder.probes() == before + 4; }));
    auto trigger = std::async(std::launch::async, [&] { service->TriggerProbe(); });
    // The 30 s limit leaves room for a slow machine yet is far below the one-hour window, so a
    // ready future proves the call did not wait for the scan.
    EXPECT_EQ(trigger.wait_for(30s), std::future_status::ready);
    auto stop = std::async(std::launch::async, [&] { service->Stop(); });
    EXPECT_EQ(stop.wait_for(30s), std::future_status::ready);
  }
}

TEST(DiscoveryServiceTest, RemovedListenerIsNeverCalledAgain) {
  Responder responder([](const std::string& id) {
    return std::vector<std::string>{testdata::Match(kCamera, id, "http://127.0.0.1/")};
  });
  auto service = NewService(responder);

  // The first listener blocks in its first call until released; the third removes itself.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocking_calls{0}, other_calls{0}, self_removing_calls{0};
  // Only the first call may block and set the promise, as setting it a second time would throw.
  // The 60 s limit keeps a failed test from holding the probe thread forever.
  const ListenerID blocking = service->OnDeviceFound([&](const Onvif&) {
    if (blocking_calls++ == 0) {
      entered.set_value();
      released.wait_for(60s);
    }
  });
  const ListenerID other = service->OnDeviceFound([&](const Onvif&) { ++other_calls; });
  // Declared before the registration because the lambda needs the ID that OnDeviceFound returns.
  // Capturing it by reference works since it is assigned before Start, hence before any call.
  ListenerID self_removing = 0;
  self_removing = service->OnDeviceFound([&](const Onvif&) {
    ++self_removing_calls;
    service->RemoveDeviceListener(self_removing);
  });

  service->Start(1h);
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  // While a delivery blocks in the first listener (and its scan runs), removing a listener
  // that is not being called returns at once.
  auto remove_other = std::async(std::launch::async, [&] { service->RemoveDeviceListener(other); });
  // The delivery in progress has not reached this listener yet, and the zero count at the end
  // shows that removal also takes it out of a delivery already under way.
  EXPECT_EQ(remove_other.wait_for(30s), std::future_status::ready);
  // Removing the one being called returns only once that call has ended.
  auto remove_blocking =
      std::async(std::launch::async, [&] { service->RemoveDeviceListener(blocking); });
  // Here the timeout is the expected result: the removal must still be waiting, as the listener is
  // held until release is set.
  EXPECT_EQ(remove_blocking.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(remove_blocking.wait_for(30s), std::future_status::ready);
  service->RemoveDeviceListener(blocking);  // a second removal does nothing

  ASSERT_TRUE(Eventually([&] { return ScanFinished(*service); }));
  const Time first_scan = service->GetLastScanTime();
  service->TriggerProbe();
  // A changed finish time marks the end of the second scan, after which a listener that was still
  // registered would have been called again.
  ASSERT_TRUE(Eventually([&] { return service->GetLastScanTime() != first_scan; }));
  service->Stop();
  EXPECT_EQ(service->GetCachedDevices().size(), 1u);  // the second scan found the camera again
  EXPECT_EQ(blocking_calls.load(), 1);
  EXPECT_EQ(other_calls.load(), 0);
  EXPECT_EQ(self_removing_calls.load(), 1);  // it removed itself in its first call
}

TEST(DiscoveryOptionsTest, Destinations) {
  struct Case {
    const char* text;
    bool ok;
    bool multicast;
  };
  // The refused texts cover a missing port, both sides of the range 1 to 65535, trailing
  // characters after the digits, a host name, an IPv6 address and empty text.
  const Case cases[] = {
      {"127.0.0.1:3702", true, false},
      {"239.255.255.250:3702", true, true},
      {"127.0.0.1", false, false},
      {"127.0.0.1:0", false, false},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:37x", false, false},
      {"camera.local:3702", false, false},
      {"[::1]:3702", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    auto d = internal::ParseDestination(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(d->multicast, c.multicast) << c.text;
    }
    // The factory must agree with the parser on every case, so a bad destination is reported on
    // creation and not at the first scan.
    EXPECT_EQ(NewDiscoveryService({.interfaces = "lo", .destination = c.text}).has_value(), c.ok)
        << c.text;
  }
  EXPECT_FALSE(NewDiscoveryService({.interfaces = " ", .destination = "127.0.0.1:3702"}));
}

TEST(ProbeInterfacesTest, LoopbackByNameOnlyAndNetworks) {
  auto lo = internal::ListProbeInterfaces("lo");
  ASSERT_FALSE(lo.empty());
  EXPECT_EQ(lo.front().address, "127.0.0.1");
  EXPECT_EQ(lo.front().CIDR(), "127.0.0.1/8");
  EXPECT_TRUE(lo.front().loopback);
  // May run zero times on a machine that has only a loopback interface; the test then still
  // passes.
  for (const auto& i : internal::ListProbeInterfaces("*")) {
    EXPECT_FALSE(i.loopback) << i.name;
    EXPECT_FALSE(i.address.starts_with("127.")) << i.address;
  }
  EXPECT_TRUE(internal::ListProbeInterfaces("no-such-interface").empty());

  // Built by hand so that the network cases do not depend on the interfaces of the machine.
  const internal::ProbeInterface lan{
      .name = "eth0", .address = "192.168.1.20", .prefix_length = 24};
  struct Case {
    const char* host;
    bool in;
  };
  const Case cases[] = {{"192.168.1.1", true},        {"192.168.1.255", true},
                        {"192.168.2.1", false},       {"127.0.0.1", false},
                        {"camera.local", false},      {"192.168.1", false},
                        {"::ffff:192.168.1.1", false}};
  for (const Case& c : cases) EXPECT_EQ(lan.InNetwork(c.host), c.in) << c.host;
  EXPECT_TRUE(lo.front().InNetwork("127.255.0.9"));
}

}  // namespace
}  // namespace tamblo::discovery
