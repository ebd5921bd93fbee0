/*
 * Runs the installer on files in a temporary folder, with short shell scripts playing the builds.
 * Each test installs an artifact and then judges the outcome by what is left on disk and by how
 * often the restart function ran. Expected digests are computed here with OpenSSL directly, so
 * they do not depend on the updater's own hashing.
 */
#include "hub/services/updater/linux_installer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/testing.h"

namespace tamblo::updater {
namespace {

namespace fs = std::filesystem;

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // Sets the whole mode after the file was written, so the umask of the test run has no influence
  // on it.
  fs::permissions(path, mode);
}

// A program that answers `version --json` with version.
std::string FakeBuild(std::string_view version) {
  // fmt turns doubled braces into single ones, so 0.9.2 gives a script that echoes
  // {"version":"0.9.2"}.
  return fmt::format("#!/bin/sh\necho '{{\"version\":\"{}\"}}'\n", version);
}

// The listing includes names that begin with a dot, so a temporary copy left behind by the
// installer would show up in the comparisons.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A running executable "tamblo" (version 0.9.1, mode 0750) in bin/, and the downloaded
// artifact in download/.
class LinuxInstallerTest : public ::testing::Test {
 protected:
  LinuxInstallerTest() {
    fs::create_directories(bin_);
    fs::create_directories(download_);
    WriteFile(exe_, FakeBuild("0.9.1"),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  std::shared_ptr<Installer> NewInstaller() {
    return NewLinuxInstaller(
        [this] {
          ++restarts_;
          // Reading the file inside the callback records what the executable was at that moment,
          // which is how a test can tell that the rename came first.
          content_at_restart_ = Slurp(exe_);
        },
        {.executable = exe_});
  }

  std::string Artifact(const std::string& data) {
    // The artifact has no execute bit, so the version run can work only if the installer sets one
    // on its copy.
    WriteFile(artifact_, data, fs::perms::owner_read | fs::perms::owner_write);
    return artifact_;
  }

  // Must stay the first member: the paths below are initialised from it in order of declaration.
  testing::TempDir tmp_;
  const fs::path bin_ = tmp_.path() / "bin";
  const fs::path download_ = tmp_.path() / "download";
  const std::string exe_ = (bin_ / "tamblo").string();
  const std::string artifact_ = (download_ / "tamblo").string();
  int restarts_ = 0;
  std::string content_at_restart_;
};

TEST_F(LinuxInstallerTest, ReplacesTheExecutableKeepsTheOldOneAndRestartsOnce) {
  const std::string old_build = Slurp(exe_);
  // An earlier previous build is replaced by the one running now.
  WriteFile(OldBuildPath(exe_), "an older build", fs::perms::owner_all);
  const std::string next = FakeBuild("0.9.2");

  auto s = NewInstaller()->Install(Context::Background(), Artifact(next), Sha256Hex(next), "0.9.2");
  ASSERT_TRUE(s.has_value()) << s.error();

  EXPECT_EQ(Slurp(exe_), next);
  EXPECT_EQ(Slurp(OldBuildPath(exe_)), old_build);
  EXPECT_EQ(fs::status(exe_).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(Names(bin_), (std::set<std::string>{"tamblo", "tamblo.old"}));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(content_at_restart_, next) << "restart must come after the rename";
  EXPECT_EQ(Slurp(artifact_), next) << "the downloaded artifact is copied, not moved";
}

TEST_F(LinuxInstallerTest, EveryFailureLeavesTheRunningExecutableAndNoCopy) {
  const std::string next = FakeBuild("0.9.2");
  struct Case {
    std::string name;
    std::string artifact;
    std::string sha256;  // empty: the artifact's own
    std::string version;
  };
  // The first two cases stop at the digest check, the second because digests are compared as exact
  // text. The others carry the artifact's own digest and fail in the version run, which shows that
  // a matching digest alone is not enough.
  for (const Case& c : std::vector<Case>{
           {"digest mismatch", next, Sha256Hex("something else"), "0.9.2"},
           {"upper-case digest", next, Upper(Sha256Hex(next)), "0.9.2"},
           {"copy exits with failure", "#!/bin/sh\nexit 3\n", "", "0.9.2"},
           {"copy is not a program",
            "\x7f"
            "ELF but not really",
            "", "0.9.2"},
           {"copy prints no JSON", "#!/bin/sh\necho 0.9.2\n", "", "0.9.2"},
           {"wrong version", FakeBuild("0.9.3"), "", "0.9.2"},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts from what the one before left, which must again
    // be the untouched executable.
    const std::string before = Slurp(exe_);
    std::string sha = c.sha256.empty() ? Sha256Hex(c.artifact) : c.sha256;

    auto s = NewInstaller()->Install(Context::Background(), Artifact(c.artifact), sha, c.version);
    EXPECT_FALSE(s.has_value());
    EXPECT_EQ(Slurp(exe_), before);
    // There is no tamblo.old either, since these failures come before the running build is linked
    // to that name.
    EXPECT_EQ(Names(bin_), std::set<std::string>{"tamblo"});
    EXPECT_EQ(restarts_, 0);
  }
}

TEST_F(LinuxInstallerTest, ACopyThatHangsIsStoppedAtTheLimit) {
  // exec puts sleep in the place of the shell, so the process that hangs is the very one the
  // installer started. It would run for 60 seconds against a limit of 300 milliseconds.
  const std::string hangs = "#!/bin/sh\nexec sleep 60\n";
  auto installer =
      NewLinuxInstaller([this] { ++restarts_; },
                        {.executable = exe_, .version_timeout = std::chrono::milliseconds(300)});
  auto s = installer->Install(Context::Background(), Artifact(hangs), Sha256Hex(hangs), "0.9.2");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(Names(bin_), std::set<std::string>{"tamblo"});
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
}  // namespace tamblo::updater
