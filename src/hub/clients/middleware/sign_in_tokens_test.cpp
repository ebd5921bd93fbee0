// The token pair of the stored sign-in record: what a read gives when the record is missing or
// unreadable, and which tokens a write replaces.
#include "hub/clients/middleware/sign_in_tokens.h"

#include <gtest/gtest.h>

#include "hub/clients/middleware/middleware_test_util.h"
#include "testing/log_capture.h"

namespace tamblo::clients::middleware {
namespace {

using ::tamblo::testing::LogCapture;

TEST(StoredSignInTokensTest, AMissingOrUnreadableRecordGivesNoTokens) {
  auto auths = std::make_shared<testing::FakeAuths>();
  auto tokens = NewStoredSignInTokens(auths);
  {
    LogCapture log;
    TokenPair got = tokens->Get(Context());
    EXPECT_EQ(got.access_token, "");
    EXPECT_EQ(got.refresh_token, "");
    EXPECT_TRUE(log.Has("app", "TokenProvider: Could not get current auth"));
    EXPECT_EQ(tokens->Update(Context(), "a", "r").error().message(),
              "no existing auth record found");
    EXPECT_TRUE(log.Has("app", "TokenUpdater: No existing auth record found"));
  }
  auths->stored = testing::SignedIn("access-1", "refresh-1");
  auths->get_error = errors::New("disk I/O error");
  LogCapture log;
  TokenPair got = tokens->Get(Context());
  EXPECT_EQ(got.access_token, "");
  EXPECT_EQ(got.refresh_token, "");
  EXPECT_TRUE(log.Has("app", "TokenProvider: Failed to get current auth: disk I/O error"));
  EXPECT_FALSE(tokens->Update(Context(), "a", "r"));
  EXPECT_TRUE(log.Has("app", "TokenUpdater: Failed to get existing auth: disk I/O error"));
  auths->get_error.reset();
  EXPECT_EQ(auths->Stored()->AccessToken, "access-1");
}

TEST(StoredSignInTokensTest, AnUpdateReplacesTheRefreshTokenOnlyWithANewOne) {
  auto auths = std::make_shared<testing::FakeAuths>();
  models::Auth record = testing::SignedIn("access-1", "refresh-1");
  record.LocalAccessToken = "local";
  auths->stored = record;
  auto tokens = NewStoredSignInTokens(auths);
  ASSERT_TRUE(tokens->Update(Context(), "access-2", ""));
  EXPECT_EQ(auths->Stored()->AccessToken, "access-2");
  EXPECT_EQ(auths->Stored()->RefreshToken, "refresh-1");
  EXPECT_EQ(auths->Stored()->LocalAccessToken, "local");
  EXPECT_EQ(auths->Stored()->ID, record.ID);
  ASSERT_TRUE(tokens->Update(Context(), "access-3", "refresh-3"));
  TokenPair got = tokens->Get(Context());
  EXPECT_EQ(got.access_token, "access-3");
  EXPECT_EQ(got.refresh_token, "refresh-3");
}

}  // namespace
}  // namespace tamblo::clients::middleware
