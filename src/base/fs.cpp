/*
 * Wraps POSIX file calls so that a failure comes back as an Error carrying its errno. SysError
 * attaches the code as a typed payload, and ErrnoOf finds it again through any wrapping. ReadFile
 * builds on ReadAll, and AppendWhole on WriteAll.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamblo::fs {

Error SysError(std::string_view op, std::string_view path, int code) {
  return errors::Make(SysErrno{code}, fmt::format("{} {}: {}", op, path, std::strerror(code)));
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = errors::As<SysErrno>(err);
  return e == nullptr ? 0 : e->code;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return OkStatus();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Finds the parent while ignoring trailing and doubled slashes. For "a/b//c/", end is 5 (the c),
  // slash is 4 and parent_end is 2, so the recursion gets "a/b". For "/x" or "x" there is no
  // parent to make and it stops.
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.find_last_of('/', end);
    if (slash != std::string::npos) {
      size_t parent_end = path.find_last_not_of('/', slash);
      if (parent_end != std::string::npos) {
        TAMBLO_RETURN_IF_ERROR(MakeDirs(path.substr(0, parent_end + 1), mode));
      }
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int code = errno;
    // Lost a race with another creator, or the path is "." / "..": fine when a folder is there.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return SysError("mkdir", path, code);
  }
  return OkStatus();
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteAll(int fd, std::string_view path, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return OkStatus();
}

Status AppendWhole(int fd, std::string_view path, const void* data, size_t n, uint64_t* size) {
  // Part of the data may be in the file when this fails. *size has not grown yet, so it still
  // marks the end of the last whole piece, the offset used for the cut and the seek.
  if (Status st = WriteAll(fd, path, data, n); !st) {
    (void)::ftruncate(fd, static_cast<off_t>(*size));
    (void)::lseek(fd, static_cast<off_t>(*size), SEEK_SET);
    return st;
  }
  *size += n;
  return OkStatus();
}

Result<bool> RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("remove", path, errno);
}

std::string ParentDir(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Only the last slash counts: "a/b/" gives "a/b", not "a".
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  // Kept in a variable so the descriptor is closed on success and failure alike; a read error has
  // already captured its errno.
  Result<std::string> content = ReadAll(fd, path);
  ::close(fd);
  return content;
}

}  // namespace tamblo::fs
