/*
 * Exercises the request, client and reply halves of the runtime without a network. Requests are
 * built by BuildRequest from a base address, a path and a Query filled by AddQuery. A client made
 * by NewClientOf passes them through its editors to a sender, here a RecordingSender that lets a
 * test look at what would have gone out. On the way back, TakeReply fills a ResponseBase, and
 * DecodeReply then turns its body into a typed member.
 */
#include "hub/clients/runtime/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace tamblo::clients::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A sender that keeps what it was handed and answers with a fixed reply.
class RecordingSender : public HttpRequestDoer {
 public:
  // The request is stored before fail is looked at, so a refused call is recorded too; an unset
  // fail gives reply.
  Result<HttpResponse> Do(const Request& request) override {
    requests.push_back(request);
    if (fail) return *fail;
    return reply;
  }
  std::vector<Request> requests;
  HttpResponse reply{.status = 200};
  std::optional<Error> fail;
};

// The minimal generated-like client: one GET operation.
class TestClient : public ClientBase {
 public:
  Result<HttpResponse> Get(const Context& ctx, const Editors& editors = {}) const {
    // A request that cannot be built returns here, so neither the editors nor the sender run for
    // it.
    TAMBLO_ASSIGN_OR_RETURN(
        Request request, BuildRequest(Server(), "GET", "/api/config", std::nullopt, std::nullopt));
    return Send(ctx, std::move(request), editors);
  }
};

TEST(BuildRequestTest, ResolvesOperationPathsBeneathTheBaseAddressPath) {
  struct Case {
    std::string server;
    std::string path;
    std::string url;
  } cases[] = {
      {"https://localhost:9990/", "/api/v2/sync", "https://localhost:9990/api/v2/sync"},
      {"https://cloud.test/prefix/", "/api/config", "https://cloud.test/prefix/api/config"},
      {"https://cloud.test/api/", "/v1/api/workflows", "https://cloud.test/api/v1/api/workflows"},
      // A base query or fragment does not carry over.
      {"https://cloud.test/a/?x=1#f", "/jwks", "https://cloud.test/a/jwks"},
      // An escaped segment stays one segment.
      {"https://cloud.test/", "/api/x/" + platform::url::PathEscape("a/b?c d"),
       "https://cloud.test/api/x/a%2Fb%3Fc%20d"},
  };
  for (const auto& c : cases) {
    auto req = BuildRequest(c.server, "GET", c.path, std::nullopt, std::nullopt);
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->url, c.url) << c.server << " + " << c.path;
    EXPECT_TRUE(req->headers.empty());
    EXPECT_FALSE(req->body);
  }
  // The bracket of the IPv6 host is never closed, so the base address itself is refused.
  EXPECT_FALSE(BuildRequest("http://[::1", "GET", "/x", std::nullopt, std::nullopt));
}

TEST(BuildRequestTest, SortsTheQueryByNameAndSendsAJSONBodyWithItsType) {
  // The values are added out of order on purpose: hubId goes in first, yet dateFrom must lead the
  // URL. Query values are form-encoded, so the space of "h b" becomes "+", whereas the escaped
  // path segment in the test above uses "%20".
  Query query;
  std::optional<UUID> none;
  AddQuery<codec::Text>(query, "hubId", std::optional<std::string>("h b"));
  // A nil UUID that is set is still a value and is sent as zeros; only an empty optional drops the
  // parameter.
  AddQuery<codec::UUID>(query, "deviceId", std::optional<UUID>(UUID()));
  AddQuery<codec::UUID>(query, "channelId", none);  // absent: not sent
  AddQuery<codec::Int32>(query, "page", std::optional<int32_t>(2));
  // A map gives one parameter per entry, named "metadata[a]" and "metadata[b]", with the brackets
  // percent-encoded.
  AddQuery<codec::TextMap>(query, "metadata", std::optional<TextMap>({{"b", "2"}, {"a", "1"}}));
  // 1704153603500 ms is 3.5 seconds past midnight on 2024-01-02; with no offset set, the text ends
  // in "Z".
  AddQuery<codec::Time>(
      query, "dateFrom",
      std::optional<Time>(Time{tamblo::Time(std::chrono::milliseconds(1704153603500)), {}}));
  auto req = BuildRequest("https://c.test/", "POST", "/api/q", query,
                          RequestBody{std::string(kJSONContentType), "{}"});
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->url,
            "https://c.test/api/q?dateFrom=2024-01-02T00%3A00%3A03.5Z&"
            "deviceId=00000000-0000-0000-0000-000000000000&hubId=h+b&metadata%5Ba%5D=1&"
            "metadata%5Bb%5D=2&page=2");
  EXPECT_THAT(req->headers,
              ElementsAre(std::pair<std::string, std::string>("Content-Type", "application/json")));
  EXPECT_EQ(req->body, "{}");

  // A params record with nothing set gives no query at all.
  auto empty = BuildRequest("https://c.test/", "GET", "/api/q", Query(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->url, "https://c.test/api/q");
}

TEST(ClientTest, CompletesTheBaseAddressAndRunsEditorsInOrderUntilOneFails) {
  auto sender = std::make_shared<RecordingSender>();
  std::vector<std::string> ran;
  // The returned editor outlives this call, so it copies name and fail but refers to ran, which
  // has to live as long as the client. It notes its name and adds its header before it fails, so a
  // refusing editor still shows up in ran.
  auto editor = [&](std::string name, bool fail = false) {
    return [&ran, name, fail](const Context&, Request& r) -> Status {
      ran.push_back(name);
      r.headers.emplace_back("X-Editor", name);
      if (fail) return errors::New("editor " + name + " refused");
      return {};
    };
  };
  auto client = NewClientOf<TestClient>(
      "https://c.test/base", {WithHTTPClient(sender), WithRequestEditorFn(editor("client-1")),
                              WithRequestEditorFn(editor("client-2"))});
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->Server(), "https://c.test/base/");

  auto [ctx, cancel] = Context().WithCancel();
  auto reply = (*client)->Get(ctx, {editor("call-1"), editor("call-2")});
  ASSERT_TRUE(reply) << reply.error();
  // The client's own editors come first, then those of the call, each group in the order given.
  EXPECT_THAT(ran, ElementsAre("client-1", "client-2", "call-1", "call-2"));
  ASSERT_EQ(sender->requests.size(), 1u);
  EXPECT_EQ(sender->requests[0].url, "https://c.test/base/api/config");
  // One header per editor: a GET without a body brings no Content-Type of its own.
  EXPECT_EQ(sender->requests[0].headers.size(), 4u);
  // The caller's context travels with the request.
  cancel();
  // The recorded request is a copy, yet it sees a cancel made after the call, so the two contexts
  // share their cancellation.
  EXPECT_TRUE(sender->requests[0].context.Done());

  ran.clear();
  auto refused = (*client)->Get(Context(), {editor("call-1", /*fail=*/true), editor("call-2")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "editor call-1 refused");
  // The client editors run again for the second call; call-1 notes itself and then fails, which
  // keeps call-2 from running.
  EXPECT_THAT(ran, ElementsAre("client-1", "client-2", "call-1"));
  EXPECT_EQ(sender->requests.size(), 1u);  // nothing sent

  // The sender's error comes back unchanged.
  const Error down = errors::New("connection refused");
  // The client and the test share this sender, so setting fail here changes the next call of the
  // existing client.
  sender->fail = down;
  auto failed = (*client)->Get(Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(down));
}

TEST(ClientTest, AnOptionThatFailsEndsTheConstruction) {
  const Error bad = errors::New("bad option");
  // The option's own error must come back, not a new one that wraps it, which is why the check
  // uses SameAs rather than the message.
  auto client = NewClientOf<TestClient>("", {[&](ClientBase&) -> Status { return bad; }});
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().SameAs(bad));
  auto plain = NewClientOf<TestClient>("", {});
  ASSERT_TRUE(plain);
  // Even an empty address gets its closing slash.
  EXPECT_EQ((*plain)->Server(), "/");
  EXPECT_NE((*plain)->Sender(), nullptr);  // the plain sender
}

TEST(ReplyTest, StatusAndContentTypeRules) {
  // A ResponseBase that never took a reply answers with empty values instead of failing.
  ResponseBase none;
  EXPECT_EQ(none.Status(), "");
  EXPECT_EQ(none.StatusCode(), 0);
  EXPECT_FALSE(none.HasJSONContentType());

  // Parameters after the type and a "+json" suffix both count as JSON. The comparison is
  // case-sensitive, so "APPLICATION/JSON" does not, and neither does a missing header.
  struct Case {
    std::optional<std::string> type;
    bool json;
  } cases[] = {
      {"application/json", true},         {"application/json; charset=utf-8", true},
      {"application/problem+json", true}, {"text/plain", false},
      {"APPLICATION/JSON", false},        {std::nullopt, false},
  };
  for (const auto& c : cases) {
    ResponseBase r;
    HttpResponse http{.status = 201, .reason = "Created", .body = "x"};
    if (c.type) http.headers.emplace_back("content-type", *c.type);
    TakeReply(r, http);
    EXPECT_EQ(r.HasJSONContentType(), c.json) << c.type.value_or("(none)");
    EXPECT_EQ(r.Status(), "201 Created");
    EXPECT_EQ(r.Body, "x");
    EXPECT_EQ(r.HTTPResponse->body, "");  // Body is the only copy
  }
}

TEST(ReplyTest, AnUndecodableErrorBodyKeepsTheStatusWhileASuccessBodyFails) {
  // Problem accepts only objects or null as extension members, so the text "abc" makes decoding
  // fail. With an error status the call still succeeds: member stays unset, the cause goes to
  // DecodeError, and status and body remain readable.
  for (int status : {400, 401, 404, 429, 500}) {
    ResponseBase r;
    TakeReply(r, HttpResponse{.status = status, .body = R"({"traceId":"abc"})"});
    std::optional<ProblemDetails> member;
    ASSERT_TRUE((DecodeReply<codec::Problem>(r, member)));
    EXPECT_FALSE(member);
    ASSERT_TRUE(r.DecodeError);
    EXPECT_THAT(r.DecodeError->message(), HasSubstr("error unmarshaling field traceId"));
    EXPECT_EQ(r.StatusCode(), status);
    EXPECT_EQ(r.Body, R"({"traceId":"abc"})");
  }
  // With status 200 the same kind of failure is returned to the caller; an empty body is not valid
  // JSON.
  ResponseBase ok;
  TakeReply(ok, HttpResponse{.status = 200, .body = ""});
  std::optional<ProblemDetails> member;
  auto st = DecodeReply<codec::Problem>(ok, member);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("unexpected end of input"));
}

TEST(RequestTest, SetHeaderReplacesEveryValueOfTheName) {
  Request r;
  // Two spellings of one name surround another header. Both must go, and the new value lands at
  // the end, not in the place of the first.
  r.headers = {{"authorization", "a"}, {"X-Other", "o"}, {"Authorization", "b"}};
  r.SetHeader("Authorization", "Bearer t");
  EXPECT_THAT(r.headers,
              ElementsAre(std::pair<std::string, std::string>("X-Other", "o"),
                          std::pair<std::string, std::string>("Authorization", "Bearer t")));
  EXPECT_EQ(r.Header("AUTHORIZATION"), "Bearer t");
  EXPECT_FALSE(r.Header("X-None"));
}

}  // namespace
}  // namespace tamblo::clients::runtime
