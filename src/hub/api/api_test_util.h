// Test support for the local API: a migrated database in a temporary folder, the stored-token
// repositories over it, a data folder named through TAMBLO_DATA_DIR, and a small HTTP client
// for 127.0.0.1. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "hub/database/database.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/utils/file_manager.h"
#include "platform/httpclient/client.h"
#include "testing/testing.h"

namespace tamblo::api::api_testing {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::InitDB(dir_.Sub("default.db"));
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    cli_tokens_ = repositories::NewCliTokenRepository(db_);
    auths_ = repositories::NewAuthRepository(db_);
    files_ = utils::NewFileManager();
  }

  // Stores a CLI token by its digest.
  void IssueCliToken(const std::string& token) {
    models::CliToken record;
    record.TokenHash = repositories::HashCliToken(token);
    record.UserID = "user-1";
    record.Name = "laptop";
    ASSERT_TRUE(cli_tokens_->Create(Context::Background(), record));
  }

  // Makes token the stored local access token.
  void StoreLocalToken(std::optional<std::string> token) {
    models::Auth auth;
    auth.LocalAccessToken = std::move(token);
    ASSERT_TRUE(auths_->Save(Context::Background(), auth));
  }

  std::string DataDir() const { return dir_.Sub("data"); }

  // method path on 127.0.0.1:port, with authorization as the Authorization header, body (JSON)
  // and further headers when given.
  platform::http::Response Call(
      int port, const std::string& method, const std::string& path,
      std::optional<std::string> authorization = std::nullopt, const std::string& body = "",
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    platform::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.timeout = std::chrono::seconds(5);
    if (authorization) req.headers.emplace_back("Authorization", *authorization);
    for (const auto& header : headers) req.headers.push_back(header);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    auto resp = client_->Do(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error();
    return resp ? *resp : platform::http::Response{};
  }

  testing::TempDir dir_{"api_test"};
  // The data folder, and so the local signing key; JWT_SECRET unset so that the key file rules.
  testing::ScopedEnv data_env_{"TAMBLO_DATA_DIR", dir_.Sub("data")};
  testing::ScopedEnv secret_env_{"JWT_SECRET", std::nullopt};
  database::DB db_;
  std::shared_ptr<repositories::CliTokenRepository> cli_tokens_;
  std::shared_ptr<repositories::AuthRepository> auths_;
  std::shared_ptr<const utils::FileManager> files_;
  std::shared_ptr<platform::http::Client> client_ = platform::http::NewClient();
};

}  // namespace tamblo::api::api_testing
