#include "hub/database/scrubbed_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hub/database/database.h"
#include "testing/testing.h"

namespace tamblo::database {
namespace {

namespace fs = std::filesystem;

// What the hub keeps that must not leave it, as it keeps it.
constexpr char kCameraPassword[] = "cam-Pa55-word";
constexpr char kURLPassword[] = "url-s3cret";
constexpr char kSnapshotPassword[] = "snap-s3cret";
constexpr char kAccessToken[] = "eyJhbGciOi.access-token-of-the-run";
constexpr char kRefreshToken[] = "refresh-token-of-the-run-7f3a";
constexpr char kLocalToken[] = "eyJ.local-access-token-of-the-run";
constexpr char kPasswordHash[] = "$2b$10$abcdefghijklmnopqrstuv0123456789ABCDEFGHIJKLMNOPQRS";

class ScrubbedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = InitDB((dir_.path() / "default.db").string());
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    Handle h = db_.WithContext(Context::Background());
    ASSERT_TRUE(h.Exec("INSERT INTO users (id, email, password) VALUES ('u1', 'a@b.c', ?)",
                       {kPasswordHash}));
    ASSERT_TRUE(h.Exec(
        "INSERT INTO devices (id, name, url, username, password, device_type) "
        "VALUES ('d1', 'Front door', ?, 'admin', ?, 'stream')",
        {std::string("rtsp://admin:") + kURLPassword + "@camera.local:554/main", kCameraPassword}));
    ASSERT_TRUE(h.Exec(
        "INSERT INTO profiles (id, name, url, snapshot_url, channel_id) VALUES ('p1', 'Main', ?, "
        "?, 'c1')",
        {std::string("rtsp://admin:") + kURLPassword + "@camera.local:554/main",
         std::string("http://admin:") + kSnapshotPassword + "@camera.local/snap.jpg"}));
    ASSERT_TRUE(
        h.Exec("INSERT INTO auths (id, access_token, refresh_token, local_access_token) "
               "VALUES ('a1', ?, ?, ?)",
               {kAccessToken, kRefreshToken, kLocalToken}));
    // Rows that are rewritten leave their first values in free pages of the file.
    ASSERT_TRUE(h.Exec("UPDATE devices SET name = 'Front door camera' WHERE id = 'd1'"));
  }

  fs::path Copy() {
    fs::path dest = dir_.path() / "copy" / "default.db";
    fs::create_directories(dest.parent_path());
    auto st = WriteScrubbedCopy(Context::Background(), db_, dest.string());
    EXPECT_TRUE(st) << st.error();
    return dest;
  }

  // The first column of the first row of sql on the copy at path.
  std::string QueryCopy(const fs::path& path, Sql sql) {
    auto copy = DB::Open(path.string());
    EXPECT_TRUE(copy) << copy.error();
    std::string out;
    if (!copy) return out;
    auto st = copy->WithContext(Context::Background()).Query(sql, {}, [&](const Row& row) {
      out = row.IsNull(0) ? "<null>" : row.Text(0);
      return OkStatus();
    });
    EXPECT_TRUE(st) << st.error();
    return out;
  }

  testing::TempDir dir_{"scrubbed_copy"};
  DB db_;
};

TEST_F(ScrubbedCopyTest, NoSecretIsLeftAnywhereInTheCopysBytes) {
  fs::path dest = Copy();
  const std::string bytes = testing::ReadFile(dest);
  ASSERT_FALSE(bytes.empty());
  for (const char* secret : {kCameraPassword, kURLPassword, kSnapshotPassword, kAccessToken,
                             kRefreshToken, kLocalToken, kPasswordHash}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // Nothing beside the copy holds them either (no journal, no write-ahead log).
  for (const auto& entry : fs::directory_iterator(dest.parent_path())) {
    if (entry.path() == dest) continue;
    const std::string other = testing::ReadFile(entry.path());
    EXPECT_EQ(other.find(kCameraPassword), std::string::npos) << entry.path();
  }
}

TEST_F(ScrubbedCopyTest, TheCopyKeepsEverythingElseAndOpensOwnerOnly) {
  fs::path dest = Copy();
  struct Case {
    Sql sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT name FROM devices WHERE id = 'd1'", "Front door camera"},
      {"SELECT username FROM devices WHERE id = 'd1'", "admin"},
      {"SELECT password FROM devices WHERE id = 'd1'", "<null>"},
      {"SELECT url FROM devices WHERE id = 'd1'", "rtsp://admin:REDACTED@camera.local:554/main"},
      {"SELECT snapshot_url FROM profiles WHERE id = 'p1'",
       "http://admin:REDACTED@camera.local/snap.jpg"},
      {"SELECT email FROM users WHERE id = 'u1'", "a@b.c"},
      {"SELECT password FROM users WHERE id = 'u1'", "<null>"},
      {"SELECT coalesce(access_token, refresh_token, local_access_token, 'none') FROM auths",
       "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryCopy(dest, c.sql), c.want) << c.sql.text();
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ScrubbedCopyTest, AFailedCopyLeavesNothingBehind) {
  fs::path dest = dir_.path() / "missing-folder" / "default.db";
  auto st = WriteScrubbedCopy(Context::Background(), db_, dest.string());
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(WriteScrubbedCopy(Context::Background(), DB(), (dir_.path() / "x.db").string()));
}

}  // namespace
}  // namespace tamblo::database
