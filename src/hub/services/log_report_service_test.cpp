/*
 * Runs BuildLogBundle, ObjectKeyFromURL and the diagnostics service against real files in a
 * temporary folder, with fakes for installations, upload and analytics and a clock that is set by
 * hand. A test writes logs, calls the code and opens the resulting archive with libzip: straight
 * from the built path, or from the file in which the fake uploader keeps the last body it was
 * sent. The fixture owns the fakes and hands them to each new service, so a fake has to be
 * replaced before Service() is called. The crash tests add crash.log and its JSON state file,
 * which they write and read directly to place the service at a chosen point.
 */
#include "hub/services/log_report_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub/analytics/fake_analytics.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/database/database.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kMiB = 1024 * 1024;
constexpr char kInstallationID[] = "3f1c1f7e-6a55-4d2b-9a43-0c8f4b7f1e21";
// The path starts with the bucket "support-logs" on the object store's own host, so a report sent
// here must return "logs/3f1c/archive.zip" as its Reference.
constexpr char kUploadURL[] =
    "https://s3.amazonaws.com/support-logs/logs/3f1c/archive.zip?X-Amz-Signature=abc";

// ---- archives as the tests read them ----

struct ZipEntry {
  std::string data;
  uint16_t method = 0;  // ZIP_CM_STORE or ZIP_CM_DEFLATE
};

// The map sorts entries by name, so expectations list names alphabetically, not in the order they
// were packed. An archive that does not open fails the test and gives an empty map.
std::map<std::string, ZipEntry> ReadZip(const fs::path& path) {
  std::map<std::string, ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << "zip_open " << path << ": " << err;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry entry;
    entry.method = st.comp_method;
    // st.size is the uncompressed size and zip_fread inflates as it reads, so data holds the
    // original file's bytes whichever method stored them.
    entry.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, entry.data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out[st.name] = std::move(entry);
  }
  zip_close(za);
  return out;
}

std::vector<std::string> Names(const std::map<std::string, ZipEntry>& zip) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : zip) out.push_back(name);
  return out;
}

// Writes size bytes to path: sparse zeros with head at the start, mark at offset mark_at and
// tail at the end. age is how long ago it was last written.
void WriteLog(const fs::path& path, int64_t size, std::chrono::seconds age,
              const std::map<int64_t, std::string>& marks = {}) {
  {
    // The inner block closes the stream before the file is resized and dated; a later flush would
    // change the modification time again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [at, text] : marks) {
      // A negative offset counts from the end: -4 in a file of 60 MiB writes at 60 MiB - 4, so
      // "END\n" becomes its last four bytes.
      out.seekp(at >= 0 ? at : size + at);
      out << text;
    }
  }
  // Extends the file with zeros up to size, without writing them out one by one, or cuts it when
  // the marks ran past size.
  fs::resize_file(path, static_cast<uintmax_t>(size));
  // Set last, because writing and resizing both renew the modification time, by which the bundle
  // orders logs from newest to oldest.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Incompressible bytes, so that an archive is as large as its logs.
void WriteNoise(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // 8192 words of 8 bytes make blocks of 64 KiB, and only whole blocks are written, so a size that
  // is no multiple of that is rounded up.
  std::vector<uint64_t> block(8192);
  // The xorshift below needs a seed other than zero, since zero would stay zero; the fixed seed
  // gives the same bytes on each run.
  uint64_t x = 88172645463325252ull;
  for (int64_t written = 0; written < size;
       written += static_cast<int64_t>(block.size() * sizeof(uint64_t))) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
}

// The peak resident size of the process, which Linux counts in KiB. It never falls, so the
// difference of two readings is how far the peak rose between them, not the memory in use.
long MaxRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- collaborators ----

class FakeInstallations final : public InstallationService {
 public:
  Result<std::optional<models::Installation>> GetInstallation(const Context&) override {
    std::lock_guard lock(mu_);
    // With stored_ false the hub looks as if it had never registered, which the crash upload must
    // take as a reason to skip.
    if (!stored_) return std::optional<models::Installation>();
    return std::optional<models::Installation>(Installation());
  }
  Result<models::Installation> EnsureInstallationUpToDate(const Context&) override {
    return Installation();
  }
  Result<models::Installation> RegisterInstallation(const Context&) override {
    std::lock_guard lock(mu_);
    // Counted before the error is returned, so failed registrations count too.
    ++registrations_;
    if (register_error_) return *register_error_;
    return Installation();
  }

  std::optional<Error> register_error_;
  std::string id_ = kInstallationID;
  bool stored_ = true;
  int registrations_ = 0;

 private:
  // Takes no lock itself: GetInstallation and RegisterInstallation call it while holding mu_,
  // which is not recursive, so locking here would deadlock.
  models::Installation Installation() const {
    models::Installation i;
    i.ID = id_;
    return i;
  }
  std::mutex mu_;
};

// The logs client: hands out url, keeps what is uploaded in a file of the test, and may hold
// an upload until released.
class FakeUploader final : public clients::LogsClient {
 public:
  explicit FakeUploader(fs::path kept) : kept_(std::move(kept)) {}

  Result<std::string> GetUploadURL(const Context&, const std::string& id) const override {
    std::lock_guard lock(mu_);
    // Records the ID even when url_error_ then refuses the request.
    url_requests_.push_back(id);
    if (url_error_) return *url_error_;
    return url_;
  }
  Status Upload(const Context&, const std::string& url, std::istream& body,
                uint64_t size) const override {
    // Waits before mu_ is taken, so the other methods stay usable during a held upload. A promise
    // can be set only once and gives its future only once, so one fake can hold a single upload.
    if (hold_) {
      entered_.set_value();
      release_.get_future().wait();
    }
    std::ofstream out(kept_, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(64 * 1024);
    uint64_t total = 0;
    // The last, partial read sets the fail bit but still delivers bytes, hence the gcount test. A
    // body of 100,000 bytes comes as 65,536 and then 34,464; the next read yields 0 and ends the
    // loop.
    while (body.read(buf.data(), static_cast<std::streamsize>(buf.size())) || body.gcount() > 0) {
      out.write(buf.data(), body.gcount());
      total += static_cast<uint64_t>(body.gcount());
    }
    std::lock_guard lock(mu_);
    // Recorded before upload_error_ is looked at, so a failed upload shows up in Uploads() as
    // well.
    uploads_.push_back({url, size, total});
    if (upload_error_) return *upload_error_;
    return OkStatus();
  }

  // size is the length the caller announced and read the number of bytes the stream really gave; a
  // correct report makes them equal.
  struct Sent {
    std::string url;
    uint64_t size;
    uint64_t read;
  };
  std::vector<Sent> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  std::string url_ = kUploadURL;
  std::optional<Error> url_error_;
  std::optional<Error> upload_error_;
  bool hold_ = false;
  // Mutable, like the other recording fields, because the client's interface declares its methods
  // const.
  mutable std::promise<void> entered_;
  mutable std::promise<void> release_;
  mutable std::vector<std::string> url_requests_;

 private:
  fs::path kept_;
  mutable std::mutex mu_;
  mutable std::vector<Sent> uploads_;
};

class LogReportServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    fs::create_directories(temp_);
  }

  // Each call makes a new service that shares the fakes the fixture holds at that moment; a fake
  // replaced later does not reach it. signed_in_ is read through this whenever the service asks,
  // so it may change afterwards. Without a db the archive gets the "database not available" entry.
  std::shared_ptr<DiagnosticsService> Service(database::DB db = {}) {
    return NewLogReportService({.log_dir = logs_.string(),
                                .db = db,
                                .installations = installations_,
                                .uploader = uploader_,
                                .analytics = analytics_,
                                .has_cloud_credentials = [this] { return signed_in_; },
                                .clock = &clock_,
                                .temp_dir = temp_.string()});
  }

  // What the last upload sent.
  std::map<std::string, ZipEntry> Uploaded() { return ReadZip(kept_); }

  // The archive folders still present in the temporary folder; a finished report or a failed build
  // must leave none.
  std::vector<fs::path> TempLeft() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp_)) out.push_back(e.path());
    return out;
  }

  // Sets no snapshot function, so archives built from these options have no database entry, and
  // keeps the default budget of 50 MiB.
  LogBundleOptions Options() {
    return LogBundleOptions{.log_dir = logs_.string(),
                            .metadata = {.ReportedAt = clock_.Now(), .Trigger = "user"},
                            .temp_dir = temp_.string()};
  }

  // Declared first because the paths below are built from it, and kept_ in turn before uploader_,
  // which copies it; members are initialised in this order.
  testing::TempDir dir_{"log_report"};
  fs::path logs_ = dir_.path() / "logs";
  fs::path temp_ = dir_.path() / "tmp";
  fs::path kept_ = dir_.path() / "uploaded.zip";
  // This is 2026-03-01T08:15:02Z, the reportedAt that the report test expects.
  FakeClock clock_{Time(std::chrono::seconds(1772352902))};
  bool signed_in_ = true;
  std::shared_ptr<FakeInstallations> installations_ = std::make_shared<FakeInstallations>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>(kept_);
  std::shared_ptr<analytics::analytics_testing::FakeAnalytics> analytics_ =
      std::make_shared<analytics::analytics_testing::FakeAnalytics>();
};

// ---- log selection ----

TEST_F(LogReportServiceTest, ANewestLogLargerThanTheBudgetGoesInAsItsTailAlone) {
  // Of 60 MiB only the last 50 MiB fit, so the tail begins at offset 10 MiB, exactly where the
  // mark is placed.
  WriteLog(logs_ / "app.log", 60 * kMiB, std::chrono::seconds(1),
           {{10 * kMiB, "TAIL-STARTS-HERE"}, {-4, "END\n"}});
  // Older than app.log, which has used up the whole budget, so even these 1000 bytes are left out.
  WriteLog(logs_ / "crash.log", 1000, std::chrono::seconds(60));
  auto bundle = BuildLogBundle(Context::Background(), Options());
  ASSERT_TRUE(bundle) << bundle.error();
  auto zip = ReadZip(*bundle);
  EXPECT_THAT(Names(zip), ElementsAre("logs/app.log", "report.json"));
  const std::string& tail = zip["logs/app.log"].data;
  EXPECT_EQ(static_cast<int64_t>(tail.size()), 50 * kMiB);
  EXPECT_EQ(tail.substr(0, 16), "TAIL-STARTS-HERE");
  EXPECT_EQ(tail.substr(tail.size() - 4), "END\n");
}

TEST_F(LogReportServiceTest, LogsAreChosenByNameKindAndBudget) {
  // Newest first: a compressed backup too large for the budget is passed over.
  WriteLog(logs_ / "app-2026-01-02.log.gz", 80 * kMiB, std::chrono::seconds(10));
  // Goes in whole: the skipped backup of 80 MiB takes nothing from the budget, so 50 MiB are still
  // free here.
  WriteLog(logs_ / "app-2026-01-01.log", 10 * kMiB, std::chrono::seconds(20), {{0, "older"}});
  WriteLog(logs_ / "crash.log.gz", 2000, std::chrono::seconds(30), {{0, "gz"}});
  WriteLog(logs_ / "crash.log", 100, std::chrono::seconds(40));
  // Newer than the others but ruled out by its name; application.txt below has a fitting start and
  // the wrong ending.
  WriteLog(logs_ / "debug.log", 100, std::chrono::seconds(5));
  WriteLog(logs_ / "application.txt", 100, std::chrono::seconds(5));
  // A folder with a fitting name must not be taken for a log.
  fs::create_directories(logs_ / "app.log");
  auto bundle = BuildLogBundle(Context::Background(), Options());
  ASSERT_TRUE(bundle) << bundle.error();
  auto zip = ReadZip(*bundle);
  EXPECT_THAT(Names(zip), ElementsAre("logs/app-2026-01-01.log", "logs/crash.log",
                                      "logs/crash.log.gz", "report.json"));
  EXPECT_EQ(static_cast<int64_t>(zip["logs/app-2026-01-01.log"].data.size()), 10 * kMiB);
  // Compressed logs are stored as they are, since deflating them again would gain next to nothing.
  EXPECT_EQ(zip["logs/crash.log.gz"].method, ZIP_CM_STORE);
  EXPECT_EQ(zip["logs/crash.log"].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(zip["report.json"].method, ZIP_CM_DEFLATE);
}

TEST_F(LogReportServiceTest, BuildingStopsWithTheContextAndLeavesNoFolder) {
  WriteLog(logs_ / "app.log", 100, std::chrono::seconds(1));
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the build starts, so the outcome does not depend on timing.
  cancel();
  auto bundle = BuildLogBundle(ctx, Options());
  ASSERT_FALSE(bundle);
  EXPECT_THAT(bundle.error().message(), HasSubstr("bundle logs: "));
  EXPECT_THAT(TempLeft(), IsEmpty());
  // A missing log folder adds no log.
  fs::remove_all(logs_);
  bundle = BuildLogBundle(Context::Background(), Options());
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_THAT(Names(ReadZip(*bundle)), ElementsAre("report.json"));
}

// ---- reports ----

TEST_F(LogReportServiceTest, AReportUploadsTheArchiveAndRemovesIt) {
  WriteLog(logs_ / "app.log", 100, std::chrono::seconds(1), {{0, "hello"}});
  // The spaces around the note check that it is trimmed before it goes into the record.
  auto result = Service()->Report(Context::Background(), kLogReportTriggerCLI, "  it drops  ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->Reference, "logs/3f1c/archive.zip");
  ASSERT_EQ(uploader_->Uploads().size(), 1u);
  EXPECT_EQ(uploader_->Uploads()[0].url, kUploadURL);
  // The announced size and the bytes read from the stream must both match the size the report
  // returns.
  EXPECT_EQ(uploader_->Uploads()[0].size, static_cast<uint64_t>(result->SizeBytes));
  EXPECT_EQ(uploader_->Uploads()[0].read, static_cast<uint64_t>(result->SizeBytes));
  EXPECT_THAT(uploader_->url_requests_, ElementsAre(kInstallationID));
  EXPECT_EQ(installations_->registrations_, 1);
  EXPECT_THAT(TempLeft(), IsEmpty());

  auto zip = Uploaded();
  EXPECT_THAT(Names(zip),
              ElementsAre("database/snapshot-error.txt", "logs/app.log", "report.json"));
  EXPECT_EQ(zip["database/snapshot-error.txt"].data, "database not available");
  auto report = nlohmann::ordered_json::parse(zip["report.json"].data);
  // ordered_json keeps the keys in file order, so comparing the two dumps checks the order of the
  // fields as well as their values.
  EXPECT_EQ(report.dump(),
            nlohmann::ordered_json::parse(R"({
    "reportedAt":"2026-03-01T08:15:02Z","trigger":"cli","note":"it drops",
    "version":"0.9.1","commitSHA":")" + std::string(buildinfo::kCommitSHA) +
                                          R"(",
    "environment":")" + std::string(buildinfo::kEnvironment) +
                                          R"(","os":")" + testing::ThisPlatform().os +
                                          R"(","arch":")" + testing::ThisPlatform().arch + R"(",
    "installationId":"3f1c1f7e-6a55-4d2b-9a43-0c8f4b7f1e21"})")
                .dump());
  // Looks at the raw text, because parsing loses the line breaks and the indentation by two
  // spaces.
  EXPECT_THAT(zip["report.json"].data, HasSubstr("\n  \"trigger\": \"cli\""));

  auto events = analytics_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "logs_upload_started");
  EXPECT_EQ(events[0].properties, (analytics::Properties{{"trigger", "cli"}}));
  EXPECT_EQ(events[1].event, "logs_upload_completed");
  EXPECT_EQ(events[1].properties,
            (analytics::Properties{{"trigger", "cli"}, {"archive", "logs/3f1c/archive.zip"}}));
}

TEST_F(LogReportServiceTest, TheNoteIsTrimmedCutToItsFirst4000CharactersOrLeftOut) {
  struct Case {
    std::string note;
    std::optional<std::string> stored;
  };
  std::string long_note;
  // In UTF-8 this letter takes two bytes, so the limit of 4000 characters is 8000 bytes here; a
  // cut by bytes would keep only 2000 letters.
  for (int i = 0; i < 5000; ++i) long_note += "é";
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += "é";
  const std::vector<Case> cases = {
      {"", std::nullopt}, {"   \t\n ", std::nullopt}, {"\tcam 3\n", "cam 3"}, {long_note, cut}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Service()->Report(Context::Background(), kLogReportTriggerUser, c.note));
    auto report = nlohmann::json::parse(Uploaded()["report.json"].data);
    if (c.stored) {
      EXPECT_EQ(report.value("note", ""), *c.stored);
    } else {
      EXPECT_FALSE(report.contains("note")) << c.note;
    }
  }
}

TEST_F(LogReportServiceTest, TheArchivesDatabaseIsAScrubbedCopyThatOpens) {
  constexpr char kPassword[] = "camera-Pa55-of-the-test";
  constexpr char kToken[] = "refresh-token-of-the-test";
  auto db = database::InitDB((dir_.path() / "default.db").string());
  ASSERT_TRUE(db) << db.error();
  auto h = db->WithContext(Context::Background());
  // The password is put both in its own column and inside the stream address, so clearing the
  // column alone would not pass.
  ASSERT_TRUE(h.Exec(
      "INSERT INTO devices (id, name, url, password, device_type) VALUES ('d1', 'Porch', ?, ?, "
      "'stream')",
      {std::string("rtsp://admin:") + kPassword + "@127.0.0.1/s", kPassword}));
  ASSERT_TRUE(h.Exec("INSERT INTO auths (id, refresh_token) VALUES ('a1', ?)", {kToken}));

  ASSERT_TRUE(Service(*db)->Report(Context::Background(), kLogReportTriggerUser, ""));
  auto zip = Uploaded();
  ASSERT_EQ(zip.count("database/default.db"), 1u);
  EXPECT_EQ(zip.count("database/snapshot-error.txt"), 0u);
  const std::string& bytes = zip["database/default.db"].data;
  // Searches the raw bytes of the file instead of querying it, which also finds text left behind
  // in unused pages.
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  const fs::path extracted = dir_.path() / "extracted.db";
  // The unnamed stream is closed at the end of the statement, so the copy is complete on disk
  // before it is opened.
  std::ofstream(extracted, std::ios::binary) << bytes;
  auto copy = database::DB::Open(extracted.string());
  ASSERT_TRUE(copy) << copy.error();
  std::string name;
  ASSERT_TRUE(copy->WithContext(Context::Background())
                  .Query("SELECT name FROM devices", {}, [&](const database::Row& row) {
                    name = row.Text(0);
                    return OkStatus();
                  }));
  // The device's name is no secret and must survive the scrubbing.
  EXPECT_EQ(name, "Porch");
  EXPECT_THAT(TempLeft(), IsEmpty());
}

TEST_F(LogReportServiceTest, TheArchiveIsStreamedNotHeldInMemory) {
  WriteNoise(logs_ / "app.log", 48 * kMiB);
  // Read after the noise is written, so that making the log does not count towards the rise.
  const long before = MaxRSSKiB();
  auto result = Service()->Report(Context::Background(), kLogReportTriggerUser, "");
  ASSERT_TRUE(result) << result.error();
  // Makes sure the archive really is large; had the log compressed well, the memory check below
  // would prove little.
  ASSERT_GT(result->SizeBytes, 47 * kMiB);
  // Building and sending a 48 MiB archive raises the peak by far less than its size.
  EXPECT_LT(MaxRSSKiB() - before, 16 * 1024);
}

TEST_F(LogReportServiceTest, AFailedReportSaysWhyAndLeavesNothing) {
  // Wraps the known error in a longer message: the report must pass that message on unchanged and
  // errors::Is must still recognise the error inside.
  const Error url_refused =
      errors::Errorf("{} (installation {})", clients::ErrInstallationNotRegistered, "x");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    std::optional<Error> is;
    // Whether the report got as far as sending the body; only the last case fails after that
    // point.
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"signed out", [this] { signed_in_ = false; }, "not signed in to Tamblo cloud",
       clients::ErrNotSignedIn, false},
      {"registration", [this] { installations_->register_error_ = errors::New("backend down"); },
       "register installation: backend down", std::nullopt, false},
      {"no installation ID", [this] { installations_->id_ = ""; },
       "hub installation is not registered yet", std::nullopt, false},
      {"upload URL", [&] { uploader_->url_error_ = url_refused; }, url_refused.message(),
       clients::ErrInstallationNotRegistered, false},
      {"upload", [this] { uploader_->upload_error_ = errors::New("upload logs: reset"); },
       "upload logs: reset", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in_ = true;
    // New fakes keep one case's error and recorded calls out of the next. They must be in place
    // before arrange, which changes them, and before Service(), which hands them over.
    installations_ = std::make_shared<FakeInstallations>();
    uploader_ = std::make_shared<FakeUploader>(kept_);
    analytics_ = std::make_shared<analytics::analytics_testing::FakeAnalytics>();
    c.arrange();
    auto result = Service()->Report(Context::Background(), kLogReportTriggerUser, "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    if (c.is) {
      EXPECT_TRUE(errors::Is(result.error(), *c.is));
    }
    EXPECT_EQ(uploader_->Uploads().size(), c.uploaded ? 1u : 0u);
    EXPECT_THAT(TempLeft(), IsEmpty());
    auto events = analytics_->Events();
    // A report that fails at its first check, such as when signed out, still sends both the
    // started and the failed event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "logs_upload_failed");
    EXPECT_EQ(events[1].properties,
              (analytics::Properties{{"trigger", "user"}, {"error_message", c.message}}));
  }
}

TEST_F(LogReportServiceTest, ASecondReportWhileOneRunsIsRefusedAtOnce) {
  uploader_->hold_ = true;
  auto service = Service();
  // The async policy forces a thread of its own; a deferred call would not start until first.get()
  // and the wait below would run out.
  auto first = std::async(std::launch::async, [&] {
    return service->Report(Context::Background(), kLogReportTriggerUser, "");
  });
  // Once the fake is inside Upload the first report is surely still running, so the second call is
  // certain to overlap it.
  ASSERT_EQ(uploader_->entered_.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  // Made on the same service object, since that is where the overlap has to be noticed.
  auto second = service->Report(Context::Background(), kLogReportTriggerCLI, "");
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrReportInProgress));
  EXPECT_EQ(second.error().message(), "a log report is already being uploaded");
  // Has to come before first.get(), which would otherwise wait forever for the held upload.
  uploader_->release_.set_value();
  EXPECT_TRUE(first.get());
  // The refused one sent no event.
  EXPECT_THAT(analytics_->Names(), ElementsAre("logs_upload_started", "logs_upload_completed"));
}

TEST(ObjectKeyFromURLTest, DropsTheBucketOfPathStyleAddressesOnly) {
  struct Case {
    std::string url;
    std::string key;
  };
  // The first segment is dropped only on s3.amazonaws.com and only when another follows it, so
  // "/bucket" alone stays. A bucket in the host name, localhost or another host keeps the whole
  // path. "%20" is decoded to a space and the query is left out.
  const std::vector<Case> cases = {
      {"https://s3.amazonaws.com/bucket/logs/a.zip?X-Amz-Signature=x", "logs/a.zip"},
      {"https://s3.amazonaws.com:443/bucket", "bucket"},
      {"https://bucket.s3.amazonaws.com/logs/a.zip?sig=1", "logs/a.zip"},
      {"https://localhost:9990/log-uploads/abc/a.zip?X-Amz-Signature=x", "log-uploads/abc/a.zip"},
      {"https://storage.example.com/bucket/a%20b.zip", "bucket/a b.zip"},
      {"::not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectKeyFromURL(c.url), c.key) << c.url;
}

// ---- crash reports ----

class CrashReportTest : public LogReportServiceTest {
 protected:
  void AppendCrashLog(const std::string& text) {
    // The unnamed stream is closed when the statement ends, so the next scan sees the text.
    std::ofstream(logs_ / "crash.log", std::ios::app | std::ios::binary) << text;
  }
  nlohmann::json State() {
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing.
    return nlohmann::json::parse(testing::ReadFile(logs_ / kCrashStateFile), nullptr, false);
  }
  // Replaces the whole state, so fields a test leaves out are missing from the file, and the
  // service must cope with that.
  void SetState(const nlohmann::json& state) {
    std::ofstream(logs_ / kCrashStateFile, std::ios::trunc) << state.dump();
  }
  std::string Ago(std::chrono::minutes m) { return text::FormatRFC3339Local(clock_.Now() - m); }
};

TEST_F(CrashReportTest, OnlyCrashesAfterTheFirstScanArePending) {
  AppendCrashLog("panic: before the first start\n");
  auto service = Service();
  service->ScanForCrash();
  EXPECT_EQ(State()["pending"], false);
  // The first scan only notes where the log ends: the line is 30 bytes with its line break, and
  // its panic marker does not make a report pending.
  EXPECT_EQ(State()["offset"], 30);
  // The zero time, which stands for no automatic upload so far.
  EXPECT_EQ(State()["lastAutoUpload"], "0001-01-01T00:00:00Z");
  struct stat st {};
  ASSERT_EQ(::stat((logs_ / kCrashStateFile).c_str(), &st), 0);
  // Only the owner may read and write the state file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AppendCrashLog("ordinary stderr line\n");
  service->ScanForCrash();
  EXPECT_EQ(State()["pending"], false);
  AppendCrashLog("fatal error: concurrent map writes\n");
  service->ScanForCrash();
  EXPECT_EQ(State()["pending"], true);
  EXPECT_EQ(State()["offset"], fs::file_size(logs_ / "crash.log"));
}

TEST_F(CrashReportTest, MarkersAreFoundInTheNewPartFromWhereverItStarts) {
  struct Case {
    std::string name;
    int64_t offset;  // of the state file
    std::string log;
    bool pending;
  };
  // The panic marker counts only at the start of a line and in lower case, while the crash block
  // is found in mid-line. "panic: boom\n" is 12 bytes, so offset 12 leaves just "later line". An
  // offset of 100000 lies past the end of the log, so the scan starts again from 0.
  const std::vector<Case> cases = {
      {"panic", 0, "x\npanic: boom\n", true},
      {"fatal error", 0, "fatal error: out of memory", true},
      {"crash block", 0, "stderr: === CRASH REPORT ===\nTime:  ...\n", true},
      {"indented", 0, "  panic: not at the start\n", false},
      {"other case", 0, "Panic: boom\nFATAL ERROR: x\n", false},
      {"already scanned", 12, "panic: boom\nlater line\n", false},
      {"log shrank", 100000, "panic: boom\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // AppendCrashLog only adds, so the previous case's log has to go first.
    fs::remove(logs_ / "crash.log");
    AppendCrashLog(c.log);
    SetState({{"offset", c.offset}, {"pending", false}});
    Service()->ScanForCrash();
    EXPECT_EQ(State()["pending"], c.pending);
    EXPECT_EQ(State()["offset"], c.log.size());
  }
}

TEST_F(CrashReportTest, AnUnreadableScanSavesNothingAndAMissingLogRestarts) {
  SetState({{"offset", 5}, {"pending", false}});
  // A single line of 1 MiB and 10 bytes makes the scan give up, and the offset stays at 5 so that
  // nothing unread is marked as scanned.
  AppendCrashLog(std::string(kMiB + 10, 'x') + "\n");
  Service()->ScanForCrash();
  EXPECT_EQ(State()["offset"], 5);
  fs::remove(logs_ / "crash.log");
  Service()->ScanForCrash();
  // Without a log the offset returns to 0, so a new crash.log is read from its beginning.
  EXPECT_EQ(State()["offset"], 0);
}

TEST_F(CrashReportTest, APendingReportIsUploadedAtMostDailyAndTriedAtMostHourly) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    nlohmann::json state;
    bool signed_in;
    bool installed;
    bool upload_fails;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"never uploaded", {{"offset", 0}, {"pending", true}}, true, true, false, true},
      {"not pending", {{"offset", 0}, {"pending", false}}, true, true, false, false},
      {"uploaded 23 hours ago",
       {{"pending", true}, {"lastAutoUpload", Ago(minutes(23 * 60))}},
       true,
       true,
       false,
       false},
      {"uploaded 25 hours ago",
       {{"pending", true}, {"lastAutoUpload", Ago(minutes(25 * 60))}},
       true,
       true,
       false,
       true},
      {"tried 30 minutes ago",
       {{"pending", true}, {"lastAttempt", Ago(minutes(30))}},
       true,
       true,
       false,
       false},
      {"tried 61 minutes ago",
       {{"pending", true}, {"lastAttempt", Ago(minutes(61))}},
       true,
       true,
       true,
       true},
      {"signed out", {{"pending", true}}, false, true, false, false},
      {"no installation", {{"pending", true}}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    signed_in_ = c.signed_in;
    installations_->stored_ = c.installed;
    uploader_ = std::make_shared<FakeUploader>(kept_);
    if (c.upload_fails) uploader_->upload_error_ = errors::New("storage down");
    analytics_ = std::make_shared<analytics::analytics_testing::FakeAnalytics>();
    // Read back from the file, so that the comparison below shows whether a skipped run wrote
    // anything.
    const nlohmann::json before = State();
    auto st = Service()->UploadPendingCrashReport(Context::Background());
    // Only a failed upload is an error; a run with nothing to do, or one that comes too early,
    // returns success.
    EXPECT_EQ(!st, c.upload_fails);
    EXPECT_EQ(uploader_->Uploads().size(), c.reported ? 1u : 0u);
    if (!c.reported) {
      // A skipped run must not touch the state. Being signed out, for instance, does not set
      // lastAttempt and so does not cost an hour's wait.
      EXPECT_EQ(State(), before);
      continue;
    }
    EXPECT_EQ(nlohmann::json::parse(Uploaded()["report.json"].data)["trigger"], "crash");
    EXPECT_EQ(State()["lastAttempt"], text::FormatRFC3339Local(clock_.Now()));
    // After a failure the report stays pending with lastAttempt set to now, so a later run can try
    // again; success clears it and also sets lastAutoUpload, from which the daily limit counts.
    EXPECT_EQ(State()["pending"], c.upload_fails);
    if (!c.upload_fails) {
      EXPECT_EQ(State()["lastAutoUpload"], text::FormatRFC3339Local(clock_.Now()));
    }
  }
}

}  // namespace
}  // namespace tamblo::services
