#include "platform/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/httpclient/test_server.h"
#include "testing/peers/cloud.h"

namespace tamblo::platform::http {
namespace {

using tamblo::testing::peers::CloudStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

using namespace std::chrono_literals;

TEST(ClientTest, SendsHeadersAndBodyInOrderAndReadsTheWholeResponse) {
  TestServer server([](const auto&) {
    return Reply{.status = 201,
                 .headers = {{"X-Reply", "one"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
                 .body = "created"};
  });
  auto client = NewClient();
  auto res = client->Do(Context(), {.method = "POST",
                                    .url = server.URL() + "/items?x=1",
                                    .headers = {{"X-Second", "2"},
                                                {"Content-Type", "application/json"},
                                                {"X-First", "1"},
                                                {"X-Empty", ""}},
                                    .body = R"({"a":1})"});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created");
  EXPECT_EQ(res->Header("x-reply"), "one");
  EXPECT_EQ(res->Header("Set-Cookie"), "a=1");
  EXPECT_EQ(res->Header("X-Missing"), std::nullopt);
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& h : res->headers) {
    if (h.first == "Set-Cookie") cookies.push_back(h);
  }
  EXPECT_THAT(cookies, ElementsAre(Pair("Set-Cookie", "a=1"), Pair("Set-Cookie", "b=2")));

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/items?x=1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& [name, value] : got[0].headers) {
    if (name.starts_with("X-") || name == "Content-Type") names.push_back(name);
  }
  EXPECT_THAT(names, ElementsAre("X-Second", "Content-Type", "X-First", "X-Empty"));
  EXPECT_EQ(got[0].Header("X-Empty"), "");
  EXPECT_EQ(got[0].Header("Expect"), std::nullopt);
}

TEST(ClientTest, MethodsBodiesAndStatusCodes) {
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::optional<std::string> content_length;  // as the server saw it
    std::string response_body;                  // what the client should read
  };
  const std::vector<Case> cases = {
      {"GET", "", 200, std::nullopt, "payload"}, {"GET", "", 404, std::nullopt, "payload"},
      {"POST", "", 500, "0", "payload"},         {"PUT", "", 200, "0", "payload"},
      {"PUT", "data", 200, "4", "payload"},      {"PATCH", "{}", 422, "2", "payload"},
      {"DELETE", "", 204, std::nullopt, ""},     {"HEAD", "", 200, std::nullopt, ""},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    TestServer server([&](const auto&) {
      return Reply{.status = c.status, .body = c.status == 204 ? "" : "payload"};
    });
    auto res =
        client->Do(Context(), {.method = c.method, .url = server.URL() + "/r", .body = c.body});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.response_body);
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Content-Length"), c.content_length);
    // libcurl's own form content type is never added on the caller's behalf.
    EXPECT_EQ(got[0].Header("Content-Type"), std::nullopt);
  }
}

// A server that answers only once the test is over, for time-out and cancellation cases.
TEST(ClientTest, StreamsABodyFromItsSourceAndEndsWhenTheSourceFails) {
  TestServer server([](const auto&) { return Reply{.status = 201}; });
  auto client = NewClient();
  const std::string data(70000, 'z');
  size_t offset = 0;
  Request req{.method = "PUT", .url = server.URL() + "/up"};
  req.body_source = Request::BodySource{
      .read = [&](char* buf, size_t n) -> Result<size_t> {
        n = std::min(n, data.size() - offset);
        std::copy_n(data.data() + offset, n, buf);
        offset += n;
        return n;
      },
      .size = data.size()};
  auto res = client->Do(Context(), req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, data);
  EXPECT_EQ(got[0].Header("Content-Length"), "70000");

  const Error broken = errors::New("disk read failed");
  req.body_source->read = [&](char*, size_t) -> Result<size_t> { return broken; };
  auto failed = client->Do(Context(), req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), broken)) << failed.error();
}

// A peer's reply may be bounded: a body past the bound ends the request (declared length or
// not), one that fits is read whole.
TEST(ClientTest, ResponseBodyBound) {
  const std::string big(256 * 1024, 'b');
  TestServer server([&](const ReceivedRequest& req) {
    Reply reply{.body = req.target == "/small" ? std::string(100, 's') : big};
    return reply;
  });
  auto client = NewClient();
  auto over = client->Do(Context(), {.url = server.URL() + "/big", .max_response_bytes = 1000});
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrResponseTooLarge)) << over.error();
  EXPECT_EQ(over.error().message(),
            "GET " + server.URL() + "/big: response body larger than 1000 bytes");
  auto fits = client->Do(Context(), {.url = server.URL() + "/small", .max_response_bytes = 100});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), 100u);
  auto unbounded = client->Do(Context(), {.url = server.URL() + "/big"});
  ASSERT_TRUE(unbounded) << unbounded.error();
  EXPECT_EQ(unbounded->body, big);
}

class StalledServerTest : public ::testing::Test {
 protected:
  StalledServerTest()
      : server_([this](const auto&) {
          server_.Hold(30s);
          return Reply{};
        }) {}
  TestServer server_;
  std::shared_ptr<Client> client_ = NewClient();
};

TEST_F(StalledServerTest, RequestTimeout) {
  auto start = std::chrono::steady_clock::now();
  auto res = client_->Do(Context(), {.url = server_.URL() + "/slow", .timeout = 200ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), ErrTimeout));
  EXPECT_EQ(res.error().message(), "GET " + server_.URL() + "/slow: request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(StalledServerTest, ContextDeadline) {
  auto [ctx, cancel] = Context().WithTimeout(200ms);
  auto res = client_->Do(ctx, {.url = server_.URL() + "/slow"});
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errors::DeadlineExceeded));
  EXPECT_FALSE(errors::Is(res.error(), ErrTimeout));
}

TEST_F(StalledServerTest, CancellationWhileWaitingEndsTheRequestPromptly) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    server_.WaitForRequests(1, 10s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client_->Do(ctx, {.method = "POST", .url = server_.URL() + "/slow", .body = "x"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errors::Canceled));
  EXPECT_THAT(res.error().message(), HasSubstr("context canceled"));
  // Well below the server's 30 s stall: cancellation does not wait for the peer.
  EXPECT_LT(took, 10s);
}

TEST_F(StalledServerTest, AlreadyCancelledContextSendsNothing) {
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  auto res = client_->Do(ctx, {.url = server_.URL() + "/x"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errors::Canceled));
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST(ClientTest, RejectsUnsafeRequestsWithoutSending) {
  TestServer server;
  struct Case {
    std::string what;
    Request req;
  };
  const std::vector<Case> cases = {
      {"line break in a header value",
       {.url = server.URL() + "/x", .headers = {{"X-A", "v\r\nX-Injected: 1"}}}},
      {"space in a header name", {.url = server.URL() + "/x", .headers = {{"X A", "v"}}}},
      {"empty header name", {.url = server.URL() + "/x", .headers = {{"", "v"}}}},
      {"method with a space", {.method = "GET /other", .url = server.URL() + "/x"}},
      {"empty method", {.method = "", .url = server.URL() + "/x"}},
      {"file URL", {.url = "file:///etc/passwd"}},
      {"ftp URL", {.url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x"}},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = client->Do(Context(), c.req);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), Not(HasSubstr("root:")));
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST(ClientTest, ConnectionFailureNamesTheRequestWithoutSecrets) {
  uint16_t port;
  {
    TestServer closed;
    port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto res =
      NewClient()->Do(Context(), {.method = "PUT",
                                  .url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) +
                                         "/upload?X-Signature=abc#frag"});
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), ::testing::StartsWith("PUT " + base + "/upload: "));
  EXPECT_THAT(res.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(res.error().message(), Not(HasSubstr("Signature")));
  EXPECT_FALSE(errors::Is(res.error(), ErrTimeout));
  EXPECT_TRUE(errors::Is(res.error(), ErrNetwork));
}

TEST(ClientTest, RedactURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host/a/b?q=1#f", "https://host/a/b"},
      {"https://user:pw@host:8443/a", "https://host:8443/a"},
      {"https://user:p@ss@host?x", "https://host"},
      {"http://host/path/with@sign", "http://host/path/with@sign"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientTest, UsesOnlyTheGivenProxy) {
  TestServer proxy([](const auto&) { return Reply{.body = "via proxy"}; });
  TestServer direct([](const auto&) { return Reply{.body = "direct"}; });
  ScopedEnv env_lower("http_proxy", proxy.URL());
  ScopedEnv env_upper("HTTP_PROXY", proxy.URL());
  ScopedEnv no_proxy("no_proxy", "");
  auto client = NewClient();

  auto res = client->Do(Context(), {.url = direct.URL() + "/a"});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "direct");
  EXPECT_THAT(proxy.Requests(), IsEmpty());

  // The host name never resolves: the proxy on 127.0.0.1 is the only peer contacted.
  res = client->Do(Context(), {.url = "http://cloud.invalid/b", .proxy = proxy.URL()});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "via proxy");
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://cloud.invalid/b");
}

TEST(ClientTest, OneClientServesManyThreads) {
  TestServer server([](const auto& req) { return Reply{.body = req.target}; });
  auto client = NewClient();
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client->Do(Context(), {.url = server.URL() + path, .timeout = 20s});
        if (res && res->body == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

// Against the cloud stand-in: HTTPS with a certificate signed by the test CA it made at start.
TEST(ClientTest, VerifiesTheServerAgainstTheGivenCABundle) {
  auto cloud = CloudStandIn::Start();
  ASSERT_TRUE(cloud) << cloud.error();
  auto other = CloudStandIn::Start();  // a CA of its own, which never signed the first's
  ASSERT_TRUE(other) << other.error();
  struct Case {
    std::string what;
    std::string ca_file;  // empty: the system's bundle
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the CA that signed it", (*cloud)->ca_file(), true},
      {"the system's bundle only", "", false},
      {"another CA", (*other)->ca_file(), false},
      {"a missing file", (*cloud)->state_dir() + "/missing.pem", false},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = client->Do(
        Context(),
        {.url = (*cloud)->core_url() + "/api/none", .timeout = 20s, .ca_file = c.ca_file});
    if (c.ok) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, R"({"errorCode":404,"errorMessage":"no route"})");
    } else {
      ASSERT_FALSE(res);
      EXPECT_THAT(res.error().message(), HasSubstr("certificate"));
    }
  }
  // Only the verified exchange reached the server.
  auto got = (*cloud)->Requests();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 1u);
}

TEST(ClientTest, ReadsTheReasonPhraseOfTheFinalStatusLine) {
  auto cloud = CloudStandIn::Start();
  ASSERT_TRUE(cloud) << cloud.error();
  struct Case {
    std::string what;
    int status;
    std::optional<std::string> reason;  // as the server sends it; nullopt: the standard one
    Headers request_headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own phrase", 503, "Busy Right Now", {}, "Busy Right Now"},
      {"standard phrase", 200, std::nullopt, {}, "OK"},
      {"empty phrase", 299, "", {}, ""},
      // The server answers 100 Continue first; the final status line is the one kept.
      {"after an interim answer",
       418,
       "Short And Stout",
       {{"Expect", "100-continue"}},
       "Short And Stout"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE((*cloud)->Script(
        {.method = "PUT", .path = "/v1/api/reason", .status = c.status, .reason = c.reason}));
    auto res = client->Do(Context(), {.method = "PUT",
                                      .url = (*cloud)->platform_url() + "/v1/api/reason",
                                      .headers = c.request_headers,
                                      .body = "payload",
                                      .timeout = 20s,
                                      .ca_file = (*cloud)->ca_file()});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.want);
  }
}

}  // namespace
}  // namespace tamblo::platform::http
