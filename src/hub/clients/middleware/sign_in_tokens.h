// SignInTokens: the cloud token pair of the stored sign-in record, as the refreshing sender
// reads and replaces it.
//
// The stored implementation reads and writes the auth repository's current record. Reading
// never fails its caller: a record that cannot be read, or none, gives two empty tokens (and
// logs why, tag "app"). Writing replaces the access token and, only when the new refresh token
// is not empty, the refresh token: a refresh reply without a refresh token keeps the stored
// one. Writing fails when the record cannot be read, when there is none, or when it cannot be
// saved. No token ever reaches the log.
//
// The stored implementation holds no state beyond the repository; safe from any thread.
// Concurrent writers are not serialised: the last save wins.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/repositories/auth_repository.h"

namespace tamblo::clients::middleware {

struct TokenPair {
  std::string refresh_token;  // empty when unknown
  std::string access_token;   // empty when unknown
};

class SignInTokens {
 public:
  virtual ~SignInTokens() = default;
  // The stored refresh and access tokens, each empty when unknown.
  virtual TokenPair Get(const Context& ctx) = 0;
  // Stores access_token, and refresh_token when it is not empty.
  virtual Status Update(const Context& ctx, const std::string& access_token,
                        const std::string& refresh_token) = 0;
};

// Update found no stored sign-in record.
inline const Error ErrNoAuthRecord = errors::New("no existing auth record found");

// The token pair of the auth repository's current record.
std::shared_ptr<SignInTokens> NewStoredSignInTokens(
    std::shared_ptr<repositories::AuthRepository> auths);

}  // namespace tamblo::clients::middleware
