// Test support for the service clients of the platform API: a suite against the cloud stand-in
// with the platform client built over it, and a platform client whose sender always fails.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/clients/runtime/operations_testing.h"

namespace tamblo::clients::testing {

inline constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr char kOtherID[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The cause every call through UnreachablePlatform() fails with.
inline const Error ErrUnreachable = errors::New("connection refused");

// A platform client whose every send fails with ErrUnreachable.
inline std::shared_ptr<const platform_api::ClientWithResponses> UnreachablePlatform() {
  struct Failing : runtime::HttpRequestDoer {
    Result<runtime::HttpResponse> Do(const runtime::Request&) override { return ErrUnreachable; }
  };
  auto api = platform_api::NewClientWithResponses(
      "https://127.0.0.1:1/", {runtime::WithHTTPClient(std::make_shared<Failing>())});
  EXPECT_TRUE(api) << api.error();
  return *api;
}

// A platform client of cloud that sends every request with a new access token of its demo
// account, trusting its CA; null (with a test failure) when none can be made.
inline std::shared_ptr<const platform_api::ClientWithResponses> SignedInPlatform(
    ::tamblo::testing::peers::CloudStandIn& cloud) {
  auto token = cloud.IssueAccessToken(cloud.DemoAccount().email);
  EXPECT_TRUE(token) << token.error();
  if (!token) return nullptr;
  auto api = platform_api::NewClientWithResponses(
      cloud.platform_url(),
      {runtime::WithHTTPClient(runtime::NewHTTPSender({.ca_file = cloud.ca_file()})),
       runtime::WithRequestEditorFn(
           [bearer = "Bearer " + *token](const Context&, runtime::Request& req) {
             req.SetHeader("Authorization", bearer);
             return OkStatus();
           })});
  EXPECT_TRUE(api) << api.error();
  return api ? *api : nullptr;
}

class PlatformClientTest : public runtime::testing::StandInTest {
 protected:
  PlatformClientTest() : StandInTest("platform") {}

  void SetUp() override {
    StandInTest::SetUp();
    auto api = platform_api::NewClientWithResponses(cloud_->platform_url(),
                                                    {runtime::WithHTTPClient(Sender())});
    ASSERT_TRUE(api) << api.error();
    platform_ = *api;
  }

  // True when no request reached the stand-in since the last check.
  bool NothingSent() {
    auto got = cloud_->Requests(api_);
    return got && got->empty();
  }

  std::shared_ptr<const platform_api::ClientWithResponses> platform_;
};

// The error text of a failed call; "ok" for a call that succeeded.
template <class R>
std::string ErrorText(const R& result) {
  return result ? "ok" : result.error().message();
}

// The error of a failed call; nothing for a call that succeeded.
template <class R>
std::optional<Error> ErrorOf(const R& result) {
  return result ? std::nullopt : std::optional(result.error());
}

// Expects of each call, by the words of its operation, that it failed over UnreachablePlatform()
// with "<op> request failed: connection refused", ErrUnreachable still recognisable inside.
inline void ExpectRequestErrors(
    const std::vector<std::pair<std::string, std::optional<Error>>>& calls) {
  for (const auto& [op, got] : calls) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message(), op + " request failed: connection refused");
    EXPECT_TRUE(errors::Is(*got, ErrUnreachable));
  }
}

// A suite of one service client, built by new_client over the platform client as client_.
template <auto new_client>
class ClientTestOf : public PlatformClientTest {
 protected:
  void SetUp() override {
    PlatformClientTest::SetUp();
    client_ = new_client(platform_);
  }
  decltype(new_client(nullptr)) client_;
};

}  // namespace tamblo::clients::testing
