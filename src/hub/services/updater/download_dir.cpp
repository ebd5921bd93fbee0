/*
 * Tries mkdir first and then judges whatever stands under the name, so a new folder and one left
 * by an earlier run pass through the same checks.
 */
#include "hub/services/updater/download_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.h"

namespace tamblo::updater {

Result<std::filesystem::path> PrivateDownloadDir(const std::filesystem::path& temp_root) {
  std::filesystem::path dir =
      temp_root / ("tamblo-hub-update-" + std::to_string(static_cast<unsigned long>(geteuid())));
  const std::string name = dir.string();
  if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fs::SysError("mkdir", name, errno);
  }
  struct stat st {};
  // lstat describes the entry itself; stat would follow a symbolic link, and the link test below
  // could then not fire.
  if (lstat(name.c_str(), &st) != 0) return fs::SysError("lstat", name, errno);
  if (S_ISLNK(st.st_mode)) return errors::Errorf("{} is a symbolic link", name);
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("{} is not a folder", name);
  if (st.st_uid != geteuid()) {
    return errors::Errorf("{} belongs to user {}, not to this one", name, st.st_uid);
  }
  // A mode of 0755 leaves 055 here and is refused, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return errors::Errorf("{} is open to other users (mode {:o})", name, st.st_mode & 0777);
  }
  return dir;
}

}  // namespace tamblo::updater
