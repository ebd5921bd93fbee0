/*
 * Tests MakeDirs and ReadFile on real files under a temporary folder: nested and repeated
 * creation, eight threads racing for one path, and the text and errno of failures.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace tamblo::fs {
namespace {

TEST(Fs, MakeDirsCreatesParentsAndAcceptsExistingFolders) {
  testing::TempDir dir;
  std::string deep = dir.Sub("a/b//c/");
  ASSERT_TRUE(MakeDirs(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A umask that clears only group and other bits leaves 0700 intact, so the comparison can be
  // exact.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDirs(deep));

  // Many creators at once all succeed.
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!MakeDirs(dir.Sub("race/x/y/z"))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Fs, ErrorsNameOperationPathAndErrno) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "file", "x");
  // The stat of "file/sub" fails, so MakeDirs recurses to "file", finds a regular file and reports
  // ENOTDIR for that parent.
  Status s = MakeDirs(dir.Sub("file/sub"));
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ENOTDIR);
  EXPECT_NE(s.error().message().find("mkdir " + dir.Sub("file")), std::string::npos) << s.error();

  auto missing = ReadFile(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(errors::Wrap(missing.error(), "load")), ENOENT);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Sub("missing") + ": No such file or directory");

  EXPECT_EQ(*ReadFile((dir.path() / "file").string()), "x");
}

}  // namespace
}  // namespace tamblo::fs
