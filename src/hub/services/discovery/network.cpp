/*
 * Turns the machine's interface list and the two text settings of discovery into IPv4 addresses,
 * prefixes and ports. Addresses are computed on as 32-bit numbers in host order, so masks and
 * shifts work the same on every machine; text and network order appear only at the edges. Input
 * that is not IPv4 yields an empty optional, false or an error, and an interface list that cannot
 * be read yields an empty result.
 */
#include "hub/services/discovery/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace tamblo::discovery::internal {

namespace {

// ipv4 as a number in host order; none unless it is a dotted-quad IPv4 address.
std::optional<uint32_t> ParseIPv4(std::string_view ipv4) {
  in_addr addr{};
  // inet_pton needs terminated text, which a string_view does not promise, hence the copy.
  if (inet_pton(AF_INET, std::string(ipv4).c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::string FormatIPv4(uint32_t host_order) {
  in_addr addr{.s_addr = htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

uint32_t Mask(unsigned prefix_length) {
  // A /24 gives 0xFFFFFF00. Zero is handled apart because shifting a 32-bit value by 32 is
  // undefined; the prefix must not exceed 32.
  return prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length);
}

// The IPv4 address and mask of one interface address entry, host order; none for other
// families (an IPv4-mapped IPv6 address counts as IPv4).
std::optional<std::pair<uint32_t, uint32_t>> IPv4Of(const ifaddrs& entry) {
  // The system lists interfaces without an address too, with a null pointer here.
  if (entry.ifa_addr == nullptr) return std::nullopt;
  if (entry.ifa_addr->sa_family == AF_INET) {
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr.s_addr);
    // Without a netmask the address counts as a network of its own (/32).
    uint32_t mask =
        entry.ifa_netmask == nullptr
            ? ~uint32_t{0}
            : ntohl(reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr.s_addr);
    return std::pair{addr, mask};
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
    uint32_t addr;
    // The last four of the 16 bytes hold the IPv4 address, in network order. The mask is cut the
    // same way, so a /120 becomes a /24.
    std::memcpy(&addr, a6.s6_addr + 12, 4);
    uint32_t mask = ~uint32_t{0};
    if (entry.ifa_netmask != nullptr) {
      const in6_addr& m6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr;
      std::memcpy(&mask, m6.s6_addr + 12, 4);
      mask = ntohl(mask);
    }
    return std::pair{ntohl(addr), mask};
  }
  return std::nullopt;
}

bool IsLoopbackAddress(uint32_t addr) { return (addr >> 24) == 127; }

}  // namespace

std::string ProbeInterface::CIDR() const { return address + "/" + std::to_string(prefix_length); }

bool ProbeInterface::InNetwork(std::string_view ipv4) const {
  auto own = ParseIPv4(address);
  auto other = ParseIPv4(ipv4);
  if (!own || !other) return false;
  const uint32_t mask = Mask(prefix_length);
  return (*own & mask) == (*other & mask);
}

std::vector<ProbeInterface> ListProbeInterfaces(std::string_view spec) {
  const bool every = spec == "*";
  std::vector<std::string> names;
  if (!every) {
    // Blank pieces are dropped, so "lo, eth0," gives two names.
    for (std::string_view rest = spec; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string name(text::TrimSpace(rest.substr(0, comma)));
      if (!name.empty()) names.push_back(std::move(name));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::vector<ProbeInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // An interface has one entry per address, so the same name can yield several results.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_name == nullptr) continue;
    const bool loopback_interface = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const std::string name = entry->ifa_name;
    if (every ? loopback_interface : std::find(names.begin(), names.end(), name) == names.end()) {
      continue;
    }
    auto ipv4 = IPv4Of(*entry);
    if (!ipv4) continue;
    const auto [addr, mask] = *ipv4;
    // Loopback addresses can also sit on other interfaces, which the interface flag does not
    // reveal.
    if (every && IsLoopbackAddress(addr)) continue;
    out.push_back(ProbeInterface{.name = name,
                                 .address = FormatIPv4(addr),
                                 .prefix_length = static_cast<unsigned>(std::popcount(mask)),
                                 .loopback = loopback_interface});
  }
  // Freed only now, as the entries point into this list; the results hold their own copies.
  freeifaddrs(list);
  return out;
}

Result<Destination> ParseDestination(std::string_view text) {
  size_t colon = text.rfind(':');
  auto invalid = [&] {
    return errors::Errorf("discovery destination {} is not an IPv4 address and port",
                          text::Quote(text));
  };
  if (colon == std::string_view::npos) return invalid();
  auto addr = ParseIPv4(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  // Parsing stops at the first character that is no digit, so "37x" yields 37 and only the end
  // check below refuses it. The wider type lets 65536 reach the range check instead of wrapping to
  // 0.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!addr || port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return invalid();
  }
  return Destination{.address = FormatIPv4(*addr),
                     .port = static_cast<uint16_t>(port),
                     .multicast = (*addr >> 28) == 0xE};
}

}  // namespace tamblo::discovery::internal
