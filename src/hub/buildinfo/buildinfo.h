// Build-time values of this executable, fixed when it was configured (cmake/BuildValues.cmake).
// The default build is the development build (environment "local", build mode "debug"); a
// release build carries the product's values. All values are plain texts, read-only, and may be
// read from any thread.
#pragma once

#include <string>

namespace tamblo::buildinfo {

extern const char kVersion[];          // "0.9.1"
extern const char kBuildDate[];        // RFC 3339 UTC
extern const char kCommitSHA[];        // 40 hex digits, or empty outside a git checkout
extern const char kBuildMode[];        // "debug" or "release"
extern const char kEnvironment[];      // "local", "dev" or "prod"
extern const char kUpdateChannel[];    // release track, "stable" by default
extern const char kRouterMode[];       // "debug" or "release"
extern const char kProdBackendURL[];   // empty unless supplied with the build
extern const char kProdPlatformURL[];
extern const char kDevBackendURL[];
extern const char kDevPlatformURL[];
extern const char kUpdateServerURL[];  // 127.0.0.1 in the development build
extern const char kMixpanelTokenProd[];
extern const char kMixpanelTokenDev[];
extern const char kDiscoveryInterfaces[];  // "lo" in the development build, "*" for all
// "127.0.0.1:3702" (unicast on loopback) in the development build, the multicast group
// "239.255.255.250:3702" in a release build.
extern const char kDiscoveryDestination[];

// True when the build mode is "release".
bool IsRelease();

}  // namespace tamblo::buildinfo
