// The hub's sign-in: the cloud account that owns the hub, and the local sign-in with which the
// dashboard and the command line reach the local API.
//
// One cloud account owns a hub. The first successful sign-in (through the cloud) stores that
// account's user row with a bcrypt hash of the password; every later sign-in is checked against
// that hash, so the hub keeps working without the cloud once it has been signed in. After a
// local check the cloud tokens are refreshed, else the cloud sign-in is repeated, and when both
// fail the hub goes on offline. A second account cannot sign in: the hub answers "unauthorized:
// this hub is registered to a different user".
//
// Stored state is the one auth record (cloud access and refresh token, the local access token
// last issued) and the user row; the process-wide TokenStore holds the cloud access token the
// cloud clients send. The cloud tokens change only through a cloud sign-in or a refresh; a
// refresh reply without a refresh token keeps the stored one.
//
// Every failure of LocalLogin and VerifyCredentials is one of the sign-in failures below: an
// error with the failure's text that wraps the failure (errors::Is) and its cause, so a caller
// may show the text (SignInFailureOf); the cause is logged (tag "auth_service") and kept in the
// error's chain. Neither a
// password nor a token is ever logged. A refused credential (a wrong password, another account
// than the hub's, the cloud's refusal of a first sign-in) wraps ErrCredentialsRefused; a first
// sign-in that the cloud could not take wraps one of ErrCloudUnreachable, ErrCloudTimeout or
// ErrCloudFailed instead, whose text names the cause class, so that a caller neither takes it
// for a wrong password nor counts it as a guess.
//
// ChangePassword checks the current password against the stored hash before the cloud is asked,
// so a caller that only knows the hub's address cannot change the account's password.
//
// Logout leaves no token usable: it empties the TokenStore and deletes the auth record (cloud
// tokens and local access token). The user row and its hash stay, so a later local sign-in still
// works.
//
// Safe to use from any thread. The service has no lock of its own: concurrent writers of the
// auth record each write in their own statement or unit of work, and the last write wins. The
// background sync a local sign-in starts is owned by the service; destroying the service cancels
// and joins it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/clients/core_clients.h"
#include "hub/clients/middleware/token_store.h"
#include "hub/notifications/notifier.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/user_repository.h"
#include "hub/services/hub_services.h"
#include "hub/services/user_service.h"
#include "hub/session/session.h"

namespace tamblo::services {

// The failures of sign-in. A refused credential is kUnauthenticated and also wraps
// ErrCredentialsRefused:
inline const Error ErrDifferentUser = errors::New(
    errors::Kind::kUnauthenticated, "unauthorized: this hub is registered to a different user");
inline const Error ErrWrongCredentials =
    errors::New(errors::Kind::kUnauthenticated, "invalid credentials");
// A fault of the hub on the way, kInternal:
inline const Error ErrCheckUser =
    errors::New(errors::Kind::kInternal, "internal error: could not check for existing user");
inline const Error ErrFetchProfile =
    errors::New(errors::Kind::kInternal, "internal error: could not fetch user profile");
inline const Error ErrHashPassword =
    errors::New(errors::Kind::kInternal, "internal error: password hash failed");
inline const Error ErrStoreUser =
    errors::New(errors::Kind::kInternal, "internal error: could not store user");
inline const Error ErrFindUser =
    errors::New(errors::Kind::kInternal, "internal error: could not find user");
inline const Error ErrGenerateToken =
    errors::New(errors::Kind::kInternal, "internal error: could not generate token");
inline const Error ErrGetAuth =
    errors::New(errors::Kind::kInternal, "internal error: could not get auth record");
inline const Error ErrUpdateAuth =
    errors::New(errors::Kind::kInternal, "internal error: could not update auth record");
inline const Error ErrCreateAuth =
    errors::New(errors::Kind::kInternal, "internal error: could not create auth record");
// The fixed failure texts of the token refresh and of the password change.
inline constexpr char kErrNoAuthRecord[] = "no auth record found";
inline constexpr char kErrNoTokensToRefresh[] = "no backend tokens available to refresh";
inline constexpr char kErrSamePassword[] =
    "new password cannot be the same as the current password";
inline constexpr char kErrPasswordTooShort[] = "new password must be at least 6 characters long";
inline constexpr char kErrNoUserSignedIn[] = "no user is signed in on this hub";
inline constexpr char kErrWrongCurrentPassword[] = "current password is incorrect";

// Wrapped by the failures of a sign-in whose credentials were refused (kUnauthenticated).
inline const Error ErrCredentialsRefused =
    errors::New(errors::Kind::kUnauthenticated, "credentials refused");
// The failures of a first sign-in that the cloud caused, one per cause class, each kUnavailable;
// the error returned has the class's text and wraps the class and the cause. The cloud could
// not be connected to (or dropped the connection):
inline const Error ErrCloudUnreachable =
    errors::New(errors::Kind::kUnavailable, "cloud unreachable: could not connect to Tamblo cloud");
// The cloud did not answer within the request's time limit:
inline const Error ErrCloudTimeout =
    errors::New(errors::Kind::kUnavailable, "cloud timeout: Tamblo cloud did not answer in time");
// The cloud answered with a failure, or with a reply the sign-in cannot use (the sign-in or the
// profile read):
inline const Error ErrCloudFailed =
    errors::New(errors::Kind::kUnavailable,
                "cloud error: Tamblo cloud failed or sent an answer that cannot be used");

// The cost of the stored password hashes.
inline constexpr int kPasswordHashCost = 10;

struct AuthServiceDeps {
  std::shared_ptr<session::Session> session;                        // required
  std::shared_ptr<repositories::AuthRepository> auths;              // required
  std::shared_ptr<repositories::UserRepository> users;              // required
  std::shared_ptr<clients::AuthClient> client;                      // required
  std::shared_ptr<clients::middleware::TokenStore> tokens;          // required
  std::shared_ptr<UserService> user_service;                        // required
  std::shared_ptr<SyncService> sync;                                // none: no sync after sign-in
  std::shared_ptr<notifications::Notifier> bus;                     // none: no "user_logged_in"
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;  // none: no usage events
  // The folder of the local signing key (utils::LocalSigningKey), normally the data folder.
  std::filesystem::path key_dir;
  // Issue time of local access tokens; the system clock when null. Must outlive the service.
  const Clock* clock = nullptr;
};

// The full contract of the hub's sign-in (the interface is services::AuthService):
//   Login           cloud sign-in; the reply's tokens replace the auth record (the local access
//                   token is dropped until the next local sign-in) and the access token goes into
//                   the TokenStore. The cloud client's error unchanged.
//   RefreshToken    the stored tokens traded for new ones: kErrNoAuthRecord, kErrNoTokensToRefresh,
//                   or the cloud client's error.
//   LocalLogin      see the file comment; returns the new local access token (one hour), stored
//                   as the only one the local API accepts, and announces "user_logged_in".
//   VerifyCredentials  the password checked against the stored hash; for an e-mail not stored
//                   the whole LocalLogin runs (first sign-in), and only its error is returned.
//                   A hub that holds no cloud access token (signed out by the cloud, or signed in
//                   offline) is signed in to the cloud again and "user_logged_in" announced; a
//                   failure of that only leaves the hub offline.
//   ChangePassword  kErrSamePassword, kErrPasswordTooShort, kErrNoUserSignedIn,
//                   kErrWrongCurrentPassword, then the cloud's refusal unchanged; on success the
//                   new hash is stored. The same, the short and the wrong current password wrap
//                   models::ErrInvalidInput: the caller's input, not a fault of the hub.
//   Logout          runs the before-logout hook, empties the TokenStore, deletes the auth record
//                   (repositories::ErrAuthNotFound when there is none).
std::shared_ptr<AuthService> NewAuthService(AuthServiceDeps deps);

// The sign-in failure (ErrDifferentUser, ErrWrongCredentials, ErrCheckUser ... ErrCreateAuth)
// that err is or wraps, whose text a caller may show, or nullptr: for any other error (a cloud
// class, a cause from elsewhere) the caller shows a text of its own.
const Error* SignInFailureOf(const Error& err);

// "network" when err's chain holds a network failure, a request time-out or a passed deadline,
// else "rejected".
std::string LoginFailureReason(const Error& err);

// The cause class of a failed cloud call of a sign-in (clients::CloudFaultOf): ErrCloudTimeout
// for a time-out, a passed deadline or the cloud's 504, ErrCloudUnreachable for a network
// failure, else ErrCloudFailed.
const Error& CloudFailureClass(const Error& err);

}  // namespace tamblo::services
