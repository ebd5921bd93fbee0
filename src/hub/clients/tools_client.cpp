#include "hub/clients/tools_client.h"

#include <utility>

#include "hub/clients/service_calls.h"

namespace tamblo::clients {
namespace {

using platform_api::GenerateSchemaRequest;
using runtime::HttpResponse;

GenerateSchemaRequest ToolRequest(std::string_view description,
                                  const std::optional<std::string>& user_prompt,
                                  const std::optional<std::string>& system_prompt) {
  return GenerateSchemaRequest{
      .SystemPrompt = system_prompt,
      .UserPrompt = user_prompt && !user_prompt->empty() ? *user_prompt : std::string(description),
  };
}

// The 200 reply of a tool decoded as one C value, whatever its content type. The sender has
// read the whole body, so a failed read reaches here as the send's error.
template <class C>
Result<typename C::type> ToolReply(std::string_view op, Result<HttpResponse> reply) {
  if (!reply) return RequestError(op, reply.error());
  if (reply->status != 200) return StatusError(op, reply->status, reply->body);
  auto decoded = runtime::Decode<C>(reply->body);
  if (!decoded) return errors::Errorf("{} response decode failed: {}", op, decoded.error());
  return decoded;
}

class ToolsClient final : public ToolsClientInterface {
 public:
  explicit ToolsClient(std::shared_ptr<const platform_api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  Result<GeneratePromptAndSchemaResult> GeneratePromptAndSchema(
      const Context& ctx, std::string_view description,
      const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) override {
    using Reply = platform_api::GeneratePromptAndSchemaResponse;
    TAMBLO_ASSIGN_OR_RETURN(Reply got,
                            ToolReply<runtime::codec::Record<Reply>>(
                                "generate prompt and schema",
                                client_->PostV1ApiToolsGeneratePromptAndSchema(
                                    ctx, ToolRequest(description, user_prompt, system_prompt))));
    return GeneratePromptAndSchemaResult{
        .WorkflowName = got.WorkflowName.value_or(""),
        .UserPrompt = got.UserPrompt.value_or(""),
        .OutputSchema = got.OutputSchema.value_or(""),
        .TriggerCondition = got.TriggerCondition.value_or(""),
        .NotificationTitle = got.NotificationTitle.value_or(""),
        .NotificationBody = got.NotificationBody.value_or(""),
    };
  }

  Result<std::string> GenerateSchema(const Context& ctx, std::string_view description,
                                     const std::optional<std::string>& user_prompt,
                                     const std::optional<std::string>& system_prompt) override {
    return ToolReply<runtime::codec::Text>(
        "generate schema", client_->PostV1ApiToolsGenerateSchema(
                               ctx, ToolRequest(description, user_prompt, system_prompt)));
  }

  Result<GenerateUserPromptResult> GenerateUserPrompt(
      const Context& ctx, std::string_view description,
      const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) override {
    using Reply = platform_api::GenerateUserPromptResponse;
    TAMBLO_ASSIGN_OR_RETURN(Reply got,
                            ToolReply<runtime::codec::Record<Reply>>(
                                "generate user prompt",
                                client_->PostV1ApiToolsGenerateUserPrompt(
                                    ctx, ToolRequest(description, user_prompt, system_prompt))));
    return GenerateUserPromptResult{
        .WorkflowName = got.WorkflowName.value_or(""),
        .Prompt = got.Prompt.value_or(""),
        .TriggerCondition = got.TriggerCondition.value_or(""),
        .NotificationTitle = got.NotificationTitle.value_or(""),
        .NotificationBody = got.NotificationBody.value_or(""),
    };
  }

 private:
  std::shared_ptr<const platform_api::ClientWithResponses> client_;
};

}  // namespace

std::unique_ptr<ToolsClientInterface> NewToolsClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_unique<ToolsClient>(std::move(client));
}

}  // namespace tamblo::clients
