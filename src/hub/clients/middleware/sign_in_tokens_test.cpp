// The sign-in record's tokens over the composition root's provider and updater: each token
// reaches its own place.
#include "hub/clients/middleware/sign_in_tokens.h"

#include <gtest/gtest.h>

namespace tamblo::clients::middleware {
namespace {

TEST(SignInTokensTest, PassesEachTokenInItsPlaceAndTheUpdatersError) {
  std::pair<std::string, std::string> updated;
  // A default Status means success. The updater captures it by reference, so assigning an error to
  // it further down makes the next Update fail through the same callables.
  Status result;
  auto tokens = NewSignInTokens(
      [] {
        // Refresh token first, the reverse of the updater's order; the two values differ so that a
        // swap fails the checks below.
        return std::pair<std::string, std::string>{"r", "a"};
      },
      [&](const std::string& access, const std::string& refresh) {
        updated = {access, refresh};
        return result;
      });
  TokenPair got = tokens->Get(Context());
  EXPECT_EQ(got.refresh_token, "r");
  EXPECT_EQ(got.access_token, "a");
  ASSERT_TRUE(tokens->Update(Context(), "access-2", "refresh-2"));
  EXPECT_EQ(updated, (std::pair<std::string, std::string>{"access-2", "refresh-2"}));
  result = errors::New("database is locked");
  auto failed = tokens->Update(Context(), "access-3", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database is locked");
}

}  // namespace
}  // namespace tamblo::clients::middleware
