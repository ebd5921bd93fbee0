/*
 * Exercises the size-rotating log writer against a real temporary folder, judging it by the names,
 * contents and permission bits it leaves on disk. The fixture gives a test its own folder and a
 * fake clock that stands at Start() until the test moves it, so the names of rotated files are
 * known to the millisecond. Tests that expect compression or removal call WaitIdle before they
 * look, since that work runs on a background task and could otherwise still be under way. The
 * ordered name lists count on '-' sorting before '.', which puts rotated files ahead of app.log.
 */
#include "platform/logfile/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testing/testing.h"

namespace tamblo::platform::logfile {
namespace {
namespace fs = std::filesystem;
using tamblo::testing::ListDir;
using tamblo::testing::ReadFile;
using tamblo::testing::ScopedTimeZone;
using tamblo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr size_t kMiB = 1024 * 1024;

// 2025-03-07T14:05:09.042Z
Time Start() { return Time(std::chrono::seconds(1741356309) + std::chrono::milliseconds(42)); }

// A file that cannot be opened yields a marker text, so the comparison in the test fails with
// something readable. A read error ends the loop just as the end of the file does, leaving what
// was decoded up to there.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Keeps the permission bits and drops the file type. A file that is missing gives 0, which cannot
// be mistaken for 0600.
unsigned Mode(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // One MiB is the smallest limit that can be set, because zero and below select the default of
  // 100. Backup limits and compression stay off unless a test turns them on.
  Options MakeOptions() {
    Options o;
    o.Filename = (dir_ / "app.log").string();
    o.MaxSizeMB = 1;
    o.clock = &clock_;
    return o;
  }

  // File names in the folder, sorted.
  std::vector<std::string> Names() { return ListDir(dir_); }

  // Must stay ahead of dir_, whose initialiser reads its path; members are initialised in the
  // order they are declared.
  TempDir tmp_{"logfile_test"};
  fs::path dir_ = tmp_.path();
  FakeClock clock_{Start()};
};

TEST_F(RotatingFileTest, OpensOnFirstWriteWithMode0600AndAppendsToExisting) {
  {
    // The inner scope ends this writer, and so closes its file, before a second writer opens the
    // same path.
    RotatingFile file(MakeOptions());
    EXPECT_FALSE(fs::exists(dir_ / "app.log"));
    ASSERT_TRUE(file.Write("one\n"));
    EXPECT_EQ(Mode(dir_ / "app.log"), 0600u);
  }
  RotatingFile again(MakeOptions());
  ASSERT_TRUE(again.Write("two\n"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "one\ntwo\n");
  EXPECT_THAT(Names(), ElementsAre("app.log"));
}

TEST_F(RotatingFileTest, CreatesMissingFolder) {
  Options o = MakeOptions();
  o.Filename = (dir_ / "a" / "b" / "app.log").string();
  RotatingFile file(o);
  ASSERT_TRUE(file.Write("x\n"));
  EXPECT_EQ(ReadFile(o.Filename), "x\n");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  RotatingFile file(MakeOptions());
  std::string half(kMiB / 2, 'a');
  ASSERT_TRUE(file.Write(half));
  ASSERT_TRUE(file.Write(half));  // exactly at the limit: no rotation yet
  EXPECT_THAT(Names(), ElementsAre("app.log"));
  // The file holds exactly 1048576 bytes, so one more byte would pass the limit. The rotation
  // comes first and "b" starts the new file.
  ASSERT_TRUE(file.Write("b"));
  EXPECT_THAT(Names(), ElementsAre("app-2025-03-07T14-05-09.042.log", "app.log"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "b");
  EXPECT_EQ(ReadFile(dir_ / "app-2025-03-07T14-05-09.042.log"), half + half);
  EXPECT_EQ(Mode(dir_ / "app.log"), 0600u);
}

TEST_F(RotatingFileTest, ExistingFileTooFullIsRotatedAtOpen) {
  // 1048574 bytes are already there and the write brings 3, making 1048577, one past the limit.
  // The size found on disk must therefore count, not just what this writer wrote itself.
  std::ofstream(dir_ / "app.log") << std::string(kMiB - 2, 'x');
  RotatingFile file(MakeOptions());
  ASSERT_TRUE(file.Write("abc"));
  EXPECT_THAT(Names(), ElementsAre("app-2025-03-07T14-05-09.042.log", "app.log"));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "abc");
}

TEST_F(RotatingFileTest, OversizedWriteGoesWholeIntoAFreshFile) {
  RotatingFile file(MakeOptions());
  ASSERT_TRUE(file.Write("small\n"));
  // Too large even for an empty file. The short first line is moved aside, and the big write is
  // then accepted whole.
  std::string big(kMiB + 10, 'z');
  ASSERT_TRUE(file.Write(big));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), big);
  EXPECT_EQ(ReadFile(dir_ / "app-2025-03-07T14-05-09.042.log"), "small\n");
}

TEST_F(RotatingFileTest, NamesUseLocalTimeOnlyWhenAsked) {
  std::string local_name, utc_name;
  {
    // A fixed zone three hours behind UTC, given inline so no zone database is needed.
    ScopedTimeZone tz("XYZ+3");
    Options local = MakeOptions();
    local.LocalTime = true;
    local_name = RotatingFile(local).BackupName(Start());
    // Built while the same zone is in force, so a UTC name here shows that the process's zone has
    // no influence without LocalTime.
    utc_name = RotatingFile(MakeOptions()).BackupName(Start());
  }
  EXPECT_EQ(fs::path(local_name).filename(), "app-2025-03-07T11-05-09.042.log");
  EXPECT_EQ(fs::path(utc_name).filename(), "app-2025-03-07T14-05-09.042.log");
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondNeverOverwriteABackup) {
  RotatingFile file(MakeOptions());
  ASSERT_TRUE(file.Write("first\n"));
  ASSERT_TRUE(file.Rotate());
  ASSERT_TRUE(file.Write("second\n"));
  // The clock has not moved since the first rotation, so both ask for the name ending in .042 and
  // the second must step on to .043.
  ASSERT_TRUE(file.Rotate());
  ASSERT_TRUE(file.Write("third\n"));
  EXPECT_THAT(Names(), ElementsAre("app-2025-03-07T14-05-09.042.log",
                                   "app-2025-03-07T14-05-09.043.log", "app.log"));
  EXPECT_EQ(ReadFile(dir_ / "app-2025-03-07T14-05-09.042.log"), "first\n");
  EXPECT_EQ(ReadFile(dir_ / "app-2025-03-07T14-05-09.043.log"), "second\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "third\n");
}

TEST_F(RotatingFileTest, CompressesRotatedFilesInTheBackground) {
  Options o = MakeOptions();
  o.Compress = true;
  RotatingFile file(o);
  std::string content;
  // Repetitive lines shrink well under gzip, which the later size comparison depends on.
  for (int i = 0; i < 2000; ++i) content += fmt::format("line {} of the first file\n", i);
  ASSERT_TRUE(file.Write(content));
  ASSERT_TRUE(file.Rotate());
  ASSERT_TRUE(file.Write("next\n"));
  ASSERT_TRUE(file.WaitIdle());
  const fs::path gz = dir_ / "app-2025-03-07T14-05-09.042.log.gz";
  EXPECT_THAT(Names(), ElementsAre(gz.filename().string(), "app.log"));
  EXPECT_EQ(Gunzip(gz), content);
  EXPECT_LT(fs::file_size(gz), content.size());
  EXPECT_EQ(Mode(gz), 0600u);
}

TEST_F(RotatingFileTest, LeftoverPlainBackupIsCompressedAtFirstOpen) {
  // Nothing is rotated in this test; the tidy requested at the first open has to find this file.
  // With both forms present, the plain one is the source.
  std::ofstream(dir_ / "app-2025-03-01T00-00-00.000.log") << "old lines\n";
  // A partial copy from an interrupted run is replaced.
  std::ofstream(dir_ / "app-2025-03-01T00-00-00.000.log.gz") << "garbage";
  Options o = MakeOptions();
  o.Compress = true;
  RotatingFile file(o);
  ASSERT_TRUE(file.Write("x"));
  ASSERT_TRUE(file.WaitIdle());
  EXPECT_THAT(Names(), ElementsAre("app-2025-03-01T00-00-00.000.log.gz", "app.log"));
  EXPECT_EQ(Gunzip(dir_ / "app-2025-03-01T00-00-00.000.log.gz"), "old lines\n");
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestMaxBackups) {
  Options o = MakeOptions();
  o.MaxBackups = 2;
  o.Compress = true;
  RotatingFile file(o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(file.Write(fmt::format("file {}\n", i)));
    ASSERT_TRUE(file.Rotate());
    // Waiting inside the loop lets the tidying of one round finish, and its error surface, before
    // the next rotation.
    ASSERT_TRUE(file.WaitIdle());
    // Gives the five rotations the seconds 09 to 13. Keeping two leaves 12 and 13, which hold
    // "file 3" and "file 4".
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_THAT(Names(), ElementsAre("app-2025-03-07T14-05-12.042.log.gz",
                                   "app-2025-03-07T14-05-13.042.log.gz", "app.log"));
  EXPECT_EQ(Gunzip(dir_ / "app-2025-03-07T14-05-13.042.log.gz"), "file 4\n");
}

TEST_F(RotatingFileTest, PlainAndCompressedCopyCountAsOneBackup) {
  std::ofstream(dir_ / "app-2025-03-05T00-00-00.000.log") << "a";
  std::ofstream(dir_ / "app-2025-03-05T00-00-00.000.log.gz") << "a";
  std::ofstream(dir_ / "app-2025-03-06T00-00-00.000.log") << "b";
  Options o = MakeOptions();
  // Three rotated files lie on disk but they carry two distinct times, so a limit of two removes
  // nothing. With app.log that makes four names; counting the pair twice would have cost a file.
  o.MaxBackups = 2;
  RotatingFile file(o);
  ASSERT_TRUE(file.Write("x"));
  ASSERT_TRUE(file.WaitIdle());
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAgeAndLeavesOtherFiles) {
  // Start() is 2025-03-07T14:05:09.042Z; the cutoff of 3 days is 2025-03-04T14:05:09.042Z.
  for (const char* name :
       {"app-2025-03-04T14-05-09.041.log.gz", "app-2025-03-01T00-00-00.000.log",
        "app-2025-03-04T14-05-09.042.log", "app-2025-03-06T10-00-00.000.log.gz",
        "other-2020-01-01T00-00-00.000.log", "app-2020-01-01.log", "notes.txt"}) {
    std::ofstream(dir_ / name) << name;
  }
  Options o = MakeOptions();
  o.MaxAgeDays = 3;
  RotatingFile file(o);
  ASSERT_TRUE(file.Write("x"));
  ASSERT_TRUE(file.WaitIdle());
  // The name ending in .041 is one millisecond past the cutoff and goes, while .042 lies exactly
  // on it and stays. The "other-" file lacks the prefix, and "app-2020-01-01.log" has the prefix
  // but no full time, so neither counts as a backup however old it looks.
  EXPECT_THAT(Names(), UnorderedElementsAre("app-2025-03-04T14-05-09.042.log",
                                            "app-2025-03-06T10-00-00.000.log.gz",
                                            "other-2020-01-01T00-00-00.000.log",
                                            "app-2020-01-01.log", "notes.txt", "app.log"));
}

TEST_F(RotatingFileTest, ConcurrentWritesStayWholeAcrossRotations) {
  RotatingFile file(MakeOptions());
  constexpr int kThreads = 8;
  // 8 threads with 2000 lines of 97 to 100 bytes write about 1.59 million bytes, which is enough
  // to pass the 1 MiB limit once.
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = fmt::format("thread {} line {} {}\n", t, i, std::string(80, '.'));
        ASSERT_TRUE(file.Write(line));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(file.Close());
  // A multiset ignores the order in which threads got their turn, yet still notices a line that
  // appears twice or not at all.
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.insert(fmt::format("thread {} line {} {}", t, i, std::string(80, '.')));
    }
  }
  std::multiset<std::string> got;
  for (const auto& name : Names()) {
    std::istringstream in(ReadFile(dir_ / name));
    for (std::string line; std::getline(in, line);) got.insert(line);
  }
  EXPECT_TRUE(got == want) << "lines were lost, duplicated or interleaved";
  EXPECT_GE(Names().size(), 2u);
}

TEST_F(RotatingFileTest, WriteFailsWhenTheFolderCannotBeMade) {
  // A regular file takes the place of the parent folder, so creating that folder must fail, and
  // the error has to name the path.
  std::ofstream(dir_ / "blocker") << "a file where a folder should be";
  Options o = MakeOptions();
  o.Filename = (dir_ / "blocker" / "app.log").string();
  RotatingFile file(o);
  Status status = file.Write("x");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("blocker"));
}

}  // namespace
}  // namespace tamblo::platform::logfile
