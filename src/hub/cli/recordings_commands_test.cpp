/*
 * Runs the `recordings` commands against a scripted daemon on the loopback interface and checks
 * requests, exit codes, output and files on disk. The same server also plays the cloud storage:
 * the URL it hands out points back at itself, so both halves of a download appear in one list of
 * requests. List tests script pages by their full path and query, which makes the expected query
 * part of the route. The download tests work in temporary folders, and HumanAgo is tested directly
 * with a fixed clock.
 */
#include "hub/cli/recordings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hub/cli/cameras_testing.h"
#include "testing/testing.h"

namespace tamblo::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Json;
using testing::JSONReply;
using ::testing::Not;
using testing::Reply;
using namespace std::chrono_literals;

constexpr char kAsset[] = "550e8400-e29b-41d4-a716-446655440000";
// Routes include the query, so the order and escaping of the parameters are checked as well.
constexpr char kFirstPage[] = "/api/v1/results/paged?pageNumber=1&pageSize=20";
constexpr char kURLPath[] =
    "/api/v1/assets/download-url?assetId=550e8400-e29b-41d4-a716-446655440000";
constexpr char kDeletePath[] = "/api/v1/assets/550e8400-e29b-41d4-a716-446655440000";
// "Garden" and "garden" differ only in case. As names are matched without regard to it, "GARDEN"
// fits both and must be refused.
constexpr char kHubChannels[] = R"([
  {"id":"hc-1","name":"Front Door"},{"id":"hc-2","name":"Garden"},{"id":"hc-3","name":"garden"}
])";
// The blank and the "&" in the ID show that a resolved ID is escaped too: it has to arrive as
// "wf+1%26x".
constexpr char kWorkflows[] = R"([{"id":"wf 1&x","name":"Van watch"}])";

// A results page holding items (a JSON list text).
std::string Page(const std::string& items, int total_items, int total_pages, int number = 1,
                 int size = 20) {
  // Doubled braces are literal ones in the format text. The items are inserted unchecked, so a
  // caller can put elements in the list that are not objects.
  return fmt::format(
      R"({{"items":{},"pageNumber":{},"pageSize":{},"totalItems":{},"totalPages":{}}})", items,
      number, size, total_items, total_pages);
}

// Runs the test in a folder of its own, for the default download destination.
class ScopedCwd {
 public:
  // The initialiser saves the old folder before the body changes to dir; the destructor goes back
  // to it even when an assertion ends the test early.
  explicit ScopedCwd(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Adds the recordings commands to the shared command fixture, with the two lists in which names
// are looked up. Results pages and assets are scripted by each test.
class RecordingsCommandsTest : public testing::RecordCommandsTest {
 protected:
  void SetUp() override {
    RecordCommandsTest::SetUp();
    RegisterRecordingsCommand(tree_);
    daemon_.OnJSON("GET", "/api/v1/hub-channels", kHubChannels);
    daemon_.OnJSON("GET", "/api/v1/workflows", kWorkflows);
  }

  // The requests of the last Execute.
  std::vector<std::string> CallsOf(const std::vector<std::string>& args, Run* run) {
    // Drops the requests of earlier runs, so that the list returned belongs to this command line
    // alone.
    daemon_.Clear();
    *run = Execute(args);
    return daemon_.Calls();
  }

  // The presigned URL the daemon hands out: an object on the same loopback server.
  std::string ObjectURL() const {
    // The port is known only at run time, so this cannot be a constant like the paths above.
    return fmt::format("http://127.0.0.1:{}/objects/clip.mp4?sig=abc", daemon_.port());
  }
  void ServeObject(Reply reply) {
    // The blanks and the newline around the URL are there on purpose: the commands have to use and
    // print it without them.
    daemon_.On("GET", kURLPath,
               Reply{.status = 200,
                     .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                     .body = "  " + ObjectURL() + "\n"});
    // The route includes the "sig" parameter, so it answers only if the URL is fetched with its
    // query intact.
    daemon_.On("GET", "/objects/clip.mp4?sig=abc", std::move(reply));
  }
};

TEST_F(RecordingsCommandsTest, ListAsksForTheQueryTheFlagsDescribe) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> calls;
  };
  // calls lists every request expected, in order, with the results page as the last one.
  const std::vector<Case> cases = {
      {{}, {kFirstPage}},
      {{"--page", "3", "--size", "5"}, {"/api/v1/results/paged?pageNumber=3&pageSize=5"}},
      // --all starts at page 1 with pages of 100 whatever --page and --size say.
      {{"--all", "--page", "3", "--size", "5"},
       {"/api/v1/results/paged?pageNumber=1&pageSize=100"}},
      // Dates travel as typed: the blank as "+", the colons percent-encoded.
      {{"--from", "2026-01-01 08:30:00", "--to", "2026-01-31"},
       {"/api/v1/results/paged?dateFrom=2026-01-01+08%3A30%3A00&dateTo=2026-01-31&pageNumber=1&"
        "pageSize=20"}},
      // Names resolve to IDs, the hub channel first; keys come in sorted order.
      {{"--workflow", "van WATCH", "--hub-channel", "front door", "--to", "2026-02-01"},
       {"/api/v1/hub-channels", "/api/v1/workflows",
        "/api/v1/results/paged?dateTo=2026-02-01&hubChannelId=hc-1&pageNumber=1&pageSize=20&"
        "workflowId=wf+1%26x"}},
      {{"--hub-channel", "hc-2"},
       {"/api/v1/hub-channels",
        "/api/v1/results/paged?hubChannelId=hc-2&pageNumber=1&pageSize=20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // Only the expected page gets a reply here, which every case relies on to print "No
    // recordings.".
    daemon_.OnJSON("GET", c.calls.back(), Page("[]", 0, 1));
    std::vector<std::string> args = {"recordings", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run;
    std::vector<std::string> calls = CallsOf(args, &run);
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> want;
    for (const auto& path : c.calls) want.push_back("GET " + path);
    EXPECT_EQ(calls, want);
    EXPECT_EQ(run.out, "No recordings.\n");
  }
}

TEST_F(RecordingsCommandsTest, ListNamesThatMatchNothingOrSeveralAskForNoResults) {
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string err;
  };
  // A name found nowhere exits with 5 and points to the command that lists the candidates. A name
  // found twice exits with 6 and shows each match with its ID, which the user can then type
  // instead.
  const std::vector<Case> cases = {
      {{"--hub-channel", "Porch"}, 5, "run 'tamblo hub channels list'"},
      {{"--hub-channel", "GARDEN"}, 6, "matches 2 items: hc-2 (Garden), hc-3 (garden)"},
      {{"--workflow", "Bike watch"}, 5, "run 'tamblo workflow list'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"recordings", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run;
    std::vector<std::string> calls = CallsOf(args, &run);
    EXPECT_EQ(run.code, c.code);
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_EQ(run.out, "");
    // The lookup request itself is allowed; only the results must not be asked for. Listing
    // without the filter would show recordings the user did not mean.
    for (const auto& call : calls) EXPECT_THAT(call, Not(HasSubstr("results"))) << call;
  }
}

TEST_F(RecordingsCommandsTest, ListAllWalksEveryPageUntilTheReplysPageCount) {
  auto page = [](int n) {
    return fmt::format("/api/v1/results/paged?pageNumber={}&pageSize=100", n);
  };
  // Three pages announce 5 items in all: two rows here, one on the second page and two on the
  // third.
  daemon_.OnJSON("GET", page(1), Page(R"([{"name":"a"},{"name":"b"}])", 5, 3, 1, 100));
  // Elements that are not objects are skipped.
  daemon_.OnJSON("GET", page(2), Page(R"([{"name":"c"},"junk",7])", 5, 3, 2, 100));
  // A page count with a fraction counts by its integer part.
  daemon_.OnJSON("GET", page(3),
                 R"({"items":[{"name":"d"},{"name":"e"}],"totalItems":5,"totalPages":3.7})");
  Run run;
  std::vector<std::string> calls = CallsOf({"recordings", "list", "--all", "--json"}, &run);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(calls,
            (std::vector<std::string>{"GET " + page(1), "GET " + page(2), "GET " + page(3)}));
  // The total is the number of rows kept, 2 + 1 + 2 = 5, without "junk" and 7. The fields of a
  // single page, such as "pageNumber", are absent with --all.
  EXPECT_EQ(Json::parse(run.out),
            Json::parse(R"({"items":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},)"
                        R"({"name":"e"}],"totalItems":5})"));

  // A reply without a numeric page count ends the walk after its page.
  daemon_.OnJSON("GET", page(1), R"({"items":[{"name":"a"}],"totalPages":"3"})");
  // "3" is a string and so counts as one page: after page 1 the comparison 1 >= 1 ends the walk.
  calls = CallsOf({"recordings", "list", "--all", "--json"}, &run);
  EXPECT_EQ(calls, std::vector<std::string>{"GET " + page(1)});
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"items":[{"name":"a"}],"totalItems":1})"));

  // No results: one request.
  daemon_.OnJSON("GET", page(1), Page("[]", 0, 0, 1, 100));
  // A page count of 0 ends it as well, since 1 >= 0 holds after the first request.
  calls = CallsOf({"recordings", "list", "--all"}, &run);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(run.out, "No recordings.\n");

  // A failing page ends the command without printing the rows of the pages before it.
  daemon_.OnJSON("GET", page(1), Page(R"([{"name":"a"}])", 2, 2, 1, 100));
  daemon_.On("GET", page(2), JSONReply(502, R"({"error":"Bad Gateway","message":"cloud down"})"));
  // The 502 turns into exit code 7. Row "a" had already arrived but is held back, so a script does
  // not take a partial list for a complete one.
  calls = CallsOf({"recordings", "list", "--all"}, &run);
  EXPECT_EQ(run.code, 7);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("cloud down"));
}

TEST_F(RecordingsCommandsTest, ListContainsIgnoresCaseAndMatchesKeyNames) {
  constexpr char kItems[] = R"([
    {"name":"Van at the gate","status":"done","time":1},
    {"name":"Cat","status":"done","tags":["ÄRGER"]},
    {"name":"a&b <i>","status":"failed"}
  ])";
  // The totals, 57 items on 3 pages, are larger than the three rows sent, so the count of the
  // reply and the count of rows kept cannot be confused below.
  daemon_.OnJSON("GET", kFirstPage, Page(kItems, 57, 3));
  struct Case {
    std::string needle;
    std::vector<std::string> names;
  };
  // The needles are searched for in the compact JSON text of a row. That is why "\"time\":1"
  // matches without a blank after the colon, and why the key name "status" finds all three rows.
  const std::vector<Case> cases = {
      {"van", {"Van at the gate"}},
      {"VAN", {"Van at the gate"}},
      // Every row has the key "status".
      {"status", {"Van at the gate", "Cat", "a&b <i>"}},
      {"\"time\":1", {"Van at the gate"}},
      {"ärger", {"Cat"}},
      // The text is matched as it is serialised, with "&", "<" and ">" escaped.
      {"\\u0026", {"a&b <i>"}},
      {"&", {}},
      {"truck", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle);
    Run run = Execute({"recordings", "list", "--contains", c.needle, "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    Json out = Json::parse(run.out);
    std::vector<std::string> names;
    for (const auto& item : out["items"]) names.push_back(item["name"]);
    EXPECT_EQ(names, c.names);
    // One page filtered counts what it kept; the page fields come from the reply.
    EXPECT_EQ(out["totalItems"], c.names.size());
    // Only the total is recounted for a filtered page. The page number and page count still
    // describe the reply, so a user can go on to the next page.
    EXPECT_EQ(out["pageNumber"], 1);
    EXPECT_EQ(out["totalPages"], 3);
  }

  // Without --contains one page reports the reply's count over all pages.
  Run run = Execute({"recordings", "list", "--json"});
  // The same reply as above, this time with its own total of 57, although only three rows are
  // printed.
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["totalItems"], 57);

  // Page fields the reply lacks are null.
  daemon_.OnJSON("GET", kFirstPage, R"({"items":[]})");
  // "totalItems" is missing too, yet it comes out as 0 and not null: the number of rows kept
  // stands in for it.
  run = Execute({"recordings", "list", "--json"});
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"({"items":[],"pageNumber":null,"pageSize":null,)"
                                              R"("totalItems":0,"totalPages":null})"));
}

TEST(HumanAgoTest, RoundsDownToTheLargestUnitUnderItsNext) {
  // The function takes the current time as an argument, so each boundary can be tested to the
  // millisecond without waiting.
  const auto now = std::chrono::system_clock::time_point(1767225600000ms);  // 2026-01-01
  const int64_t now_ms = 1767225600000;
  // Gives the time that lies d before now, as a JSON number. A negative d lies in the future.
  auto ago = [&](std::chrono::milliseconds d) { return Json(now_ms - d.count()); };
  struct Case {
    Json time;
    std::string want;
  };
  // The first four rows are no usable times, among them a number sent as a string. The rest sit on
  // either side of each change of unit: one millisecond short of 24 h is still "23h ago", and
  // exactly 24 h is "1d ago".
  const std::vector<Case> cases = {
      {nullptr, "-"},
      {0, "-"},
      {-5, "-"},
      {"1767225600000", "-"},
      {ago(0ms), "just now"},
      {ago(59s + 999ms), "just now"},
      {ago(-10min), "just now"},  // in the future
      {ago(60s), "1m ago"},
      {ago(59min + 59s), "59m ago"},
      {ago(60min), "1h ago"},
      {ago(23h + 59min), "23h ago"},
      {ago(24h - 1ms), "23h ago"},
      {ago(24h), "1d ago"},
      {ago(47h + 59min), "1d ago"},
      {ago(24h * 400), "400d ago"},
      // Milliseconds with a fraction count by their integer part.
      {static_cast<double>(now_ms - 60000) + 0.9, "1m ago"},
  };
  for (const Case& c : cases) {
    // The last case shows that the fraction is cut off before the age is taken. Without the 0.9
    // the age is exactly 60 s, "1m ago"; with it the age would be 59.9991 s, "just now".
    EXPECT_EQ(HumanAgo(c.time, now), c.want) << c.time.dump();
  }
}

TEST_F(RecordingsCommandsTest, ListTableShowsAgeAssetAndAnalysis) {
  // An age of 2 h 5 min rounds down to "2h ago" and keeps doing so for another 55 minutes, so the
  // time the test takes does not matter.
  const int64_t two_hours_ago =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() - 2h - 5min).time_since_epoch())
          .count();
  // The rows cover the ways a cell can lack a value. An empty list, a number in the list and a
  // plain string all give "-" as asset. An empty text and a null give "-" as analysis, while an
  // object and the text "{}" give "ready".
  const std::string items = fmt::format(R"([
    {{"time":{},"name":"Front door","status":"done","assetIds":["{}","other"],
      "analysisResult":{{"label":"van"}}}},
    {{"name":"No time","status":"queued","assetIds":[],"analysisResultJson":""}},
    {{"time":0,"name":7,"assetIds":[5],"analysisResultJSON":null}},
    {{"name":"A name longer than its column","status":"processing","assetIds":"x",
      "analysisResultJson":"{{}}"}}
  ])",
                                        two_hours_ago, kAsset);
  daemon_.OnJSON("GET", kFirstPage, Page(items, 4, 1));
  Run run = Execute({"recordings", "list"});
  ASSERT_EQ(run.code, 0) << run.err;
  // Name 7 is no string and prints as blanks, as does the missing status of that row. The last
  // name has 29 characters in a column of 24 and is not cut, so the cells after it stand 5 places
  // further right.
  EXPECT_EQ(run.out,
            "WHEN                 NAME                     STATUS     ASSET                       "
            "           ANALYSIS\n"
            "2h ago               Front door               done       "
            "550e8400-e29b-41d4-a716-446655440000   ready\n"
            "-                    No time                  queued     -                           "
            "           -\n"
            "-                                                        -                           "
            "           -\n"
            "-                    A name longer than its column processing -                      "
            "                ready\n");
}

TEST_F(RecordingsCommandsTest, URLPrintsThePresignedURL) {
  // Only the route of the URL matters here: the command prints the address without fetching the
  // object behind it.
  ServeObject(Reply{});
  Run run = Execute({"recordings", "url", kAsset});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, ObjectURL() + "\n");
  run = Execute({"recordings", "url", kAsset, "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), (Json{{"assetId", kAsset}, {"url", ObjectURL()}}));

  // The asset ID is one query value, whatever it holds.
  daemon_.Clear();
  // No reply is scripted for this ID, so only the request is checked, not the outcome of the run.
  run = Execute({"recordings", "url", "a b&c=d"});
  EXPECT_EQ(daemon_.Calls(),
            std::vector<std::string>{"GET /api/v1/assets/download-url?assetId=a+b%26c%3Dd"});

  // The text shown comes from "message", from "error" when there is no message, and from the body
  // itself when that is not JSON, as with the 502.
  ExpectRefusals(
      "GET", kURLPath, {"recordings", "url", kAsset},
      {
          {404, R"({"error":"Not Found","message":"Asset not found"})", 5, "Asset not found"},
          {400, R"({"error":"Invalid assetId format"})", 6, "Invalid assetId format"},
          {502, "Bad Gateway", 7, "Bad Gateway"},
      });
}

TEST_F(RecordingsCommandsTest, DownloadWritesTheDefaultNameAndReplacesOnlyWithYes) {
  tamblo::testing::TempDir work("recordings_download");
  // Declared after work and therefore destroyed before it: the process leaves the folder before
  // the TempDir object goes away.
  ScopedCwd cwd(work.path());
  const std::string dest = std::string(kAsset) + ".bin";
  ServeObject(Reply{.status = 200, .body = "first clip"});

  Run run = Execute({"recordings", "download", kAsset});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(tamblo::testing::ReadFile(work.path() / dest), "first clip");
  // The size is that of the file: "first clip" has 10 bytes.
  EXPECT_EQ(run.out, "Saved " + dest + " (10 B)\n");
  EXPECT_THAT(run.err,
              ::testing::StartsWith("Downloading " + std::string(kAsset) + " -> " + dest + "\n"));
  EXPECT_THAT(run.err, EndsWith("\n"));
  // The presigned URL carries its own authorisation: none of the tool's headers go with it.
  ASSERT_EQ(daemon_.Requests().size(), 2u);
  EXPECT_EQ(daemon_.Requests()[1].target, "/objects/clip.mp4?sig=abc");
  EXPECT_EQ(daemon_.Requests()[1].Header("Authorization"), std::nullopt);

  // Again: refused before any request, the file left as it is.
  ServeObject(Reply{.status = 200, .body = "second clip!"});
  daemon_.Clear();
  run = Execute({"recordings", "download", kAsset});
  EXPECT_EQ(run.code, 6);
  EXPECT_THAT(run.err, HasSubstr("\"" + dest + "\" already exists — pass --yes to overwrite"));
  // The refusal is local, so not even a URL is requested for a download that will not happen.
  EXPECT_THAT(daemon_.Requests(), IsEmpty());
  EXPECT_EQ(tamblo::testing::ReadFile(work.path() / dest), "first clip");

  run = Execute({"recordings", "download", kAsset, "--yes", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(tamblo::testing::ReadFile(work.path() / dest), "second clip!");
  // The 12 bytes are those of "second clip!", which shows that the old content was replaced and
  // not added to.
  EXPECT_EQ(Json::parse(run.out), (Json{{"assetId", kAsset}, {"bytes", 12}, {"path", dest}}));
  // No file with the ".tmp" suffix may remain beside the finished download.
  EXPECT_FALSE(std::filesystem::exists(work.path() / (dest + ".tmp")));
}

TEST_F(RecordingsCommandsTest, DownloadOutputFlagNamesTheFileNotTheFormat) {
  tamblo::testing::TempDir work("recordings_output");
  ScopedCwd cwd(work.path());
  ServeObject(Reply{.status = 200, .body = "clip"});
  struct Case {
    std::vector<std::string> flags;
    std::string file;
  };
  // The forms cover a separate value, one attached to the letter and one after "=". The file names
  // "json" and "json2" check that the value is not read as an output format.
  const std::vector<Case> cases = {
      {{"-o", "clip.mp4"}, "clip.mp4"},
      {{"--output", "json"}, "json"},
      {{"-ojson2"}, "json2"},
      {{"-o=named.mp4"}, "named.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"recordings", "download", kAsset};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run = Execute(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Saved " + c.file + " (4 B)\n");  // still table output
    EXPECT_EQ(tamblo::testing::ReadFile(work.path() / c.file), "clip");
  }
  // Elsewhere -o still chooses the format.
  ServeObject(Reply{});
  // The reverse check, that the download command's own -o has not taken the option away from the
  // other commands.
  Run run = Execute({"recordings", "url", kAsset, "-o", "json"});
  EXPECT_EQ(Json::parse(run.out)["url"], ObjectURL());
}

TEST_F(RecordingsCommandsTest, AFailedDownloadLeavesTheExistingFileUntouched) {
  tamblo::testing::TempDir work("recordings_failed");
  const std::string dest = (work.path() / "clip.mp4").string();
  // The file has to exist before the run for the test to show that a failure keeps its content.
  tamblo::testing::WriteFile(dest, "kept");
  ServeObject(JSONReply(403, R"(<Error>AccessDenied</Error>)"));
  // With --yes the check for an existing file passes, so the failure happens in the transfer
  // itself. The daemon has already handed out the URL by then.
  Run run = Execute({"recordings", "download", kAsset, "-o", dest, "--yes"});
  // The 403 comes from the storage and not from the daemon, so the code is the general 1 of a
  // failed transfer.
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("download failed: download returned HTTP 403"));
  EXPECT_EQ(tamblo::testing::ReadFile(dest), "kept");
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));

  // Without a URL nothing is fetched and nothing is written.
  daemon_.On("GET", kURLPath,
             JSONReply(404, R"({"error":"Not Found","message":"Asset not found"})"));
  // Here the daemon refuses, and its 404 keeps its own exit code 5. The destination is a new name,
  // so --yes is not needed.
  run = Execute({"recordings", "download", kAsset, "-o", (work.path() / "new.mp4").string()});
  EXPECT_EQ(run.code, 5);
  EXPECT_FALSE(std::filesystem::exists(work.path() / "new.mp4"));
}

TEST_F(RecordingsCommandsTest, DownloadQuietLeavesOutItsOwnLines) {
  tamblo::testing::TempDir work("recordings_quiet");
  const std::string dest = (work.path() / "clip.mp4").string();
  ServeObject(Reply{.status = 200, .body = "clip"});
  // The second round finds the file of the first, which is why both pass --yes.
  for (const char* quiet : {"--quiet", "-q"}) {
    SCOPED_TRACE(quiet);
    Run run = Execute({"recordings", "download", kAsset, "-o", dest, "--yes", quiet});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("Downloading")));
    // Other text on standard error is not ruled out here: only the opening line and the closing
    // newline are the command's own, and quiet removes both.
    EXPECT_THAT(run.err, Not(EndsWith("\n")));
    // Quiet does not touch the result on standard output.
    EXPECT_EQ(run.out, "Saved " + dest + " (4 B)\n");
  }
}

TEST_F(RecordingsCommandsTest, DeleteNeedsAConfirmation) {
  daemon_.OnJSON("DELETE", kDeletePath, R"({"message":"Asset deleted successfully"})");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;  // empty: no console
    int code;
    bool deleted;
    std::string out;
    std::string err;
  };
  // Without a console nobody can answer, so the command exits with 2 and names --yes; with JSON
  // output the question is still spelled out in the error. An answer of "n" exits with 1. Both
  // aliases, "rm" and "remove", occur among the cases.
  const std::vector<Case> cases = {
      {{"recordings", "delete", kAsset, "--json"},
       "",
       2,
       false,
       "",
       "Delete recording asset 550e8400-e29b-41d4-a716-446655440000? This cannot be undone. "
       "requires confirmation: re-run with --yes"},
      {{"recordings", "delete", kAsset}, "", 2, false, "", "requires confirmation"},
      {{"recordings", "rm", kAsset}, "n\n", 1, false, "", "aborted"},
      {{"recordings", "remove", kAsset}, "yes\n", 0, true, "Asset deleted successfully\n", "[Y/n]"},
      {{"recordings", "delete", kAsset, "-y"}, "", 0, true, "Asset deleted successfully\n", ""},
      {{"recordings", "delete", kAsset, "--yes", "--json"},
       "",
       0,
       true,
       "{\n  \"message\": \"Asset deleted successfully\"\n}\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.stdin_text);
    // A case with no input text runs without a console, so no prompt can wait for an answer.
    SetStdin(c.stdin_text, /*console=*/!c.stdin_text.empty());
    Run run;
    std::vector<std::string> calls = CallsOf(c.args, &run);
    EXPECT_EQ(run.code, c.code);
    // A refused deletion must leave the list of requests empty; a confirmed one sends exactly one
    // DELETE.
    EXPECT_EQ(calls, c.deleted ? std::vector<std::string>{std::string("DELETE ") + kDeletePath}
                               : std::vector<std::string>{});
    EXPECT_EQ(run.out, c.out);
    // Every text contains the empty one, so a search would pass whatever was printed. An empty err
    // therefore asks for an empty stream.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }

  daemon_.On("DELETE", kDeletePath,
             JSONReply(404, R"({"error":"Not Found","message":"Asset not found"})"));
  // Consent does not hide the daemon's answer: an asset that is already gone still fails, with
  // code 5.
  Run run = Execute({"recordings", "delete", kAsset, "--yes"});
  EXPECT_EQ(run.code, 5);
  EXPECT_THAT(run.err, HasSubstr("Asset not found"));
}

TEST_F(RecordingsCommandsTest, TheGroupAndItsArgumentRules) {
  Run run = Execute({"recordings"});
  EXPECT_EQ(run.code, 0);
  for (const char* sub : {"list", "url", "download", "delete"})
    EXPECT_THAT(run.out, HasSubstr(sub));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The number of arguments is checked for url, download and delete. In the last case --yes is a
  // flag and does not count as the missing asset ID.
  const std::vector<Case> cases = {
      {{"recordings", "play"}, "unknown command \"play\" for \"tamblo recordings\""},
      {{"recordings", "url"}, "accepts 1 arg(s), received 0"},
      {{"recordings", "download", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"recordings", "delete", "--yes"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    daemon_.Clear();
    run = Execute(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_THAT(run.err, HasSubstr(c.err));
    // A wrong command line must fail before the daemon is contacted, which matters most for
    // delete.
    EXPECT_THAT(daemon_.Requests(), IsEmpty());
  }

  // list takes no argument rule: words after it are ignored.
  daemon_.OnJSON("GET", kFirstPage, Page("[]", 0, 1));
  // Also covers the alias "ls".
  run = Execute({"recordings", "ls", "extra"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Placed at the end because nothing after it can get a reply. An unreachable daemon gives exit
  // code 3.
  StopDaemon();
  EXPECT_EQ(Execute({"recordings", "list"}).code, 3);
}

}  // namespace
}  // namespace tamblo::cli
