// SignInTokens: the cloud token pair of the stored sign-in record, as the refreshing sender
// reads and replaces it.
//
// The composition root owns the stored sign-in record and supplies its token provider and
// updater, which NewSignInTokens turns into this interface. What the refreshing sender relies
// on: Get never fails (a record that cannot be read, or none, gives two empty tokens), and
// Update replaces the access token and, only when the new refresh token is not empty, the
// refresh token, so that a refresh reply without a refresh token keeps the stored one; Update
// fails when the record cannot be read, when there is none, or when it cannot be saved.
//
// Implementations must be safe to use from any thread; concurrent updates are not serialised
// and the last one wins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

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

// The stored refresh token and access token, in this order.
using TokenProvider = std::function<std::pair<std::string, std::string>()>;
// Stores the new access token and the new refresh token, in this order.
using TokenUpdater =
    std::function<Status(const std::string& access_token, const std::string& refresh_token)>;

// SignInTokens over the composition root's provider and updater, which read and write the
// stored record with their own context.
std::shared_ptr<SignInTokens> NewSignInTokens(TokenProvider provider, TokenUpdater updater);

}  // namespace tamblo::clients::middleware
