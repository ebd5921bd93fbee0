#include "hub/api/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "hub/clients/service_calls.h"
#include "hub/models/errors.h"
#include "hub/services/record_id.h"
#include "platform/httpclient/client.h"

namespace tamblo::api {
namespace {

// The one table from error to reply, as the errors reach a controller: wrapped by the services
// and clients that made them.
TEST(ReplyTest, FailuresAreAnsweredByTheClassOfTheirCause) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string body;
  };
  const auto wrapped = [](const Error& e) { return errors::Wrap(e, "list things"); };
  const std::vector<Case> cases = {
      {"unknown record", wrapped(models::ErrRecordNotFound), 404,
       R"({"message":"Failed","status":"error"})"},
      {"refused input", errors::WithCause("name: longer than 256 bytes", models::ErrInvalidInput),
       400, R"({"message":"Failed: name: longer than 256 bytes","status":"error"})"},
      {"malformed ID", wrapped(clients::InvalidIDError("workflow", "nope")), 400,
       R"({"message":"Failed","status":"error"})"},
      {"ID no record can have", wrapped(services::ErrInvalidRecordID), 400,
       R"({"message":"Failed","status":"error"})"},
      {"the cloud has no such record", wrapped(clients::StatusError("get workflow", 404, "")), 404,
       R"({"message":"Failed","status":"error"})"},
      {"a stream address refused, its credentials unshown",
       errors::Errorf("{} of {}: {}", services::ErrInvalidStreamURL, "profile main",
                      errors::New("rtsp://admin:hunter2@10.0.0.9/ has no path")),
       400, R"({"message":"Failed","status":"error"})"},
      {"the cloud refused what the hub sent",
       wrapped(clients::StatusError("update workflow", 400, "name: secret body")), 502,
       R"({"message":"Failed: the cloud answered with status 400","status":"error",)"
       R"("code":"cloud_error"})"},
      {"the cloud failed", wrapped(clients::StatusError("get workflow", 500, "secret body")), 502,
       R"({"message":"Failed: the cloud answered with status 500","status":"error",)"
       R"("code":"cloud_error"})"},
      {"the cloud refused the hub", wrapped(clients::StatusError("get workflow", 401, "")), 502,
       R"({"message":"Failed: the cloud answered with status 401","status":"error",)"
       R"("code":"cloud_error"})"},
      {"the cloud is unavailable", wrapped(clients::StatusError("sync", 503, "<html>")), 503,
       R"({"message":"Failed: the cloud is unavailable","status":"error",)"
       R"("code":"cloud_unavailable"})"},
      {"the cloud's gateway timed out", wrapped(clients::StatusError("sync", 504, "")), 504,
       R"({"message":"Failed: the cloud did not answer in time","status":"error",)"
       R"("code":"cloud_timeout"})"},
      {"no connection",
       wrapped(clients::RequestError("sync", errors::Wrap(platform::http::ErrNetwork, "refused"))),
       503,
       R"({"message":"Failed: the cloud could not be reached","status":"error",)"
       R"("code":"cloud_unreachable"})"},
      {"no answer in time",
       wrapped(clients::RequestError("sync", errors::Wrap(platform::http::ErrTimeout, "60s"))),
       504,
       R"({"message":"Failed: the cloud did not answer in time","status":"error",)"
       R"("code":"cloud_timeout"})"},
      {"deadline", wrapped(clients::RequestError("sync", errors::DeadlineExceeded)), 504,
       R"({"message":"Failed: the cloud did not answer in time","status":"error",)"
       R"("code":"cloud_timeout"})"},
      {"fault of the hub", errors::New("database is locked"), 500,
       R"({"message":"Failed","status":"error"})"},
  };
  for (const Case& c : cases) {
    platform::http::ServerResponse resp;
    RespondClassified(resp, "Failed", c.err);
    EXPECT_EQ(resp.status(), c.status) << c.name;
    EXPECT_EQ(resp.body(), c.body) << c.name;
    EXPECT_EQ(ServiceErrorStatus(c.err), c.status) << c.name;
  }
}

}  // namespace
}  // namespace tamblo::api
