/*
 * Picks the platform names from macros the compiler predefines; a target outside the listed ones
 * stops the build with an error.
 */
#include "hub/buildinfo/platform.h"

namespace tamblo::buildinfo {

#if defined(__linux__)
const char kOS[] = "linux";
#else
#error "no operating system name for this target"
#endif

#if defined(__x86_64__)
const char kArch[] = "amd64";
#elif defined(__aarch64__)
const char kArch[] = "arm64";
#else
#error "no architecture name for this target"
#endif

std::string PlatformKey() { return std::string(kOS) + "-" + kArch; }

}  // namespace tamblo::buildinfo
