// Test support for the generated clients: the row type of the operations table that
// tools/apigen.py writes for each API (<api>_operations.gen.inc), and the sample values its rows
// use. Test code only.
//
//   #include "hub/clients/core_api/core_api_operations.gen.inc"
//   for (auto& op : operations_table::All(*api, ctx)) { ... op.call() ... }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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

struct OperationCase {
  std::string name;
  std::string method;
  std::string path;   // as it must arrive, encoded
  std::string query;  // as it must arrive (every parameter set to its sample); empty: none
  // The request body that must arrive, byte for byte; nullopt: none.
  std::function<std::optional<std::string>()> body;
  // Per typed status, a reply body holding the sample value of its type.
  std::vector<std::pair<int, std::function<std::string()>>> replies;
  // Calls the operation's typed form with the sample arguments.
  std::function<Outcome()> call;
};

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

// Calls every operation of cases against the stand-in once per typed status (answered with
// that status, a JSON content type and the sample of its type) and once answered 500 in plain
// text, and checks what arrived (method, path, query, body bytes, Content-Type) and what the
// typed layer made of each reply. api is "core" or "platform".
inline void RunOperationsTable(::tamblo::testing::peers::CloudStandIn& cloud,
                               const std::vector<OperationCase>& cases, const std::string& api) {
  using ::tamblo::testing::peers::ScriptedReply;
  for (const auto& op : cases) {
    SCOPED_TRACE(op.name);
    std::vector<std::pair<int, std::string>> answers;
    for (const auto& [status, body] : op.replies) answers.emplace_back(status, body());
    answers.emplace_back(500, "internal error");
    for (const auto& [status, reply_body] : answers) {
      SCOPED_TRACE(status);
      ASSERT_TRUE(cloud.ClearRequests());
      ScriptedReply reply{.api = api,
                          .method = op.method,
                          .path = op.path,
                          .query = op.query,
                          .status = status,
                          .body = reply_body};
      reply.headers = {{"Content-Type", status == 500 ? "text/plain" : "application/json"}};
      ASSERT_TRUE(cloud.Script(reply));
      Outcome outcome = op.call();
      ASSERT_FALSE(outcome.error) << *outcome.error;
      EXPECT_EQ(outcome.status, status) << "the scripted reply did not match the request";
      if (status == 500) {
        EXPECT_TRUE(outcome.decoded.empty());
      } else {
        EXPECT_EQ(outcome.decoded, std::vector<int>{status});
      }
      auto got = cloud.Requests(api);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      const auto& req = got->front();
      EXPECT_EQ(req.method, op.method);
      EXPECT_EQ(req.path, op.path);
      EXPECT_EQ(req.query, op.query);
      std::optional<std::string> body = op.body();
      if (body) {
        EXPECT_EQ(req.body, *body);
        EXPECT_EQ(req.Header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(req.body, "");
        EXPECT_FALSE(req.Header("Content-Type"));
      }
    }
    ASSERT_TRUE(cloud.ClearScript());
  }
}

}  // namespace tamblo::clients::runtime::testing
