// The platform this executable is built for, and so the one it runs on, under the names that
// release artifacts, the cloud and diagnostics reports use: the operating system ("linux") and
// the processor architecture ("amd64", "arm64"). They come from the compiler's target and are
// the one source of these names: the standard headers of cloud calls, the installation record,
// the diagnostics report, the analytics properties and the updater's artifact key all read
// them here. Constant texts, safe to read from any thread.
#pragma once

#include <string>

namespace tamblo::buildinfo {

extern const char kOS[];    // "linux"
extern const char kArch[];  // "amd64" (x86-64) or "arm64" (AArch64)

// kOS and kArch joined by "-" ("linux-amd64"): the key of this build's artifact in an update
// manifest.
std::string PlatformKey();

}  // namespace tamblo::buildinfo
