/*
 * Checks and builds the two-part names of streams. Make takes the two IDs separately and Parse
 * takes them joined by a slash. Both reach the private constructor only after IsPathSafeID has
 * passed each ID, so the constructor makes no checks of its own.
 */
#include "hub/models/stream_path.h"

#include "base/text.h"

namespace tamblo::models {
namespace {

constexpr size_t kMaxIDLength = 128;

}  // namespace

bool IsPathSafeID(std::string_view text) {
  if (text.empty() || text.size() > kMaxIDLength) return false;
  for (char c : text) {
    // Plain ASCII ranges do not depend on the locale, and with "." and "/" left out neither ".."
    // nor a nested path can pass.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<StreamPath> StreamPath::Make(std::string_view hub_channel_id, std::string_view profile_id) {
  if (!IsPathSafeID(hub_channel_id)) {
    return errors::Errorf("{}: hub channel ID {} is not a plain name", ErrInvalidStreamPath,
                          text::Quote(hub_channel_id));
  }
  if (!IsPathSafeID(profile_id)) {
    return errors::Errorf("{}: profile ID {} is not a plain name", ErrInvalidStreamPath,
                          text::Quote(profile_id));
  }
  return StreamPath(hub_channel_id, profile_id);
}

Result<StreamPath> StreamPath::Parse(std::string_view text) {
  // Only the first slash splits the text. A second one lands in the profile part and is refused
  // there: "hc/p/extra" fails on "p/extra".
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return errors::Errorf("{} {}: no \"/\"", ErrInvalidStreamPath, text::Quote(text));
  }
  const std::string_view hub_channel_id = text.substr(0, slash);
  const std::string_view profile_id = text.substr(slash + 1);
  if (!IsPathSafeID(hub_channel_id) || !IsPathSafeID(profile_id)) {
    return errors::Errorf("{} {}: not two plain names around one \"/\"", ErrInvalidStreamPath,
                          text::Quote(text));
  }
  return StreamPath(hub_channel_id, profile_id);
}

}  // namespace tamblo::models
