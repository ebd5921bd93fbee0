/*
 * Swaps the running executable for a new build by way of a copy in the same folder. Install finds
 * the executable, creates the copy under a temporary name and passes it to Place, which fills it,
 * checks it, runs it and finally renames it. Place returns at the first failed step, and Install
 * alone cleans up the copy, so a step added to Place needs no cleanup of its own as long as it
 * comes before the rename.
 */
#include "hub/services/updater/linux_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/services/updater/updater.h"
#include "platform/process/process.h"

namespace tamblo::updater {

namespace {

constexpr std::string_view kTag = "updater";

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // Returns the result of close so that a caller can act on a late write error. Setting fd_ to -1
  // keeps the destructor from closing the same number again, which by then could belong to another
  // file.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Hands the content of the file at path to fn piece by piece, without holding it in memory.
Status ForEachPiece(const std::string& path, const std::function<Status(const char*, size_t)>& fn) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fs::SysError("open", path, errno);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt read before it has delivered anything; that is no failure, so the
      // read is simply repeated.
      if (errno == EINTR) continue;
      return fs::SysError("read", path, errno);
    }
    if (n == 0) return OkStatus();
    TAMBLO_RETURN_IF_ERROR(fn(buf.data(), static_cast<size_t>(n)));
  }
}

// Copies the file at from into the open, empty file out (named out_path) and syncs it.
Status CopyInto(const std::string& from, int out, const std::string& out_path) {
  TAMBLO_RETURN_IF_ERROR(ForEachPiece(
      from, [&](const char* data, size_t n) { return fs::WriteAll(out, out_path, data, n); }));
  // The content has to reach the disk before the rename gives it the executable's name, or a power
  // loss could leave that name on an incomplete file.
  if (::fsync(out) != 0) return fs::SysError("fsync", out_path, errno);
  return OkStatus();
}

// A rename changes the folder rather than the file, so the folder needs an fsync of its own for
// the new name to outlast a power loss.
Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fs::SysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return fs::SysError("fsync", dir, errno);
  return OkStatus();
}

// Runs the copy as `<copy> version --json` and requires it to report version.
Status CheckVersion(const Context& ctx, const std::string& copy, const std::string& version,
                    Duration timeout) {
  platform::process::Options run;
  run.argv = {copy, "version", "--json"};
  auto out = platform::process::Run(ctx, std::move(run), timeout);
  if (!out) return errors::Errorf("running new build: {}", out.error());
  if (!out->status.Success()) {
    return errors::New(fmt::format("running new build: {}", out->status.String()));
  }
  // With exceptions off, text that is not JSON yields a discarded value, which is not an object
  // and so fails the next test.
  nlohmann::json reply = nlohmann::json::parse(out->out, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object() || !reply.contains("version") || !reply["version"].is_string()) {
    return errors::New("new build did not report its version");
  }
  std::string got = reply["version"].get<std::string>();
  if (got != version) {
    return errors::New(fmt::format("new build reports version {}, want {}", text::Quote(got),
                                   text::Quote(version)));
  }
  return OkStatus();
}

class LinuxInstaller final : public Installer {
 public:
  LinuxInstaller(std::function<void()> restart, LinuxInstallerOptions options)
      : restart_(std::move(restart)), options_(std::move(options)) {}

  Status Install(const Context& ctx, const std::string& path, const std::string& sha256,
                 const std::string& version) override {
    TAMBLO_ASSIGN_OR_RETURN(std::string exe, Executable());
    logger::Info(kTag, "Installing {} as {}", path, exe);
    std::string dir = std::filesystem::path(exe).parent_path().string();
    std::string name = std::filesystem::path(exe).filename().string();

    // For an executable named tamblo this gives ".tamblo.new-XXXXXX" in its folder; mkstemp
    // replaces the six X in place, so copy holds the real name afterwards.
    std::string copy = dir + "/." + name + ".new-XXXXXX";
    Fd out(::mkstemp(copy.data()));
    if (out.get() < 0) return fs::SysError("create copy in", dir, errno);
    Status placed = Place(ctx, path, sha256, version, exe, copy, out);
    if (!placed) {
      (void)::unlink(copy.c_str());
      return placed;
    }
    logger::Info(kTag, "Installed version {} at {}", version, exe);
    if (restart_) restart_();
    return OkStatus();
  }

 private:
  Result<std::string> Executable() const {
    if (!options_.executable.empty()) return options_.executable;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return errors::New(fmt::format("resolving running executable: {}", ec.message()));
    // The name the kernel gives a running file that was replaced or removed: there is no file
    // of this build left to replace.
    if (exe.string().ends_with(" (deleted)")) {
      return errors::New(fmt::format("running executable {} was replaced", exe.string()));
    }
    return exe.string();
  }

  // Everything between creating the copy and renaming it over exe; the caller removes the copy
  // when this fails.
  Status Place(const Context& ctx, const std::string& path, const std::string& sha256,
               const std::string& version, const std::string& exe, const std::string& copy,
               Fd& out) const {
    // mkstemp creates the file with mode 0600. The owner needs the execute bit for the version
    // run, and nobody else gets access before the checks have passed.
    if (::fchmod(out.get(), 0700) != 0) return fs::SysError("chmod", copy, errno);
    TAMBLO_RETURN_IF_ERROR(CopyInto(path, out.get(), copy));
    // Linux refuses to run a file that is still open for writing, so the descriptor must be closed
    // before CheckVersion starts the copy.
    if (out.Close() != 0) return fs::SysError("close", copy, errno);

    // The digest comes before the version run, so that a copy with the wrong content is not
    // executed.
    TAMBLO_RETURN_IF_ERROR(VerifySHA256(copy, sha256));
    TAMBLO_RETURN_IF_ERROR(CheckVersion(ctx, copy, version, options_.version_timeout));

    struct stat running;
    if (::stat(exe.c_str(), &running) != 0) return fs::SysError("stat", exe, errno);
    // Carries over the permission bits together with setuid, setgid and sticky, and masks off the
    // file type: 0100750 becomes 0750.
    if (::chmod(copy.c_str(), running.st_mode & 07777) != 0)
      return fs::SysError("chmod", copy, errno);

    std::string old = OldBuildPath(exe);
    // link fails when the target name exists, so the earlier previous build has to go first.
    // Linking instead of renaming keeps the executable's own name in place all the time.
    if (auto removed = fs::RemoveIfExists(old); !removed) return removed.error();
    if (::link(exe.c_str(), old.c_str()) != 0)
      return fs::SysError("keep previous build as", old, errno);
    // The last point at which a cancelled context stops the install. The executable is still the
    // running build here, although the .old name already refers to it as well.
    if (ctx.Done()) return ctx.Err();
    if (::rename(copy.c_str(), exe.c_str()) != 0) return fs::SysError("replace", exe, errno);
    if (auto s = SyncDir(std::filesystem::path(exe).parent_path().string()); !s) {
      // The rename is done; a folder that could not be synced is only worth a line.
      logger::Warning(kTag, "Failed to sync folder of {}: {}", exe, s.error());
    }
    return OkStatus();
  }

  const std::function<void()> restart_;
  const LinuxInstallerOptions options_;
};

}  // namespace

std::string OldBuildPath(const std::string& executable) { return executable + ".old"; }

std::shared_ptr<Installer> NewLinuxInstaller(std::function<void()> restart,
                                             LinuxInstallerOptions options) {
  return std::make_shared<LinuxInstaller>(std::move(restart), std::move(options));
}

}  // namespace tamblo::updater
