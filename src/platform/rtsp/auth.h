// RTSP authentication: the WWW-Authenticate challenges of a 401 answer and the Authorization
// header that answers them, Basic (RFC 7617) or Digest (RFC 2617 / RFC 7616: MD5, MD5-sess and
// SHA-256, with qop=auth or without qop).
//
// `Authenticator` is made from the user information and the challenges of one 401 answer; it
// answers with the strongest scheme offered (Digest SHA-256, Digest MD5, then Basic) and counts
// the uses of the nonce. Basic is sent only when the server offers nothing else. An
// Authenticator is used by one connection at a time; it is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/rtsp/message.h"

namespace tamblo::platform::rtsp {

// One challenge: its scheme ("Digest", "Basic") and parameters in order, quotes removed.
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a parameter (name compared without regard to case).
  std::optional<std::string_view> Param(std::string_view name) const;
};

// The challenges of one header value ("Digest realm=\"x\", nonce=\"y\", Basic realm=\"x\"").
Result<std::vector<Challenge>> ParseChallenges(std::string_view value);
// The challenges of every WWW-Authenticate header of an answer, in order.
Result<std::vector<Challenge>> ParseChallenges(const Headers& headers);

// "Basic " and the Base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

// Inputs of one Digest computation.
struct DigestInput {
  std::string user;
  std::string password;
  std::string realm;
  std::string nonce;
  std::string algorithm = "MD5";  // "MD5", "MD5-sess", "SHA-256", "SHA-256-sess"
  std::string qop;                // "" (RFC 2069 form) or "auth"
  std::string cnonce;             // used with qop or a -sess algorithm
  uint32_t nonce_count = 1;
  std::string method;
  std::string uri;
};

// The hexadecimal "response" value. Fails for an unsupported algorithm or qop.
Result<std::string> DigestResponse(const DigestInput& in);

class Authenticator {
 public:
  // Chooses the challenge to answer. Fails when none is of a supported scheme. The cnonce
  // source defaults to 16 random hexadecimal digits.
  static Result<Authenticator> New(std::string user, std::string password,
                                   const std::vector<Challenge>& challenges,
                                   std::function<std::string()> cnonce_source = nullptr);

  // The Authorization header value for one request; each call with Digest uses the next nonce
  // count.
  Result<std::string> Authorization(std::string_view method, std::string_view uri);

  // True when answering with Digest.
  bool digest() const { return digest_; }

 private:
  Authenticator() = default;

  std::string user_;
  std::string password_;
  bool digest_ = false;
  std::string realm_;
  std::string nonce_;
  std::string opaque_;
  std::optional<std::string> algorithm_;  // as the server named it; unset when not given
  std::string qop_;                       // "auth" or ""
  uint32_t nonce_count_ = 0;
  std::function<std::string()> cnonce_source_;
};

}  // namespace tamblo::platform::rtsp
