/*
 * Two ways to update meet here: an interactive self-update that works from this process, and thin
 * subcommands that ask the running daemon and print its reply. The self-update goes from
 * RunUpdate, which settles track and server, to CLIUpdate, which fetches the manifest, asks,
 * downloads, verifies, asks again and installs through the functions of a SelfUpdateSystem. The
 * order matters: the installer gets a file only after its digest matched and the second question
 * was answered with yes. The daemon subcommands share RunDaemonUpdateCall and differ in route,
 * renderer and time limit.
 */
#include "hub/cli/update_commands.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "hub/api/dtos/dtos.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/cli/client/files.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"
#include "hub/cli/lifecycle.h"
#include "hub/config/config.h"
#include "hub/services/updater/channel.h"
#include "hub/services/updater/download_dir.h"
#include "hub/services/updater/linux_installer.h"

namespace tamblo::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kJSONRefused[] =
    "'tamblo update' is interactive and has no --json mode; script it with 'tamblo update "
    "check', 'update download' and 'update install'";

// The build's channel with its alias written as "%s (or %s)"-style by pattern.
std::string ChannelWithAlias(std::string_view pattern) {
  std::string channel = updater::BuildChannel();
  ReleaseTrack track = ReleaseTrackInfo(channel);
  // Without an alias the pattern is not used at all and the bare channel name comes back. With
  // channel stable and alias production, "{} ({})" gives "stable (production)".
  if (track.alias.empty()) return channel;
  // fmt::runtime is needed because the pattern is a parameter and not a compile-time constant. A
  // pattern with more than two placeholders would throw when it is formatted.
  return fmt::format(fmt::runtime(pattern), channel, track.alias);
}

std::string CommitShort() {
  std::string_view commit = buildinfo::kCommitSHA;
  if (commit.empty()) return "";
  // A commit of up to 7 characters is shown whole and a longer one is cut to 7: "0123456789"
  // becomes " (commit: 0123456)". The leading space lets CLIUpdate append the text straight to the
  // version.
  return fmt::format(" (commit: {})", commit.size() < 8 ? commit : commit.substr(0, 7));
}

// One call of the daemon's update flow and its printed reply.
Status RunDaemonUpdateCall(
    std::string_view method, std::string_view route,
    const std::function<Status(const GlobalOptions&, const json::Value&)>& render,
    bool long_transfer = false) {
  GlobalOptions opts = GlobalOpts();
  auto files = utils::NewFileManager();
  auto c = NewClient(*files, client::LoadToken(*files), opts);
  if (!c) return c.error();
  // Replaced only for calls that may wait for a whole artifact transfer; the others keep the limit
  // that NewClient gave them.
  if (long_transfer) c->Timeout = kUpdateTransferTimeout;
  json::Value reply;
  if (auto s = c->Do(method, client::APIPath({"config", std::string(route)}), nullptr, &reply);
      !s) {
    return s.error();
  }
  // Reached only after a successful call, so a renderer need not deal with a failed one.
  return render(opts, reply);
}

// Shows an update record of the daemon (RenderUpdateInfo).
Status RenderUpdateReply(const GlobalOptions& opts, const json::Value& reply) {
  return RenderReply<api::dtos::UpdateInfoDTO>(opts, reply, RenderUpdateInfo);
}

// Moves a running daemon onto the executable just installed: the service manager restarts a
// service unit; a daemon of this user is asked to restart in place (SIGUSR2), which it does once
// it has shut down in order. Then waits for it to answer with version.
Status RestartRunningDaemon(std::FILE* out, const std::string& version) {
  auto [handled, restarted] = SystemdRestart();
  // Once the service manager has taken the restart over, its result is final; sending the signal
  // as well would restart the same daemon twice.
  if (handled) return restarted;
  const pid_t pid = RunningDaemonPID();
  // Without a running daemon there is nothing to move to the new build, and the install still
  // counts as a success.
  if (pid == 0) return OkStatus();
  fmt::print(out, "Restarting the running daemon (pid {}) on the new build...\n", pid);
  std::fflush(out);
  // kill tells only whether the signal could be sent, not whether the daemon came back, so the
  // wait below decides the result.
  if (::kill(pid, SIGUSR2) != 0) {
    return errors::Errorf("restarting the daemon (pid {}): {}", pid, std::strerror(errno));
  }
  // Waiting for this version, not for just any answer, tells the new process from the old one,
  // which may still answer while it shuts down.
  if (WaitForHealthyDaemon(GlobalOpts(), version)) {
    fmt::print(out, "The daemon runs {}.\n", version);
    return OkStatus();
  }
  return errors::Errorf("the daemon did not answer on the new build within {}",
                        text::FormatDuration(kRestartHealthLimit));
}

Status RunUpdate(const std::vector<std::string>& args) {
  GlobalOptions opts = GlobalOpts();
  // Refused before any work is done, since the two questions of CLIUpdate need somebody to answer
  // them.
  if (opts.output == "json") return ExitError(errors::New(kJSONRefused), 2);
  std::string track = updater::BuildChannel();
  if (!args.empty()) {
    auto normalized = updater::NormalizeAvailableChannel(args[0]);
    if (!normalized) {
      return UsageError(
          errors::Errorf("{}\nValid channels: {}", normalized.error(), ValidChannelsHint()));
    }
    // From here on the normalized name counts, not what was typed, because CLIUpdate builds the
    // manifest's URL from the track.
    track = *normalized;
  }
  std::string base_url = buildinfo::kUpdateServerURL;
  // A variable that is set but empty counts as unset and keeps the build's server.
  if (const char* env = std::getenv("TAMBLO_UPDATE_BASE_URL"); env != nullptr && *env) {
    base_url = env;
  }
  return CLIUpdate(track, base_url, DefaultSelfUpdateSystem());
}

}  // namespace

SelfUpdateSystem DefaultSelfUpdateSystem() {
  // Read once and copied into both lambdas, which outlive this function, so the manifest and the
  // artifact are fetched with the same setting.
  const std::string ca_file = config::CloudCAFileFromEnvironment();
  SelfUpdateSystem sys;
  sys.fetch_manifest = [ca_file](const std::string& url) -> Result<updater::Manifest> {
    TAMBLO_RETURN_IF_ERROR(updater::RequireSecureURL(url, buildinfo::kEnvironment));
    return updater::FetchManifest(updater::DefaultHTTPClient(ca_file), url);
  };
  sys.download = [ca_file](const std::string& url, const std::string& dest) -> Status {
    // The artifact's URL comes out of the manifest and may differ from the manifest's own, so it
    // is checked separately.
    TAMBLO_RETURN_IF_ERROR(updater::RequireSecureURL(url, buildinfo::kEnvironment));
    // The whole transfer has the daemon's artifact limit, not the 30 s of one API request.
    auto [ctx, cancel] = Context::Background().WithTimeout(updater::kDownloadTimeout);
    auto http = client::NewStreamClient(ca_file);
    Status s = DownloadWithProgress(ctx, *http, url, dest);
    cancel();
    return s;
  };
  // out is copied now, while sys.out still has its default. A caller that assigns another stream
  // to sys.out later has to replace install too if the restart messages are to follow.
  sys.install = [out = sys.out](const std::string& path, const std::string& sha256,
                                const std::string& version) -> Status {
    auto installer = updater::NewLinuxInstaller(nullptr);
    TAMBLO_RETURN_IF_ERROR(installer->Install(Context::Background(), path, sha256, version));
    // Comes after the installer has reported success, so that the daemon starts from the replaced
    // executable. The restart's status becomes the status of the whole install step.
    return RestartRunningDaemon(out, version);
  };
  sys.managed_by = [] { return updater::ManagedBy(); };
  sys.download_dir = []() -> Result<std::string> {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    // temp_directory_path fails when the directory named by the environment does not exist; the
    // download folder is then made under /tmp.
    if (ec) tmp = "/tmp";
    TAMBLO_ASSIGN_OR_RETURN(std::filesystem::path dir, updater::PrivateDownloadDir(tmp));
    return dir.string();
  };
  return sys;
}

std::string UpdateChannelsHelp() {
  ReleaseTrack track = ReleaseTrackInfo(updater::BuildChannel());
  // "stable (or production)" has 22 characters, so six spaces follow before the dash. A text
  // longer than 28 would not be cut but would push the dash to the right.
  return fmt::format("  {:<28}- {}\n", ChannelWithAlias("{} (or {})"), track.desc);
}

std::string ValidChannelsHint() { return ChannelWithAlias("{} ({})"); }

void RenderUpdateInfo(const api::dtos::UpdateInfoDTO& info) {
  // The daemon leaves a progress of 0 out of the record: shown as missing.
  PrintConfigKV({{"status", info.Status},
                 {"currentVersion", info.CurrentVersion},
                 {"newVersion", info.NewVersion},
                 {"channel", info.Channel},
                 {"releasedAt", info.ReleasedAt},
                 {"progress", info.Progress == 0 ? "-" : NumText(info.Progress)},
                 {"error", info.Error}});
}

Status CLIUpdate(std::string_view track, std::string_view base_url, const SelfUpdateSystem& sys) {
  fmt::print(sys.out, "\nTamblo Hub v{}{} [{}]\n", buildinfo::kVersion, CommitShort(),
             updater::BuildChannel());
  // Asked before any request or question: an install that belongs to a package manager is to be
  // updated by that manager, and the error says so.
  if (std::string managed = sys.managed_by(); !managed.empty()) {
    return updater::ManagedError(managed);
  }
  fmt::print(sys.out, "\nChecking for updates on '{}' channel...\n", track);
  std::fflush(sys.out);
  auto manifest = sys.fetch_manifest(updater::ManifestURL(base_url, track));
  if (!manifest) return errors::Wrap(manifest.error(), "failed to fetch update manifest");
  updater::ResolveRelativeArtifactURLs(*manifest, base_url);
  auto artifact = manifest->ArtifactForCurrentPlatform();
  // Looked up before the version is compared, so a manifest without this platform is an error even
  // for a build that is up to date.
  if (!artifact) return artifact.error();
  // The commit counts besides the version: a manifest of version 99.0.0 that carries this build's
  // own commit is no update.
  if (!updater::IsUpdateAvailable(*manifest, buildinfo::kVersion, buildinfo::kCommitSHA)) {
    fmt::print(sys.out, "\nAlready up to date ({})\n", buildinfo::kVersion);
    return OkStatus();
  }
  fmt::print(sys.out, "\nUpdate available: {} → {}", buildinfo::kVersion, manifest->Version);
  if (!manifest->ReleasedAt.empty()) fmt::print(sys.out, " (released: {})", manifest->ReleasedAt);
  fmt::print(sys.out, "\n");
  std::fflush(sys.out);
  // The question goes to sys.err and the text before it to sys.out; the flush above keeps the two
  // in order on one terminal. Saying no is a normal end, not an error.
  if (!PromptYesNo("\nDownload update?", sys.in, sys.err)) {
    fmt::print(sys.out, "Update cancelled.\n");
    return OkStatus();
  }
  auto dir = sys.download_dir();
  if (!dir) return errors::Wrap(dir.error(), "failed to create temp directory");
  // Only the last element of the manifest's file name counts, so the file stays in the folder.
  std::filesystem::path name = std::filesystem::path(artifact->Filename).filename();
  // filename() is empty for an empty name or one ending in a slash, and it can be one dot or two.
  // Such a name would stand for a folder and not for a file inside dir.
  if (name.empty() || name == "." || name == "..") {
    return errors::Errorf("download failed: artifact file name {:?} is not usable",
                          artifact->Filename);
  }
  std::string file = (std::filesystem::path(*dir) / name).string();
  fmt::print(sys.out, "\nDownloading...\n");
  std::fflush(sys.out);
  if (auto s = sys.download(artifact->URL, file); !s) {
    return errors::Wrap(s.error(), "download failed");
  }
  fmt::print(sys.out, "\n\nVerifying integrity... ");
  std::fflush(sys.out);
  // Done before the second question, so an install is offered only for a file that matches the
  // manifest. A file that does not match is deleted at once.
  if (auto s = updater::VerifySHA256(file, artifact->SHA256); !s) {
    ::unlink(file.c_str());
    return errors::Wrap(s.error(), "integrity check failed");
  }
  fmt::print(sys.out, "OK\n");
  std::fflush(sys.out);
  // Saying no keeps the verified file and prints its path; otherwise it is removed once the
  // install has succeeded.
  if (!PromptYesNo("\nInstall update now? (the application will restart)", sys.in, sys.err)) {
    fmt::print(sys.out, "Update downloaded to {}. Run again to install.\n", file);
    return OkStatus();
  }
  fmt::print(sys.out, "\nInstalling...\n");
  std::fflush(sys.out);
  // The installer checks its own copy against the digest again, so a file changed while the
  // question was open is never installed.
  if (auto s = sys.install(file, artifact->SHA256, manifest->Version); !s) {
    return errors::Wrap(s.error(), "installation failed");
  }
  ::unlink(file.c_str());
  fmt::print(sys.out, "Updated to {}.\n", manifest->Version);
  return OkStatus();
}

void RegisterUpdateCommand(CommandTree& tree) {
  CLI::App& update = tree.Add(
      tree.Root(),
      {.name = "update",
       .short_text = "Check for and install an update on this build's release track",
       .long_text = "Check this build's release track for an update and interactively download "
                    "and install it.\nA build only ever updates from the track it was built "
                    "on.\n\nTrack:\n" +
                    UpdateChannelsHelp() +
                    "\nThe subcommands drive the running daemon's update flow instead (check "
                    "->\ndownload -> install, polled with status).",
       .args = MaximumNArgs(1),
       .run = [](CLI::App&, const std::vector<std::string>& args) { return RunUpdate(args); }});

  tree.Add(update, {.name = "channels",
                    .short_text = "List available update channels",
                    .example = "  tamblo update channels --json",
                    .run = [](CLI::App&, const std::vector<std::string>&) {
                      // A list of names: no record of its own.
                      auto render = [](const GlobalOptions& opts, const json::Value& reply) {
                        return RenderResult(opts, reply, [&] {
                          // An empty list and a reply that is no list read the same to the user.
                          // An entry that is not a string is printed as JSON instead of ending the
                          // command.
                          if (!reply.is_array() || reply.empty()) {
                            fmt::print("No update channels.\n");
                            return;
                          }
                          for (const auto& ch : reply) {
                            fmt::print("{}\n", ch.is_string() ? ch.get<std::string>() : ch.dump());
                          }
                        });
                      };
                      return RunDaemonUpdateCall("GET", "update-channels", render);
                    }});
  tree.Add(update, {.name = "check",
                    .short_text = "Check for an available update",
                    .example = "  tamblo update check --json",
                    .run = [](CLI::App&, const std::vector<std::string>&) {
                      return RunDaemonUpdateCall("POST", "check-update", RenderUpdateReply);
                    }});
  // Shared by download and install, whose replies carry a message and no update record. Both
  // handlers hold a copy, since they run after this function has returned.
  auto message = [](const GlobalOptions& opts, const json::Value& reply) {
    return RenderReply<api::dtos::ResponseDTO>(
        opts, reply, [](const api::dtos::ResponseDTO& r) { fmt::print("{}\n", r.Message); });
  };
  tree.Add(update, {.name = "download",
                    .short_text = "Download an available update without installing",
                    .example = "  tamblo update download --json",
                    .run = [message](CLI::App&, const std::vector<std::string>&) {
                      return RunDaemonUpdateCall("POST", "download-update", message,
                                                 /*long_transfer=*/true);
                    }});
  tree.Add(update, {.name = "install",
                    .short_text = "Install a downloaded update",
                    .example = "  tamblo update install --json",
                    .run = [message](CLI::App&, const std::vector<std::string>&) {
                      return RunDaemonUpdateCall("POST", "install-update", message,
                                                 /*long_transfer=*/true);
                    }});
  tree.Add(update,
           {.name = "status",
            .short_text = "Show the current update status",
            .long_text = "GETs /config/update-status. Poll between `update check` -> `update "
                         "download` -> `update install` to script the full daemon-driven update "
                         "flow.",
            .example = "  tamblo update status --json",
            .run = [](CLI::App&, const std::vector<std::string>&) {
              return RunDaemonUpdateCall("GET", "update-status", RenderUpdateReply);
            }});
}

}  // namespace tamblo::cli
