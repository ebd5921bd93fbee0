// The hub's clients of the core cloud API: sign-in and tokens, the ICE servers of the remote
// configuration, installation registration, presigned upload addresses for diagnostics archives
// and thumbnails with the uploads themselves, and the signed-in user's profile.
//
//   auto auth = clients::NewAuthClient(core);   // core: the main core client with responses
//   TAMBLO_ASSIGN_OR_RETURN(models::Auth tokens, auth->Login(ctx, email, password));
//
// Each client turns the generated reply records into the program's own records and every
// failure into one error with a fixed wording: "<operation> request failed: <cause>" when the
// call itself failed, "<operation> failed with status <code>: <body>" for a refused one, and a
// missing-body error for an accepted reply without the record. ID arguments are checked before
// anything is sent. Nothing here logs or retries: the core client's senders have logged the
// call and repeated it once after a refused token.
//
// The two uploads to presigned storage addresses never go through the core client: each uses a
// plain HTTP client of its own, so no token, no cloud header and no request log reaches the
// storage host.
//
// Every client holds only the shared core client and may be used from any number of threads.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/core_api/core_api.gen.h"
#include "hub/models/records.h"
#include "platform/httpclient/client.h"

namespace tamblo::clients {

// "not signed in to Tamblo cloud"
extern const Error ErrNotSignedIn;
// "hub installation is not registered to the signed-in Tamblo cloud account"
extern const Error ErrInstallationNotRegistered;
// Wrapped by the error of a sign-in that the cloud refused for its e-mail or password (401 or
// 403), as opposed to one the cloud failed to answer. Kind kUnauthenticated; the status error
// (its CloudStatus) is wrapped as well.
extern const Error ErrSignInRefused;

using CoreClient = std::shared_ptr<const core_api::ClientWithResponses>;

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  // Signs in with e-mail and password; the Auth holds only the two cloud tokens. A refusal of
  // the credentials wraps ErrSignInRefused; an accepted reply without an access token fails
  // ("login response missing access token").
  virtual Result<models::Auth> Login(const Context& ctx, const std::string& email,
                                     const std::string& password) const = 0;
  // A new token pair for the given one; fails without a call when both are empty.
  virtual Result<models::Auth> RefreshToken(const Context& ctx, const std::string& refresh_token,
                                            const std::string& access_token) const = 0;
  virtual Status ChangePassword(const Context& ctx, const std::string& current_password,
                                const std::string& new_password) const = 0;
};

// One ICE server of live view.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;

  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

class ConfigClient {
 public:
  virtual ~ConfigClient() = default;
  // The remote configuration's ICE servers, in its order; empty when it lists none.
  virtual Result<std::vector<ICEServer>> GetICEServers(const Context& ctx) const = 0;
};

class InstallationClient {
 public:
  virtual ~InstallationClient() = default;
  // Registers installation with the account; the cloud's record when it answers with one, else
  // installation unchanged.
  virtual Result<models::Installation> UpdateInstallation(
      const Context& ctx, const models::Installation& installation) const = 0;
};

class LogsClient {
 public:
  virtual ~LogsClient() = default;
  // A presigned address for the diagnostics archive of installation_id (UUID text).
  // ErrNotSignedIn when the cloud refuses the token (a 401, or the refreshing sender's
  // middleware::ErrUnauthorized, which the error also wraps), ErrInstallationNotRegistered on a
  // 404.
  virtual Result<std::string> GetUploadURL(const Context& ctx,
                                           const std::string& installation_id) const = 0;
  // PUTs size bytes of body to url as "application/zip", streamed, within 15 minutes.
  virtual Status Upload(const Context& ctx, const std::string& url, std::istream& body,
                        uint64_t size) const = 0;
};

class ThumbnailsClient {
 public:
  virtual ~ThumbnailsClient() = default;
  // A presigned address for a channel's thumbnail (device and channel IDs as UUID text).
  virtual Result<std::string> GetUploadURL(const Context& ctx, const std::string& device_id,
                                           const std::string& channel_id,
                                           const std::string& file_name) const = 0;
  // PUTs the JPEG file at path to url as "image/jpeg".
  virtual Status UploadToURL(const Context& ctx, const std::string& url,
                             const std::string& path) const = 0;
};

class UserClient {
 public:
  virtual ~UserClient() = default;
  // The signed-in user's profile.
  virtual Result<models::User> GetUserProfile(const Context& ctx) const = 0;
};

// How the presigned uploads send; tests give a CA bundle. Never verification off.
struct UploadOptions {
  std::string ca_file;  // PEM bundle trusted in place of the system's; empty: the system's
  std::shared_ptr<platform::http::Client> http;  // default: a new libcurl client
};

// Sign-in and refresh go through tokens (core when null): a client whose sender does not refresh
// on 401, since a refused sign-in or refresh is no expired token. The password change, which
// needs the account's token, goes through core.
std::shared_ptr<AuthClient> NewAuthClient(CoreClient core, CoreClient tokens = nullptr);
std::shared_ptr<ConfigClient> NewConfigClient(CoreClient core);
std::shared_ptr<InstallationClient> NewInstallationClient(CoreClient core);
std::shared_ptr<LogsClient> NewLogsClient(CoreClient core, UploadOptions uploads = {});
std::shared_ptr<ThumbnailsClient> NewThumbnailsClient(CoreClient core, UploadOptions uploads = {});
std::shared_ptr<UserClient> NewUserClient(CoreClient core);

// The wire form of an installation (the push tokens always null, lastUsedDate never sent, an
// ID that is not a UUID sent as the nil UUID) and back.
core_api::InstallationDto InstallationToDto(const models::Installation& installation);
models::Installation InstallationDtoToModel(const core_api::InstallationDto& dto);
// The user of a profile reply.
models::User UserDtoToModel(const core_api::UserDto& dto);
// The address of a presigned-URL reply: the decoded JSON text when there is a non-empty one,
// else the raw body without surrounding white space and double quotes.
std::string PresignedURLFromResponse(const std::optional<std::string>& decoded,
                                     std::string_view body);

}  // namespace tamblo::clients
