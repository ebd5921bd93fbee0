/*
 * Talks to the cloud's core API on behalf of the hub and turns replies into model structs or
 * errors. The concrete classes are hidden in the unnamed namespace, and callers get them as shared
 * pointers to their interfaces from the New functions at the end. A typical method sends the
 * request, then checks for a failed request, then the status and then the body, since the reply
 * may be dereferenced only once it holds a value. Uploads take two calls: GetUploadURL obtains a
 * presigned URL, then Upload or UploadToURL sends the bytes there through a separate HTTP client.
 * Tokens are handed back to the caller, not stored.
 */
#include "hub/clients/core_clients.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "hub/clients/middleware/refresh_doer.h"
#include "hub/clients/runtime/codec.h"
#include "hub/clients/service_calls.h"

namespace tamblo::clients {

// Returned when the cloud answers a logs upload URL request with 401, and put in front of the
// middleware's error when the token was already refused there.
const Error ErrNotSignedIn = errors::New("not signed in to Tamblo cloud");
// Stands for a 404 on the logs upload URL request; the ID that was asked for is added to the text.
const Error ErrInstallationNotRegistered =
    errors::New("hub installation is not registered to the signed-in Tamblo cloud account");
// Joined into the error of a login that got 401 or 403, so a caller can tell wrong credentials
// from an outage. Other statuses do not carry it.
const Error ErrSignInRefused =
    errors::New(errors::Kind::kUnauthenticated, "the cloud refused the e-mail or password");

namespace {

namespace http = platform::http;
namespace runtime = clients::runtime;

// A UUID argument, or "invalid <what> ID "<text>": <why>".
Result<runtime::UUID> ParseID(std::string_view what, const std::string& text) {
  auto id = ParseUUID(text);
  if (!id) {
    // The parser's reason goes into the text, while ErrInvalidID becomes the cause, so callers can
    // test for a bad ID without matching the message.
    return errors::WithCause(
        fmt::format("invalid {} ID {}: {}", what, text::Quote(text), id.error()), ErrInvalidID);
  }
  return *id;
}

// Works over two clients: sign-in and refresh go through tokens_, the password change through
// core_. NewAuthClient may make both the same client.
class AuthClientImpl : public AuthClient {
 public:
  AuthClientImpl(CoreClient core, CoreClient tokens)
      : core_(std::move(core)), tokens_(std::move(tokens)) {}

  // Succeeds only on a 200 whose body decoded and holds a non-empty access token. The refresh
  // token is optional and is passed on as received, so callers must be ready for it to be absent.
  Result<models::Auth> Login(const Context& ctx, const std::string& email,
                             const std::string& password) const override {
    auto reply =
        tokens_->PostApiAuthSigninWithResponse(ctx, {.Email = email, .Password = password});
    if (!reply) return RequestError("login", reply.error());
    if (const int status = reply->StatusCode(); status == 401 || status == 403) {
      // The status error stays in the chain, its CloudStatus and kind with it.
      Error refused = StatusError("login", *reply);
      // The visible message is that of the status error alone; the join puts both errors in the
      // cause. Joining ErrSignInRefused is what marks this as refused credentials rather than just
      // another failed status.
      return errors::WithCause(refused.message(),
                               errors::Join({ErrSignInRefused, refused}).error());
    }
    if (reply->StatusCode() != 200) return StatusError("login", *reply);
    if (!reply->JSON200) return MissingError("login", "body");
    // Without an access token the sign-in gave the hub nothing to act with.
    if (reply->JSON200->AccessToken.value_or("").empty()) {
      return MissingError("login", "access token");
    }
    models::Auth auth;
    auth.AccessToken = reply->JSON200->AccessToken;
    auth.RefreshToken = reply->JSON200->RefreshToken;
    return auth;
  }

  // Trades the old pair of tokens for a new one. The new pair exists only in the returned value,
  // so the caller has to keep it.
  Result<models::Auth> RefreshToken(const Context& ctx, const std::string& refresh_token,
                                    const std::string& access_token) const override {
    // One token is enough to try: with a refresh token and an empty access token the request is
    // still sent. Only when both are empty does it fail without contacting the cloud.
    if (refresh_token.empty() && access_token.empty()) {
      return errors::New("no refresh token and access token available");
    }
    auto reply = tokens_->PostApiAuthRefreshTokenWithResponse(
        ctx, {.AccessToken = access_token, .RefreshToken = refresh_token});
    if (!reply) return RequestError("refresh token", reply.error());
    if (reply->StatusCode() != 200) return StatusError("refresh token", *reply);
    // Decodes the raw body itself instead of using a ready JSON200 as Login does, so a malformed
    // body yields an error that includes the decoder's reason.
    auto tokens = runtime::Decode<runtime::codec::Record<core_api::TokenAuthenticationResultDto>>(
        reply->Body);
    if (!tokens) {
      return errors::Errorf("failed to decode refresh token response: {}", tokens.error());
    }
    if (!tokens->AccessToken) return errors::New("refresh token response missing access token");
    models::Auth auth;
    auth.AccessToken = tokens->AccessToken;
    auth.RefreshToken = tokens->RefreshToken;
    return auth;
  }

  Status ChangePassword(const Context& ctx, const std::string& current_password,
                        const std::string& new_password) const override {
    auto reply = core_->PostApiAuthPasswordChangeWithResponse(
        ctx, {.CurrentPassword = current_password, .NewPassword = new_password});
    // The reply is handed over unchecked, failed requests included, with 200 as the one status
    // listed as success.
    return Accepted("change password", reply, {200});
  }

 private:
  const CoreClient core_;
  const CoreClient tokens_;  // sign-in and refresh: a 401 there is never a token to refresh
};

class ConfigClientImpl : public ConfigClient {
 public:
  explicit ConfigClientImpl(CoreClient core) : core_(std::move(core)) {}

  // An empty vector is a success and means that the cloud configured no servers; failures come
  // back as errors instead. Keep the two apart when changing the early returns.
  Result<std::vector<ICEServer>> GetICEServers(const Context& ctx) const override {
    auto reply = core_->GetApiConfigWithResponse(ctx);
    if (!reply) return errors::Errorf("get config request failed: {}", reply.error());
    if (reply->StatusCode() != 200) {
      return errors::Errorf("failed to get config: {}", reply->StatusCode());
    }
    if (!reply->JSON200) {
      return errors::New("failed to decode config response: empty or non-JSON body");
    }
    std::vector<ICEServer> out;
    const auto& servers = reply->JSON200->WebRTC.IceServers;
    // A missing list is treated like an empty one. It must be tested before the loop, which
    // dereferences it.
    if (!servers) return out;
    for (const auto& s : *servers) {
      // Absent fields become empty values, so an entry without a user name or credential is kept
      // rather than dropped.
      out.push_back({.URLs = s.Urls.value_or(std::vector<std::string>{}),
                     .Username = s.Username.value_or(""),
                     .Credential = s.Credential.value_or("")});
    }
    return out;
  }

 private:
  const CoreClient core_;
};

class InstallationClientImpl : public InstallationClient {
 public:
  explicit InstallationClientImpl(CoreClient core) : core_(std::move(core)) {}

  // Sends the installation and returns the cloud's view of it, which may differ from what was
  // sent. Callers should go on with the returned model.
  Result<models::Installation> UpdateInstallation(
      const Context& ctx, const models::Installation& installation) const override {
    auto reply = core_->PostApiUsersInstallationWithResponse(ctx, InstallationToDto(installation));
    if (!reply) return errors::Errorf("update installation request failed: {}", reply.error());
    if (reply->StatusCode() != 200) {
      return errors::Errorf("failed to update installation: {}", reply->StatusCode());
    }
    // A 200 without a body counts as accepted, and the caller's own data is returned. Without this
    // check the empty text would go to the decoder.
    if (reply->Body.empty()) return installation;
    auto dto = runtime::Decode<runtime::codec::Record<core_api::InstallationDto>>(reply->Body);
    if (!dto) return errors::Errorf("failed to decode installation response: {}", dto.error());
    return InstallationDtoToModel(*dto);
  }

 private:
  const CoreClient core_;
};

// The error of a failed upload without the HTTP client's wrapper that names the method and
// the URL (a presigned URL carries its signature in the query).
Error Unwrapped(const Error& err) { return err.causes().empty() ? err : err.causes().front(); }

// Without a configured client, each call makes a new one. Callers use the result within a single
// expression, which keeps such a temporary client alive until Do returns.
std::shared_ptr<http::Client> HTTPOf(const UploadOptions& options) {
  return options.http ? options.http : http::NewClient();
}

// Uses core_ only to obtain the upload URL; the archive itself goes out through the client that
// HTTPOf picks from uploads_.
class LogsClientImpl : public LogsClient {
 public:
  LogsClientImpl(CoreClient core, UploadOptions uploads)
      : core_(std::move(core)), uploads_(std::move(uploads)) {}

  Result<std::string> GetUploadURL(const Context& ctx,
                                   const std::string& installation_id) const override {
    // An ID that does not parse returns here, before any request is made.
    TAMBLO_ASSIGN_OR_RETURN(runtime::UUID id, ParseID("installation", installation_id));
    auto reply = core_->GetApiLogsUploadUrlWithResponse(
        ctx, core_api::GetApiLogsUploadUrlParams{.InstallationId = id});
    // A refused token can surface in two ways: as a failed request carrying ErrUnauthorized from
    // the middleware, or as a plain 401 status handled in the switch below. Both lead to
    // ErrNotSignedIn.
    if (!reply) {
      // A refused token is "not signed in"; both stay recognisable.
      if (errors::Is(reply.error(), middleware::ErrUnauthorized)) {
        return errors::Errorf("{}: {}", ErrNotSignedIn, reply.error());
      }
      return RequestError("get logs upload URL", reply.error());
    }
    switch (reply->StatusCode()) {
      case 200:
        break;
      case 401:
        return ErrNotSignedIn;
      case 404:
        return errors::Errorf("{} (installation {})", ErrInstallationNotRegistered,
                              installation_id);
      default:
        return StatusError("get logs upload URL", *reply);
    }
    std::string url = PresignedURLFromResponse(reply->JSON200, reply->Body);
    if (url.empty()) return errors::New("received empty logs upload URL from server");
    return url;
  }

  // Streams the archive instead of loading it into memory. The caller gives the size up front, and
  // it should match the bytes left in the stream from its current position.
  Status Upload(const Context& ctx, const std::string& url, std::istream& body,
                uint64_t size) const override {
    http::Request req{.method = "PUT",
                      .url = url,
                      .headers = {{"Content-Type", "application/zip"}},
                      .timeout = std::chrono::minutes(15),
                      .ca_file = uploads_.ca_file};
    // The lambda holds the stream by reference, so the stream must stay alive and untouched by
    // others until Do returns.
    req.body_source =
        http::Request::BodySource{.read = [&body](char* buf, size_t n) -> Result<size_t> {
                                    body.read(buf, static_cast<std::streamsize>(n));
                                    // Only bad() is an error here. A short read at the end sets
                                    // the eof and fail bits, which is normal: with 10 bytes left
                                    // and n = 4, the calls give 4, 4, 2 and then 0.
                                    if (body.bad())
                                      return errors::New("reading the archive failed");
                                    return static_cast<size_t>(body.gcount());
                                  },
                                  .size = size};
    auto reply = HTTPOf(uploads_)->Do(ctx, req);
    if (!reply) return errors::Errorf("upload logs: {}", Unwrapped(reply.error()));
    // Any 2xx status counts as stored, so 201 succeeds here, unlike in the thumbnail upload.
    if (reply->status >= 200 && reply->status <= 299) return {};
    constexpr size_t kKeep = 4096;
    // Limits how much of the reply ends up in the error: of a 5000-byte body the first 4096 bytes
    // are kept, and a shorter one is kept whole.
    return errors::Errorf("logs upload failed with status {}: {}", reply->status,
                          std::string_view(reply->body).substr(0, kKeep));
  }

 private:
  const CoreClient core_;
  const UploadOptions uploads_;
};

class ThumbnailsClientImpl : public ThumbnailsClient {
 public:
  ThumbnailsClientImpl(CoreClient core, UploadOptions uploads)
      : core_(std::move(core)), uploads_(std::move(uploads)) {}

  Result<std::string> GetUploadURL(const Context& ctx, const std::string& device_id,
                                   const std::string& channel_id,
                                   const std::string& file_name) const override {
    // Both IDs are checked before the request, the device first, so if both are wrong the error
    // names the device.
    TAMBLO_ASSIGN_OR_RETURN(runtime::UUID device, ParseID("device", device_id));
    TAMBLO_ASSIGN_OR_RETURN(runtime::UUID channel, ParseID("channel", channel_id));
    auto reply = core_->GetApiThumbnailsUploadUrlWithResponse(
        ctx, core_api::GetApiThumbnailsUploadUrlParams{
                 .DeviceId = device, .ChannelId = channel, .FileName = file_name});
    if (!reply) return errors::Errorf("failed to get upload URL: {}", reply.error());
    if (reply->StatusCode() != 200) {
      return errors::Errorf("failed to get upload URL with status {}: {}", reply->StatusCode(),
                            reply->Body);
    }
    std::string url = PresignedURLFromResponse(reply->JSON200, reply->Body);
    if (url.empty()) return errors::New("received empty upload URL from server");
    return url;
  }

  // Reads the whole file into memory before sending, so it suits small images. The file is opened
  // first, and a path that cannot be opened fails without network traffic.
  Status UploadToURL(const Context& ctx, const std::string& url,
                     const std::string& path) const override {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
      // errno is read straight after the failed open; another library call in between could
      // overwrite the reason.
      return errors::Errorf("failed to read thumbnail file: open {}: {}", path,
                            std::strerror(errno));
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return errors::Errorf("failed to read thumbnail file: read {}", path);
    http::Request req{.method = "PUT",
                      .url = url,
                      .headers = {{"Content-Type", "image/jpeg"}},
                      .body = std::move(bytes),
                      .ca_file = uploads_.ca_file};
    auto reply = HTTPOf(uploads_)->Do(ctx, req);
    if (!reply) return errors::Errorf("failed to send request: {}", Unwrapped(reply.error()));
    // Accepts just 200 and 204; other statuses, 201 included, become an error that quotes the full
    // reply body.
    if (reply->status == 200 || reply->status == 204) return {};
    return errors::Errorf("thumbnail upload failed with status {}: {}", reply->status, reply->body);
  }

 private:
  const CoreClient core_;
  const UploadOptions uploads_;
};

class UserClientImpl : public UserClient {
 public:
  explicit UserClientImpl(CoreClient core) : core_(std::move(core)) {}

  // Requires a 200 with a decoded body. Single fields may still be absent, which UserDtoToModel
  // deals with.
  Result<models::User> GetUserProfile(const Context& ctx) const override {
    auto reply = core_->GetApiUsersProfileWithResponse(ctx);
    if (!reply) return errors::Errorf("failed to get user profile: {}", reply.error());
    if (reply->StatusCode() != 200) return StatusError("get user profile", *reply);
    if (!reply->JSON200) return MissingError("user profile", "body");
    return UserDtoToModel(*reply->JSON200);
  }

 private:
  const CoreClient core_;
};

}  // namespace

core_api::InstallationDto InstallationToDto(const models::Installation& in) {
  core_api::InstallationDto dto;
  dto.AppVersion = in.AppVersion;
  dto.DeviceModel = in.DeviceModel;
  // Text that is not a UUID does not fail here; a default-constructed UUID is sent in its place.
  // Validate the ID beforehand if that matters to the caller.
  dto.InstallationId = runtime::UUID::Parse(in.ID).value_or(runtime::UUID());
  dto.Language = in.Language;
  dto.Locale = in.Locale;
  dto.OsVersion = in.OSVersion;
  dto.Platform = in.Platform;  // always written, also when empty
  dto.UdId = in.UDID;
  return dto;
}

// Reverse of InstallationToDto. The ID comes back in the UUID type's own text form, so it need not
// match the original string character for character.
models::Installation InstallationDtoToModel(const core_api::InstallationDto& dto) {
  models::Installation out;
  out.ID = dto.InstallationId.String();
  out.AppVersion = dto.AppVersion;
  out.DeviceModel = dto.DeviceModel;
  out.Language = dto.Language;
  out.Locale = dto.Locale;
  out.OSVersion = dto.OsVersion;
  // The model has a plain string here, so an absent platform and an empty one look the same
  // afterwards.
  out.Platform = dto.Platform.value_or("");
  out.UDID = dto.UdId;
  return out;
}

// ID and e-mail turn into empty strings when absent, so test them for emptiness. The other fields
// are copied over as they are.
models::User UserDtoToModel(const core_api::UserDto& dto) {
  models::User out;
  out.ID = dto.Id ? dto.Id->String() : "";
  out.Email = dto.Email.value_or("");
  out.Name = dto.Name;
  out.Country = dto.Country;
  out.City = dto.City;
  out.Address = dto.Address;
  out.PhoneNumber = dto.PhoneNumber;
  out.ProfileImage = dto.PictureUrl;
  return out;
}

// Accepts a URL sent either as decoded JSON or as bare text. A non-empty decoded value wins;
// otherwise the raw body is trimmed and its outer quotes are removed, so a body of "abc" in quotes
// followed by a newline gives abc. JSON escapes inside the text are not decoded. The result may be
// empty, for instance for a body of just two quotes, and both GetUploadURL methods turn that into
// an error.
std::string PresignedURLFromResponse(const std::optional<std::string>& decoded,
                                     std::string_view body) {
  if (decoded && !decoded->empty()) return *decoded;
  std::string_view s = text::TrimSpace(body);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::shared_ptr<AuthClient> NewAuthClient(CoreClient core, CoreClient tokens) {
  // Has to come before the moves below, because it copies core. With a null tokens client, sign-in
  // and refresh run over the same client as the other calls.
  if (tokens == nullptr) tokens = core;
  return std::make_shared<AuthClientImpl>(std::move(core), std::move(tokens));
}
std::shared_ptr<ConfigClient> NewConfigClient(CoreClient core) {
  return std::make_shared<ConfigClientImpl>(std::move(core));
}
std::shared_ptr<InstallationClient> NewInstallationClient(CoreClient core) {
  return std::make_shared<InstallationClientImpl>(std::move(core));
}
// The upload options are kept for the life of the client, so the HTTP client and CA file chosen
// here apply to all its uploads.
std::shared_ptr<LogsClient> NewLogsClient(CoreClient core, UploadOptions uploads) {
  return std::make_shared<LogsClientImpl>(std::move(core), std::move(uploads));
}
std::shared_ptr<ThumbnailsClient> NewThumbnailsClient(CoreClient core, UploadOptions uploads) {
  return std::make_shared<ThumbnailsClientImpl>(std::move(core), std::move(uploads));
}
std::shared_ptr<UserClient> NewUserClient(CoreClient core) {
  return std::make_shared<UserClientImpl>(std::move(core));
}

}  // namespace tamblo::clients
