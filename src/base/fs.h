// Small file-system helpers over the system calls, with errors in one form:
// "<operation> <path>: <system message>", carrying the errno for callers that need it.
// All functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::fs {

// The payload of a system-call error.
struct SysErrno {
  int code;
};

// "<op> <path>: <strerror(code)>", with SysErrno{code} as its payload.
Error SysError(std::string_view op, std::string_view path, int code);
// The errno of the first system-call error in err's chain, or 0.
int ErrnoOf(const Error& err);

// Creates path and its missing parents with mode (less the umask); an existing folder is fine,
// also one made by a concurrent caller. A path that exists but is no folder fails.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

// Writes all n bytes to an open descriptor, retrying short and interrupted writes; path only
// names it in errors ("write <path>: ...").
Status WriteAll(int fd, std::string_view path, const void* data, size_t n);
// Appends n bytes at offset *size of a file opened for writing there and adds n to *size. A
// failed write is cut back, so the file still ends at *size, after its last whole piece.
Status AppendWhole(int fd, std::string_view path, const void* data, size_t n, uint64_t* size);
// Removes the file at path; false (and no error) when there was none.
Result<bool> RemoveIfExists(const std::string& path);
// The folder part of a '/'-separated path: "" without a '/', "/" for a file in the root.
std::string ParentDir(std::string_view path);

// Reads an open descriptor to its end; path only names it in errors. The descriptor stays open.
Result<std::string> ReadAll(int fd, std::string_view path);
// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace tamblo::fs
