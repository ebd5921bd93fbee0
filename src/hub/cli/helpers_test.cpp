/*
 * Checks the command helpers mostly with tables of inputs and exact expected texts. Functions that
 * read or write streams get temporary files, which the test reads back and closes itself;
 * functions that talk to the daemon get a local TestServer whose recorded requests are compared.
 * Three things outlive a single test because they belong to the process: the terminal returned by
 * ProcessTerminal, the exit function and the mark that the usage event was sent. The TerminalTest
 * fixture swaps and restores the first two, and the tracking test resets the mark before and after
 * its own sends.
 */
#include "hub/cli/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "hub/api/dtos/dtos.h"
#include "hub/cli/helpers_test_util.h"
#include "platform/httpclient/test_server.h"
#include "testing/testing.h"

namespace tamblo::cli {
namespace {

using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A stream that reads text and one that collects what is written.
std::FILE* Input(const std::string& text) {
  // The write leaves the position at the end of the text, so without the rewind a reader would
  // meet end of file at once. An empty text gives a stream with nothing to read, which is how the
  // tests stand for closed input. The caller closes the stream, and closing it also deletes the
  // file.
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}
// The members are filled in by hand because NewClient can also send the usage event, and that
// extra request would upset the tests that count what the server received. An empty token gives a
// client for which TrackCLICommand sends nothing.
client::Client ClientOf(const TestServer& server, std::string token = "") {
  client::Client c;
  c.BaseURL = server.URL();
  c.HTTP = platform::http::NewClient();
  c.Streams = client::NewStreamClient();
  c.Token = std::move(token);
  return c;
}

TEST(HumanBytesTest, UnitsOf1024WithOneDecimal) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 40, "5120.0 GB"},
      {-5, "-5 B"},
      {1024 + 51, "1.0 KB"},
      {1024 + 52, "1.1 KB"},  // 1.0498 and 1.0508: correctly rounded
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
}

// With 30 cells, 3.3 percent is 0.99 of a cell and fills none, 3.4 percent is 1.02 and fills one,
// and 99.9 percent is 29.97 and fills 29. Shares above 100 or below 0 are held to a full or an
// empty bar.
TEST(RenderBarTest, FilledCellsAreTruncatedAndCapped) {
  // Cells are counted by searching because each one takes three bytes in UTF-8, so the bar's
  // length in bytes says nothing direct about its width. Resuming at at + 1 lands inside the cell
  // just found, where no match can start.
  auto count = [](const std::string& bar, std::string_view cell) {
    size_t n = 0;
    for (size_t at = bar.find(cell); at != std::string::npos; at = bar.find(cell, at + 1)) ++n;
    return n;
  };
  struct Case {
    double percent;
    size_t full;
  };
  for (const Case& tc : {Case{50, 15}, Case{100, 30}, Case{250, 30}, Case{3.3, 0}, Case{3.4, 1},
                         Case{99.9, 29}, Case{0, 0}, Case{-10, 0}}) {
    std::string bar = RenderBar(30, tc.percent);
    EXPECT_EQ(count(bar, "\u2588"), tc.full) << tc.percent;
    EXPECT_EQ(count(bar, "\u2591"), 30 - tc.full) << tc.percent;
    EXPECT_TRUE(bar.starts_with("[") && bar.ends_with("]"));
  }
  // The counts above ignore order; this whole-text comparison also fixes that the full cells come
  // first.
  EXPECT_EQ(RenderBar(4, 50), "[\u2588\u2588\u2591\u2591]");
}

// "\n" and "" differ on purpose: the first is an empty answer, which takes the default of the
// prompt, while the second is no line at all, which both prompts take as no. "\r\n" counts as an
// empty answer too.
TEST(PromptYesNoTest, Answers) {
  struct Case {
    std::string input;
    bool yes;             // PromptYesNo
    bool yes_default_no;  // PromptYesNoDefaultNo
  };
  const std::vector<Case> cases = {
      {"\n", true, false},
      {"y\n", true, true},
      {"YES\n", true, true},
      {"  Yes \t\n", true, true},
      {"Y", true, true},
      {"n\n", false, false},
      {"no\n", false, false},
      {"yep\n", false, false},
      {"", false, false},
      {"\r\n", true, false},
      {"y\r\n", true, true},
      {std::string(70 * 1024, 'y') + "\n", false, false},  // past the line limit
  };
  // Each prompt consumes its line of input, so the second one gets a fresh pair of streams holding
  // the same text.
  for (const auto& tc : cases) {
    std::FILE* in = Input(tc.input);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(PromptYesNo("Delete it?", in, out), tc.yes) << tc.input.substr(0, 10);
    // The prompt is expected for closed input as well, since the question is written before the
    // answer is read.
    EXPECT_EQ(tamblo::testing::ReadStream(out), "Delete it? [Y/n]: ");
    std::fclose(in);
    std::fclose(out);

    in = Input(tc.input);
    out = std::tmpfile();
    EXPECT_EQ(PromptYesNoDefaultNo("Delete it?", in, out), tc.yes_default_no)
        << tc.input.substr(0, 10);
    EXPECT_EQ(tamblo::testing::ReadStream(out), "Delete it? [y/N]: ");
    std::fclose(in);
    std::fclose(out);
  }
}

// The process terminal replaced for a test, and the exit function recording codes.
class TerminalTest : public ::testing::Test {
 protected:
  // With the recording function in place, an exit request only appends its code and returns to the
  // caller. That lets ConfirmDestructive go on to return false inside the test process instead of
  // ending it.
  void SetUp() override {
    saved_ = ProcessTerminal();
    previous_exit_ = SetExitFunc([this](int code) { exits_.push_back(code); });
  }
  // The terminal is restored before the files are closed, so ProcessTerminal does not point at a
  // closed stream. The exit function must be put back as well, because the recording one holds a
  // pointer to this fixture, which is about to be destroyed.
  void TearDown() override {
    ProcessTerminal() = saved_;
    SetExitFunc(previous_exit_);
    if (in_ != nullptr) std::fclose(in_);
    if (err_ != nullptr) std::fclose(err_);
  }
  // Opens new files without closing those of an earlier call, so a test that calls it repeatedly
  // closes in_ and err_ first. no_echo is what the fake console returns as typed input.
  // err_is_console is left empty, and calling an empty std::function throws, so code that asks for
  // it cannot be tested through this terminal.
  void UseTerminal(const std::string& input, bool console,
                   Result<std::string> no_echo = std::string()) {
    in_ = Input(input);
    err_ = std::tmpfile();
    ProcessTerminal() = Terminal{.in = in_,
                                 .err = err_,
                                 .is_console = [console] { return console; },
                                 .read_no_echo = [no_echo] { return no_echo; }};
  }

  // Copy of the whole terminal as it was before the test.
  Terminal saved_;
  ExitFunc previous_exit_;
  // Exit codes in the order they were requested; it grows over the whole test unless cleared.
  std::vector<int> exits_;
  std::FILE* in_ = nullptr;
  std::FILE* err_ = nullptr;
};

// Covers three outcomes: confirmed with no exit code, refused by the user with code 1, and no
// prompt possible with code 2. The --yes rows have no console and closed input, so they pass only
// if nothing is asked.
TEST_F(TerminalTest, ConfirmDestructive) {
  struct Case {
    GlobalOptions opts;
    bool console;
    std::string input;
    bool empty_is_yes;
    bool confirmed;
    std::vector<int> exits;
    // Holds the prompt alone; the error message goes to the process's own standard error, which is
    // captured separately.
    std::string err;  // what reached the terminal's error stream
  };
  const GlobalOptions table{.output = "table"}, json{.output = "json"};
  const GlobalOptions table_yes{.output = "table", .yes = true};
  const GlobalOptions json_yes{.output = "json", .yes = true};
  const std::vector<Case> cases = {
      {table_yes, false, "", true, true, {}, ""},
      {json_yes, false, "", true, true, {}, ""},
      {table, true, "y\n", true, true, {}, "Wipe? [Y/n]: "},
      {table, true, "\n", true, true, {}, "Wipe? [Y/n]: "},
      {table, true, "\n", false, false, {1}, "Wipe? [y/N]: "},
      {table, true, "yes\n", false, true, {}, "Wipe? [y/N]: "},
      {table, true, "n\n", true, false, {1}, "Wipe? [Y/n]: "},
      {table, true, "", true, false, {1}, "Wipe? [Y/n]: "},  // closed input
      // No prompt is possible: exit 2 without asking.
      {json, true, "y\n", true, false, {2}, ""},
      {table, false, "y\n", true, false, {2}, ""},
  };
  for (const auto& tc : cases) {
    // The fixture lives for the whole table, so codes from the previous row must be dropped before
    // this one is judged.
    exits_.clear();
    // Both pointers are null in the first round and hold the previous row's files later.
    if (in_ != nullptr) std::fclose(in_);
    if (err_ != nullptr) std::fclose(err_);
    UseTerminal(tc.input, tc.console);
    testing::CapturedStdio stdio;
    bool confirmed = ConfirmDestructive(tc.opts, "Wipe?", tc.empty_is_yes);
    std::string printed = stdio.Text(2);
    EXPECT_EQ(confirmed, tc.confirmed) << tc.input;
    EXPECT_EQ(exits_, tc.exits) << tc.input;
    EXPECT_EQ(tamblo::testing::ReadStream(err_), tc.err);
    if (tc.exits == std::vector<int>{2}) {
      EXPECT_THAT(printed, HasSubstr("Wipe? requires confirmation: re-run with --yes"));
    } else if (tc.exits == std::vector<int>{1}) {
      EXPECT_EQ(printed, "Error: aborted\n");
    } else {
      EXPECT_EQ(printed, "");
    }

    // Confirm asks the same and returns the refusal for the command to return: nothing is
    // printed and nothing ends here.
    exits_.clear();
    // The first call used up the answer, so the same row gets new streams before Confirm asks
    // again.
    std::fclose(in_);
    std::fclose(err_);
    UseTerminal(tc.input, tc.console);
    testing::CapturedStdio quiet;
    Status confirm = Confirm(tc.opts, "Wipe?", tc.empty_is_yes);
    EXPECT_EQ(confirm.has_value(), tc.confirmed) << tc.input;
    EXPECT_EQ(quiet.Text(2), "") << tc.input;
    EXPECT_TRUE(exits_.empty()) << tc.input;
    EXPECT_EQ(tamblo::testing::ReadStream(err_), tc.err);
    if (!confirm) {
      // A refused row has to list its one exit code, because front() reads it here. The returned
      // error carries that code even though exits_ stays empty.
      EXPECT_EQ(ExitCodeOverride(confirm.error()), tc.exits.front()) << tc.input;
      EXPECT_EQ(confirm.error().message(), tc.exits.front() == 2
                                               ? "Wipe? requires confirmation: re-run with --yes"
                                               : "aborted");
    }
  }
}

// The rows follow the order of precedence: standard input wins over the flag value, the flag value
// wins over the prompt, and without a console there is nothing left but the error.
TEST_F(TerminalTest, ReadSecret) {
  struct Case {
    std::string flag;
    bool from_stdin;
    std::string input;
    bool console;
    // A Result, so that one table can hold both the expected secrets and the expected error
    // messages.
    Result<std::string> want;
    std::string prompt;
  };
  std::vector<Case> cases;
  // Only the first line is taken: its trailing carriage return and line feed go, and the blank
  // line and "next" stay unread.
  cases.push_back({"flag", true, "s3cret\r\n\r\nnext\n", false, std::string("s3cret"), ""});
  cases.push_back({"", true, "last-line", false, std::string("last-line"), ""});
  // An empty line is a successful read of an empty secret; only input without a single byte, as in
  // the next row, is an error.
  cases.push_back({"", true, "\n", false, std::string(""), ""});
  cases.push_back({"", true, "", false, errors::New("read password from stdin: EOF"), ""});
  cases.push_back({"flag", false, "", true, std::string("flag"), ""});
  // The line feed after the prompt is written by ReadSecret, since the user's own Enter is not
  // echoed.
  cases.push_back({"", false, "", true, std::string("typed"), "password: \n"});
  cases.push_back({"", false, "", false,
                   errors::New("no password provided — use --password-stdin (agents) or "
                               "--password"),
                   ""});
  for (const auto& tc : cases) {
    if (in_ != nullptr) std::fclose(in_);
    if (err_ != nullptr) std::fclose(err_);
    // "typed" is supplied in every row but expected in just one, so a row that wrongly turned to
    // the console would show it.
    UseTerminal(tc.input, tc.console, std::string("typed"));
    auto got = ReadSecret(tc.flag, tc.from_stdin, "password");
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.input;
    if (got) {
      EXPECT_EQ(*got, *tc.want);
    } else {
      EXPECT_EQ(got.error().message(), tc.want.error().message());
    }
    EXPECT_EQ(tamblo::testing::ReadStream(err_), tc.prompt);
  }
}

// The stored record includes a null, a false, a nested list and a large integer, the kinds of
// member that could get lost or altered if the record passed through a typed structure on its way
// back.
TEST(UpdateEntityTest, PutsBackEveryUntouchedMemberAsRead) {
  const std::string stored = R"({"id":"d1","name":"Old","port":554,"isDemo":false,"password":null,)"
                             R"("channels":[{"id":"c1"}],"modifiedAt":1700000000000})";
  // The PUT is answered with its own body, so the decoded reply shows what was sent.
  TestServer server([&](const ReceivedRequest& req) {
    if (req.method == "GET") return Reply{.status = 200, .body = stored};
    return Reply{.status = 200, .body = req.body};
  });
  json::Value reply;
  Status s = UpdateEntity(
      ClientOf(server), "/api/v1/devices/d1", "/api/v1/devices/d1",
      [](json::Value& record) { record["name"] = "New"; }, &reply);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful status.
  ASSERT_TRUE(s) << s.error();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PUT");
  json::Value sent = json::Value::parse(reqs[1].body);
  json::Value want = json::Value::parse(stored);
  want["name"] = "New";
  // Both sides are sorted by key, so the comparison is about members and values and not about
  // their order.
  EXPECT_EQ(client::SortKeys(sent), client::SortKeys(want));
  EXPECT_EQ(reply["name"], "New");

  // A failed read writes nothing.
  TestServer missing([](const ReceivedRequest&) {
    return Reply{.status = 404, .body = R"({"error":"device not found"})"};
  });
  // The read and update paths differ, and the single recorded request shows that the failed GET
  // stopped the update before its PUT.
  s = UpdateEntity(ClientOf(missing), "/r", "/u", [](json::Value&) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(missing.Requests().size(), 1u);
}

TEST(FlagChangedTest, OnlyFlagsGivenOnTheCommandLine) {
  CLI::App app;
  std::string name;
  bool enabled = true;
  app.add_option("--name", name);
  app.add_flag("--enabled", enabled);
  // CLI11 expects a vector of arguments in reverse order, which makes no difference with just one.
  // A longer list here would have to be reversed.
  app.parse(std::vector<std::string>{"--enabled=false"});
  EXPECT_TRUE(FlagChanged(app, "enabled"));  // the zero value counts
  EXPECT_TRUE(FlagChanged(app, "--enabled"));
  EXPECT_FALSE(FlagChanged(app, "name"));
  // A name that was not registered as an option gives false instead of an exception.
  EXPECT_FALSE(FlagChanged(app, "unknown"));
}

// Neither function converts between kinds: the number 5 is not a text, and the text "true" does
// not count as the boolean true.
TEST(ReplyFieldsTest, StrAndBoolStr) {
  json::Value obj = {{"s", "text"}, {"n", 5},     {"z", nullptr},
                     {"t", true},   {"f", false}, {"ts", "true"}};
  EXPECT_EQ(Str(obj, "s"), "text");
  for (const char* key : {"n", "z", "t", "absent"}) EXPECT_EQ(Str(obj, key), "") << key;
  EXPECT_EQ(BoolStr(obj, "t"), "yes");
  for (const char* key : {"f", "ts", "n", "absent"}) EXPECT_EQ(BoolStr(obj, key), "no") << key;
}

// Only null and the empty text count as having no result, so false, 0 and an empty list all count
// as one. Key names are matched with their exact case, and an item that is a text equal to a key
// name has no members to find.
TEST(ReplyFieldsTest, HasAnalysisResult) {
  struct Case {
    const char* item;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"analysisResultJSON":"{\"a\":1}"})", true},
      {R"({"analysisResultJson":"x"})", true},
      {R"({"analysisResult":{"a":1}})", true},
      {R"({"analysisResult":false})", true},
      {R"({"analysisResult":0})", true},
      {R"({"analysisResult":[]})", true},
      // An empty or null key does not hide a later one.
      {R"({"analysisResultJSON":"","analysisResultJson":null,"analysisResult":"x"})", true},
      {R"({"analysisResultJSON":"","analysisResultJson":null})", false},
      {R"({"analysisResultJSON":null})", false},
      {R"({"analysisresultjson":"x","status":"completed"})", false},
      {R"({})", false},
      {R"("analysisResultJSON")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasAnalysisResult(json::Value::parse(c.item)), c.want) << c.item;
  }
}

// An empty "assetId" falls through to the list. An element or ID that is a number gives "" and is
// not turned into text.
TEST(ReplyFieldsTest, ResultAssetIDTakesTheSingleIDOrThePlatformsList) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"assetId":"a1","assetIds":["a2"]})", "a1"},
      {R"({"assetIds":["a2","a3"]})", "a2"},
      {R"({"assetId":"","assetIds":["a2"]})", "a2"},
      {R"({"assetIds":[]})", ""},
      {R"({"assetIds":[7]})", ""},
      {R"({"assetId":7})", ""},
      {R"([])", ""},
  };
  for (const auto& [item, want] : cases) {
    EXPECT_EQ(ResultAssetID(json::Value::parse(item)), want) << item;
  }
}

// The label and its colon are padded to 30 characters and a space follows. A label of 29 letters
// therefore fills the column exactly, one of 30 pushes its value a single place to the right, and
// an empty value still leaves the padding in the line.
TEST(ReplyFieldsTest, PrintConfigKVAlignsTheValues) {
  testing::CapturedStdio stdio;
  PrintConfigKV({{"id", "wf1"},
                 {"", "empty label"},
                 {std::string(29, 'l'), "v"},
                 {std::string(30, 'l'), "v"},
                 {"notes", ""}});
  EXPECT_EQ(stdio.Text(1),
            "id:                            wf1\n"
            ":                              empty label\n" +
                std::string(29, 'l') + ": v\n" + std::string(30, 'l') +
                ": v\n"
                "notes:                         \n");
}

TEST(ReplyFieldsTest, PrintConfigKVWritesWhereItIsTold) {
  testing::CapturedStdio stdio;
  PrintConfigKV(stderr, {{"useGPU", "yes"}});
  EXPECT_EQ(stdio.Text(1), "");
  EXPECT_EQ(stdio.Text(2), "useGPU:                        yes\n");
}

// 123456.5 has the decimal exponent 5 and is written plainly, while 1234567.5 has 6 and switches
// to the exponent form. Whole numbers are exempt, so 1e6 gives "1000000", and negative zero loses
// its sign. 18446744073709551615 is the largest unsigned 64-bit value and would not survive a
// signed conversion.
TEST(ReplyFieldsTest, NumStrShowsWholeNumbersWithoutAPointAndOthersShortest) {
  // Replies decode numbers with a point as doubles, whole or not.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"v":12})", "12"},
      {R"({"v":-3})", "-3"},
      {R"({"v":0})", "0"},
      {R"({"v":12.0})", "12"},
      {R"({"v":-0.0})", "0"},
      {R"({"v":1e6})", "1000000"},
      {R"({"v":18446744073709551615})", "18446744073709551615"},
      {R"({"v":12.5})", "12.5"},
      {R"({"v":0.1})", "0.1"},
      {R"({"v":0.0001})", "0.0001"},
      {R"({"v":0.00001})", "1e-05"},
      {R"({"v":123456.5})", "123456.5"},
      {R"({"v":1234567.5})", "1.2345675e+06"},
      {R"({"v":-2.5e-7})", "-2.5e-07"},
      {R"({"v":"fast"})", "fast"},
      {R"({"v":""})", ""},
      {R"({"v":true})", "true"},
      {R"({"v":false})", "false"},
      {R"({"v":null})", "-"},
      {R"({"w":1})", "-"},
      {R"([1])", "-"},
  };
  for (const auto& [obj, want] : cases) {
    EXPECT_EQ(NumStr(json::Value::parse(obj), "v"), want) << obj;
  }
}

// The returned reference points into obj, so assigning through it changes the record itself; a
// copy would leave obj as it was.
TEST(ReplyFieldsTest, NestedMapReturnsTheObjectUnderTheKeyOrStoresAnEmptyOne) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"m":{"a":1},"b":2})", R"({"m":{"a":1,"x":true},"b":2})"},
      {R"({"b":2})", R"({"b":2,"m":{"x":true}})"},
      {R"({"m":null})", R"({"m":{"x":true}})"},
      {R"({"m":[1]})", R"({"m":{"x":true}})"},
      {R"({"m":"text"})", R"({"m":{"x":true}})"},
  };
  for (const auto& [before, after] : cases) {
    json::Value obj = json::Value::parse(before);
    NestedMap(obj, "m")["x"] = true;  // the change lands inside obj
    EXPECT_EQ(obj, json::Value::parse(after)) << before;
  }
}

TEST(ReplyFieldsTest, NumStrShowsEachKindOfValue) {
  const json::Value reply = json::Value::parse(R"({
    "whole": 12, "negative": -3, "zero": 0, "wholeFloat": 12.0, "negFloat": -3.0,
    "fraction": 12.5, "small": 0.0001, "smaller": 0.00001, "big": 1234567.5,
    "plainTop": 123456.5, "null": null, "yes": true, "no": false, "text": "12 fps",
    "list": [1, 2], "object": {"a": 1}, "huge": 1e15, "unsigned": 18446744073709551615
  })");
  const std::pair<const char*, const char*> cases[] = {
      {"whole", "12"},
      {"negative", "-3"},
      {"zero", "0"},
      {"wholeFloat", "12"},
      {"negFloat", "-3"},
      {"fraction", "12.5"},
      {"small", "0.0001"},
      {"smaller", "1e-05"},
      {"big", "1.2345675e+06"},
      {"plainTop", "123456.5"},
      {"null", "-"},
      {"missing", "-"},
      {"yes", "true"},
      {"no", "false"},
      {"text", "12 fps"},
      {"list", "[1,2]"},
      {"object", R"({"a":1})"},
      {"unsigned", "18446744073709551615"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(NumStr(reply, key), want) << key;
  // A whole number is written in full however large its exponent, here a 1 followed by 15 zeros.
  EXPECT_EQ(NumStr(reply, "huge"), "1" + std::string(15, '0'));
  EXPECT_EQ(NumStr(json::Value("text"), "whole"), "-");  // not an object
  EXPECT_EQ(NumStr(json::Value::parse(R"({"v":-0.5})"), "v"), "-0.5");
}

// The unknown member "extra" is ignored when the record is read.
TEST(ReplyRecordsTest, ARecordReadsItsMembersAndReadsAMemberOfTheWrongKindAsMissing) {
  api::dtos::DeviceDTO device = ReadReply<api::dtos::DeviceDTO>(json::Value::parse(
      R"({"id":"d1","name":"Door","isOnline":true,"channels":[{"id":"c1"}],"extra":1})"));
  EXPECT_EQ(device.ID, "d1");
  EXPECT_EQ(device.Name, "Door");
  EXPECT_TRUE(device.IsOnline);
  ASSERT_TRUE(device.Channels && device.Channels->size() == 1);
  EXPECT_EQ((*device.Channels)[0].ID, "c1");

  // The wrong kind anywhere, deep inside too, and an integer out of the field's range.
  device = ReadReply<api::dtos::DeviceDTO>(json::Value::parse(
      R"({"id":"d2","name":7,"isOnline":"true","port":4294967296,)"
      R"("channels":[{"id":"c1","profiles":[{"id":"p1","width":"wide"},3]},"c2"]})"));
  EXPECT_EQ(device.ID, "d2");
  EXPECT_EQ(device.Name, "");
  EXPECT_FALSE(device.IsOnline);
  // 4294967296 is 2^32, beyond the largest int of 2147483647, so Fits rejects it and the optional
  // stays empty; it is not cut down to a smaller number.
  EXPECT_FALSE(device.Port);
  ASSERT_TRUE(device.Channels && device.Channels->size() == 2);
  const api::dtos::ChannelDTO& c1 = (*device.Channels)[0];
  // The item 3 is no object, yet it keeps its place as an empty record, so the list stays as long
  // as the reply's. FitMember drops misfits only from lists whose items are not records.
  ASSERT_EQ(c1.Profiles.size(), 2u);
  EXPECT_EQ(c1.Profiles[0].ID, "p1");
  EXPECT_FALSE(c1.Profiles[0].Width);
  EXPECT_EQ(c1.Profiles[1].ID, "");  // not an object: an empty record
  EXPECT_EQ((*device.Channels)[1].ID, "");

  // The first three replies are no objects at all. In the last one "channels" is a text, so the
  // optional list stays empty and is not set to a list without items.
  for (const char* reply : {R"(["d1"])", R"("d1")", "null", R"({"channels":"none"})"}) {
    device = ReadReply<api::dtos::DeviceDTO>(json::Value::parse(reply));
    EXPECT_EQ(device.ID, "") << reply;
    EXPECT_FALSE(device.Channels) << reply;
  }
}

// Misfit items are kept as records with default fields, so positions still match the reply. A null
// reply or a single object gives an empty vector, and the object is not treated as a list of one.
TEST(ReplyRecordsTest, AListReplyReadsEachItemAndAnythingElseIsNone) {
  auto list = ReadReplyList<api::dtos::HubProfileDTO>(
      json::Value::parse(R"([{"id":"p1","hubChannelId":"h1"},{"id":2},"p3"])"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].HubChannelId, "h1");
  EXPECT_EQ(list[1].ID, "");
  EXPECT_EQ(list[2].ID, "");
  EXPECT_TRUE(ReadReplyList<api::dtos::HubProfileDTO>(json::Value()).empty());
  EXPECT_TRUE(
      ReadReplyList<api::dtos::HubProfileDTO>(json::Value::parse(R"({"id":"p1"})")).empty());
}

TEST(ReplyRecordsTest, JSONOutputWritesTheReplyAsItCameAndTablesReadTheRecord) {
  // A member the record does not know, and one of a kind it does not take.
  const json::Value reply = json::Value::parse(R"({"id":"h1","name":7,"x":"kept"})");
  {
    // The enclosing block ends this capture before the table half of the test starts its own.
    testing::CapturedStdio io;
    bool printed = false;
    Status s = RenderReply<api::dtos::HubDTO>(GlobalOptions{.output = "json"}, reply,
                                              [&](const api::dtos::HubDTO&) { printed = true; });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(printed);
    // The output is parsed before comparing, so the check does not depend on how the JSON is laid
    // out.
    EXPECT_EQ(json::Value::parse(io.Text(1)), reply);
  }
  testing::CapturedStdio io;
  Status s = RenderReplyList<api::dtos::HubDTO>(
      GlobalOptions{.output = "table"}, json::Value::parse(R"([{"id":"h1","name":"Home"}])"),
      [](const std::vector<api::dtos::HubDTO>& hubs) {
        for (const auto& h : hubs) fmt::print("{} {}\n", h.ID, h.Name);
      });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(io.Text(1), "h1 Home\n");
}

TEST(ReplyRecordsTest, NumTextWritesNumbersAsNumStrDoesAndADashForNone) {
  const std::pair<const char*, double> doubles[] = {
      {"12", 12.0}, {"0", -0.0}, {"12.5", 12.5}, {"1e-05", 0.00001}, {"1.2345675e+06", 1234567.5}};
  for (const auto& [want, v] : doubles) {
    EXPECT_EQ(NumText(v), want) << v;
    // Compares the two functions directly, so a change to the number format of one of them alone
    // fails here.
    EXPECT_EQ(NumText(v), NumStr(json::Value{{"v", v}}, "v")) << v;
  }
  EXPECT_EQ(NumText(int64_t{-3}), "-3");
  EXPECT_EQ(NumText(16), "16");
  EXPECT_EQ(NumText(std::optional<int>()), "-");
  // A present zero is shown as "0"; the dash depends on whether there is a value, not on what it
  // is.
  EXPECT_EQ(NumText(std::optional<int>(0)), "0");
  EXPECT_EQ(NumText(std::optional<double>(0.5)), "0.5");
}

// The loop checks that the new object is empty before writing to it, so nothing of the replaced
// value is carried over. "other" is not asked for and must keep its 7.
TEST(ReplyFieldsTest, NestedMapKeepsAnObjectAndReplacesAnythingElse) {
  json::Value obj =
      json::Value::parse(R"({"kept":{"a":1},"list":[1],"text":"x","null":null,"other":7})");
  NestedMap(obj, "kept")["b"] = 2;
  for (const char* key : {"list", "text", "null", "absent"}) {
    json::Value& inner = NestedMap(obj, key);
    EXPECT_TRUE(inner.is_object() && inner.empty()) << key;
    inner["set"] = true;
  }
  EXPECT_EQ(obj, json::Value::parse(R"({"kept":{"a":1,"b":2},"list":{"set":true},
      "text":{"set":true},"null":{"set":true},"other":7,"absent":{"set":true}})"));
}

// The no-break, ideographic and thin spaces take two or three bytes each in UTF-8, so trimming has
// to go by code point and not by byte. White space inside the text stays.
TEST(WhiteSpaceTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u3000x\u2009", "x"},
      {"\u200Bx", "\u200Bx"},  // a zero-width space is no white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Trim(in), want) << in;
}

TEST(TrackCLICommandTest, OneEventPerProcessAndOnlyWithAToken) {
  // The command path is set by the tree's pre-run check: run a command that needs no daemon.
  ASSERT_EQ(testing::RunCli({"version"}).code, 0);
  ASSERT_EQ(AnalyticsCommandPath(), "version");
  // An earlier test in the same process may already have used up the one event.
  ResetCLICommandTrackingForTest();

  TestServer server([](const ReceivedRequest&) { return Reply{.status = 202}; });
  // This call must not count as the one send, or the next one, which has a token, would stay
  // silent.
  TrackCLICommand(ClientOf(server));  // no token: nothing
  EXPECT_TRUE(server.Requests().empty());
  TrackCLICommand(ClientOf(server, "zuvi_1"));
  TrackCLICommand(ClientOf(server, "zuvi_2"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/analytics/events");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer zuvi_1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "{\"event\":\"cli_command\",\"properties\":{\"command\":\"version\"}}\n");

  // A daemon that does not answer delays the command by at most 2 s and reports nothing.
  ResetCLICommandTrackingForTest();
  // The handler refers to the server being constructed, which is fine because it runs only once a
  // request arrives.
  TestServer silent([&](const ReceivedRequest&) {
    silent.Hold(10s);
    return Reply{.status = 202};
  });
  auto start = std::chrono::steady_clock::now();
  testing::CapturedStdio stdio;
  TrackCLICommand(ClientOf(silent, "zuvi_1"));
  // The reply is held for 10 s, so finishing within 4 s shows that the 2 s limit cut the wait
  // short, with some slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(stdio.Text(2), "");
  ResetCLICommandTrackingForTest();
}

// 200 * 1024 bytes make the "200.0 KB" of the final progress line.
TEST(DownloadTest, WritesThroughATemporaryFileWithProgress) {
  tamblo::testing::TempDir dir;
  const std::string content(200 * 1024, 'v');
  TestServer server([&](const ReceivedRequest& req) {
    if (req.target == "/missing") return Reply{.status = 404, .body = "no"};
    return Reply{.status = 200, .body = content};
  });
  auto streams = client::NewStreamClient();
  const std::string dest = dir.Sub("clip.mp4");
  testing::CapturedStdio stdio;
  Status s = DownloadWithProgress(Context(), *streams, server.URL() + "/clip", dest);
  std::string progress = stdio.Text(2);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(tamblo::testing::ReadFile(dest), content);
  EXPECT_FALSE(std::filesystem::exists(dest + ".tmp"));
  EXPECT_THAT(progress, HasSubstr("100.0% (200.0 KB / 200.0 KB)"));
  EXPECT_EQ(progress.front(), '\r');
  // The line is rewritten in place and left open, with no line feed after the last update.
  EXPECT_NE(progress.back(), '\n');

  Status missing =
      DownloadWithProgress(Context(), *streams, server.URL() + "/missing", dir.Sub("other.mp4"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download returned HTTP 404");
  // The listing shows that the failed download left neither other.mp4 nor its temporary file
  // behind.
  EXPECT_THAT(tamblo::testing::ListDir(dir.path()), ::testing::ElementsAre("clip.mp4"));
}

// A total of 0 means the size is unknown, which selects the line without a bar. The writer closes
// neither stream, so the test does. dest is shared by both writers, but each counts only its own
// bytes, which is why written() is 1024 and not 2560.
TEST(ProgressWriterTest, LinesWithAndWithoutATotal) {
  std::FILE* dest = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ProgressWriter unknown(dest, out, 0);
  ASSERT_TRUE(unknown.Write(std::string(1536, 'a')));
  EXPECT_EQ(tamblo::testing::ReadStream(out), "\r  Downloaded 1.5 KB...");
  std::fclose(out);

  out = std::tmpfile();
  ProgressWriter known(dest, out, 4096);
  ASSERT_EQ(*known.Write(std::string(1024, 'a')), 1024u);
  std::string bar = "[";
  for (int i = 0; i < 7; ++i) bar += "\u2588";  // 7.5 cells, truncated
  for (int i = 0; i < 23; ++i) bar += "\u2591";
  EXPECT_EQ(tamblo::testing::ReadStream(out), "\r  " + bar + "] 25.0% (1.0 KB / 4.0 KB)");
  EXPECT_EQ(known.written(), 1024);
  std::fclose(out);
  std::fclose(dest);
}

// "internal" is a known track without another name, so an empty alias alone does not mark a track
// as unknown; an empty description does.
TEST(ReleaseTrackTest, Table) {
  EXPECT_EQ(ReleaseTrackInfo("stable").alias, "production");
  EXPECT_EQ(ReleaseTrackInfo("development").alias, "dev");
  EXPECT_EQ(ReleaseTrackInfo("internal").alias, "");
  EXPECT_EQ(ReleaseTrackInfo("internal").desc,
            "Release candidates for internal testing (prod backend)");
  EXPECT_THAT(ReleaseTrackInfo("beta").desc, IsEmpty());
}

}  // namespace
}  // namespace tamblo::cli
