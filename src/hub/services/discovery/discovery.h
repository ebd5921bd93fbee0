// The WS-Discovery camera finder: probes the local IPv4 networks for ONVIF cameras, keeps the
// cameras that answered the latest scan in a cache keyed by their endpoint URN, and hands every
// camera found to the registered listeners.
//
//   auto discovery = discovery::NewDiscoveryService({.interfaces = "lo",
//                                                    .destination = "127.0.0.1:3702"});
//   (*discovery)->Start(std::chrono::seconds(60));   // one scan now, then one a minute
//   auto id = (*discovery)->OnDeviceFound([](const discovery::Onvif& camera) { ... });
//   (*discovery)->TriggerProbe();                     // a scan now, without waiting for it
//   (*discovery)->RemoveDeviceListener(id);           // id is never called again
//   (*discovery)->Stop();
//
// A scan probes from every configured interface address at once. Each probe sends two Probe
// datagrams (types "NetworkVideoTransmitter" and "Device", one message ID) from a socket bound
// to that address and reads the replies for the probe window (5 s). A reply is taken only when
// it is a probe match that answers that very probe (its RelatesTo equals the probe's MessageID)
// and arrives inside the window; Hello announcements and anything else unsolicited are ignored.
// Of each match only XAddrs whose host is an IPv4 address of the probing interface's own network
// are kept (for the loopback interface, 127.0.0.0/8); a match left without one is dropped.
//
// Where probes go comes from the options: in the development build the destination is
// 127.0.0.1:3702 from the loopback interface (unicast, nothing leaves the machine); a release
// build sends to the multicast group 239.255.255.250:3702 from every interface that is up, with
// a hop limit of one. No socket of this service joins a multicast group.
//
// Listeners are called on the thread of the probe that found the camera, never with a lock of
// the service held, possibly concurrently with each other and with themselves (two interfaces).
// A listener must return promptly. RemoveDeviceListener waits only for calls of that listener
// already in progress on other threads (not for a scan); once it returns the listener is never
// called again, so its caller may free what the listener writes to. A listener may remove itself.
//
// Log lines carry the tag "discovery_service". Safe for use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace tamblo::discovery {

// A camera found by a probe; also the record the local API streams as JSON (see ToJSON).
struct Onvif {
  std::string Hostname;            // "hostname": host of the chosen XAddr, without port
  std::string Port;                // "port": port of the chosen XAddr; empty when it has none
  std::string Path;                // "path": path of the chosen XAddr (the device service path)
  std::string URN;                 // "urn": the endpoint reference address; the cache key
  std::string MAC;                 // "mac", omitted when empty: the scope "mac"
  std::string Hardware;            // "hardware", omitted when empty
  std::string Name;                // "name", omitted when empty
  std::string Location;            // "location", omitted when empty
  std::vector<std::string> Types;  // "types", omitted when empty: every scope "type", in order

  friend bool operator==(const Onvif&, const Onvif&) = default;
};

// The JSON object of camera, keys in the order above.
json::Value ToJSON(const Onvif& camera);

// The values of the scopes of a probe match.
struct Scopes {
  std::string MAC;
  std::string Hardware;
  std::string Name;
  std::string Location;
  std::vector<std::string> Types;
};

// Reads a scopes text: pieces separated by single spaces, each a URL whose path is
// "/<key>/<value>" ("onvif://www.onvif.org/name/Front+Door"). The key is compared in lower
// case; "mac", "hardware", "name" and "location" set their value (the last one wins), "type"
// appends. The value is decoded once more as a query component ("+" becomes a space) and keeps
// further slashes. Other keys, empty pieces and pieces that are no URL are skipped.
Scopes ParseScopes(std::string_view scopes);

// Called with each camera found.
using DeviceListener = std::function<void(const Onvif&)>;
// Names one registration of a listener.
using ListenerID = uint64_t;

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;

  // Starts scanning: one scan at once, then one every period (a period of zero or less is one
  // minute). Does nothing when already running. Start after Stop is not supported.
  virtual void Start(Duration period) = 0;
  // Ends the loop and any scan in progress (its probes stop reading at once); returns when
  // every task of the service has ended. Does nothing when not running.
  virtual void Stop() = 0;

  // True when urn (if not empty) is a key of the cache, or else when some cached camera has
  // the host as Hostname and, when mac is not empty, exactly that MAC (letter case counts).
  virtual bool IsDeviceOnline(std::string_view host, std::string_view urn = {},
                              std::string_view mac = {}) const = 0;
  // Registers listener for every camera found from now on; the ID removes it.
  virtual ListenerID OnDeviceFound(DeviceListener listener) = 0;
  // Removes the registration id (unknown IDs are ignored); see the file comment for when it
  // returns.
  virtual void RemoveDeviceListener(ListenerID id) = 0;
  // Asks the loop for a scan now and returns without waiting for it: a scan in progress ends
  // first, and triggers that arrive meanwhile make one scan. Does nothing when not running.
  virtual void TriggerProbe() = 0;

  // A copy of the cache: the cameras that answered since the current or latest scan began.
  virtual std::map<std::string, Onvif> GetCachedDevices() const = 0;
  // When the latest scan finished; the epoch before the first one.
  virtual Time GetLastScanTime() const = 0;
};

struct DiscoveryOptions {
  // "*": every interface that is up, loopback excepted, with its non-loopback IPv4 addresses.
  // Otherwise interface names separated by commas ("lo", "lo,eth0"): every IPv4 address of
  // those interfaces, loopback ones included.
  std::string interfaces = "lo";
  // Where probes go: an IPv4 address and port. A multicast address is sent to from each
  // interface with a hop limit of one; a unicast one (127.0.0.1:<port>) directly.
  std::string destination = "127.0.0.1:3702";
  // How long each probe reads replies.
  Duration probe_window = std::chrono::seconds(5);
};

// A stopped service; fails when interfaces is empty or destination is not an IPv4 address with
// a port.
Result<std::shared_ptr<DiscoveryService>> NewDiscoveryService(DiscoveryOptions options);

}  // namespace tamblo::discovery
