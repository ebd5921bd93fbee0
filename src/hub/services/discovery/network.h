// The network side of discovery: which local IPv4 addresses probe, where probes go, and whether
// an address belongs to a probing interface's network. Pure functions apart from
// ListProbeInterfaces, which reads the machine's interface list; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamblo::discovery::internal {

// One IPv4 address of a local interface, with the prefix of its network.
struct ProbeInterface {
  std::string name;        // "lo", "eth0"
  std::string address;     // dotted text ("127.0.0.1")
  unsigned prefix_length;  // 8 for 127.0.0.1/8
  bool loopback = false;

  // "<address>/<prefix length>".
  std::string CIDR() const;
  // True when ipv4 (dotted text) is an address of this interface's network.
  bool InNetwork(std::string_view ipv4) const;
};

// The interface addresses that probe for spec: "*" takes every interface that is up and not a
// loopback interface, with its non-loopback IPv4 addresses (IPv4-mapped IPv6 ones included);
// otherwise spec names interfaces separated by commas, each taken with every IPv4 address it has
// while it is up. Interface order, then address order; empty when the list cannot be read.
std::vector<ProbeInterface> ListProbeInterfaces(std::string_view spec);

// Where probes go.
struct Destination {
  std::string address;  // dotted IPv4 text
  uint16_t port = 0;
  bool multicast = false;
};

// Parses "a.b.c.d:port" (port 1 to 65535).
Result<Destination> ParseDestination(std::string_view text);

}  // namespace tamblo::discovery::internal
