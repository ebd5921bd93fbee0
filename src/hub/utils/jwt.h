// Local access tokens: the short-lived signed tokens the dashboard presents after a local
// sign-in.
//
// A token is a JSON Web Token signed with HMAC-SHA256 (compact form, base64url without
// padding): header {"alg":"HS256","typ":"JWT"}, claims "sub" (the user's ID), "iat" (time of
// signing) and "exp" (one hour later), both whole seconds since the Unix epoch.
//
// Signing and verifying take their key from one rule, `LocalSigningKey`: the environment
// variable JWT_SECRET when it is set and not empty (read on every call), otherwise the
// installation's own key, a random key made on first use and kept in the file "jwt_secret"
// (owner-only permissions) in the folder the caller names, normally the data folder. No key is
// built into the program.
//
// All functions may be called from any thread; concurrent first uses agree on one key file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tamblo::utils {

// File name of the installation's signing key inside the key folder.
inline constexpr char kSigningKeyFileName[] = "jwt_secret";
// How long a local token is valid.
inline constexpr std::chrono::seconds kLocalTokenLifetime{3600};

// Verification failures, recognised with errors::Is.
inline const Error ErrTokenMalformed = errors::New("token is malformed");
inline const Error ErrTokenUnverifiable = errors::New("token is unverifiable");
inline const Error ErrTokenSignatureInvalid = errors::New("token signature is invalid");
inline const Error ErrTokenExpired = errors::New("token is expired");
inline const Error ErrTokenInvalidClaims = errors::New("token has invalid claims");

struct SigningKey {
  std::string secret;             // the HMAC key bytes
  bool from_environment = false;  // true: JWT_SECRET; false: the installation's key file
};

// The key that signs and verifies local tokens: JWT_SECRET, or the content of
// dir/jwt_secret, which is created (64 hex digits from 32 random bytes, mode 0600) when
// missing. Fails when the key file cannot be read or created, or is empty.
Result<SigningKey> LocalSigningKey(const std::filesystem::path& dir);

// A token for subject valid for one hour from clock's now, signed with LocalSigningKey(key_dir).
// Logs a warning (tag "jwt_util") when JWT_SECRET is not set. Two tokens made within the same
// second for the same subject and key are identical.
Result<std::string> GenerateLocalJWT(std::string_view subject, const std::filesystem::path& key_dir,
                                     const Clock& clock = SystemClock());

// The subject of token when it is a well-formed HS256 token signed with
// LocalSigningKey(key_dir) whose "exp" lies after clock's now. Fails with an error wrapping
// one of the sentinels above, or with the key lookup's error.
Result<std::string> VerifyLocalJWT(std::string_view token, const std::filesystem::path& key_dir,
                                   const Clock& clock = SystemClock());

}  // namespace tamblo::utils
