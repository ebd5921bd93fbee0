// Camera stream URLs: telling whether a URL is a stream source the hub can pull, putting
// credentials into an RTSP URL, and moving a URL a camera reports about itself onto the address
// the hub actually reaches the camera on.
//
// ValidateStreamURL is the one rule for what a stream source may be: the API refuses what it
// refuses, the stream URL builder builds nothing else and frame capture reads nothing else.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/url/url.h"

namespace tamblo::utils {

// OK when raw is a URL the stream worker can open: it parses, its scheme is rtsp or rtsps (any
// letter case) and it names a host. Errors: "invalid URL format: <parse error>" (no password in
// it), "unsupported URL scheme: <scheme> (only rtsp and rtsps are supported)", "URL must have a
// host".
Status ValidateStreamURL(std::string_view raw);

// The stream source raw, parsed once, with user and password as its user information (the
// URL's `user`, apart from the rest: String() writes them percent-encoded where needed, and
// Redacted() without the password). When user or password is empty the URL keeps its own user
// information. Fails with ValidateStreamURL's error when raw is no stream source.
Result<platform::url::URL> BuildStreamURL(std::string_view raw, std::string_view user,
                                          std::string_view password);

// The URL TransformURL settled on, and what went wrong on the way; on failure url is the local
// URL as given, so a caller may log the error and go on with it.
struct TransformResult {
  std::string url;
  Status status;
};

// The URL a camera reported (local, e.g. an RTSP stream URI) moved onto the host of the address
// the user entered for it (remote, "http://host:onvif-port"). Unchanged when either is empty,
// when both name the same host, or when remote has no port. Otherwise the host is replaced;
// the port becomes remote's only when both URLs have the same scheme, and otherwise stays
// local's own (so an RTSP URL never gets the ONVIF HTTP port). Fails with "failed to parse
// local URL: ..." or "failed to parse remote URL: ...".
TransformResult TransformURL(std::string_view local, std::string_view remote);

}  // namespace tamblo::utils
