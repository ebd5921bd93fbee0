#include "hub/services/updater/linux_installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "hub/logger/logger.h"
#include "platform/process/process.h"

namespace tamblo::updater {

namespace {

constexpr std::string_view kTag = "updater";

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return OkStatus();
}

// Copies the file at from into the open, empty file out (named out_path) and syncs it.
Status CopyInto(const std::string& from, int out, const std::string& out_path) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return ErrnoError("open", from, errno);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", from, errno);
    }
    if (n == 0) break;
    TAMBLO_RETURN_IF_ERROR(WriteAll(out, buf.data(), static_cast<size_t>(n), out_path));
  }
  if (::fsync(out) != 0) return ErrnoError("fsync", out_path, errno);
  return OkStatus();
}

// The SHA-256 of the file at path as 64 lower-case hex digits.
Result<std::string> FileSHA256(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return ErrnoError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return errors::New("sha256: cannot start digest");
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1) {
    return errors::New("sha256: cannot finish digest");
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("fsync", dir, errno);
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

    std::string copy = dir + "/." + name + ".new-XXXXXX";
    Fd out(::mkstemp(copy.data()));
    if (out.get() < 0) return ErrnoError("create copy in", dir, errno);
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
    if (::fchmod(out.get(), 0700) != 0) return ErrnoError("chmod", copy, errno);
    TAMBLO_RETURN_IF_ERROR(CopyInto(path, out.get(), copy));
    if (out.Close() != 0) return ErrnoError("close", copy, errno);

    TAMBLO_ASSIGN_OR_RETURN(std::string digest, FileSHA256(copy));
    if (digest != sha256) {
      return errors::New(fmt::format("hash mismatch: got {}, want {}", digest, sha256));
    }
    TAMBLO_RETURN_IF_ERROR(CheckVersion(ctx, copy, version, options_.version_timeout));

    struct stat running;
    if (::stat(exe.c_str(), &running) != 0) return ErrnoError("stat", exe, errno);
    if (::chmod(copy.c_str(), running.st_mode & 07777) != 0)
      return ErrnoError("chmod", copy, errno);

    std::string old = OldBuildPath(exe);
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", old, errno);
    if (::link(exe.c_str(), old.c_str()) != 0)
      return ErrnoError("keep previous build as", old, errno);
    if (ctx.Done()) return ctx.Err();
    if (::rename(copy.c_str(), exe.c_str()) != 0) return ErrnoError("replace", exe, errno);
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
