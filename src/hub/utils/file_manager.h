// Where the hub keeps its files.
//
// Every file lives under one of three per-user folders: the data folder (database, lock,
// credentials and the media folders "events", "segments", "snapshots", "recordings"), the log
// folder and the cache folder. The FileManager names them and creates a folder on the way.
//
// Folder rules, first non-empty variable wins:
//   data, database  TAMBLO_DATA_DIR, WKX_HUB_DATA_DIR (taken as given), else <roaming>/TambloHub
//   logs            APPDATA/TambloHub/logs, else USERPROFILE/AppData/Roaming/TambloHub/logs,
//                   else <roaming>/TambloHub/logs, else the relative AppData/Roaming/TambloHub/logs
//                   (the data-folder variables do not move it)
//   cache           <local>/TambloHub
//   media folders   the data folder joined with their own name
// where <roaming> is APPDATA, else XDG_DATA_HOME, else HOME/.local/share, and <local> is
// LOCALAPPDATA, else XDG_CACHE_HOME, else HOME/.cache. Without a <roaming> the data folder
// fails with "APPDATA environment variable is not set"; without a <local> the cache folder
// fails with "LOCALAPPDATA environment variable is not set".
//
// The default manager keeps no state and reads the environment on every call, so a changed
// variable takes effect on the next call. All operations may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::utils {

// A text naming a base folder.
using PathType = std::string_view;
inline constexpr PathType kPathTypeData = "data";
inline constexpr PathType kPathTypeDatabase = "database";
inline constexpr PathType kPathTypeLogs = "logs";
inline constexpr PathType kPathTypeCache = "cache";
inline constexpr PathType kPathTypeEvents = "events";
inline constexpr PathType kPathTypeSegments = "segments";
inline constexpr PathType kPathTypeSnapshots = "snapshots";
inline constexpr PathType kPathTypeRecordings = "recordings";

// The data folder (and so every folder under it) cannot be determined.
inline const Error ErrAppDataNotSet = errors::New("APPDATA environment variable is not set");
// The cache folder cannot be determined.
inline const Error ErrLocalAppDataNotSet =
    errors::New("LOCALAPPDATA environment variable is not set");

class FileManager {
 public:
  virtual ~FileManager() = default;

  // Creates path and its parents (mode 0755); an existing folder is fine. Fails with
  // "could not create directory '<path>': <cause>".
  virtual Status EnsureDirectoryExists(const std::string& path) const = 0;
  // The folder of a path type by the rules above; creates nothing. An unknown type fails with
  // "unknown path type: <type>" (or the data-folder error when that fails as well).
  virtual Result<std::string> GetBasePath(PathType type) const = 0;
  // The cache folder, created.
  virtual Result<std::string> GetCachePath() const = 0;
  // crash.log in the log folder (the folder created).
  virtual Result<std::string> GetCrashLogPath() const = 0;
  // default.db in the data folder (the folder created).
  virtual Result<std::string> GetDatabasePath() const = 0;
  // The events folder, created; with a sub-path (one or more levels, e.g. "<channel>/<profile>")
  // that folder below it, created as well. A sub-path that climbs out of the folder ("..")
  // is refused.
  virtual Result<std::string> GetEventsPath(std::string_view sub_path) const = 0;
  // The log folder, created.
  virtual Result<std::string> GetLogPath() const = 0;
  // As GetEventsPath, for the recordings folder.
  virtual Result<std::string> GetRecordingsPath(std::string_view sub_path) const = 0;
  // As GetEventsPath, for the segments folder.
  virtual Result<std::string> GetSegmentsPath(std::string_view sub_path) const = 0;
  // As GetEventsPath, for the snapshots folder.
  virtual Result<std::string> GetSnapshotsPath(std::string_view sub_path) const = 0;
};

// The manager of the folder rules above, reading the process environment.
std::unique_ptr<FileManager> NewFileManager();

// The value of the primary variable when it is not empty, else that of the fallback variable
// (possibly empty).
std::string GetenvFallback(const char* primary, const char* fallback);

}  // namespace tamblo::utils
