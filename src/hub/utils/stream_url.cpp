#include "hub/utils/stream_url.h"

#include "base/text.h"
#include "hub/logger/redact.h"
#include "platform/url/url.h"

namespace tamblo::utils {
namespace {

namespace url = platform::url;

// The parsed stream source raw, or why it is none (see ValidateStreamURL).
Result<url::URL> ParseStreamURL(std::string_view raw) {
  auto parsed = url::Parse(raw);
  if (!parsed) {
    return errors::New(fmt::format("invalid URL format: {}",
                                   logger::RedactURLCredentials(parsed.error().message())));
  }
  const std::string scheme = text::ToLower(parsed->scheme);
  if (scheme != "rtsp" && scheme != "rtsps") {
    return errors::Errorf("unsupported URL scheme: {} (only rtsp and rtsps are supported)", scheme);
  }
  if (parsed->Hostname().empty()) return errors::New("URL must have a host");
  return std::move(*parsed);
}

}  // namespace

Status ValidateStreamURL(std::string_view raw) {
  TAMBLO_RETURN_IF_ERROR(ParseStreamURL(raw));
  return OkStatus();
}

Result<url::URL> BuildStreamURL(std::string_view raw, std::string_view user,
                                std::string_view password) {
  TAMBLO_ASSIGN_OR_RETURN(url::URL u, ParseStreamURL(raw));
  if (!user.empty() && !password.empty()) {
    u.user = url::Userinfo::UserPassword(std::string(user), std::string(password));
  }
  return u;
}

TransformResult TransformURL(std::string_view local, std::string_view remote) {
  std::string unchanged(local);
  if (local.empty() || remote.empty()) return {unchanged, OkStatus()};
  auto local_url = url::Parse(local);
  if (!local_url) {
    return {unchanged, errors::Errorf("failed to parse local URL: {}", local_url.error())};
  }
  auto remote_url = url::Parse(remote);
  if (!remote_url) {
    return {unchanged, errors::Errorf("failed to parse remote URL: {}", remote_url.error())};
  }
  const std::string remote_host = remote_url->Hostname();
  const std::string remote_port = remote_url->Port();
  if (local_url->Hostname() == remote_host || remote_port.empty()) {
    return {unchanged, OkStatus()};
  }
  // The remote port is the port of the remote URL's service; it only belongs on a URL of the
  // same scheme (an http snapshot URI behind the http device address). A stream URI of another
  // scheme keeps the port its own service listens on.
  const std::string port =
      local_url->scheme == remote_url->scheme ? remote_port : local_url->Port();
  local_url->host = url::JoinHostPort(remote_host, port);
  return {local_url->String(), OkStatus()};
}

}  // namespace tamblo::utils
