// StreamPath: the name of one hub profile's stream, its hub channel ID and its profile ID.
//
// Its text form "<hub channel ID>/<profile ID>" is the stream supervisor's path name, the path of
// the loopback URL, the stream ID that frame capture, frame processing and event recording know
// the stream by, and (as "<hub channel ID>/<profile ID>/" or "<hub channel ID>_<profile ID>")
// the folder of its segments and clips. Text is made with String and read with Parse there, at
// that edge, and nowhere else: inside, a stream path is this value.
//
// Both IDs are path-safe (IsPathSafeID), so a path can never name a folder outside the one it
// belongs in.
//
// A plain value: copies may be read from any thread.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::models {

// Text that is no stream path, or IDs that cannot form one. Wrapped, with the reason after it.
inline const Error ErrInvalidStreamPath = errors::New("invalid stream path");

// True when text can name a folder: 1 to 128 letters, digits, "-" or "_".
bool IsPathSafeID(std::string_view text);

class StreamPath {
 public:
  // The path of a hub channel's profile; ErrInvalidStreamPath unless both IDs are path-safe.
  static Result<StreamPath> Make(std::string_view hub_channel_id, std::string_view profile_id);
  // The path whose text is text: exactly one "/" between two path-safe IDs. Anything else
  // fails with ErrInvalidStreamPath.
  static Result<StreamPath> Parse(std::string_view text);

  const std::string& hub_channel_id() const { return hub_channel_id_; }
  const std::string& profile_id() const { return profile_id_; }
  // "<hub channel ID>/<profile ID>".
  std::string String() const { return hub_channel_id_ + "/" + profile_id_; }

  friend auto operator<=>(const StreamPath&, const StreamPath&) = default;

 private:
  StreamPath(std::string_view hub_channel_id, std::string_view profile_id)
      : hub_channel_id_(hub_channel_id), profile_id_(profile_id) {}

  std::string hub_channel_id_;
  std::string profile_id_;
};

}  // namespace tamblo::models

// Formats as String().
template <>
struct fmt::formatter<tamblo::models::StreamPath> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamblo::models::StreamPath& path, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(path.String(), ctx);
  }
};
