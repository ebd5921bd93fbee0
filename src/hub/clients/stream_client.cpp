#include "hub/clients/stream_client.h"

#include <utility>

#include "hub/clients/service_calls.h"

namespace tamblo::clients {
namespace {

class StreamClient final : public StreamClientInterface {
 public:
  explicit StreamClient(std::shared_ptr<const platform_api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  Result<StreamInfo> CreateStream(const Context& ctx, std::string_view name,
                                  std::optional<std::string> metadata) override {
    constexpr std::string_view kOp = "create stream";
    platform_api::CreateStreamRequest body{.Metadata = std::move(metadata),
                                           .Name = std::string(name)};
    auto reply = client_->PostV1ApiStreamsWithResponse(ctx, body);
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {201}));
    if (!reply->JSON201) return MissingError(kOp, "body");
    const auto& stream = *reply->JSON201;
    StreamInfo out;
    if (stream.StreamId) out.StreamID = stream.StreamId->String();
    if (const auto& urls = stream.PublishUrls) {
      out.URLs = {.WebRTC = urls->WebRtc.value_or(""),
                  .RTSP = urls->Rtsp.value_or(""),
                  .HLS = urls->Hls.value_or("")};
    }
    return out;
  }

 private:
  std::shared_ptr<const platform_api::ClientWithResponses> client_;
};

}  // namespace

std::unique_ptr<StreamClientInterface> NewStreamClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_unique<StreamClient>(std::move(client));
}

}  // namespace tamblo::clients
