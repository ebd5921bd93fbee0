/*
 * Runs the credential and discovery-cache functions on real files and checks the exact bytes,
 * permission bits and error texts that result. The fixture points TAMBLO_DATA_DIR at a subfolder
 * that does not exist at first, so tests that write a file by hand create the folder before they
 * do so. Saved data is read back through the matching load function, which ties the stored form to
 * what callers get.
 */
#include "hub/cli/client/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hub/lockfile/lockfile.h"
#include "testing/testing.h"

namespace tamblo::cli::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps only the nine permission bits, so the file type does not disturb comparisons. A failed
// stat gives 0, which matches neither 0600 nor 0644, so a missing file fails those checks.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class FilesTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir_.Sub("data"); }

  tamblo::testing::TempDir dir_{"cli_files_test"};
  // Must stay below dir_: members are initialized in declaration order, and this initializer calls
  // dir_.Sub.
  tamblo::testing::ScopedEnv data_dir_{"TAMBLO_DATA_DIR", dir_.Sub("data")};
  tamblo::testing::ScopedEnv daemon_dir_{"TAMBLO_DAEMON_DIR", std::nullopt};
  std::unique_ptr<utils::FileManager> files_ = utils::NewFileManager();
};

TEST_F(FilesTest, CredentialsAreOneCompactLineReadableOnlyByTheOwner) {
  // A loose umask must not make the token readable by others.
  mode_t old_umask = ::umask(0);
  Status saved = SaveCredentials(*files_, "zuvi_0123", "a@b.example");
  ::umask(old_umask);
  // The umask belongs to the whole process and is already restored here, because a failed ASSERT
  // leaves the test at once and would otherwise keep it at 0 for later tests.
  ASSERT_TRUE(saved) << saved.error();
  const std::string path = Data() + "/credentials.json";
  EXPECT_EQ(tamblo::testing::ReadFile(path), R"({"token":"zuvi_0123","email":"a@b.example"})");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_THAT(tamblo::testing::ListDir(Data()), ElementsAre("credentials.json"));

  auto loaded = LoadCredentials(*files_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Token, "zuvi_0123");
  EXPECT_EQ(loaded->Email, "a@b.example");
  EXPECT_EQ(*LoadToken(*files_)(), "zuvi_0123");
}

TEST_F(FilesTest, RewritingTightensAFileThatOthersCouldRead) {
  std::filesystem::create_directories(Data());
  const std::string path = Data() + "/credentials.json";
  // The file has to exist with mode 0644 before the save: a mode passed when opening a file
  // applies only if the file is created, so it alone would not give the 0600 expected below.
  tamblo::testing::WriteFile(path, R"({"token":"old","email":"old@x"})");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveCredentials(*files_, "zuvi_new", "n@x"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(LoadCredentials(*files_)->Token, "zuvi_new");
}

TEST_F(FilesTest, TokenLoadingToleratesOtherMembersButNotBrokenFiles) {
  std::filesystem::create_directories(Data());
  const std::string path = Data() + "/credentials.json";
  struct Case {
    std::string content;
    bool ok;
    std::string token;
  };
  // A member of the wrong type beside the token is ignored (email 42 still yields zuvi_1), and an
  // absent token is an empty string, not an error. Truncated JSON, a top-level array and an empty
  // file fail.
  const std::vector<Case> cases = {
      {R"({"token":"zuvi_1","email":42})", true, "zuvi_1"},
      {R"({"email":"a@b"})", true, ""},
      {R"({"token":"zuvi_1")", false, ""},
      {"[]", false, ""},
      {"", false, ""},
  };
  for (const auto& tc : cases) {
    tamblo::testing::WriteFile(path, tc.content);
    auto token = LoadToken(*files_)();
    ASSERT_EQ(token.has_value(), tc.ok) << tc.content;
    if (token) {
      EXPECT_EQ(*token, tc.token);
    }
  }
  // With no file at all, loading is an error, whereas deleting is not.
  std::filesystem::remove(path);
  EXPECT_FALSE(LoadCredentials(*files_));
}

TEST_F(FilesTest, DeletingAbsentCredentialsSucceedsAndMakesTheFolder) {
  // Proves that the folder seen afterwards was made by the delete call.
  ASSERT_FALSE(std::filesystem::exists(Data()));
  ASSERT_TRUE(DeleteCredentials(*files_));
  EXPECT_TRUE(std::filesystem::is_directory(Data()));
  ASSERT_TRUE(SaveCredentials(*files_, "t", "e"));
  ASSERT_TRUE(DeleteCredentials(*files_));
  EXPECT_FALSE(std::filesystem::exists(Data() + "/credentials.json"));
}

TEST_F(FilesTest, WithoutADataFolderEveryOperationFails) {
  tamblo::testing::ScopedEnv data("TAMBLO_DATA_DIR", std::nullopt);
  tamblo::testing::ScopedEnv legacy("WKX_HUB_DATA_DIR", std::nullopt);
  tamblo::testing::ScopedEnv appdata("APPDATA", std::nullopt);
  tamblo::testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  tamblo::testing::ScopedEnv home("HOME", std::nullopt);
  // All three calls finish before the loop body first runs, since the list is built up front. They
  // must fail with the same text, which names APPDATA although this test relies on POSIX calls.
  for (Status s : {SaveCredentials(*files_, "t", "e"), DeleteCredentials(*files_),
                   SaveDiscoveryCache(*files_, {})}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "APPDATA environment variable is not set");
  }
}

TEST_F(FilesTest, TheDaemonFolderMovesOnlyTheLockRecord) {
  // With TAMBLO_DAEMON_DIR unset by the fixture, the daemon folder falls back to the data folder.
  EXPECT_EQ(*lockfile::DaemonDir(*files_), Data());
  tamblo::testing::ScopedEnv moved("TAMBLO_DAEMON_DIR", dir_.Sub("elsewhere"));
  EXPECT_EQ(*lockfile::DaemonDir(*files_), dir_.Sub("elsewhere"));
  EXPECT_EQ(*CredentialsPath(*files_), Data() + "/credentials.json");
  EXPECT_EQ(*DiscoveryCachePath(*files_), Data() + "/discovery_cache.json");
}

TEST_F(FilesTest, DiscoveryCacheIsAnIndentedListWithoutFinalLineFeed) {
  std::filesystem::create_directories(Data());
  std::vector<DiscoveredCamera> cameras = {{.Index = 1,
                                            .Hostname = "10.0.0.5",
                                            .Port = "80",
                                            .Path = "/onvif/device_service",
                                            .URN = "urn:uuid:AAAA",
                                            .MAC = "00:11",
                                            .Name = "Cam <1>"}};
  ASSERT_TRUE(SaveDiscoveryCache(*files_, cameras));
  const std::string path = Data() + "/discovery_cache.json";
  EXPECT_EQ(tamblo::testing::ReadFile(path),
            "[\n  {\n    \"index\": 1,\n    \"hostname\": \"10.0.0.5\",\n    \"port\": \"80\",\n"
            "    \"path\": \"/onvif/device_service\",\n    \"urn\": \"urn:uuid:AAAA\",\n"
            "    \"mac\": \"00:11\",\n    \"name\": \"Cam \\u003c1\\u003e\"\n  }\n]");
  // Others may read the cache, while the credentials are held to 0600.
  EXPECT_EQ(ModeOf(path), 0644u);
  auto loaded = LoadDiscoveryCache(*files_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, cameras);

  // An empty list replaces the earlier content and is written as an empty array, not as null.
  ASSERT_TRUE(SaveDiscoveryCache(*files_, {}));
  EXPECT_EQ(tamblo::testing::ReadFile(path), "[]");
}

TEST_F(FilesTest, FindInDiscoveryCacheByIndexOrURN) {
  std::filesystem::create_directories(Data());
  ASSERT_TRUE(SaveDiscoveryCache(*files_, {{.Index = 5, .URN = "urn:uuid:first", .Name = "A"},
                                           {.Index = 2, .URN = "urn:uuid:Second", .Name = "B"},
                                           {.Index = 7, .URN = "urn:uuid:ÄRGER", .Name = "C"},
                                           {.Index = 9, .URN = " 2", .Name = "D"}}));
  struct Case {
    std::string selector;
    std::string name;  // empty: not found
    std::string error;
  };
  // Selector 3 fails although the list has a third entry, C, because only the stored Index counts.
  // A sign or leading zeros still make a number, and the message shows the parsed value, so -0 is
  // reported as index 0.
  const std::vector<Case> cases = {
      {"2", "B", ""},  // by index, not by position
      {"+2", "B", ""},
      {"02", "B", ""},
      {" 2", "D", ""},  // not a number: a URN
      {"URN:UUID:SECOND", "B", ""},
      {"urn:uuid:ärger", "C", ""},
      {"3", "", "no discovered camera with index 3 — run 'tamblo cameras discover'"},
      {"-0", "", "no discovered camera with index 0 — run 'tamblo cameras discover'"},
      {"urn:uuid:none", "",
       "no discovered camera with URN \"urn:uuid:none\" — run 'tamblo cameras discover'"},
      // Past 64 bits: no number, so a URN.
      {"99999999999999999999", "",
       "no discovered camera with URN \"99999999999999999999\" — run 'tamblo cameras discover'"},
  };
  for (const auto& tc : cases) {
    auto found = FindInDiscoveryCache(*files_, tc.selector);
    // An empty error marks a case that must be found; the others must fail with exactly that text.
    if (tc.error.empty()) {
      ASSERT_TRUE(found) << tc.selector << ": " << found.error();
      EXPECT_EQ(found->Name, tc.name) << tc.selector;
    } else {
      ASSERT_FALSE(found) << tc.selector;
      EXPECT_EQ(found.error().message(), tc.error);
    }
  }
}

TEST_F(FilesTest, AMissingOrCorruptCacheSaysToDiscoverFirst) {
  auto missing = FindInDiscoveryCache(*files_, "1");
  ASSERT_FALSE(missing);
  // Only the beginning is fixed, as the underlying cause follows the colon.
  EXPECT_THAT(missing.error().message(),
              StartsWith("no discovery cache — run 'tamblo cameras discover' first: "));
  std::filesystem::create_directories(Data());
  // Valid JSON whose index is a string, so the failure comes from decoding the member and not from
  // parsing the text.
  tamblo::testing::WriteFile(Data() + "/discovery_cache.json", "[{\"index\": \"one\"}]");
  auto corrupt = FindInDiscoveryCache(*files_, "1");
  ASSERT_FALSE(corrupt);
  EXPECT_THAT(corrupt.error().message(), HasSubstr("first: decode"));
}

}  // namespace
}  // namespace tamblo::cli::client
