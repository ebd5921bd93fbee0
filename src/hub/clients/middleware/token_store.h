// TokenStore: the cloud access token shared by every cloud client of the process.
//
// One instance per process, seeded at start-up with the stored sign-in record's access token
// (empty when there is none) and replaced after each sign-in or token refresh. Safe to use from
// any thread: reads take the shared side of its lock, Set the exclusive side.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace tamblo::clients::middleware {

// How long a token refresh, once sent, may take with the store of its new pair. The cloud uses
// the refresh token up on receipt, so the exchange is not cut short by its caller's context
// (a shutdown): a reply dropped half way would leave a stored pair the cloud no longer takes.
inline constexpr std::chrono::seconds kRefreshExchangeLimit{30};

class TokenStore {
 public:
  explicit TokenStore(std::string token) : token_(std::move(token)) {}

  // The current access token; empty when there is none.
  std::string Get() const {
    std::shared_lock lock(mu_);
    return token_;
  }
  // Replaces the token.
  void Set(std::string token) {
    std::unique_lock lock(mu_);
    token_ = std::move(token);
  }

  // Held by whoever trades the stored token pair for a new one (the refreshing sender, the
  // sign-in service), so that two refreshes never send the same refresh token, which the first
  // one uses up. Recursive: a refresh call refused in turn may reach the refreshing sender on
  // the same thread.
  std::recursive_timed_mutex& refresh_mutex() { return refresh_mu_; }

  // Waits at most timeout for a refresh in flight (one holding refresh_mutex) to have stored its
  // new pair; true when none is in flight any more. The shutdown calls it, so that a pair the
  // cloud has already issued is not lost with the process.
  bool WaitForRefresh(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(refresh_mu_, std::defer_lock);
    return lock.try_lock_for(timeout);
  }

 private:
  std::recursive_timed_mutex refresh_mu_;
  mutable std::shared_mutex mu_;
  std::string token_;
};

inline std::shared_ptr<TokenStore> NewTokenStore(std::string token) {
  return std::make_shared<TokenStore>(std::move(token));
}

}  // namespace tamblo::clients::middleware
