/*
 * Works out the application's folders from environment variables and creates them when a getter
 * asks for them. A getter goes through Created or CreatedBelow, which take the folder from
 * GetBasePath and then make it; GetBasePath alone does not touch the disk. Nothing is cached, so
 * the variables are read again on each call and a change to them moves the folders from then on.
 */
#include "hub/utils/file_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace tamblo::utils {
namespace {

constexpr char kAppFolder[] = "TambloHub";
constexpr mode_t kDirMode = 0755;

// An unset variable and an empty one both give "", which the callers treat as not set.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Lexical clean-up of a slash-separated path: no empty or "." elements, ".." folded into its
// parent where there is one (and dropped at the root), "." for nothing.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // With "<=" the loop also runs at pos == size, where the last part is empty and skipped; pos
  // then becomes size + 1 and the loop ends.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept must not be removed by the next one, so "../.." stays whole.
      // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  // A leading slash counts only in the first non-empty element: "/data" and "/x" join to
  // "/data//x", which is cleaned to "/data/x".
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? joined : CleanPath(joined);
}

// The base of the data and (on this system) log folders when no data-folder variable is set.
std::string RoamingBase() {
  if (std::string v = Getenv("APPDATA"); !v.empty()) return v;
  if (std::string v = Getenv("XDG_DATA_HOME"); !v.empty()) return v;
  if (std::string home = Getenv("HOME"); !home.empty()) return JoinPath({home, ".local/share"});
  return "";
}

Result<std::string> DataDir() {
  // A folder given this way is returned as it is, without kAppFolder; HOME=/home/u alone gives
  // "/home/u/.local/share/TambloHub".
  if (std::string v = GetenvFallback("TAMBLO_DATA_DIR", "WKX_HUB_DATA_DIR"); !v.empty()) return v;
  std::string roaming = RoamingBase();
  if (roaming.empty()) return ErrAppDataNotSet;
  return JoinPath({roaming, kAppFolder});
}

// Unlike DataDir and CacheDir this cannot fail, and the data-folder variables do not move the
// logs.
std::string LogDir() {
  if (std::string v = Getenv("APPDATA"); !v.empty()) return JoinPath({v, kAppFolder, "logs"});
  // The user profile keeps the roaming layout; without one we fall back to the XDG data home.
  std::string profile = Getenv("USERPROFILE");
  std::string base = profile.empty() ? RoamingBase() : JoinPath({profile, "AppData", "Roaming"});
  // With no variable set, the result is relative to the working directory:
  // "AppData/Roaming/TambloHub/logs".
  if (base.empty()) base = JoinPath({"AppData", "Roaming"});
  return JoinPath({base, kAppFolder, "logs"});
}

Result<std::string> CacheDir() {
  std::string base = Getenv("LOCALAPPDATA");
  if (base.empty()) base = Getenv("XDG_CACHE_HOME");
  if (base.empty()) {
    if (std::string home = Getenv("HOME"); !home.empty()) base = JoinPath({home, ".cache"});
  }
  if (base.empty()) return ErrLocalAppDataNotSet;
  return JoinPath({base, kAppFolder});
}

class DefaultFileManager final : public FileManager {
 public:
  Status EnsureDirectoryExists(const std::string& path) const override {
    if (Status made = fs::MakeDirs(path, kDirMode); !made) {
      return errors::Errorf("could not create directory '{}': {}", path, made.error());
    }
    return OkStatus();
  }

  Result<std::string> GetBasePath(PathType type) const override {
    // Logs and cache are answered before DataDir is asked, so they still work when no data folder
    // can be found.
    if (type == kPathTypeLogs) return LogDir();
    if (type == kPathTypeCache) return CacheDir();
    TAMBLO_ASSIGN_OR_RETURN(std::string data, DataDir());
    if (type == kPathTypeData || type == kPathTypeDatabase) return data;
    if (type == kPathTypeEvents || type == kPathTypeSegments || type == kPathTypeSnapshots ||
        type == kPathTypeRecordings) {
      // The value of type is also the name of the folder below the data folder.
      return JoinPath({data, type});
    }
    return errors::New(fmt::format("unknown path type: {}", type));
  }

  Result<std::string> GetCachePath() const override { return Created(kPathTypeCache); }

  Result<std::string> GetCrashLogPath() const override {
    TAMBLO_ASSIGN_OR_RETURN(std::string dir, GetLogPath());
    return JoinPath({dir, "crash.log"});
  }

  Result<std::string> GetDatabasePath() const override {
    // Only the folder is created here, not the database file.
    TAMBLO_ASSIGN_OR_RETURN(std::string dir, Created(kPathTypeDatabase));
    return JoinPath({dir, "default.db"});
  }

  Result<std::string> GetEventsPath(std::string_view sub_path) const override {
    return CreatedBelow(kPathTypeEvents, sub_path);
  }
  Result<std::string> GetLogPath() const override { return Created(kPathTypeLogs); }
  Result<std::string> GetRecordingsPath(std::string_view sub_path) const override {
    return CreatedBelow(kPathTypeRecordings, sub_path);
  }
  Result<std::string> GetSegmentsPath(std::string_view sub_path) const override {
    return CreatedBelow(kPathTypeSegments, sub_path);
  }
  Result<std::string> GetSnapshotsPath(std::string_view sub_path) const override {
    return CreatedBelow(kPathTypeSnapshots, sub_path);
  }

 private:
  // The folder of type, created.
  Result<std::string> Created(PathType type) const {
    TAMBLO_ASSIGN_OR_RETURN(std::string dir, GetBasePath(type));
    TAMBLO_RETURN_IF_ERROR(EnsureDirectoryExists(dir));
    return dir;
  }

  // The folder of type, or sub_path below it, created.
  Result<std::string> CreatedBelow(PathType type, std::string_view sub_path) const {
    // The folder itself is made before sub_path is checked, so it exists even when the sub-path is
    // then refused.
    TAMBLO_ASSIGN_OR_RETURN(std::string dir, Created(type));
    if (sub_path.empty()) return dir;
    // Sub-paths are made of IDs; one that climbs out would place files outside the folder.
    std::string_view relative =
        sub_path.substr(std::min(sub_path.find_first_not_of('/'), sub_path.size()));
    // Leading slashes are removed first because cleaning a rooted path drops ".." at the root:
    // "/../x" would become "/x" and pass, yet joined to dir it climbs out. A sub-path of slashes
    // only leaves nothing, cleans to "." and means the folder itself.
    std::string cleaned = CleanPath(relative);
    // After cleaning, a ".." can stand only at the front, so these two tests are enough:
    // "a/../../x" becomes "../x" and is refused, "a/../b" becomes "b" and passes, and so does a
    // name like "..x".
    if (cleaned == ".." || text::HasPrefix(cleaned, "../")) {
      return errors::New(
          fmt::format("sub-path {} leaves the {} folder", text::Quote(sub_path), type));
    }
    std::string full = JoinPath({dir, sub_path});
    TAMBLO_RETURN_IF_ERROR(EnsureDirectoryExists(full));
    return full;
  }
};

}  // namespace

std::unique_ptr<FileManager> NewFileManager() { return std::make_unique<DefaultFileManager>(); }

// A primary variable that is set but empty also gives way to the fallback; the result is "" when
// neither has a value.
std::string GetenvFallback(const char* primary, const char* fallback) {
  std::string v = Getenv(primary);
  return v.empty() ? Getenv(fallback) : v;
}

}  // namespace tamblo::utils
