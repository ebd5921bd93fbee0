/*
 * Translates between the hub's configuration record and the platform's DTO and runs the create,
 * read, update, delete and list calls on it. Each call sends through the shared typed client, lets
 * Accepted turn a failed send or an unexpected status into an error, and only then looks at the
 * reply. Get and Delete parse their ID first and send nothing when it is invalid, whereas Create
 * and Update carry the ID inside the record. The object keeps no state besides the client pointer.
 */
#include "hub/clients/workflow_configuration_client.h"

#include <utility>

#include "base/text.h"
#include "hub/clients/service_calls.h"

namespace tamblo::clients {
namespace {

namespace api = platform_api;

// Keeps the low 32 bits without a range check: 4294967297 becomes 1 and 2147483648 becomes
// -2147483648. An unset value stays unset.
std::optional<int32_t> Low32(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// Keeps the sign, so it does not undo Low32: 2147483648 sent and echoed back reads as -2147483648.
std::optional<int64_t> Widen(const std::optional<int32_t>& v) {
  if (!v) return std::nullopt;
  return *v;
}

// Every member but the one the platform leaves out goes out, null where the hub has nothing.
api::WorkflowConfigurationDto ConfigToDto(const WorkflowConfiguration& c) {
  // ID text that does not parse leaves the field without a value and raises no error here. Empty
  // strings, by contrast, are set and go out as "".
  return {.AiModelId = RequireUUID(c.AiModelID),
          .Id = RequireUUID(c.ID),
          .JsonSchema = c.JsonSchema,
          .MaxTokens = Low32(c.MaxTokens),
          .Name = c.Name,
          .Prompt = c.Prompt,
          .Temperature = c.Temperature,
          .TopK = Low32(c.TopK),
          .TopP = c.TopP};
}

// Missing texts and IDs become empty strings, but missing numbers stay unset, so a temperature of
// 0 remains distinct from none.
WorkflowConfiguration DtoToConfig(const api::WorkflowConfigurationDto& d) {
  return {.ID = d.Id ? d.Id->String() : "",
          .Name = d.Name.value_or(""),
          .Prompt = d.Prompt.value_or(""),
          .SourcePrompt = d.SourcePrompt.value_or(""),
          .JsonSchema = d.JsonSchema.value_or(""),
          .AiModelID = d.AiModelId ? d.AiModelId->String() : "",
          .MaxTokens = Widen(d.MaxTokens),
          .TopK = Widen(d.TopK),
          .Temperature = d.Temperature,
          .TopP = d.TopP};
}

Error InvalidConfigurationID(std::string_view id) {
  return InvalidIDError("configuration", id);
}

class WorkflowConfigurationClient final : public WorkflowConfigurationClientInterface {
 public:
  explicit WorkflowConfigurationClient(std::shared_ptr<const api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  Result<std::string> Create(const Context& ctx, const WorkflowConfiguration& config) override {
    constexpr std::string_view kOp = "create configuration";
    auto reply = client_->PostV1ApiConfigurationsWithResponse(ctx, ConfigToDto(config));
    // Must precede any use of the reply's contents, because it returns early when the reply holds
    // an error.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {201, 200}));
    const int status = reply->StatusCode();
    std::optional<runtime::UUID> id = reply->JSON201;
    // The typed layer decodes the ID of a 201 only; a 200 that carries one is read the same
    // way, since the callers need the new configuration's ID.
    if (status == 200 && reply->HasJSONContentType()) {
      // A body that fails to decode leaves id empty and ends in the missing-ID error below.
      if (auto decoded = runtime::Decode<runtime::codec::UUID>(reply->Body)) id = *decoded;
    }
    // Reached by a 201 without a decoded ID as well as by a 200 that is not JSON or does not
    // decode.
    if (!id) {
      return errors::Errorf("create configuration succeeded (status {}) but response missing ID",
                            status);
    }
    return id->String();
  }

  Result<std::optional<WorkflowConfiguration>> Get(const Context& ctx,
                                                   std::string_view id) override {
    constexpr std::string_view kOp = "get configuration";
    auto parsed = RequireUUID(id);
    if (!parsed) return InvalidConfigurationID(id);
    auto reply = client_->GetV1ApiConfigurationsConfigurationIdWithResponse(ctx, *parsed);
    // 404 is listed as accepted so that it reaches the next line, which returns success with an
    // empty optional.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, 404}));
    if (reply->StatusCode() == 404) return std::optional<WorkflowConfiguration>();
    if (!reply->JSON200) return MissingError(kOp, "body");
    return std::optional(DtoToConfig(*reply->JSON200));
  }

  Status Update(const Context& ctx, const WorkflowConfiguration& config) override {
    constexpr std::string_view kOp = "update configuration";
    // The ID travels in the body, not in the path, so an invalid one is not refused before
    // sending.
    auto reply = client_->PatchV1ApiConfigurationsWithResponse(ctx, ConfigToDto(config));
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, 204}));
    return {};
  }

  Status Delete(const Context& ctx, std::string_view id) override {
    constexpr std::string_view kOp = "delete configuration";
    auto parsed = RequireUUID(id);
    if (!parsed) return InvalidConfigurationID(id);
    auto reply = client_->DeleteV1ApiConfigurationsConfigurationIdWithResponse(ctx, *parsed);
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, 204}));
    return {};
  }

  Result<std::vector<WorkflowConfiguration>> List(const Context& ctx) override {
    constexpr std::string_view kOp = "list configurations";
    auto reply = client_->GetV1ApiConfigurationsWithResponse(ctx);
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200}));
    std::vector<WorkflowConfiguration> out;
    // Without a decoded body the result is an empty list, not an error as in Get.
    if (reply->JSON200) {
      for (const auto& dto : *reply->JSON200) out.push_back(DtoToConfig(dto));
    }
    return out;
  }

 private:
  std::shared_ptr<const api::ClientWithResponses> client_;
};

}  // namespace

std::shared_ptr<WorkflowConfigurationClientInterface> NewWorkflowConfigurationClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_shared<WorkflowConfigurationClient>(std::move(client));
}

}  // namespace tamblo::clients
