// Test support for the cloud call stack: in-memory installation and auth repositories, and a
// fixture that wires the stack as the composition root does, over the HTTPS cloud stand-in.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/middleware/logging_doer.h"
#include "hub/clients/middleware/refresh_doer.h"
#include "hub/clients/middleware/sign_in_tokens.h"
#include "hub/clients/middleware/standard_headers.h"
#include "hub/clients/runtime/operations_testing.h"
#include "hub/clients/middleware/token_store.h"
#include "hub/repositories/installation_repository.h"

namespace tamblo::clients::middleware::testing {

class FakeInstallations : public repositories::InstallationRepository {
 public:
  Status Delete(const Context&) override { return {}; }
  Result<std::optional<models::Installation>> Get(const Context&) override {
    std::lock_guard lock(mu);
    return stored;
  }
  Status Save(const Context&, models::Installation&) override { return {}; }

  std::mutex mu;
  Result<std::optional<models::Installation>> stored = std::optional<models::Installation>();
};

// The stored sign-in record's tokens, kept as the composition root keeps them: an update
// with an empty refresh token leaves the stored one. Records every update.
class FakeSignIn : public SignInTokens {
 public:
  TokenPair Get(const Context&) override {
    std::lock_guard lock(mu_);
    return stored_;
  }
  Status Update(const Context&, const std::string& access_token,
                const std::string& refresh_token) override {
    std::lock_guard lock(mu_);
    updates_.push_back({.refresh_token = refresh_token, .access_token = access_token});
    if (update_error_) return *update_error_;
    stored_.access_token = access_token;
    if (!refresh_token.empty()) stored_.refresh_token = refresh_token;
    return {};
  }

  void Set(std::string access_token, std::string refresh_token) {
    std::lock_guard lock(mu_);
    stored_ = {.refresh_token = std::move(refresh_token), .access_token = std::move(access_token)};
  }
  void FailUpdates(Error err) {
    std::lock_guard lock(mu_);
    update_error_ = std::move(err);
  }
  TokenPair Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  std::vector<TokenPair> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  std::mutex mu_;
  TokenPair stored_;
  std::vector<TokenPair> updates_;
  std::optional<Error> update_error_;
};

// The stack over the stand-in's core API: the refresh-only client, and the main client with
// the refreshing sender and both editors. Starts signed in as "access-1" / "refresh-1".
class StackTest : public runtime::testing::StandInTest {
 protected:
  StackTest() : StandInTest("core") {}

  void SetUp() override {
    StandInTest::SetUp();
    sign_in_->Set("access-1", "refresh-1");
    Build(NewLoggingHTTPDoer({.ca_file = cloud_->ca_file()}));
  }

  // Builds the clients with inner as the sender of the main client.
  void Build(std::shared_ptr<runtime::HttpRequestDoer> inner) {
    auto logging = NewLoggingHTTPDoer({.ca_file = cloud_->ca_file()});
    auto refresh_only = core_api::NewClientWithResponses(
        cloud_->core_url(), {runtime::WithHTTPClient(NewRefreshOnlyDoer(logging)),
                             runtime::WithRequestEditorFn(BearerTokenEditor(tokens_))});
    ASSERT_TRUE(refresh_only) << refresh_only.error();
    auto api = core_api::NewClientWithResponses(
        cloud_->core_url(),
        {runtime::WithHTTPClient(NewRefreshDoer(inner, *refresh_only, tokens_, sign_in_)),
         runtime::WithRequestEditorFn(BearerTokenEditor(tokens_)),
         runtime::WithRequestEditorFn(NewStandardHeaders(installations_, tokens_)->Editor())});
    ASSERT_TRUE(api) << api.error();
    api_ = *api;
  }

  // Scripts replies of the core API, answered in order.
  void Script(std::vector<::tamblo::testing::peers::ScriptedReply> replies) {
    for (auto& reply : replies) {
      reply.api = "core";
      if (reply.headers.empty()) reply.headers = {{"Content-Type", "application/json"}};
    }
    ASSERT_TRUE(cloud_->Script(replies));
  }

  std::vector<RecordedRequest> All() {
    auto got = cloud_->Requests("core");
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<RecordedRequest>{};
  }

  std::shared_ptr<TokenStore> tokens_ = NewTokenStore("access-1");
  std::shared_ptr<FakeInstallations> installations_ = std::make_shared<FakeInstallations>();
  std::shared_ptr<FakeSignIn> sign_in_ = std::make_shared<FakeSignIn>();
  std::shared_ptr<core_api::ClientWithResponses> api_;
};

}  // namespace tamblo::clients::middleware::testing
