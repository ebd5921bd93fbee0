#include "hub/cli/client/path.h"

#include "platform/url/url.h"

namespace tamblo::cli::client {

std::string PathSegment(std::string_view segment) {
  // "." and ".." are unreserved, yet a client or proxy that removes dot segments would turn
  // "/devices/.." into the folder above; escaped, they stay a name.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return platform::url::PathEscape(segment);
}

std::string APIPath(std::initializer_list<std::string_view> segments) {
  std::string path = kAPIRoot;
  for (std::string_view segment : segments) {
    path += '/';
    path += PathSegment(segment);
  }
  return path;
}

}  // namespace tamblo::cli::client
