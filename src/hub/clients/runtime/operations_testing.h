// Test support for the generated clients: the row type of the operations table that
// tools/apigen.py writes for each API (<api>_operations.gen.inc), and the sample values its rows
// use. Test code only.
//
//   #include "hub/clients/core_api/core_api_operations.gen.inc"
//   for (auto& op : operations_table::All(*api, ctx))
//     for (auto& form : op.forms) { ... form.call() ... form.raw() ... }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/clients/runtime/client.h"
#include "hub/clients/runtime/codec.h"
#include "testing/peers/cloud.h"

namespace tamblo::clients::runtime::testing {

// What one call gave: its error, or the status and, per typed member that was set, its status
// (negative when the decoded value differed from the sample that was sent).
struct Outcome {
  std::optional<Error> error;
  int status = 0;
  std::vector<int> decoded;
};

// One call form of an operation (the plain form, or a body form) and what it must send.
struct CallForm {
  std::string name;          // the member's name ("PostApiV2SyncWithBody")
  std::string content_type;  // the Content-Type that must arrive with the body
  // The request body that must arrive, byte for byte; nullopt: none (and no Content-Type).
  std::function<std::optional<std::string>()> body;
  // Calls the form's typed member (name + "WithResponse") with the sample arguments.
  std::function<Outcome()> call;
  // Calls the raw member through the ClientInterface of the typed client.
  std::function<Result<HttpResponse>()> raw;
};

struct OperationCase {
  std::string name;
  std::string method;
  std::string path;   // as it must arrive, encoded
  std::string query;  // as it must arrive (every parameter set to its sample); empty: none
  // Per typed status, a reply body holding the sample value of its type.
  std::vector<std::pair<int, std::function<std::string()>>> replies;
  // The plain form, then for an operation with a body the WithBody and wildcard forms.
  std::vector<CallForm> forms;
};

// The sample content type and bytes that the WithBody forms send: not JSON, with a NUL and a
// byte that is not UTF-8, so that only bytes sent unchanged arrive as they are.
inline constexpr std::string_view kSampleRawContentType = "application/octet-stream";
inline std::string SampleRawBody() { return std::string("raw <&> \0\xff\n", 11); }

// The number of call forms of cases together.
inline size_t CountForms(const std::vector<OperationCase>& cases) {
  size_t n = 0;
  for (const auto& op : cases) n += op.forms.size();
  return n;
}

inline UUID SampleUUID() { return UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e").value(); }

inline Time SampleTime() {
  return Time{tamblo::Time(std::chrono::milliseconds(1704153603500)), std::nullopt};
}

inline ProblemDetails SampleProblem() {
  ProblemDetails p;
  p.Title = "t";
  p.Status = 400;
  p.Set("errors", JSON{{"k", "v"}});
  return p;
}

// A test suite against one cloud stand-in, started for the suite and cleared before each test.
// api is "core" or "platform": the API whose requests Answer scripts and Received reads.
class StandInTest : public ::testing::Test {
 protected:
  using CloudStandIn = ::tamblo::testing::peers::CloudStandIn;
  using RecordedRequest = ::tamblo::testing::peers::RecordedRequest;

  explicit StandInTest(std::string api) : api_(std::move(api)) {}

  static void SetUpTestSuite() {
    auto cloud = CloudStandIn::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = cloud->release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    ASSERT_TRUE(cloud_->ClearScript());
    ASSERT_TRUE(cloud_->ClearRequests());
  }

  // The plain sender, trusting the stand-in's CA.
  static std::shared_ptr<HttpRequestDoer> Sender() {
    return NewHTTPSender({.ca_file = cloud_->ca_file()});
  }

  // Answers the next request to method path with status, body and (when not empty) type.
  void Answer(std::string method, std::string path, int status, std::string body,
              std::string type = "application/json") {
    ::tamblo::testing::peers::ScriptedReply reply{.api = api_,
                                                  .method = std::move(method),
                                                  .path = std::move(path),
                                                  .status = status,
                                                  .body = std::move(body)};
    if (!type.empty()) reply.headers = {{"Content-Type", type}};
    ASSERT_TRUE(cloud_->Script(reply));
  }

  // The last request the stand-in received of the API; forgets every request.
  RecordedRequest Received() {
    auto got = cloud_->Requests(api_);
    EXPECT_TRUE(got && !got->empty()) << "no request arrived";
    RecordedRequest last = got && !got->empty() ? got->back() : RecordedRequest{};
    EXPECT_TRUE(cloud_->ClearRequests());
    return last;
  }

  static inline CloudStandIn* cloud_ = nullptr;
  const std::string api_;
  Context ctx_;
};

// Calls every call form of every operation of cases against the stand-in: the typed member of
// the plain form once per typed status (answered with that status, a JSON content type and the
// sample of its type) and once answered 500 in plain text, the typed member of each body form
// with the first of those answers, and every raw member once answered 500, and checks
// what arrived (method, path, query, body bytes, Content-Type), what the typed layer made of
// each reply and that the raw member hands the reply back as it came. api is "core" or
// "platform".
inline void RunOperationsTable(::tamblo::testing::peers::CloudStandIn& cloud,
                               const std::vector<OperationCase>& cases, const std::string& api) {
  using ::tamblo::testing::peers::ScriptedReply;
  for (const auto& op : cases) {
    SCOPED_TRACE(op.name);
    std::vector<std::pair<int, std::string>> answers;
    for (const auto& [status, body] : op.replies) answers.emplace_back(status, body());
    answers.emplace_back(500, "internal error");
    auto script = [&](int status, const std::string& reply_body) {
      ASSERT_TRUE(cloud.ClearRequests());
      ScriptedReply reply{.api = api,
                          .method = op.method,
                          .path = op.path,
                          .query = op.query,
                          .status = status,
                          .body = reply_body};
      reply.headers = {{"Content-Type", status == 500 ? "text/plain" : "application/json"}};
      ASSERT_TRUE(cloud.Script(reply));
    };
    auto expect_arrived = [&](const CallForm& form) {
      auto got = cloud.Requests(api);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      const auto& req = got->front();
      EXPECT_EQ(req.method, op.method);
      EXPECT_EQ(req.path, op.path);
      EXPECT_EQ(req.query, op.query);
      std::optional<std::string> body = form.body();
      if (body) {
        EXPECT_EQ(req.body, *body);
        EXPECT_EQ(req.Header("Content-Type"), form.content_type);
      } else {
        EXPECT_EQ(req.body, "");
        EXPECT_FALSE(req.Header("Content-Type"));
      }
    };
    for (size_t f = 0; f < op.forms.size(); ++f) {
      const CallForm& form = op.forms[f];
      SCOPED_TRACE(form.name);
      // The plain form meets every answer; the body forms share its parser, so their first
      // answer shows that the reply reaches it.
      const size_t typed_answers = f == 0 ? answers.size() : 1;
      for (size_t a = 0; a < typed_answers; ++a) {
        const auto& [status, reply_body] = answers[a];
        SCOPED_TRACE(status);
        script(status, reply_body);
        Outcome outcome = form.call();
        ASSERT_FALSE(outcome.error) << *outcome.error;
        EXPECT_EQ(outcome.status, status) << "the scripted reply did not match the request";
        if (status == 500) {
          EXPECT_TRUE(outcome.decoded.empty());
        } else {
          EXPECT_EQ(outcome.decoded, std::vector<int>{status});
        }
        expect_arrived(form);
      }
      SCOPED_TRACE("raw");
      script(500, "internal error");
      auto raw = form.raw();
      ASSERT_TRUE(raw) << raw.error();
      EXPECT_EQ(raw->status, 500) << "the scripted reply did not match the request";
      EXPECT_EQ(raw->body, "internal error");
      expect_arrived(form);
    }
    ASSERT_TRUE(cloud.ClearScript());
  }
}

}  // namespace tamblo::clients::runtime::testing
