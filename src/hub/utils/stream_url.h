// Camera stream URLs: putting credentials into an RTSP URL and moving a URL a camera reports
// about itself onto the address the hub actually reaches the camera on.
//
// Both functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::utils {

// The rtsp or rtsps URL raw with user and password as its user information, written in
// standard form (both percent-encoded where needed). When user or password is empty the URL
// keeps its own user information. Any other scheme returns raw unchanged. Fails only when raw
// does not parse.
Result<std::string> BuildStreamURL(std::string_view raw, std::string_view user,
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
