#include "hub/logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "hub/logger/handler.h"
#include "hub/logger/output.h"
#include "testing/testing.h"

// Counts how often a value is formatted.
struct Counted {
  int* count;
};
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <class Ctx>
  auto format(const Counted& c, Ctx& ctx) const {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace tamblo::logger {
namespace {
namespace fs = std::filesystem;
using tamblo::testing::ReadFile;
using tamblo::testing::ScopedTimeZone;
using tamblo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2025-03-07T14:05:09.042Z plus 0.9 ms.
Time Stamp() { return Time(std::chrono::seconds(1741356309) + std::chrono::microseconds(42900)); }

// Records every chunk written to it.
class RecordingWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    chunks_.emplace_back(data);
    return OkStatus();
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> chunks_;
};

class FailingWriter : public Writer {
 public:
  explicit FailingWriter(std::string text) : text_(std::move(text)) {}
  Status Write(std::string_view) override { return errors::New(text_); }

 private:
  std::string text_;
};

// Runs the test in a fixed zone one hour ahead of UTC (given inline: no zone database needed).
class ZoneFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    internal::ReplaceHandler(nullptr);
    internal::g_min_level.store(kInfo);
  }
  ScopedTimeZone tz_{"XYZ-1"};
};

// Sends a standard stream's file descriptor to a temporary file while it lives.
class Redirect {
 public:
  Redirect(int fd, std::FILE* stream) : fd_(fd), stream_(stream) {
    std::fflush(stream_);
    char name[] = "/tmp/logger_capture_XXXXXX";
    file_ = mkstemp(name);
    path_ = name;
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  // Restores the stream and returns what was written to it.
  std::string Finish() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    std::string text = ReadFile(path_);
    fs::remove(path_);
    return text;
  }

 private:
  int fd_;
  std::FILE* stream_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

using TextHandlerTest = ZoneFixture;

TEST_F(TextHandlerTest, WritesBracketedLines) {
  struct Row {
    const char* name;
    Level level;
    std::string tag;
    std::string message;
    std::string want;
  } rows[] = {
      {"info with tag", kInfo, "config", "Configuration loaded",
       "[2025-03-07 15:05:09.042][INFO][config]: Configuration loaded\n"},
      {"warning is WARN", kWarning, "app", "w", "[2025-03-07 15:05:09.042][WARN][app]: w\n"},
      {"debug", kDebug, "x", "d", "[2025-03-07 15:05:09.042][DEBUG][x]: d\n"},
      {"error", kError, "x", "e", "[2025-03-07 15:05:09.042][ERROR][x]: e\n"},
      {"no tag gives empty brackets", kInfo, "", "m", "[2025-03-07 15:05:09.042][INFO][]: m\n"},
      {"line feed kept", kInfo, "t", "first\nsecond",
       "[2025-03-07 15:05:09.042][INFO][t]: first\nsecond\n"},
      {"message as is", kInfo, "t", "{} %s <&>", "[2025-03-07 15:05:09.042][INFO][t]: {} %s <&>\n"},
  };
  for (const Row& r : rows) {
    auto out = std::make_shared<RecordingWriter>();
    auto handler = NewTextHandler(out);
    ASSERT_TRUE(handler->Handle({Stamp(), r.level, r.message, r.tag, {}}));
    EXPECT_THAT(out->chunks(), ::testing::ElementsAre(r.want)) << r.name;
  }
}

TEST_F(TextHandlerTest, ReturnsTheOutputsError) {
  auto handler = NewTextHandler(std::make_shared<FailingWriter>("disk full"));
  Status s = handler->Handle({Stamp(), kInfo, "m", "t", {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
}

TEST(LevelNameTest, Table) {
  struct Row {
    Level level;
    const char* want;
  } rows[] = {{kDebug, "DEBUG"}, {kInfo, "INFO"}, {kWarning, "WARN"}, {kError, "ERROR"},
              {-5, "DEBUG-1"},   {-2, "DEBUG+2"}, {2, "INFO+2"},      {12, "ERROR+4"}};
  for (const Row& r : rows) EXPECT_EQ(LevelName(r.level), r.want) << r.level;
}

TEST(ParseLevelTest, Table) {
  struct Row {
    const char* name;
    Level want;
  } rows[] = {{"debug", kDebug},     {"DEBUG", kDebug},     {"info", kInfo},
              {"Info", kInfo},       {"warning", kWarning}, {"Warning", kWarning},
              {"WARNING", kWarning}, {"error", kError},     {"ERROR", kError},
              {"warn", kInfo},       {"WARN", kInfo},       {"", kInfo},
              {"verbose", kInfo},    {" debug", kInfo}};
  for (const Row& r : rows) EXPECT_EQ(ParseLevel(r.name), r.want) << '"' << r.name << '"';
}

using JSONHandlerTest = ZoneFixture;

TEST_F(JSONHandlerTest, WritesOneOrderedRecordPerLine) {
  auto out = std::make_shared<RecordingWriter>();
  auto handler = NewJSONHandler(out);
  auto here = std::source_location::current();
  ASSERT_TRUE(handler->Handle({Stamp(), kWarning, "a <b> & \"c\"\nd", "media_service", here}));
  auto chunks = out->chunks();
  ASSERT_EQ(chunks.size(), 1u);
  const std::string& line = chunks[0];
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
  EXPECT_THAT(line, HasSubstr(R"("msg":"a <b> & \"c\"\nd")"));
  EXPECT_THAT(line, StartsWith(R"({"time":"2025-03-07T15:05:09.0429+01:00","level":"WARN",)"));

  auto record = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("time", "level", "source", "msg", "tag"));
  EXPECT_EQ(record["tag"], "media_service");
  EXPECT_EQ(record["source"]["line"], here.line());
  EXPECT_EQ(record["source"]["file"], here.file_name());
  EXPECT_THAT(record["source"]["function"].get<std::string>(), HasSubstr("TestBody"));
}

TEST_F(TextHandlerTest, ConcurrentLinesAreWrittenWholeOneWriteEach) {
  auto out = std::make_shared<RecordingWriter>();
  internal::ReplaceHandler(NewTextHandler(out));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Info("worker", "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto chunks = out->chunks();
  ASSERT_EQ(chunks.size(), 4000u);
  for (const std::string& c : chunks) {
    EXPECT_THAT(
        c, ::testing::MatchesRegex(R"(\[[-0-9: .]+\]\[INFO\]\[worker\]: thread [0-7] line [0-9]+
)"));
  }
}

TEST_F(TextHandlerTest, DisabledLevelsNeitherFormatNorWrite) {
  auto out = std::make_shared<RecordingWriter>();
  internal::g_min_level.store(kInfo);
  internal::ReplaceHandler(NewTextHandler(out));
  int count = 0;
  Debug("t", "value {}", Counted{&count});
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(out->chunks().empty());
  Info("t", "value {}", Counted{&count});
  Warning("t", "value {}", Counted{&count});
  EXPECT_EQ(count, 2);
  internal::g_min_level.store(kError);
  Warning("t", "value {}", Counted{&count});
  Error("t", "value {}", Counted{&count});
  EXPECT_EQ(count, 3);
  EXPECT_EQ(out->chunks().size(), 3u);
}

TEST(FanoutWriterTest, WritesEveryWriterAndReturnsTheFirstError) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  Status s = NewFanoutWriter({std::make_shared<FailingWriter>("console gone"), a,
                              std::make_shared<FailingWriter>("second"), b})
                 ->Write("line\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "console gone");
  EXPECT_THAT(a->chunks(), ::testing::ElementsAre("line\n"));
  EXPECT_THAT(b->chunks(), ::testing::ElementsAre("line\n"));
  EXPECT_TRUE(NewFanoutWriter({a, b})->Write("x"));
}

using InitializeTest = ZoneFixture;

TEST_F(InitializeTest, FileAndConsoleGetTheSameLinesAndTheNoticeIsPrinted) {
  TempDir tmp("logger_test");
  fs::path dir = tmp.path() / "logs" / "nested";
  Redirect out(STDOUT_FILENO, stdout);
  Status s = Initialize({.Console = true, .File = true, .Dir = dir.string(), .Level = kDebug});
  Debug("config", "hello {}", 42);
  std::string console = out.Finish();
  ASSERT_TRUE(s);
  std::string path = (dir / "app.log").string();
  EXPECT_EQ(LogFilePath(), path);
  EXPECT_THAT(console, StartsWith("Log file: " + path + "\n"));
  EXPECT_THAT(console, ::testing::EndsWith("][DEBUG][config]: hello 42\n"));
  EXPECT_THAT(ReadFile(path),
              ::testing::MatchesRegex(
                  R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3}\]\[DEBUG\]\[config\]: hello 42
)"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InitializeTest, FailingConsoleDoesNotKeepLinesFromTheFile) {
  TempDir tmp("logger_test");
  // Standard output that cannot be written: a descriptor opened for reading only.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int read_only = open("/dev/null", O_RDONLY);
  dup2(read_only, STDOUT_FILENO);
  Status s = Initialize({.Console = true, .File = true, .Dir = tmp.path().string()});
  Info("app", "still in the file");
  std::fflush(stdout);
  std::clearerr(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(read_only);
  ASSERT_TRUE(s);
  EXPECT_THAT(ReadFile(tmp.path() / "app.log"), HasSubstr("[INFO][app]: still in the file\n"));
}

TEST_F(InitializeTest, JSONRecordsGoToTheFile) {
  TempDir tmp("logger_test");
  Redirect out(STDOUT_FILENO, stdout);
  Status s = Initialize({.File = true, .Dir = tmp.path().string(), .JSON = true});
  Info("lockfile", "pid {}", 7);
  std::string console = out.Finish();
  ASSERT_TRUE(s);
  EXPECT_EQ(console, "Log file: " + (tmp.path() / "app.log").string() + "\n");
  auto record = nlohmann::json::parse(ReadFile(tmp.path() / "app.log"));
  EXPECT_EQ(record["msg"], "pid 7");
  EXPECT_EQ(record["tag"], "lockfile");
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_THAT(record["source"]["file"].get<std::string>(), HasSubstr("logger_test.cpp"));
}

TEST_F(InitializeTest, WithoutConsoleAndFileEverythingIsDiscarded) {
  TempDir tmp("logger_test");
  Redirect out(STDOUT_FILENO, stdout);
  Redirect err(STDERR_FILENO, stderr);
  Status s = Initialize({.Console = false, .File = false, .Dir = (tmp.path() / "d").string()});
  int count = 0;
  Error("app", "gone {}", Counted{&count});
  std::string errors_text = err.Finish();
  std::string console = out.Finish();
  ASSERT_TRUE(s);
  EXPECT_EQ(console, "");
  EXPECT_EQ(errors_text, "");
  EXPECT_EQ(count, 1) << "an enabled line is formatted even when it is discarded";
  EXPECT_FALSE(fs::exists(tmp.path() / "d"));
  EXPECT_EQ(LogFilePath(), "");
}

TEST_F(InitializeTest, FolderErrorLeavesTheLogAsItWas) {
  TempDir tmp("logger_test");
  auto before = std::make_shared<RecordingWriter>();
  internal::ReplaceHandler(NewTextHandler(before));
  std::ofstream(tmp.path() / "file") << "not a folder";
  Redirect out(STDOUT_FILENO, stdout);
  Status s =
      Initialize({.File = true, .Dir = (tmp.path() / "file" / "logs").string(), .Level = kDebug});
  std::string console = out.Finish();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("failed to create log directory: mkdir "));
  EXPECT_EQ(console, "");
  EXPECT_EQ(internal::g_min_level.load(), kInfo);
  Info("app", "after");
  EXPECT_EQ(before->chunks().size(), 1u);
}

TEST_F(InitializeTest, BeforeInitializeLinesGoToStandardError) {
  internal::ReplaceHandler(nullptr);
  Redirect err(STDERR_FILENO, stderr);
  Info("config", "early {}", "line");
  Debug("config", "hidden");
  std::string text = err.Finish();
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\.[0-9]{3} INFO early line tag=config
)"));
}

}  // namespace
}  // namespace tamblo::logger
