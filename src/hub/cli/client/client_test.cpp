/*
 * Runs a Client against small HTTP servers started by each test and checks both sides of the
 * exchange: the request as the server received it and the value or error handed back. The fixture
 * points the daemon and data folders at a temporary directory, so New finds the lock record that
 * HoldLock writes there. Tests of the requests themselves skip the record and build their client
 * with For. One upload test swaps the streaming transport for a recorder, because the limit given
 * to a transfer cannot be seen from the server. The rendering tests need no fixture and compare
 * the written text byte for byte.
 */
#include "hub/cli/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "hub/lockfile/lockfile.h"
#include "platform/httpclient/test_server.h"
#include "testing/testing.h"

namespace tamblo::cli::client {
namespace {

using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A daemon folder of its own (TAMBLO_DAEMON_DIR) and a data folder (TAMBLO_DATA_DIR), with no
// token in the environment.
class ClientTest : public ::testing::Test {
 protected:
  // Must name the same folder as daemon_dir_ below; otherwise HoldLock would take a lock in a
  // place where New does not look.
  std::string DaemonFolder() const { return dir_.Sub("daemon"); }

  // Takes the lock as a running daemon would and records port.
  void HoldLock(int port) {
    // The ASSERT macros return from the function they stand in, which therefore has to be void. A
    // failure here ends the helper but not the test that called it.
    auto lock = lockfile::Acquire(DaemonFolder(), "0.9.1");
    ASSERT_TRUE(lock) << lock.error();
    lock_ = std::move(*lock);
    // Port 0 leaves the port unwritten, which is the state of a daemon that has its lock but has
    // not bound yet.
    if (port != 0) {
      ASSERT_TRUE(lock_->SetPort(port));
    }
  }

  // A client of server without going through the lock record.
  Client For(const TestServer& server) {
    // Token and Headers stay empty and Timeout stays at kRequestTimeout; a test that needs other
    // values sets them on the returned copy.
    Client c;
    c.BaseURL = server.URL();
    c.HTTP = platform::http::NewClient();
    c.Streams = NewStreamClient();
    return c;
  }

  // Members are built in this order and destroyed in reverse. dir_ has to come first because the
  // next two initializers call it, and lock_ last so that the lock goes before the folder it lies
  // in.
  tamblo::testing::TempDir dir_{"cli_client_test"};
  tamblo::testing::ScopedEnv daemon_dir_{"TAMBLO_DAEMON_DIR", dir_.Sub("daemon")};
  tamblo::testing::ScopedEnv data_dir_{"TAMBLO_DATA_DIR", dir_.Sub("data")};
  tamblo::testing::ScopedEnv token_{"TAMBLO_TOKEN", std::nullopt};
  tamblo::testing::ScopedEnv legacy_token_{"WKX_HUB_TOKEN", std::nullopt};
  // Built after the environment is set up, so the file manager cannot pick up the real data
  // folder.
  std::unique_ptr<utils::FileManager> files_ = utils::NewFileManager();
  std::unique_ptr<lockfile::Lock> lock_;
};

// Walks one daemon folder through its states in order: no record, locked without a port, locked
// with a port, port without a lock. Each step builds on the one before, so they cannot be
// reordered.
TEST_F(ClientTest, NewFindsOnlyADaemonThatHoldsItsLockAndHasBound) {
  // No record at all.
  auto c = New(*files_, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(ExitCodeFor(c.error()), 3);

  // Lock held, port not yet bound.
  HoldLock(0);
  c = New(*files_, nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrDaemonNotRunning));

  // Bound: the port from the record, on the loopback address.
  ASSERT_TRUE(lock_->SetPort(43210));
  c = New(*files_, nullptr);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->BaseURL, "http://127.0.0.1:43210");
  EXPECT_EQ(c->Timeout, 30s);

  // A record left behind by a daemon that is gone (the lock is free, the port still written).
  lock_.reset();
  // Makes sure the port is still in the record. Without this check the failure below could come
  // from port 0 instead of from the free lock.
  ASSERT_EQ(lockfile::Read(DaemonFolder()).info.Port, 43210);
  c = New(*files_, nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrDaemonNotRunning));
}

TEST_F(ClientTest, TokenFromTheEnvironmentBeforeTheStoredOne) {
  // Any non-zero port will do, since this test builds clients but sends no request.
  HoldLock(1);
  int loads = 0;
  TokenLoader stored = [&]() -> Result<std::string> {
    ++loads;
    return std::string("zuvi_stored");
  };
  struct Case {
    std::optional<std::string> primary, legacy;
    TokenLoader loader;
    std::string want;
  };
  // The order is TAMBLO_TOKEN, WKX_HUB_TOKEN, loader. The third row shows that a variable set to
  // the empty string counts as unset: the search moves on to the legacy one.
  const std::vector<Case> cases = {
      {"zuvi_env", "zuvi_legacy", stored, "zuvi_env"},
      {std::nullopt, "zuvi_legacy", stored, "zuvi_legacy"},
      {"", "zuvi_legacy", stored, "zuvi_legacy"},
      {std::nullopt, std::nullopt, stored, "zuvi_stored"},
      {std::nullopt, std::nullopt, nullptr, ""},
      // A loader that fails gives no token, and no error.
      {std::nullopt, std::nullopt, []() -> Result<std::string> { return errors::New("corrupt"); },
       ""},
  };
  for (const auto& tc : cases) {
    token_.Set(tc.primary);
    legacy_token_.Set(tc.legacy);
    // The stored lambda counts through a reference shared by all rows, so the count starts again
    // for each.
    loads = 0;
    auto c = New(*files_, tc.loader);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Token, tc.want) << tc.want;
    // A non-empty value in either variable must keep the loader from being called at all, not
    // merely outrank its result.
    if (tc.primary.value_or("").size() + tc.legacy.value_or("").size() > 0) {
      EXPECT_EQ(loads, 0);
    }
  }
}

TEST_F(ClientTest, DoSendsJSONWithTheTokenAndDecodesTheReply) {
  // The reply has its keys out of order on both levels and text after the object, so the test sees
  // the sorting and that decoding stops after the first value.
  TestServer server([](const ReceivedRequest&) {
    return Reply{.status = 200, .body = R"({"zeta":1,"alpha":{"b":2,"a":1}} trailing)"};
  });
  Client c = For(server);
  c.Token = "zuvi_abc";
  c.Headers = {{"X-Tamblo-Client", "cli"}};
  json::Value body = {{"name", "a<b>&c"}};
  json::Value reply;
  ASSERT_TRUE(c.Do("PUT", "/api/v1/devices/1", &body, &reply));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v1/devices/1");
  EXPECT_EQ(reqs[0].body, "{\"name\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer zuvi_abc");
  EXPECT_EQ(reqs[0].Header("X-Tamblo-Client"), "cli");
  // The first JSON value, as a free-form object: keys in byte order.
  EXPECT_EQ(json::Marshal(reply), R"({"alpha":{"a":1,"b":2},"zeta":1})");

  // Without a body and a token: neither header.
  c.Token.clear();
  ASSERT_TRUE(c.Do("POST", "/api/v1/system/shutdown"));
  // reqs is a copy taken before the second request, so it has to be fetched again before index 1
  // exists.
  reqs = server.Requests();
  EXPECT_EQ(reqs[1].body, "");
  // nullopt means the header was not sent; a header sent with an empty value would compare
  // differently.
  EXPECT_EQ(reqs[1].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[1].Header("Authorization"), std::nullopt);
}

TEST_F(ClientTest, DebugTracesOneLineBeforeAndOneAfter) {
  TestServer server([](const ReceivedRequest&) { return Reply{.status = 204}; });
  Client c = For(server);
  c.Debug = true;
  // Takes the place of stderr so the lines can be read back. The client holds a plain pointer, so
  // the test closes the file itself, after the last request.
  std::FILE* trace = std::tmpfile();
  c.Trace = trace;
  ASSERT_TRUE(c.Do("GET", "/api/v1/health"));
  EXPECT_EQ(tamblo::testing::ReadStream(trace), "> GET /api/v1/health\n< 204 GET /api/v1/health\n");
  std::fclose(trace);
}

// The message is the first non-empty text among "message" and "error"; failing both, the error
// shows the status alone. A number under "message" is passed over, as in the 400 row, which yields
// "bad".
TEST_F(ClientTest, ErrorRepliesBecomeAPIErrorsWithTheirExitCodes) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    int code;
    std::string api_code;
  };
  // The exit code follows the status: 401 gives 4, 404 gives 5, the other 4xx rows give 6 and 500
  // gives 1. A "code" member is kept in APIError::Code and does not show in the text.
  const std::vector<Case> cases = {
      {404, R"({"error":"not_found","message":"device not found"})",
       "API error 404: device not found", 5, ""},
      {404, R"({"error":"device not found"})", "API error 404: device not found", 5, ""},
      {500, "<html><body>oops</body></html>", "API error 500", 1, ""},
      {422, R"({"error":"INVALID","message":""})", "API error 422: INVALID", 6, ""},
      {401, R"({"error":"Unauthorized: missing token"})",
       "API error 401: Unauthorized: missing token", 4, ""},
      {409, R"({"error":"no hub","code":"hub_required"})", "API error 409: no hub", 6,
       "hub_required"},
      {400, R"({"message":5,"error":"bad"})", "API error 400: bad", 6, ""},
  };
  for (const auto& tc : cases) {
    // The handler refers to tc, so each row gets a server of its own that ends with the iteration.
    TestServer server([&](const ReceivedRequest&) { return Reply{tc.status, {}, tc.body}; });
    json::Value target;
    Status s = For(server).Do("GET", "/api/v1/devices", nullptr, &target);
    ASSERT_FALSE(s) << tc.body;
    EXPECT_EQ(s.error().message(), tc.text);
    EXPECT_EQ(ExitCodeFor(s.error()), tc.code) << tc.body;
    const APIError* api = errors::As<APIError>(s.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, tc.status);
    EXPECT_EQ(api->Code, tc.api_code);
  }
}

TEST_F(ClientTest, AReplyThatIsNoJSONIsAPlainError) {
  TestServer server([](const ReceivedRequest&) {
    return Reply{.status = 200, .body = "<!doctype html><html></html>"};
  });
  // The target is what makes Do decode the reply; with a null target the body of a 2xx reply is
  // not parsed into anything.
  json::Value target;
  Status s = For(server).Do("GET", "/api/v1/devices", nullptr, &target);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("invalid JSON reply: "));
  EXPECT_EQ(ExitCodeFor(s.error()), 1);
}

TEST_F(ClientTest, NobodyListeningIsNotRunningButASilentDaemonIsNot) {
  // A port nobody listens on: the connection is refused.
  int port;
  {
    // The server picks a port and gives it up at the end of the block, leaving a number that was
    // valid a moment ago and now has no listener.
    TestServer gone;
    port = gone.port();
  }
  // Put together by hand because For needs a server that is still alive.
  Client refused;
  refused.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  refused.HTTP = platform::http::NewClient();
  refused.Streams = NewStreamClient();
  Status s = refused.Do("GET", "/api/v1/health");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrDaemonNotRunning));
  EXPECT_EQ(ExitCodeFor(s.error()), 3);

  // A daemon that takes the request and works past the limit is running: exit code 1 and a
  // text that says what happened, for every kind of request.
  TestServer slow([&](const ReceivedRequest&) {
    // The handler names slow inside its own initializer, which works because it runs on a request,
    // after construction. Five seconds is far beyond the 300 ms limit set below.
    slow.Hold(5s);
    return Reply{.status = 200, .body = "{}"};
  });
  Client c = For(slow);
  c.Timeout = 300ms;
  std::vector<Error> errs;
  if (auto r = c.Do("POST", "/api/v1/sync"); !r) errs.push_back(r.error());
  if (auto r = c.DoText("GET", "/api/v1/logs"); !r) errs.push_back(r.error());
  // This Context carries no deadline, so the stream is ended by Timeout and that is an error. The
  // end of the caller's own context is not, as a later test shows.
  if (auto r =
          c.DoStream(Context(), "/api/v1/discover", [](std::string_view) { return OkStatus(); });
      !r) {
    errs.push_back(r.error());
  }
  // A call that succeeded would add nothing and shift the indexes below, so the count is checked
  // first.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].message(), "the daemon did not answer POST /api/v1/sync within 300ms");
  EXPECT_EQ(errs[1].message(), "the daemon did not answer GET /api/v1/logs within 300ms");
  // The type and exit code 1 keep this apart from ErrDaemonNotRunning, which exits with 3: the
  // daemon is there but has not replied.
  for (const auto& err : errs) {
    EXPECT_NE(errors::As<NoAnswerError>(err), nullptr) << err;
    EXPECT_EQ(ExitCodeFor(err), 1) << err;
    EXPECT_THAT(HintFor(err), HasSubstr("busy"));
  }
}

TEST_F(ClientTest, DoTextTrimsAndFallsBackToTheBodyForErrors) {
  struct Case {
    int status;
    std::string body;
    // Holds either the expected text or the expected error, so one table serves both outcomes.
    Result<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({200, "  line one\nline two\n\n", std::string("line one\nline two")});
  cases.push_back({500, R"({"message":"m","error":"e"})", NewAPIError(500, "m")});
  cases.push_back({404, R"({"error":"e"})", NewAPIError(404, "e")});
  // Here the trimmed body itself becomes the message, whereas Do reports just the status for a
  // body that is not JSON.
  cases.push_back({502, "  bad gateway \n", NewAPIError(502, "bad gateway")});
  for (const auto& tc : cases) {
    TestServer server([&](const ReceivedRequest&) { return Reply{tc.status, {}, tc.body}; });
    Client c = For(server);
    c.Token = "t";
    c.Headers = {{"X-Extra", "1"}};
    auto got = c.DoText("GET", "/x");
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.body;
    if (got) {
      EXPECT_EQ(*got, *tc.want);
    } else {
      EXPECT_EQ(got.error().message(), tc.want.error().message());
    }
    auto req = server.Requests().at(0);
    EXPECT_EQ(req.Header("Authorization"), "Bearer t");
    // DoText sends the token but not the entries of Headers; those belong to Do.
    EXPECT_EQ(req.Header("X-Extra"), std::nullopt);
  }
}

// The body mixes separators before and after an object, a CR LF ending, a line holding just a
// separator, an array, an empty line, plain text and a last line without a line feed. Three
// objects remain, in the order sent.
TEST_F(ClientTest, DoStreamPassesOnlyObjectLines) {
  TestServer server([](const ReceivedRequest&) {
    return Reply{.status = 200,
                 .body =
                     "\x1e{\"n\":1}\r\n"
                     "  \x1e  \n"
                     "[1,2]\n"
                     "\n"
                     "{\"n\":2}\x1e\n"
                     "not json\n"
                     "{\"n\":3}"};
  });
  std::vector<std::string> lines;
  Status s = For(server).DoStream(Context(), "/api/v1/onvif/discover", [&](std::string_view l) {
    // Copied into a string because the view is good for the length of the call, while lines is
    // read after the stream has ended.
    lines.emplace_back(l);
    return OkStatus();
  });
  ASSERT_TRUE(s) << s.error();
  EXPECT_THAT(lines, ElementsAre("{\"n\":1}", "{\"n\":2}", "{\"n\":3}"));

  // The callback's error ends the stream and comes back unchanged.
  Error stop = errors::New("enough");
  s = For(server).DoStream(Context(), "/s", [&](std::string_view) -> Status { return stop; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(stop));
}

TEST_F(ClientTest, DoStreamEndsQuietlyWithTheCallersDeadlineAndReportsRefusals) {
  TestServer slow([&](const ReceivedRequest&) {
    slow.Hold(5s);
    return Reply{.status = 200, .body = "{}\n"};
  });
  // 200 ms runs out before both the server's five seconds and the client's default of 30 s, so it
  // is the caller's context that ends the stream, and the result is a success.
  auto [ctx, cancel] = Context().WithTimeout(200ms);
  EXPECT_TRUE(For(slow).DoStream(ctx, "/s", [](std::string_view) { return OkStatus(); }));
  cancel();

  TestServer refusing([](const ReceivedRequest&) {
    return Reply{.status = 401, .body = R"({"error":"Unauthorized: invalid token"})"};
  });
  Status s = For(refusing).DoStream(Context(), "/s", [](std::string_view) { return OkStatus(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "API error 401: Unauthorized: invalid token");

  TestServer huge([](const ReceivedRequest&) {
    // A valid object apart from its length: 1048576 + 10 blanks and two braces make 1048588 bytes,
    // 12 over kMaxStreamLine.
    return Reply{.status = 200, .body = "{" + std::string(kMaxStreamLine + 10, ' ') + "}\n"};
  });
  s = For(huge).DoStream(Context(), "/s", [](std::string_view) { return OkStatus(); });
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("longer than 1 MiB"));
}

TEST_F(ClientTest, DoUploadStreamsOneFilePart) {
  std::string content(300 * 1024, 'x');
  // A tail unlike the rest shows that the last bytes arrive too, and in their place.
  content += "end";
  tamblo::testing::WriteFile(dir_.path() / "clip one.mp4", content);
  TestServer server(
      [](const ReceivedRequest&) { return Reply{.status = 201, .body = R"({"id":"asset-1"})"}; });
  Client c = For(server);
  c.Token = "zuvi_t";
  json::Value reply;
  Status s =
      c.DoUpload("POST", "/api/v1/workflows/w/analyze", "file", dir_.Sub("clip one.mp4"), &reply);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(reply["id"], "asset-1");

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer zuvi_t");
  std::string type = req.Header("Content-Type").value_or("");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // The boundary is chosen by the client, so it is read back from the header and used to rebuild
  // the whole body. The file name is expected without its folder and with its blank unchanged.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(req.body, "--" + boundary + "\r\n" +
                          "Content-Disposition: form-data; name=\"file\"; "
                          "filename=\"clip one.mp4\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          content + "\r\n--" + boundary + "--\r\n");
}

TEST_F(ClientTest, DoUploadReportsTheFileBytesSent) {
  // The odd 7 bytes keep the size, 307207, off any round buffer size, so the final piece is a
  // short one and its count has to be exact.
  const int64_t size = 300 * 1024 + 7;
  tamblo::testing::WriteFile(dir_.path() / "clip.mp4", std::string(size, 'x'));
  TestServer server([](const ReceivedRequest&) { return Reply{.status = 200, .body = "{}"}; });
  Client c = For(server);
  std::vector<std::pair<int64_t, int64_t>> seen;
  ASSERT_TRUE(c.DoUpload("POST", "/u", "file", dir_.Sub("clip.mp4"), nullptr,
                         [&](int64_t sent, int64_t total) { seen.emplace_back(sent, total); }));
  // Also guards seen.back() below, which is undefined on an empty vector.
  ASSERT_FALSE(seen.empty());
  // Never more than the file, never backwards, and the whole file at the end: the form's own
  // lines around the file do not count.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, size);
    EXPECT_LE(seen[i].first, size);
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first);
    }
  }
  EXPECT_EQ(seen.back().first, size);
  EXPECT_GT(seen.size(), 1u);  // told as it goes, not once at the end
}

// Records the limit of each streamed request and answers 200 "{}".
class RecordingStreams : public StreamClient {
 public:
  // Plays a whole exchange without a network: notes the limit, reads the request body to its end,
  // then reports the status before the reply body. An error from the body source or a callback
  // ends it and is returned.
  Status Do(const Context&, const StreamRequest& req,
            const std::function<Status(const StreamReply&)>& on_reply,
            const std::function<Status(std::string_view)>& on_body) override {
    timeouts.push_back(req.timeout);
    if (req.body) {
      char buf[4096];
      for (;;) {
        // Each call fills at most sizeof buf bytes and gives the number written; 0 marks the end
        // of the body.
        auto n = req.body(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
      }
    }
    TAMBLO_RETURN_IF_ERROR(on_reply(StreamReply{.status = 200}));
    return on_body("{}");
  }
  std::vector<std::chrono::milliseconds> timeouts;
};

TEST_F(ClientTest, DoUploadRaisesShortLimitsAndOpensTheFileFirst) {
  tamblo::testing::WriteFile(dir_.path() / "f.bin", "data");
  // Shared with the client, so the test can still read the recorded limits after the calls.
  auto streams = std::make_shared<RecordingStreams>();
  Client c;
  // Nothing connects to this address, as the recorder stands in for the transport. HTTP can stay
  // null because uploads go through Streams.
  c.BaseURL = "http://127.0.0.1:1";
  c.Streams = streams;
  // The conversions give the braced list a single element type, which the loop needs.
  for (auto limit : {std::chrono::milliseconds(30s), std::chrono::milliseconds(0),
                     std::chrono::milliseconds(900s)}) {
    c.Timeout = limit;
    ASSERT_TRUE(c.DoUpload("POST", "/u", "file", dir_.Sub("f.bin")));
  }
  // 30 s is raised to the 600 s minimum and 900 s is already above it. Zero stays zero, since it
  // means no limit and raising it would impose one.
  EXPECT_THAT(streams->timeouts, ElementsAre(600s, 0s, 900s));

  Status missing = c.DoUpload("POST", "/u", "file", dir_.Sub("nope.bin"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("nope.bin"));
  EXPECT_EQ(streams->timeouts.size(), 3u);  // nothing sent
}

TEST_F(ClientTest, ResolveIDPrefersIDsThenOneNameIgnoringCase) {
  // The list holds the awkward cases: b2 is named like the ID of the first item, c3 and d4 differ
  // in letter case alone, g7 has no name and h8 has a number for one.
  TestServer server([](const ReceivedRequest&) {
    return Reply{.status = 200,
                 .body = R"([{"id":"a1","name":"Front"},{"id":"b2","name":"a1"},)"
                         R"({"id":"c3","name":"garage"},{"id":"d4","name":"GARAGE"},)"
                         R"({"id":"e5","name":"STRASSE"},{"id":"f6","name":"Kelvin"},)"
                         R"({"id":"g7"},{"id":"h8","name":7}])"};
  });
  Client c = For(server);
  struct Case {
    std::string text;
    std::string id;
    std::string error;
    int code;
  };
  // The text is not trimmed: "A1 " matches nothing because of its blank, while "A1" would reach b2
  // through its name, IDs being compared with their letter case.
  const std::vector<Case> cases = {
      {"a1", "a1", "", 0},  // an ID wins over another item's name
      {"front", "a1", "", 0},
      {"FRONT", "a1", "", 0},
      {"strasse", "e5", "", 0},
      {"\u212Aelvin", "f6", "", 0},  // KELVIN SIGN folds to k
      {"Garage", "", "\"Garage\" is ambiguous — matches 2 items: c3 (garage), d4 (GARAGE)", 6},
      {"A1 ", "", "no item matches \"A1 \" — run 'tamblo cameras list'", 5},
      // Items without a text name count as named "".
      {"", "", "\"\" is ambiguous — matches 2 items: g7 (), h8 ()", 6},
  };
  for (const auto& tc : cases) {
    auto id = c.ResolveID("/api/v1/devices", tc.text, "name", "tamblo cameras list");
    if (tc.error.empty()) {
      ASSERT_TRUE(id) << tc.text << ": " << id.error();
      EXPECT_EQ(*id, tc.id);
    } else {
      ASSERT_FALSE(id) << tc.text;
      EXPECT_EQ(id.error().message(), tc.error);
      EXPECT_EQ(ExitCodeFor(id.error()), tc.code);
    }
  }
  // With no command to suggest, the message ends after the quoted text.
  auto no_hint = c.ResolveID("/api/v1/devices", "zzz", "name", "");
  ASSERT_FALSE(no_hint);
  EXPECT_EQ(no_hint.error().message(), "no item matches \"zzz\"");
}

TEST(RenderTest, TableColumnsAreTheWidestCellPlusTwo) {
  std::FILE* out = std::tmpfile();
  // The first column is 5 + 2 = 7 wide for "22222", the second 10 + 2 = 12 for "Front door".
  // "Größe" counts as 5 characters, not its 7 UTF-8 bytes, and so gets 7 blanks.
  RenderTable(out, {"ID", "NAME", "ONLINE"},
              {{"1", "Front door", "yes"}, {"22222", "Größe", "no"}, {"3", "", "yes"}});
  EXPECT_EQ(tamblo::testing::ReadStream(out),
            "ID     NAME        ONLINE\n"
            "1      Front door  yes\n"
            "22222  Größe       no\n"
            "3                  yes\n");
  std::fclose(out);

  out = std::tmpfile();
  // Without rows the header cells alone set the widths, and the header is still written.
  RenderTable(out, {"ID", "NAME"}, {});
  EXPECT_EQ(tamblo::testing::ReadStream(out), "ID  NAME\n");
  std::fclose(out);
}

TEST(RenderTest, JSONIsIndentedEscapedAndEndsWithALineFeed) {
  std::FILE* out = std::tmpfile();
  // The keys start with "b" before "a" on purpose: RenderJSON keeps the order it is given, and
  // sorting is left to SortKeys. Empty arrays and objects stay on one line.
  json::Value v = {{"b", "<a & b>"},
                   {"a", json::Value::array()},
                   {"c", {{"x", 1.5}, {"y", {1}}}},
                   {"d", json::Value::object()},
                   {"e", nullptr}};
  ASSERT_TRUE(RenderJSON(out, v));
  EXPECT_EQ(tamblo::testing::ReadStream(out),
            "{\n"
            "  \"b\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"a\": [],\n"
            "  \"c\": {\n"
            "    \"x\": 1.5,\n"
            "    \"y\": [\n"
            "      1\n"
            "    ]\n"
            "  },\n"
            "  \"d\": {},\n"
            "  \"e\": null\n"
            "}\n");
  std::fclose(out);
  // The first seven characters are enough to show that "a" has moved to the front.
  EXPECT_EQ(json::Marshal(SortKeys(v)).substr(0, 7), "{\"a\":[]");
}

}  // namespace
}  // namespace tamblo::cli::client
