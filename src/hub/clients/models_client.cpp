/*
 * Fetches the platform's model list with one request per call and converts each transport record
 * into the hub's own, keeping the reply's order.
 */
#include "hub/clients/models_client.h"

#include <utility>

#include "hub/clients/service_calls.h"

namespace tamblo::clients {
namespace {

// Absent members become plain defaults, so a missing name reads as "" and a missing context length
// as 0. Capabilities alone stays optional and keeps "absent" apart from "empty".
AIModel FromDto(const platform_api::AiModelDto& dto) {
  return AIModel{.ID = dto.Id ? dto.Id->String() : "",
                 .Name = dto.Name.value_or(""),
                 .Provider = dto.Provider.value_or(""),
                 .Description = dto.Description.value_or(""),
                 .Capabilities = dto.Capabilities,
                 .SupportsImage = dto.SupportsImage.value_or(false),
                 .SupportsStream = dto.SupportsStream.value_or(false),
                 .SupportsVideo = dto.SupportsVideo.value_or(false),
                 .MaxContextLength = dto.MaxContextLength.value_or(0)};
}

class ModelsClient final : public ModelsClientInterface {
 public:
  explicit ModelsClient(std::shared_ptr<const platform_api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  Result<std::vector<AIModel>> GetModels(const Context& ctx) override {
    constexpr std::string_view kOp = "get models";
    auto reply = client_->GetV1ApiModelsWithResponse(ctx);
    // Has to come before reply is dereferenced: a failed request, or a status other than 200,
    // leaves the method here.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200}));
    std::vector<AIModel> out;
    // A 200 reply without a decoded list, for instance one sent as text/plain, gives an empty
    // result and no error.
    if (reply->JSON200) {
      out.reserve(reply->JSON200->size());
      for (const auto& dto : *reply->JSON200) out.push_back(FromDto(dto));
    }
    return out;
  }

 private:
  std::shared_ptr<const platform_api::ClientWithResponses> client_;
};

}  // namespace

std::unique_ptr<ModelsClientInterface> NewModelsClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_unique<ModelsClient>(std::move(client));
}

}  // namespace tamblo::clients
