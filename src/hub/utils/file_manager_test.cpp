/*
 * Drives the FileManager against the real process environment and a temporary folder, checking
 * which folder each rule picks, which calls create folders, how sub-paths are confined and what
 * the errors say. The fixture unsets the variables in kVars before a test body runs and holds
 * guards that bring the old values back at the end. A test then calls Set to install exactly the
 * environment it needs, and the manager sees it because it reads the variables on each call.
 * Environment and umask belong to the whole process, so these tests must not run on parallel
 * threads of one process.
 */
#include "hub/utils/file_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace tamblo::utils {
namespace {

namespace fs = std::filesystem;
using tamblo::testing::ScopedEnv;
using tamblo::testing::TempDir;
using ::testing::StartsWith;

// The variables the folder rules read; each test starts with all of them unset and gets the
// process's values back afterwards.
constexpr const char* kVars[] = {
    "TAMBLO_DATA_DIR", "WKX_HUB_DATA_DIR", "APPDATA",        "LOCALAPPDATA",
    "USERPROFILE",     "XDG_DATA_HOME",    "XDG_CACHE_HOME", "HOME"};

// Members are built before SetUp runs, so the temporary folder is made while the process's own
// variables are still in place. tmp_ is computed from tmp_dir_ and has to stay declared after it.
class FileManagerTest : public ::testing::Test {
 protected:
  // The guards sit behind pointers, so a growing vector moves pointers and leaves the guards
  // themselves where they are.
  void SetUp() override {
    for (const char* name : kVars) {
      saved_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  // Replaces the environment instead of adding to it: the names in kVars are cleared first, so
  // nothing leaks from one table case into the next. A name outside kVars would be neither cleared
  // here nor restored afterwards, so a new variable has to be added there too.
  static void Set(const std::map<std::string, std::string>& env) {
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [name, v] : env) ::setenv(name.c_str(), v.c_str(), 1);
  }

  // The permission bits must match exactly, so the result depends on the umask in force when the
  // folder was made. The mask 0777 drops the file type and the set-id and sticky bits before
  // comparing.
  static bool IsDir(const std::string& path, mode_t want_mode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_mode & 0777) == want_mode;
  }

  std::vector<std::unique_ptr<ScopedEnv>> saved_;
  TempDir tmp_dir_{"file_manager_test"};
  std::string tmp_ = tmp_dir_.path().string();
  std::unique_ptr<FileManager> fm_ = NewFileManager();
};

// The folders under /r need not exist, since GetBasePath only computes names. The last lines
// repeat the failures through the creating getters, to show that they pass on the same error
// values.
TEST_F(FileManagerTest, BasePathRules) {
  const std::string kDataErr = "APPDATA environment variable is not set";
  const std::string kCacheErr = "LOCALAPPDATA environment variable is not set";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Path type -> folder, or "!" followed by the error text.
    std::map<std::string, std::string> want;
  };
  // Trailing slashes show the difference between joining and taking as given: APPDATA "/r/roam/"
  // yields "/r/roam/TambloHub", while TAMBLO_DATA_DIR "/r/data/" comes back unchanged and still
  // joins to "/r/data/events". With nothing set, even "bogus" reports the data-folder error,
  // because that failure takes precedence over the unknown type.
  const Case cases[] = {
      {"application-data variables",
       {{"APPDATA", "/r/roam/"}, {"LOCALAPPDATA", "/r/local"}, {"HOME", "/r/home"}},
       {{"data", "/r/roam/TambloHub"},
        {"database", "/r/roam/TambloHub"},
        {"events", "/r/roam/TambloHub/events"},
        {"segments", "/r/roam/TambloHub/segments"},
        {"snapshots", "/r/roam/TambloHub/snapshots"},
        {"recordings", "/r/roam/TambloHub/recordings"},
        {"logs", "/r/roam/TambloHub/logs"},
        {"cache", "/r/local/TambloHub"},
        {"bogus", "!unknown path type: bogus"}}},
      {"data folder variable moves data but not logs",
       {{"TAMBLO_DATA_DIR", "/r/data/"}, {"WKX_HUB_DATA_DIR", "/r/other"}, {"APPDATA", "/r/roam"}},
       {{"data", "/r/data/"},
        {"database", "/r/data/"},
        {"events", "/r/data/events"},
        {"recordings", "/r/data/recordings"},
        {"logs", "/r/roam/TambloHub/logs"},
        {"cache", "!" + kCacheErr}}},
      {"empty TAMBLO_DATA_DIR gives way to WKX_HUB_DATA_DIR",
       {{"TAMBLO_DATA_DIR", ""}, {"WKX_HUB_DATA_DIR", "rel/data"}},
       {{"data", "rel/data"},
        {"snapshots", "rel/data/snapshots"},
        {"logs", "AppData/Roaming/TambloHub/logs"}}},
      {"no APPDATA: XDG folders",
       {{"XDG_DATA_HOME", "/r/xdata"}, {"XDG_CACHE_HOME", "/r/xcache"}, {"HOME", "/r/home"}},
       {{"data", "/r/xdata/TambloHub"},
        {"segments", "/r/xdata/TambloHub/segments"},
        {"logs", "/r/xdata/TambloHub/logs"},
        {"cache", "/r/xcache/TambloHub"}}},
      {"no APPDATA: HOME fallbacks, USERPROFILE keeps the log rule",
       {{"USERPROFILE", "/r/profile"}, {"HOME", "/r/home"}},
       {{"data", "/r/home/.local/share/TambloHub"},
        {"logs", "/r/profile/AppData/Roaming/TambloHub/logs"},
        {"cache", "/r/home/.cache/TambloHub"}}},
      {"nothing set",
       {},
       {{"data", "!" + kDataErr},
        {"database", "!" + kDataErr},
        {"events", "!" + kDataErr},
        {"bogus", "!" + kDataErr},
        {"logs", "AppData/Roaming/TambloHub/logs"},
        {"cache", "!" + kCacheErr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.env);
    for (const auto& [type, want] : c.want) {
      SCOPED_TRACE(type);
      auto got = fm_->GetBasePath(type);
      // The marker is cut off before comparing, so "!unknown path type: bogus" expects the text
      // "unknown path type: bogus".
      if (want.starts_with("!")) {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message(), want.substr(1));
      } else {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, want);
      }
    }
  }
  // Equal text alone would not show that callers can recognise the error, so errors::Is checks it
  // against the exported values.
  Set({});
  EXPECT_TRUE(errors::Is(fm_->GetBasePath(kPathTypeData), ErrAppDataNotSet));
  EXPECT_TRUE(errors::Is(fm_->GetCachePath(), ErrLocalAppDataNotSet));
  EXPECT_TRUE(errors::Is(fm_->GetDatabasePath(), ErrAppDataNotSet));
  EXPECT_TRUE(errors::Is(fm_->GetSnapshotsPath("a"), ErrAppDataNotSet));
}

TEST_F(FileManagerTest, GettersCreateTheirFolders) {
  // Three separate roots make a folder created under the wrong variable show up as a missing one.
  Set({{"TAMBLO_DATA_DIR", tmp_ + "/data"},
       {"APPDATA", tmp_ + "/roam"},
       {"LOCALAPPDATA", tmp_ + "/local"}});
  // With the mask cleared, the mode on disk is the one the manager asked for. A mask of 077 would
  // turn 0755 into 0700 and fail the IsDir checks.
  mode_t old = ::umask(0);

  // This pair has to come before the getters, since GetDatabasePath creates the data folder.
  EXPECT_EQ(fm_->GetBasePath(kPathTypeEvents).value(), tmp_ + "/data/events");
  EXPECT_FALSE(fs::exists(tmp_ + "/data")) << "GetBasePath creates nothing";

  EXPECT_EQ(fm_->GetDatabasePath().value(), tmp_ + "/data/default.db");
  EXPECT_TRUE(IsDir(tmp_ + "/data", 0755));
  // Only the folder is prepared; creating the database file is left to whoever opens it.
  EXPECT_FALSE(fs::exists(tmp_ + "/data/default.db"));
  EXPECT_EQ(fm_->GetCrashLogPath().value(), tmp_ + "/roam/TambloHub/logs/crash.log");
  EXPECT_TRUE(IsDir(tmp_ + "/roam/TambloHub/logs", 0755));
  EXPECT_EQ(fm_->GetLogPath().value(), tmp_ + "/roam/TambloHub/logs");
  EXPECT_EQ(fm_->GetCachePath().value(), tmp_ + "/local/TambloHub");
  EXPECT_TRUE(IsDir(tmp_ + "/local/TambloHub", 0755));

  EXPECT_EQ(fm_->GetSnapshotsPath("").value(), tmp_ + "/data/snapshots");
  EXPECT_TRUE(IsDir(tmp_ + "/data/snapshots", 0755));
  EXPECT_EQ(fm_->GetSegmentsPath("chan-1/prof-2").value(), tmp_ + "/data/segments/chan-1/prof-2");
  // The intermediate level is checked as well, since both levels are new and both need mode 0755.
  EXPECT_TRUE(IsDir(tmp_ + "/data/segments/chan-1", 0755));
  EXPECT_TRUE(IsDir(tmp_ + "/data/segments/chan-1/prof-2", 0755));
  EXPECT_EQ(fm_->GetEventsPath("dev/3").value(), tmp_ + "/data/events/dev/3");
  EXPECT_EQ(fm_->GetRecordingsPath("x").value(), tmp_ + "/data/recordings/x");
  EXPECT_EQ(fm_->GetRecordingsPath("x").value(), tmp_ + "/data/recordings/x") << "exists already";
  ::umask(old);

  // Every call reads the environment again.
  ::setenv("TAMBLO_DATA_DIR", (tmp_ + "/moved").c_str(), 1);
  EXPECT_EQ(fm_->GetDatabasePath().value(), tmp_ + "/moved/default.db");
}

TEST_F(FileManagerTest, SubPathsStayInsideTheirFolder) {
  Set({{"TAMBLO_DATA_DIR", tmp_ + "/data"}});
  // These climb out by different routes. From data/snapshots, "a/../../escape" goes down one level
  // and up two, ending at data/escape, and "a/../../../x" ends beside the data folder.
  // "/../escape" shows that a leading slash does not hide the climb.
  for (std::string sub : {"..", "../escape", "a/../../escape", "/../escape", "a/../../../x"}) {
    SCOPED_TRACE(sub);
    auto got = fm_->GetSnapshotsPath(sub);
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().message(), StartsWith("sub-path \"" + sub + "\" leaves the snapshots"));
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/data/escape"));
  EXPECT_FALSE(fs::exists(tmp_ + "/escape"));
  // A ".." that stays inside is allowed and resolved, so "a/../b" becomes "b". A leading slash
  // does not make the sub-path absolute: "/abs/x" lands below the snapshots folder.
  EXPECT_EQ(fm_->GetSnapshotsPath("a/../b").value(), tmp_ + "/data/snapshots/b");
  EXPECT_EQ(fm_->GetSnapshotsPath("/abs/x").value(), tmp_ + "/data/snapshots/abs/x");
}

TEST_F(FileManagerTest, FolderThatCannotBeCreatedIsReported) {
  // A regular file in the parent position makes creation fail even for a privileged user, which a
  // permission-based setup would not.
  std::ofstream(tmp_ + "/file") << "x";
  auto status = fm_->EnsureDirectoryExists(tmp_ + "/file/sub");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              StartsWith("could not create directory '" + tmp_ + "/file/sub': "));
  EXPECT_TRUE(fm_->EnsureDirectoryExists(tmp_));

  Set({{"TAMBLO_DATA_DIR", tmp_ + "/file"}});
  auto db = fm_->GetDatabasePath();
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().message(), StartsWith("could not create directory '" + tmp_ + "/file'"));
  auto events = fm_->GetEventsPath("x");
  ASSERT_FALSE(events);
  // The closing quote after "events" matters: it shows that the media folder is created first and
  // fails there, before the sub-path "x" is attempted.
  EXPECT_THAT(events.error().message(),
              StartsWith("could not create directory '" + tmp_ + "/file/events'"));
}

// An empty primary counts as unset, and an empty or absent fallback gives an empty text and no
// error.
TEST_F(FileManagerTest, GetenvFallback) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"TAMBLO_DATA_DIR", "a"}, {"WKX_HUB_DATA_DIR", "b"}}, "a"},
      {{{"TAMBLO_DATA_DIR", ""}, {"WKX_HUB_DATA_DIR", "b"}}, "b"},
      {{{"WKX_HUB_DATA_DIR", "b"}}, "b"},
      {{{"TAMBLO_DATA_DIR", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Set(c.env);
    EXPECT_EQ(GetenvFallback("TAMBLO_DATA_DIR", "WKX_HUB_DATA_DIR"), c.want);
  }
}

}  // namespace
}  // namespace tamblo::utils
