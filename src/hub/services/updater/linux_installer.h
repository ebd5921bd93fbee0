// The installer of this build on Linux: the artifact is the `tamblo` executable itself.
//
//   auto installer = updater::NewLinuxInstaller([&app] { app.RequestRestart(); });
//   installer->Install(ctx, "/tmp/tamblo-hub-update/tamblo", digest, "0.9.2");
//
// Install copies the artifact into a new file beside the running executable (so that the final
// rename stays on one file system and is atomic), checks the copy's SHA-256 right before anything
// is replaced, runs the copy as `<copy> version --json` and requires it to report the version
// offered, keeps the running executable as "<exe>.old" (a hard link) and renames the copy over
// the executable. Every failure leaves the running executable in place and removes the copy.
// After a successful rename the restart function is called once; it decides when the process
// moves on to the new build.
//
// An installer may be used from several threads, but two installs must not run at the same time
// (the updater serialises them).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/text.h"
#include "hub/services/updater/installer.h"

namespace tamblo::updater {

// The limit for the new build's `version --json` run.
inline constexpr auto kNewBuildVersionTimeout = std::chrono::seconds(10);

// The name of the running executable's previous build, kept beside it: exe + ".old".
std::string OldBuildPath(const std::string& executable);

struct LinuxInstallerOptions {
  // The running executable; empty: the target of /proc/self/exe.
  std::string executable;
  // The limit for the new build's version run.
  Duration version_timeout = kNewBuildVersionTimeout;
};

// An installer that calls restart once after each successful install (restart may be empty).
std::shared_ptr<Installer> NewLinuxInstaller(std::function<void()> restart,
                                             LinuxInstallerOptions options = {});

}  // namespace tamblo::updater
