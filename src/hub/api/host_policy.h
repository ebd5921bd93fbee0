// Which Host and Origin values the local API answers.
//
//   api::HostPolicy policy({.extra_names = cfg->AllowedHosts,
//                           .dev_ui_url = "http://localhost:5173/"});
//   policy.HostAllowed("localhost:3001");                // true
//   policy.HostAllowed("evil.example");                  // false: refused with 421
//   policy.OriginAllowed("http://127.0.0.1:3001", "127.0.0.1:3001");  // the page's own origin
//   policy.CrossOriginAllowed("http://localhost:5173");  // the development UI server
//
// The API listens on every interface, so a page of another site can make the user's browser
// send it requests; with DNS rebinding such a page even gets its own host name resolved to this
// machine. A request is therefore served only when its Host header names this machine:
// "localhost", a loopback address (127.0.0.0/8, ::1), an address of one of its interfaces (IPv4
// or IPv6, the latter in brackets), its host name, the first label of that name with ".local"
// added, or a name the TAMBLO_ALLOWED_HOSTS setting adds. Letter case, a port and one trailing
// "." are ignored. An address that is not among the interface addresses listed so far lists them
// again, at most once a second, so that an address the machine gets later is found.
//
// A browser page may talk to the API only from the API's own origin (the page's own host, same
// scheme, host and port) or, in a development build, from the development UI server named by
// dev_ui_url, whose "localhost" also stands for 127.0.0.1 and [::1].
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace tamblo::api {

struct HostPolicyOptions {
  // Further names that reach this machine (from a setting); ports and letter case are ignored.
  std::vector<std::string> extra_names;
  // The development UI server's address ("http://localhost:5173/"); empty: none (release).
  std::string dev_ui_url;
  // This machine's host name; the system's (gethostname) when empty.
  std::string host_name;
  // Lists this machine's interface addresses (IPv4 and IPv6 text); none are known when unset.
  std::function<std::vector<std::string>()> list_addresses;
};

class HostPolicy {
 public:
  explicit HostPolicy(HostPolicyOptions options);

  // True when host, the value of a Host header ("name", "name:port", "1.2.3.4:80",
  // "[::1]:3001"), names this machine.
  bool HostAllowed(std::string_view host) const;

  // True when a browser page of origin may use the API reached under host (the request's Host
  // header, already allowed): the page's own origin, or the development UI server's.
  bool OriginAllowed(std::string_view origin, std::string_view host) const;

  // True when origin is the development UI server's, whose pages call the API cross-origin.
  bool CrossOriginAllowed(std::string_view origin) const;

  // True when remote, a peer address "ip:port" or "[ip]:port", is a loopback address.
  static bool IsLoopbackPeer(std::string_view remote);

 private:
  bool AddressAllowed(const std::string& canonical) const;

  std::set<std::string> names_;  // lower case, without port or trailing "."
  std::string dev_scheme_;       // of dev_ui_url, empty when there is none
  std::string dev_host_;
  std::string dev_port_;
  std::function<std::vector<std::string>()> list_addresses_;

  mutable Mutex mu_;
  // The interface addresses in canonical text (inet_ntop), and when they were listed.
  mutable std::set<std::string> addresses_ GUARDED_BY(mu_);
  mutable std::chrono::steady_clock::time_point listed_at_ GUARDED_BY(mu_);
};

}  // namespace tamblo::api
