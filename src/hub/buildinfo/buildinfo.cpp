/*
 * Compares the build mode as text, since comparing arrays would compare addresses.
 */
#include "hub/buildinfo/buildinfo.h"

#include <string_view>

namespace tamblo::buildinfo {

bool IsRelease() { return std::string_view(kBuildMode) == "release"; }

}  // namespace tamblo::buildinfo
