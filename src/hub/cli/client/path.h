// The request paths of the daemon's local API, built from segments so that no ID or name taken
// from a reply or the command line can change which resource a request names.
//
//   c.Do("DELETE", client::APIPath({"devices", id}));           // "/api/v1/devices/<id>"
//   c.Do("PUT", client::APIPath({"devices", id, "assign"}));
//
// Every segment is escaped as one path segment: "/", "?", "#", "%", blanks and every other byte
// outside the unreserved characters and the sub-delimiters that a segment may hold become
// "%XX", and a segment that is "." or ".." has its dots escaped, so that no HTTP stack on the
// way takes it for a step up the path. The daemon decodes each segment back to the text given.
//
// Pure functions: they keep no state and may be called from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tamblo::cli::client {

// The root of every path of the local API.
inline constexpr char kAPIRoot[] = "/api/v1";

// kAPIRoot followed by "/" and each segment escaped (PathSegment), in order; kAPIRoot alone
// when there are none.
std::string APIPath(std::initializer_list<std::string_view> segments);

// segment escaped so that it stays one segment of a request path.
std::string PathSegment(std::string_view segment);

}  // namespace tamblo::cli::client
