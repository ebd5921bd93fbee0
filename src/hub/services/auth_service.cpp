#include "hub/services/auth_service.h"

#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/clients/runtime/codec.h"
#include "hub/clients/service_calls.h"
#include "hub/database/sqlite.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/utils/jwt.h"
#include "platform/httpclient/client.h"

namespace tamblo::services {
namespace {

constexpr char kTag[] = "auth_service";
constexpr size_t kMinPasswordLength = 6;

// A sign-in failure: its text, recognisable by it (and of its kind, which comes first in the
// chain), keeping cause in its chain.
Error Fixed(const Error& failure, const Error& cause) {
  return errors::WithCause(failure.message(), errors::Join({failure, cause}).error());
}

// A fixed text of the token refresh or the password change that keeps cause in its chain.
Error Fixed(const char* text, const Error& cause) { return errors::WithCause(text, cause); }

// A refused credential: the failure's text, recognisable by it and by ErrCredentialsRefused.
Error Refused(const Error& failure) {
  return errors::WithCause(failure.message(),
                           errors::Join({failure, ErrCredentialsRefused}).error());
}
Error Refused(const Error& failure, const Error& cause) {
  return errors::WithCause(failure.message(),
                           errors::Join({failure, ErrCredentialsRefused, cause}).error());
}

// A failure of the cloud during a sign-in: the text of its cause class, recognisable by that
// class (and of its kind), keeping cause in its chain.
Error CloudFailure(const Error& cause) {
  const Error& cause_class = CloudFailureClass(cause);
  return errors::WithCause(cause_class.message(), errors::Join({cause_class, cause}).error());
}

analytics::Properties AnalyticsProfile(const models::User& user) {
  analytics::Properties props{{"$email", user.Email}};
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value.has_value() && !value->empty()) props[key] = *value;
  };
  put("$name", user.Name);
  put("$first_name", user.FirstName);
  put("$last_name", user.LastName);
  put("country", user.Country);
  put("city", user.City);
  return props;
}

class AuthServiceImpl final : public AuthService {
 public:
  explicit AuthServiceImpl(AuthServiceDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    background_ = ctx;
    cancel_background_ = cancel;
  }

  ~AuthServiceImpl() override {
    cancel_background_();
    background_tasks_.Wait();
  }

  Result<models::Auth> Login(const Context& ctx, const std::string& email,
                             const std::string& password) override {
    logger::Info(kTag, "Logging in with email: {}", email);
    auto reply = deps_.client->Login(ctx, email, password);
    if (!reply) {
      logger::Error(kTag, "Failed to login: {}", reply.error());
      return reply.error();
    }
    logger::Info(kTag, "Login successful");
    models::Auth record = *std::move(reply);
    record.ID.clear();
    if (record.AccessToken.has_value()) deps_.tokens->Set(*record.AccessToken);
    TAMBLO_RETURN_IF_ERROR(deps_.session->Transaction(
        ctx, [&](const Context& tx) { return deps_.auths->Save(tx, record); }));
    return record;
  }

  Status Logout(const Context& ctx) override {
    if (auto hook = BeforeLogout(); hook) hook();
    // The cloud clients stop sending the account's token at once, whatever the store says.
    deps_.tokens->Set("");
    TAMBLO_RETURN_IF_ERROR(deps_.session->Transaction(
        ctx, [&](const Context& tx) { return deps_.auths->Delete(tx); }));
    if (deps_.analytics != nullptr) {
      deps_.analytics->Track(ctx, analytics::events::kUserLogout, {});
      deps_.analytics->Reset();
    }
    return OkStatus();
  }

  void SetBeforeLogout(std::function<void()> hook) override {
    std::lock_guard lock(mu_);
    before_logout_ = std::move(hook);
  }

  Result<models::Auth> RefreshToken(const Context& ctx) override {
    // One refresh at a time in the process: the refresh token sent is used up by the cloud.
    std::lock_guard lock(deps_.tokens->refresh_mutex());
    TAMBLO_ASSIGN_OR_RETURN(std::optional<models::Auth> stored, deps_.auths->Get(ctx));
    if (!stored.has_value()) return errors::New(kErrNoAuthRecord);
    models::Auth record = *std::move(stored);
    if (record.RefreshToken.value_or("").empty() || record.AccessToken.value_or("").empty()) {
      return errors::New(kErrNoTokensToRefresh);
    }
    // The cloud uses the refresh token up as it receives it: once sent, the exchange and the
    // store of its new pair run to their end (within a bound) even when ctx ends meanwhile, as
    // it does at shutdown, or the stored pair would no longer be accepted.
    auto [exchange, cancel] =
        ctx.WithoutCancel().WithTimeout(clients::middleware::kRefreshExchangeLimit);
    TAMBLO_ASSIGN_OR_RETURN(
        models::Auth fresh,
        deps_.client->RefreshToken(exchange, *record.RefreshToken, *record.AccessToken));
    record.AccessToken = fresh.AccessToken;
    // A reply without a refresh token leaves the stored one valid: keep it, or the next
    // refresh would have nothing to send.
    if (fresh.RefreshToken.has_value() && !fresh.RefreshToken->empty()) {
      record.RefreshToken = fresh.RefreshToken;
    }
    if (record.AccessToken.has_value()) deps_.tokens->Set(*record.AccessToken);
    TAMBLO_RETURN_IF_ERROR(deps_.session->Transaction(
        exchange, [&](const Context& tx) { return deps_.auths->Save(tx, record); }));
    return record;
  }

  Result<std::string> LocalLogin(const Context& ctx, const std::string& email,
                                 const std::string& password) override {
    auto current = deps_.users->GetCurrentUser(ctx);
    if (!current && !errors::Is(current.error(), models::ErrRecordNotFound)) {
      logger::Error(kTag, "Failed to check for existing user: {}", current.error());
      return Fixed(ErrCheckUser, current.error());
    }
    if (current && !current->Email.empty() && !text::EqualsIgnoreCase(current->Email, email)) {
      logger::Warning(kTag, "Blocked login attempt for {} (registered to {})", email,
                      current->Email);
      return Refused(ErrDifferentUser);
    }
    auto user = deps_.users->FindByEmail(ctx, email);
    if (!user) return PerformFirstTimeLogin(ctx, email, password);
    auto match = deps_.users->VerifyPassword(ctx, email, password);
    if (!match) {
      logger::Error(kTag, "Password verification failed: {}", match.error());
      return Refused(ErrWrongCredentials, match.error());
    }
    if (!*match) return Refused(ErrWrongCredentials);
    return PerformLocalLoginWithRefresh(ctx, email, password);
  }

  Status VerifyCredentials(const Context& ctx, const std::string& email,
                           const std::string& password) override {
    auto user = deps_.users->FindByEmail(ctx, email);
    if (!user) {
      TAMBLO_RETURN_IF_ERROR(LocalLogin(ctx, email, password));
      return OkStatus();
    }
    auto match = deps_.users->VerifyPassword(ctx, email, password);
    if (!match) {
      logger::Error(kTag, "Password verification failed: {}", match.error());
      return Refused(ErrWrongCredentials, match.error());
    }
    if (!*match) return Refused(ErrWrongCredentials);
    TrackLogin(ctx, *user, "cli_token");
    SignInToTheCloudAgainWhenSignedOut(ctx, *user, email, password);
    return OkStatus();
  }

  Status ChangePassword(const Context& ctx, const std::string& current_password,
                        const std::string& new_password) override {
    logger::Info(kTag, "Changing password for user");
    // The refusals of what the caller sent wrap models::ErrInvalidInput, so that they are
    // answered as the caller's fault with their own text.
    if (new_password == current_password) return Fixed(kErrSamePassword, models::ErrInvalidInput);
    if (new_password.size() < kMinPasswordLength) {
      return Fixed(kErrPasswordTooShort, models::ErrInvalidInput);
    }
    auto user = deps_.users->GetCurrentUser(ctx);
    if (!user) {
      logger::Error(kTag, "Failed to get current user: {}", user.error());
      return Fixed(kErrNoUserSignedIn, user.error());
    }
    // The current password is the credential of this operation: check it here before the
    // cloud is asked.
    auto match = deps_.users->VerifyPassword(ctx, user->Email, current_password);
    if (!match) {
      logger::Error(kTag, "Password verification failed: {}", match.error());
      return Fixed(kErrWrongCurrentPassword, match.error());
    }
    if (!*match) return Fixed(kErrWrongCurrentPassword, models::ErrInvalidInput);
    if (auto s = deps_.client->ChangePassword(ctx, current_password, new_password); !s) {
      logger::Error(kTag, "Failed to change password: {}", s.error());
      return s.error();
    }
    auto hash = repositories::HashBcryptPassword(new_password, kPasswordHashCost);
    if (!hash) {
      logger::Error(kTag, "Failed to hash new password: {}", hash.error());
      return hash.error();
    }
    user->Password = *std::move(hash);
    if (auto s = deps_.users->Update(ctx, *user); !s) {
      logger::Error(kTag, "Failed to update user: {}", s.error());
      return s.error();
    }
    return OkStatus();
  }

 private:
  std::function<void()> BeforeLogout() const {
    std::lock_guard lock(mu_);
    return before_logout_;
  }

  Result<std::string> PerformFirstTimeLogin(const Context& ctx, const std::string& email,
                                            const std::string& password) {
    logger::Debug(kTag, "User not found locally, contacting backend for login...");
    if (auto auth = Login(ctx, email, password); !auth) {
      logger::Error(kTag, "Backend login failed: {}", auth.error());
      if (deps_.analytics != nullptr) {
        deps_.analytics->Track(ctx, analytics::events::kLoginFailed,
                               {{"reason", LoginFailureReason(auth.error())}});
      }
      // Only the account's own refusal is a wrong password; an e-mail the cloud client
      // refuses to send is one the account cannot have. Anything else is the cloud's failure.
      if (errors::Is(auth.error(), clients::ErrSignInRefused) ||
          errors::Is(auth.error(), clients::runtime::ErrInvalidEmail)) {
        return Refused(ErrWrongCredentials, auth.error());
      }
      return CloudFailure(auth.error());
    }
    // Until the user is stored the hub is not claimed: a failure on the way drops the cloud
    // sign-in again, so that no account's tokens are left on a hub that has no owner.
    auto user = deps_.user_service->FetchUserProfile(ctx);
    if (!user) {
      logger::Error(kTag, "Failed to fetch user profile after login: {}", user.error());
      // The profile comes from the cloud and is then stored: only the store's own failure is
      // the hub's.
      Error err = errors::As<database::SQLiteError>(user.error()) != nullptr
                      ? Fixed(ErrFetchProfile, user.error())
                      : CloudFailure(user.error());
      return ForgetCloudSignIn(ctx, std::move(err));
    }
    auto hash = repositories::HashBcryptPassword(password, kPasswordHashCost);
    if (!hash) {
      logger::Error(kTag, "Failed to hash password: {}", hash.error());
      return ForgetCloudSignIn(ctx, Fixed(ErrHashPassword, hash.error()));
    }
    user->Password = *std::move(hash);
    if (auto s = deps_.users->CreateOrUpdate(ctx, *user); !s) {
      logger::Error(kTag, "Failed to store user locally: {}", s.error());
      return ForgetCloudSignIn(ctx, Fixed(ErrStoreUser, s.error()));
    }
    TrackLogin(ctx, *user, "online");
    TAMBLO_ASSIGN_OR_RETURN(std::string token, GenerateAndStoreLocalJWT(ctx, *user));
    AnnounceLogin(user->ID, email);
    return token;
  }

  // Drops the tokens of a cloud sign-in that did not end in a claimed hub; returns err.
  Error ForgetCloudSignIn(const Context& ctx, Error err) {
    deps_.tokens->Set("");
    if (auto s = deps_.auths->Delete(ctx);
        !s && !errors::Is(s.error(), repositories::ErrAuthNotFound)) {
      logger::Error(kTag, "Failed to drop the cloud sign-in: {}", s.error());
    }
    return err;
  }

  Result<std::string> PerformLocalLoginWithRefresh(const Context& ctx, const std::string& email,
                                                   const std::string& password) {
    auto user = deps_.users->FindByEmail(ctx, email);
    if (!user) {
      logger::Error(kTag, "Failed to find user by email: {}", user.error());
      return Fixed(ErrFindUser, user.error());
    }
    logger::Debug(kTag, "Attempting to refresh access token for user: {}", email);
    if (auto refreshed = RefreshToken(ctx); refreshed) {
      logger::Info(kTag, "Token refresh successful for user: {}", email);
    } else {
      logger::Debug(kTag, "Token refresh failed, attempting automatic re-login: {}",
                    refreshed.error());
      if (auto again = PerformAutoReLogin(ctx, email, password); again) {
        logger::Info(kTag, "Automatic re-login successful for user: {}", email);
      } else {
        logger::Debug(kTag, "Automatic re-login also failed, continuing in offline mode: {}",
                      again.error());
      }
    }
    TAMBLO_ASSIGN_OR_RETURN(std::string token, GenerateAndStoreLocalJWT(ctx, *user));
    if (deps_.sync != nullptr) {
      background_tasks_.Go("auth-sync", [sync = deps_.sync, ctx = background_] {
        if (auto s = sync->Sync(ctx, false); !s) {
          logger::Info(kTag, "Data sync failed (offline mode): {}", s.error());
        }
      });
    }
    AnnounceLogin(user->ID, email);
    TrackLogin(ctx, *user, "local");
    return token;
  }

  // After the cloud's "Logout" (or an offline sign-in) the hub holds no cloud access token, and
  // a sign-in against the stored hash alone would leave it signed out of the cloud for good:
  // the cloud sign-in is made again with the password just checked, and announced, so that the
  // cloud channel, the sync and the uploads come back. Its failure only keeps the hub offline.
  // The dashboard's local access token, when one is stored, is kept.
  void SignInToTheCloudAgainWhenSignedOut(const Context& ctx, const models::User& user,
                                          const std::string& email, const std::string& password) {
    auto stored = deps_.auths->Get(ctx);
    if (!stored) {
      logger::Error(kTag, "Failed to get auth record: {}", stored.error());
      return;
    }
    if (stored->has_value() && !(*stored)->AccessToken.value_or("").empty()) return;
    const std::optional<std::string> local_token =
        stored->has_value() ? (*stored)->LocalAccessToken : std::nullopt;
    logger::Debug(kTag, "No cloud session stored, signing in to the cloud again for user: {}",
                  email);
    if (auto again = PerformAutoReLogin(ctx, email, password); !again) {
      logger::Debug(kTag, "Cloud sign-in failed, continuing in offline mode: {}", again.error());
      return;
    }
    if (local_token.has_value()) {
      auto signed_in = deps_.auths->Get(ctx);
      if (signed_in && signed_in->has_value()) {
        models::Auth record = **signed_in;
        record.LocalAccessToken = local_token;
        if (auto s = deps_.auths->Save(ctx, record); !s) {
          logger::Error(kTag, "Failed to update auth record with local JWT: {}", s.error());
        }
      }
    }
    AnnounceLogin(user.ID, email);
  }

  Status PerformAutoReLogin(const Context& ctx, const std::string& email,
                            const std::string& password) {
    logger::Debug(kTag, "Performing automatic re-login for user: {}", email);
    if (auto auth = Login(ctx, email, password); !auth) {
      logger::Error(kTag, "Automatic re-login failed: {}", auth.error());
      return auth.error();
    }
    return OkStatus();
  }

  Result<std::string> GenerateAndStoreLocalJWT(const Context& ctx, const models::User& user) {
    auto token = utils::GenerateLocalJWT(user.ID, deps_.key_dir, clock_);
    if (!token) {
      logger::Error(kTag, "Failed to generate local JWT: {}", token.error());
      return Fixed(ErrGenerateToken, token.error());
    }
    auto stored = deps_.auths->Get(ctx);
    if (!stored) {
      logger::Error(kTag, "Failed to get auth record: {}", stored.error());
      return Fixed(ErrGetAuth, stored.error());
    }
    if (stored->has_value()) {
      models::Auth record = **stored;
      record.LocalAccessToken = *token;
      if (auto s = deps_.auths->Save(ctx, record); !s) {
        logger::Error(kTag, "Failed to update auth record with local JWT: {}", s.error());
        return Fixed(ErrUpdateAuth, s.error());
      }
      return token;
    }
    logger::Debug(kTag, "No auth record found, creating new one for user: {}", user.ID);
    models::Auth record;
    record.LocalAccessToken = *token;
    if (auto s = deps_.auths->Save(ctx, record); !s) {
      logger::Error(kTag, "Failed to create auth record with local JWT: {}", s.error());
      return Fixed(ErrCreateAuth, s.error());
    }
    return token;
  }

  void AnnounceLogin(const std::string& user_id, const std::string& email) {
    if (deps_.bus == nullptr) return;
    deps_.bus->Publish(
        {notifications::EventUserLoggedIn, notifications::UserLoggedInPayload{user_id, email}});
    logger::Info(kTag, "Published UserLoggedIn event for user: {}", email);
  }

  void TrackLogin(const Context& ctx, const models::User& user, const char* mode) {
    if (deps_.analytics == nullptr) return;
    deps_.analytics->Identify(ctx, user.ID, AnalyticsProfile(user));
    deps_.analytics->Track(ctx, analytics::events::kUserLogin, {{"login_mode", mode}});
  }

  const AuthServiceDeps deps_;
  const Clock& clock_;
  Context background_;
  CancelFunc cancel_background_;
  TaskGroup background_tasks_;
  mutable std::mutex mu_;  // guards before_logout_
  std::function<void()> before_logout_;
};

}  // namespace

std::shared_ptr<AuthService> NewAuthService(AuthServiceDeps deps) {
  return std::make_shared<AuthServiceImpl>(std::move(deps));
}

const Error& CloudFailureClass(const Error& err) {
  switch (clients::CloudFaultOf(err)) {
    case clients::CloudFault::kTimeout:
      return ErrCloudTimeout;
    case clients::CloudFault::kUnreachable:
      return ErrCloudUnreachable;
    default:
      return ErrCloudFailed;
  }
}

const Error* SignInFailureOf(const Error& err) {
  static const Error* const kFailures[] = {
      &ErrWrongCredentials, &ErrDifferentUser, &ErrCheckUser,
      &ErrFetchProfile,       &ErrHashPassword,  &ErrStoreUser,
      &ErrFindUser,           &ErrGenerateToken, &ErrGetAuth,
      &ErrUpdateAuth,         &ErrCreateAuth,
  };
  for (const Error* failure : kFailures) {
    if (errors::Is(err, *failure)) return failure;
  }
  return nullptr;
}

std::string LoginFailureReason(const Error& err) {
  const bool network = errors::Is(err, platform::http::ErrNetwork) ||
                       errors::Is(err, platform::http::ErrTimeout) ||
                       errors::Is(err, errors::DeadlineExceeded);
  return network ? "network" : "rejected";
}

}  // namespace tamblo::services
