// The step that puts a downloaded, verified build in place of the running one.
//
// The updater hands the installer the artifact it downloaded together with the digest the
// manifest gave for it. An installer copies what it installs to where the copy cannot be
// changed by others and checks that copy against the digest again, right before it runs or
// replaces anything, so what is installed is exactly what was verified.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tamblo::updater {

class Installer {
 public:
  virtual ~Installer() = default;
  // Installs the artifact at path, whose SHA-256 must be sha256 (64 lower-case hex digits),
  // offered as version. Returns once the new build is in place; what restarts the program on
  // it is the installer's own business (it may end or replace the running process).
  virtual Status Install(const Context& ctx, const std::string& path, const std::string& sha256,
                         const std::string& version) = 0;
};

}  // namespace tamblo::updater
