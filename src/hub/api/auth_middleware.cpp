/*
 * Decides whether a request may reach the handlers behind the middleware and records its source on
 * the way. The guard runs its check and the rest of the chain in one try block. The check splits
 * bearer tokens by prefix: one branch needs a single digest lookup, the other verifies the token
 * first and only then reads the auth record. A refusal answers and returns without calling next;
 * success tags the context before next, because later handlers read the source from there.
 */
#include "hub/api/auth_middleware.h"

#include <openssl/crypto.h>

#include <exception>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "hub/analytics/analytics.h"
#include "hub/logger/logger.h"
#include "hub/utils/jwt.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "auth_middleware";

void Refuse(http::ServerResponse& resp, std::string_view message) {
  resp.JSON(401, json::Value{{"error", message}});
}

// Equality of two secrets whose running time does not depend on where they differ.
bool SecretsEqual(std::string_view a, std::string_view b) {
  // The length test must come first, since CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class Guard {
 public:
  explicit Guard(AuthGuardDeps deps) : deps_(std::move(deps)) {}

  // next runs inside this try as well, so what a later handler throws ends in Fail just like an
  // error in the check itself.
  void operator()(http::ServerRequest& req, http::ServerResponse& resp,
                  const http::Next& next) const {
    try {
      Check(req, resp, next);
    } catch (const std::exception& e) {
      Fail(resp, e.what());
    } catch (...) {
      Fail(resp, "unknown exception");
    }
  }

 private:
  static void Fail(http::ServerResponse& resp, std::string_view what) {
    logger::Error(kTag, "Middleware panicked: {}", what);
    // Once the reply was flushed the status can no longer change; the server drops the
    // connection then.
    if (!resp.committed()) {
      // A handler may have set its own Content-Type before it threw, which need not fit the JSON
      // body.
      resp.headers().Del("Content-Type");
      resp.JSON(500, json::Value{{"error", "Internal server error"}});
    }
  }

  void Check(http::ServerRequest& req, http::ServerResponse& resp, const http::Next& next) const {
    logger::Debug(kTag, "Processing request: {} {}", req.method(), req.path());
    std::optional<std::string_view> bearer = BearerToken(req.Header("Authorization"));
    if (!bearer) {
      logger::Warning(kTag, "Missing or malformed Authorization header");
      return Refuse(resp, kErrMissingToken);
    }
    std::string_view token = *bearer;

    // The prefix alone picks the branch: a token with a CLI prefix that is not found is refused
    // here and never tried as a JWT.
    if (IsCliToken(token)) {
      // Only the digest is stored; a failed lookup and an unknown token look the same.
      auto found = deps_.cli_tokens->FindByHash(req.context(), repositories::HashCliToken(token));
      if (!found || !found->has_value()) return Refuse(resp, kErrInvalidCliToken);
      TagSource(req, std::string(analytics::kSourceCLI));
      return next();
    }

    auto data_dir = deps_.files->GetBasePath(utils::kPathTypeData);
    if (!data_dir) {
      logger::Error(kTag, "JWT parsing failed: {}", data_dir.error());
      return Refuse(resp, kErrInvalidToken);
    }
    const Clock& clock = deps_.clock != nullptr ? *deps_.clock : SystemClock();
    // Passing this step is not enough: a signed, unexpired token may have been replaced since,
    // which the stored copy below settles.
    if (auto subject = utils::VerifyLocalJWT(token, *data_dir, clock); !subject) {
      logger::Error(kTag, "JWT parsing failed: {}", subject.error());
      return Refuse(resp, kErrInvalidToken);
    }

    // The four refusals from here on send the same text, so the caller cannot tell them apart; the
    // log says which one applied.
    auto auth = deps_.auths->Get(req.context());
    if (!auth) {
      logger::Error(kTag, "Failed to get auth record: {}", auth.error());
      return Refuse(resp, kErrTokenNotFound);
    }
    if (!auth->has_value()) {
      logger::Warning(kTag, "No auth record found in database");
      return Refuse(resp, kErrTokenNotFound);
    }
    const auto& stored = (*auth)->LocalAccessToken;
    if (!stored.has_value()) {
      logger::Warning(kTag, "Auth record found but LocalAccessToken is nil");
      return Refuse(resp, kErrTokenNotFound);
    }
    if (!SecretsEqual(*stored, token)) {
      logger::Warning(kTag, "Token mismatch with stored token");
      return Refuse(resp, kErrTokenNotFound);
    }
    logger::Debug(kTag, "Authentication successful for {} {}", req.method(), req.path());
    TagSource(req, std::string(analytics::kSourceUI));
    next();
  }

  AuthGuardDeps deps_;
};

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix has 7 characters, so "Bearer " alone is refused and "Bearer x" yields "x". The
  // result points into header and is valid only as long as that text.
  if (header.size() <= kBearer.size() || !header.starts_with(kBearer)) return std::nullopt;
  return header.substr(kBearer.size());
}

bool IsCliToken(std::string_view token) {
  return token.starts_with(kCliTokenPrefix) || token.starts_with(kLegacyCliTokenPrefix);
}

void TagSource(platform::http::ServerRequest& req, const std::string& source) {
  req.SetContext(analytics::WithSource(req.context(), source));
}

platform::http::Middleware AuthMiddleware(AuthGuardDeps deps) { return Guard(std::move(deps)); }

platform::http::Middleware AnalyticsSource(std::string source) {
  // The closure owns the string, so the tag lives as long as the middleware.
  return [source = std::move(source)](platform::http::ServerRequest& req,
                                      platform::http::ServerResponse&,
                                      const platform::http::Next& next) {
    TagSource(req, source);
    next();
  };
}

}  // namespace tamblo::api
