// StreamClient: creates the platform stream that the hub publishes one camera to, and gives
// back the stream's ID and publish URLs.
//
//   auto streams = NewStreamClient(platform);
//   auto info = streams->CreateStream(ctx, hub_channel_id, R"({"cameraId":...})");
//
// A failure is one error in the operation's words; nothing is logged or retried. The client
// holds only the shared platform client and may be used from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

// The publish URLs of a stream; each empty when the reply lacks it.
struct AssetURLs {
  std::string WebRTC;
  std::string RTSP;
  std::string HLS;

  friend bool operator==(const AssetURLs&, const AssetURLs&) = default;
};

// A created platform stream.
struct StreamInfo {
  std::string StreamID;  // canonical UUID text; empty when the reply has none
  AssetURLs URLs;

  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

class StreamClientInterface {
 public:
  virtual ~StreamClientInterface() = default;
  // Creates a stream named name with metadata (sent as null when none); only a 201 succeeds.
  virtual Result<StreamInfo> CreateStream(const Context& ctx, std::string_view name,
                                          std::optional<std::string> metadata) = 0;
};

std::unique_ptr<StreamClientInterface> NewStreamClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client);

}  // namespace tamblo::clients
