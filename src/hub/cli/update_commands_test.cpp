/*
 * Runs the interactive self-update without a network or a real installer, and pins the text that
 * the update commands print. SelfUpdateRig feeds CLIUpdate a manifest, an artifact and the user's
 * answers, and records the URLs, the target path and the install calls, while downloads land in a
 * temporary folder. One test follows the path through to the install, and a table of cases ends it
 * at different points before that.
 */
#include "hub/cli/update_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hub/buildinfo/buildinfo.h"
#include "hub/buildinfo/platform.h"
#include "hub/cli/helpers_test_util.h"
#include "hub/services/updater/updater.h"
#include "testing/testing.h"

namespace tamblo::cli {
namespace {

// A stream in memory for the self-update's standard streams.
class MemFile {
 public:
  // The text is written first and the position then set back, so a reader gets it from the start.
  // tmpfile removes its file when the stream is closed.
  explicit MemFile(const std::string& text = "") : f_(std::tmpfile()) {
    std::fputs(text.c_str(), f_);
    std::rewind(f_);
  }
  ~MemFile() { std::fclose(f_); }
  std::FILE* get() const { return f_; }
  // The flush and the rewind make everything written so far readable. Reading stops at the end of
  // the file, so later writes append and Text can be called again.
  std::string Text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// The self-update against a scripted update server: one manifest, one artifact.
struct SelfUpdateRig {
  SelfUpdateRig() {
    manifest_.Version = "99.0.0";
    manifest_.ReleasedAt = "2026-12-01";
    manifest_.CommitSHA = "other";
    // The name points outside the folder and the URL is relative, so a run has to reduce the one
    // to "tamblo" and resolve the other against the server.
    manifest_.Platforms[buildinfo::PlatformKey()] = {.Filename = "../../tamblo",
                                                     .URL = "/artifacts/tamblo",
                                                     .SHA256 = updater::SHA256Hex(kBuild)};
  }

  // answers holds one line per question, and an empty line takes the default, yes: "\n\n" accepts
  // both the download and the install. sys refers to the rig and to the local stream in, so it
  // must not be used after Run returns.
  Status Run(const std::string& answers) {
    MemFile in(answers);
    SelfUpdateSystem sys;
    sys.fetch_manifest = [this](const std::string& url) -> Result<updater::Manifest> {
      fetched_ = url;
      return manifest_;
    };
    sys.download = [this](const std::string& url, const std::string& dest) -> Status {
      downloaded_ = url;
      dest_ = dest;
      // Writes served_ and not kBuild, so a case can change the bytes while the manifest keeps the
      // digest of kBuild.
      tamblo::testing::WriteFile(dest, served_);
      return OkStatus();
    };
    sys.install = [this](const std::string& path, const std::string& sha256,
                         const std::string& version) -> Status {
      installed_.push_back(path + " " + sha256 + " " + version);
      return OkStatus();
    };
    sys.managed_by = [this] { return managed_; };
    sys.download_dir = [this]() -> Result<std::string> { return dir_.path().string(); };
    sys.in = in.get();
    sys.out = out_.get();
    sys.err = err_.get();
    return CLIUpdate("stable", "https://updates.test/", sys);
  }

  static constexpr char kBuild[] = "the newer build";
  tamblo::testing::TempDir dir_{"self_update"};
  updater::Manifest manifest_;
  std::string served_ = kBuild;
  std::string managed_;
  std::string fetched_, downloaded_, dest_;
  std::vector<std::string> installed_;
  MemFile out_, err_;
};

TEST(SelfUpdateTest, AnsweringYesTwiceDownloadsVerifiesAndInstallsFromTheResolvedURL) {
  SelfUpdateRig t;
  ASSERT_TRUE(t.Run("\n\n"));
  const auto& dir_ = t.dir_;
  const auto& dest_ = t.dest_;
  // The manifest's path is appended to a base that already ends in a slash, which gives two; the
  // artifact's URL is resolved against the base and has one.
  EXPECT_EQ(t.fetched_, "https://updates.test//updates/stable/latest/manifest.json");
  EXPECT_EQ(t.downloaded_, "https://updates.test/artifacts/tamblo");
  // Only the last element of the manifest's file name counts: the file stays in the folder.
  EXPECT_EQ(dest_, (dir_.path() / "tamblo").string());
  ASSERT_EQ(t.installed_.size(), 1u);
  EXPECT_EQ(t.installed_[0], dest_ + " " + updater::SHA256Hex(SelfUpdateRig::kBuild) + " 99.0.0");
  const std::string out = t.out_.Text();
  EXPECT_NE(out.find("Update available: " + std::string(buildinfo::kVersion) +
                     " → 99.0.0 (released: 2026-12-01)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nVerifying integrity... OK\n"), std::string::npos) << out;
  EXPECT_NE(t.err_.Text().find("Download update? [Y/n]"), std::string::npos);
}

TEST(SelfUpdateTest, EachRefusalOrFailureStopsBeforeTheInstallAndLeavesNoBadFile) {
  struct Case {
    const char* name;
    std::function<void(SelfUpdateRig&)> arrange;
    std::string answers;
    std::string error;   // empty: success
    std::string output;  // a line the command prints
    bool file_left;
  };
  // A null arrange keeps the rig as constructed. The refused install leaves its file because that
  // file was verified; the tampered one is downloaded too but deleted after the mismatch. The
  // other four cases stop before the download.
  const std::vector<Case> cases = {
      {"download refused", nullptr, "n\n", "", "Update cancelled.\n", false},
      {"install refused", nullptr, "y\nn\n", "", ". Run again to install.\n", true},
      {"same commit", [](SelfUpdateRig& t) { t.manifest_.CommitSHA = buildinfo::kCommitSHA; },
       "\n\n", "", "\nAlready up to date (", false},
      {"tampered", [](SelfUpdateRig& t) { t.served_ = "something else"; }, "\n\n",
       "integrity check failed: hash mismatch: got ", "", false},
      {"no artifact", [](SelfUpdateRig& t) { t.manifest_.Platforms.clear(); }, "\n\n",
       "no artifact for platform " + buildinfo::PlatformKey() + " in manifest", "", false},
      {"apt", [](SelfUpdateRig& t) { t.managed_ = "apt"; }, "\n\n",
       "this install is managed by apt; run 'sudo apt install --only-upgrade tamblo-hub' to update",
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, so that no recorded install, output or file of one case counts for the
    // next.
    SelfUpdateRig t;
    if (std::string_view(buildinfo::kCommitSHA).empty() && std::string(c.name) == "same commit") {
      continue;  // a build without a commit ID compares by version alone
    }
    if (c.arrange) c.arrange(t);
    Status s = t.Run(c.answers);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error();
    } else {
      ASSERT_FALSE(s);
      // Compared as a prefix, because the hash mismatch message goes on after the expected text.
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error();
    }
    if (!c.output.empty()) {
      EXPECT_NE(t.out_.Text().find(c.output), std::string::npos) << t.out_.Text();
    }
    EXPECT_TRUE(t.installed_.empty());
    EXPECT_EQ(std::filesystem::exists(t.dir_.path() / "tamblo"), c.file_left);
  }
}

TEST(UpdateInfoTest, TheTableHasSevenRowsAndADashForAMissingProgress) {
  testing::CapturedStdio io;
  // Progress is not set here and has to come out as a dash, while empty text fields stay empty
  // behind their padded labels.
  RenderUpdateInfo(api::dtos::UpdateInfoDTO{.Status = "available",
                                            .CurrentVersion = "0.9.1",
                                            .NewVersion = "0.9.2",
                                            .Channel = "stable"});
  EXPECT_EQ(io.Text(1),
            "status:                        available\n"
            "currentVersion:                0.9.1\n"
            "newVersion:                    0.9.2\n"
            "channel:                       stable\n"
            "releasedAt:                    \n"
            "progress:                      -\n"
            "error:                         \n");
}

TEST(UpdateChannelsTest, TheHelpLineAndTheHintNameTheBuildsChannelWithItsAlias) {
  // Both texts hold for a build on the stable channel; a test build for another channel would
  // print others.
  EXPECT_EQ(UpdateChannelsHelp(), "  stable (or production)      - Customer releases\n");
  EXPECT_EQ(ValidChannelsHint(), "stable (production)");
}

}  // namespace
}  // namespace tamblo::cli
