#include "hub/api/host_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.h"
#include "platform/http/message.h"
#include "platform/url/url.h"

namespace tamblo::api {
namespace {

// How often an unknown address may make the interfaces be listed again.
constexpr auto kRelistInterval = std::chrono::seconds(1);

// The host part of a Host header value in lower case, without port, IPv6 brackets or one
// trailing "."; nullopt when the value is malformed (a port that is not 1-5 digits, an
// unclosed bracket, a bare IPv6 address with a port).
std::optional<std::string> HostPart(std::string_view value) {
  std::string host = text::ToLower(text::TrimSpace(value));
  if (host.empty()) return std::nullopt;
  auto valid_port = [](std::string_view port) {
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(host).substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    return host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    // More than one colon without brackets: a bare IPv6 address, which has no port.
    if (host.find(':') != colon) return host;
    if (!valid_port(std::string_view(host).substr(colon + 1))) return std::nullopt;
    host.resize(colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return host;
}

// The IP address text in its canonical form (inet_ntop), with an IPv4-mapped IPv6 address as
// IPv4; nullopt when text is no IP address.
std::optional<std::string> CanonicalAddress(const std::string& text) {
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

bool IsLoopbackAddress(const std::string& canonical) {
  return canonical.starts_with("127.") || canonical == "::1";
}

bool IsLoopbackName(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = CanonicalAddress(host);
  return ip && IsLoopbackAddress(*ip);
}

// The port of a parsed http(s) URL, its scheme's default when it names none.
std::string PortOf(const platform::url::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

std::string SystemHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

HostPolicy::HostPolicy(HostPolicyOptions options)
    : list_addresses_(std::move(options.list_addresses)) {
  names_.insert("localhost");
  std::string host_name = options.host_name.empty() ? SystemHostName() : options.host_name;
  if (auto name = HostPart(host_name)) {
    names_.insert(*name);
    std::string label = name->substr(0, name->find('.'));
    names_.insert(label);
    names_.insert(label + ".local");
  }
  for (const std::string& extra : options.extra_names) {
    if (auto name = HostPart(extra)) names_.insert(*name);
  }
  if (!options.dev_ui_url.empty()) {
    auto dev = platform::url::Parse(options.dev_ui_url);
    if (dev && (dev->scheme == "http" || dev->scheme == "https") && !dev->Hostname().empty()) {
      dev_scheme_ = dev->scheme;
      dev_host_ = text::ToLower(dev->Hostname());
      dev_port_ = PortOf(*dev);
    }
  }
  MutexLock lock(mu_);
  if (list_addresses_) {
    for (const std::string& a : list_addresses_()) {
      if (auto ip = CanonicalAddress(a)) addresses_.insert(*ip);
    }
  }
  listed_at_ = std::chrono::steady_clock::now();
}

bool HostPolicy::HostAllowed(std::string_view host) const {
  auto name = HostPart(host);
  if (!name) return false;
  if (auto ip = CanonicalAddress(*name)) return AddressAllowed(*ip);
  return names_.contains(*name);
}

bool HostPolicy::AddressAllowed(const std::string& canonical) const {
  if (IsLoopbackAddress(canonical)) return true;
  MutexLock lock(mu_);
  if (addresses_.contains(canonical)) return true;
  auto now = std::chrono::steady_clock::now();
  if (!list_addresses_ || now - listed_at_ < kRelistInterval) return false;
  // The machine may have got an address since: list again, at most once a second.
  listed_at_ = now;
  addresses_.clear();
  for (const std::string& a : list_addresses_()) {
    if (auto ip = CanonicalAddress(a)) addresses_.insert(*ip);
  }
  return addresses_.contains(canonical);
}

bool HostPolicy::OriginAllowed(std::string_view origin, std::string_view host) const {
  if (CrossOriginAllowed(origin)) return true;
  auto parsed = platform::url::Parse(origin);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  if (parsed->host.empty() || !HostAllowed(parsed->host)) return false;
  return text::EqualsIgnoreCase(parsed->host, host);
}

bool HostPolicy::CrossOriginAllowed(std::string_view origin) const {
  if (dev_scheme_.empty()) return false;
  auto parsed = platform::url::Parse(origin);
  if (!parsed || parsed->scheme != dev_scheme_ || parsed->Hostname().empty()) return false;
  // An origin is scheme, host and port alone.
  if (!parsed->path.empty() || !parsed->raw_query.empty() || parsed->user) return false;
  if (PortOf(*parsed) != dev_port_) return false;
  std::string host = text::ToLower(parsed->Hostname());
  if (host == dev_host_) return true;
  // The development server listens on loopback: its "localhost" is 127.0.0.1 and [::1] too.
  return IsLoopbackName(dev_host_) && IsLoopbackName(host);
}

bool HostPolicy::IsLoopbackPeer(std::string_view remote) {
  std::string host(remote);
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string::npos && host.find(':') == colon) {
    host.resize(colon);
  }
  auto ip = CanonicalAddress(host);
  return ip && IsLoopbackAddress(*ip);
}

}  // namespace tamblo::api
