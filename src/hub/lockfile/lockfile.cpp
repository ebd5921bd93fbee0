/*
 * Lets one instance at a time own a directory, and tells others who that is. Ownership is a lock
 * on one file; the owner's pid, port, version, start time and arguments are a JSON record in a
 * second file. Acquire takes the lock first and writes the record second, then hands back a Lock
 * whose setters rewrite the whole record under its mutex. Release clears pid and port in the
 * record before it gives up the lock. Read takes no lock, which works because the record is
 * replaced by a rename and not edited in place.
 */
#include "hub/lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/random.h"
#include "hub/logger/logger.h"

namespace tamblo::lockfile {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// The pause follows the last attempt too, so a rename that keeps failing takes at least 10 x 20 =
// 200 ms to report, and a setter holds its mutex for that time.
constexpr int kRenameAttempts = 10;
constexpr auto kRenameRetryDelay = std::chrono::milliseconds(20);

using fs::SysError;

std::string JoinPath(const std::string& dir, std::string_view name) {
  // An empty dir yields the bare name, a relative path; adding the slash would point at the root
  // folder instead.
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Result<std::string> EncodeInfo(const Info& info) {
  try {
    ordered_json j;
    j["pid"] = info.PID;
    j["port"] = info.Port;
    j["version"] = info.Version;
    j["startedAt"] = text::FormatRFC3339UTC(info.StartedAt);
    // An empty list is left out of the record, and a reader then keeps its Args as they were.
    if (!info.Args.empty()) j["args"] = info.Args;
    // Launch arguments are arbitrary bytes: invalid UTF-8 is written as U+FFFD rather than
    // failing the whole record.
    std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return errors::Wrap(errors::New(e.what()), "encode lock info");
  }
}

// write may accept fewer bytes than asked for, so the loop drops what was taken and goes on: of
// 100 bytes with 60 accepted, 40 remain. An interrupted call has taken nothing and is repeated.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Replaces hubd.json of dir with info through a temporary file in the same folder, so that a
// reader never sees a partial record. The only way the record is ever written.
Status WriteInfo(const std::string& dir, const Info& info) {
  TAMBLO_ASSIGN_OR_RETURN(std::string data, EncodeInfo(info));

  std::string tmp;
  int fd = -1;
  // A name already taken or an interrupted open leads to a new random name, up to 100 times;
  // another error, such as a missing folder, would recur and ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = JoinPath(dir, fmt::format("{}.{}.tmp", kInfoFileName, random::Uint64()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) break;
  }
  if (fd < 0) {
    return errors::Wrap(SysError("open", tmp, errno), "create lock info temp file");
  }
  // From here on every way out removes the temporary file unless it was renamed.
  bool renamed = false;
  // Holds references, not copies, so the destructor sees the value renamed has when the function
  // returns.
  struct RemoveTemp {
    const std::string& path;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(path.c_str());
    }
  } remove_temp{tmp, renamed};

  Status written = WriteAll(fd, data);
  // The descriptor is closed before either result is examined, so a failed write does not leak it,
  // and errno is saved before another call can overwrite it.
  int close_rc = ::close(fd);
  int close_errno = errno;
  if (!written) return errors::Errorf("write {}: {}", tmp, written.error());
  if (close_rc != 0 && close_errno != EINTR) {
    return errors::Errorf("write {}: {}", tmp, errors::New(std::strerror(close_errno)));
  }

  // The file was created with 0600, private while incomplete. chmod sets the final mode exactly,
  // whereas a mode given to open is reduced by the umask.
  if (::chmod(tmp.c_str(), kFileMode) != 0) {
    return errors::Errorf("chmod {}: {}", tmp, errors::New(std::strerror(errno)));
  }

  const std::string target = JoinPath(dir, kInfoFileName);
  int last_errno = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) {
      // The temporary name no longer exists, so the guard must not try to unlink it.
      renamed = true;
      return OkStatus();
    }
    last_errno = errno;
    std::this_thread::sleep_for(kRenameRetryDelay);
  }
  return errors::Errorf("replace {}: {}", target, SysError("rename", tmp, last_errno));
}

// The file's content; open_errno tells ENOENT when there is no such file.
Result<std::string> ReadFile(const std::string& path, int* open_errno) {
  Result<std::string> data = fs::ReadFile(path);
  *open_errno = data ? 0 : fs::ErrnoOf(data.error());
  return data;
}

Result<int> DecodeInt(const ordered_json& v, const char* name) {
  if (v.is_number_integer()) {
    // The parser stores 8080 as unsigned and -1 as signed, so each is range-checked in its own
    // type before narrowing. With a 32-bit int, 3000000000 is refused instead of wrapping to a
    // negative number; 8080.0 is a float and fails as not an integer.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(u);
    } else {
      auto i = v.get<int64_t>();
      if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
        return static_cast<int>(i);
      }
    }
    return errors::New(fmt::format("member \"{}\": number {} out of range", name, v.dump()));
  }
  return errors::New(fmt::format("member \"{}\": {} is not an integer", name, v.dump()));
}

// Decodes the members of a record in their order in the file; stops at the first one that does
// not decode and leaves the members decoded so far in *info. Unknown members are skipped and a
// null leaves its member as it is.
Status DecodeInfo(const std::string& data, Info* info) {
  ordered_json j;
  try {
    j = ordered_json::parse(data);
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
  if (!j.is_object()) return errors::New(fmt::format("{} is not a JSON object", j.type_name()));
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    if (key == "pid" || key == "port") {
      TAMBLO_ASSIGN_OR_RETURN(int n, DecodeInt(value, key.c_str()));
      (key == "pid" ? info->PID : info->Port) = n;
    } else if (key == "version") {
      if (!value.is_string()) {
        return errors::New(fmt::format("member \"version\": {} is not a string", value.dump()));
      }
      info->Version = value.get<std::string>();
    } else if (key == "startedAt") {
      if (!value.is_string()) {
        return errors::New(fmt::format("member \"startedAt\": {} is not a string", value.dump()));
      }
      auto t = text::ParseRFC3339(value.get<std::string>());
      if (!t) return errors::Wrap(t.error(), "member \"startedAt\"");
      info->StartedAt = *t;
    } else if (key == "args") {
      if (!value.is_array()) {
        return errors::New(fmt::format("member \"args\": {} is not a list", value.dump()));
      }
      // Collected aside first, so that a wrong item leaves info->Args untouched and not half
      // filled.
      std::vector<std::string> args;
      for (const auto& item : value) {
        if (!item.is_string()) {
          return errors::New(fmt::format("member \"args\": {} is not a string", item.dump()));
        }
        args.push_back(item.get<std::string>());
      }
      info->Args = std::move(args);
    }
  }
  return OkStatus();
}

// Sets *open_errno to 0 once the file has been read, even if its content is corrupt, so a caller
// can tell a damaged record from a missing one. With a corrupt record, info may hold the members
// decoded before the error.
ReadResult ReadInfoFile(const std::string& path, int* open_errno) {
  ReadResult out;
  auto data = ReadFile(path, open_errno);
  if (!data) {
    out.status = data.error();
    return out;
  }
  Status decoded = DecodeInfo(*data, &out.info);
  if (!decoded) out.status = errors::Errorf("corrupt lock info {}: {}", path, decoded.error());
  return out;
}

}  // namespace

std::string AlreadyRunningError::Message() const {
  return fmt::format("another instance is running (pid {}, port {})", info.PID, info.Port);
}

Lock::Lock(platform::FileLock fl, std::string dir, Info info)
    : fl_(std::move(fl)), dir_(std::move(dir)), info_(std::move(info)) {}

Status Lock::SetArgs(std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  if (released_) return ErrReleased;
  // The new value stays in memory even if the write fails, and the next successful write of the
  // record then includes it.
  info_.Args = std::move(args);
  return WriteInfo(dir_, info_);
}

Status Lock::SetPort(int port) {
  std::lock_guard lock(mu_);
  if (released_) return ErrReleased;
  info_.Port = port;
  return WriteInfo(dir_, info_);
}

Status Lock::Release() {
  std::lock_guard lock(mu_);
  if (released_) return OkStatus();
  // Set before the steps that can fail, so a second call returns success without repeating them,
  // and the setters refuse from here on.
  released_ = true;
  info_.PID = 0;
  info_.Port = 0;
  // Written while the lock is still held: after the unlock a new owner may have written its own
  // record, which this would overwrite. A failed write does not stop the unlock and close, and
  // their errors take precedence over it.
  Status written = WriteInfo(dir_, info_);
  Status unlocked = fl_.Unlock();
  Status closed = fl_.Close();
  if (!unlocked) return unlocked;
  if (!closed) return closed;
  return written;
}

Info Lock::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

bool Lock::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& dir, const std::string& version) {
  TAMBLO_RETURN_IF_ERROR(fs::MakeDirs(dir, kDirMode));

  const std::string path = JoinPath(dir, kLockFileName);
  auto fl = platform::FileLock::Open(path, kFileMode);
  if (!fl) return errors::Errorf("lock {}: {}", path, fl.error());
  auto taken = fl->TryLock();
  if (!taken) return errors::Errorf("lock {}: {}", path, taken.error());
  if (!*taken) {
    ReadResult current = Read(dir);
    // The lock alone decides that another instance is running. Its record may be unreadable or not
    // yet written, and then the error carries an empty Info.
    return errors::Make(AlreadyRunningError{current.ok() ? current.info : Info{}});
  }

  // The lock is already held at this point, so a failed chmod is logged and does not cost the
  // caller the lock.
  if (::chmod(path.c_str(), kFileMode) != 0) {
    logger::Warning("lockfile", "chmod {} to 0644 failed (lock still acquired): {}", path,
                    std::strerror(errno));
  }

  Info info;
  info.PID = static_cast<int>(::getpid());
  info.Version = version;
  info.StartedAt = std::chrono::system_clock::now();
  // The port is not known yet and follows through SetPort. If this write fails the lock is given
  // back, so that no owner remains without a record.
  Status written = WriteInfo(dir, info);
  if (!written) {
    (void)fl->Unlock();
    return written.error();
  }
  return std::unique_ptr<Lock>(new Lock(std::move(*fl), dir, std::move(info)));
}

ReadResult Read(const std::string& dir) {
  int open_errno = 0;
  ReadResult result = ReadInfoFile(JoinPath(dir, kInfoFileName), &open_errno);
  // Falls back to the lock file only when the record file does not exist; a corrupt or unreadable
  // record is returned as the error it is.
  if (open_errno == ENOENT) return ReadInfoFile(JoinPath(dir, kLockFileName), &open_errno);
  return result;
}

// True when the lock file is missing or its lock could be taken, which means nobody held it at
// that moment. Other failures count as not stale, so doubt favours a possible owner. The probe's
// lock is given back before returning.
bool IsStale(const std::string& dir) {
  const std::string path = JoinPath(dir, kLockFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  auto probe = platform::FileLock::Open(path, kFileMode);
  if (!probe) return false;
  auto taken = probe->TryLock();
  if (!taken || !*taken) return false;
  (void)probe->Unlock();
  return true;
}

Result<std::string> DaemonDir(const utils::FileManager& files) {
  const char* dir = std::getenv(kDaemonDirEnv);
  // A variable that is set but empty counts as unset.
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  return files.GetBasePath(utils::kPathTypeData);
}

std::vector<std::string> RestartArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Both spellings of the flag are dropped and the rest keeps its order: {"--open-browser=true",
    // "-v"} gives {"-v"}. The "=" in the prefix keeps a longer flag such as "--open-browser-x"
    // from matching.
    if (a == "--open-browser" || a.starts_with("--open-browser=")) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace tamblo::lockfile
