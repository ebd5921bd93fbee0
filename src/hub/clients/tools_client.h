// ToolsClient: the platform's drafting tools: a workflow's prompt, output schema and
// notification texts from a plain description.
//
//   auto tools = NewToolsClient(platform);
//   auto draft = tools->GeneratePromptAndSchema(ctx, "tell me when a parcel arrives", {}, {});
//
// A 200 reply is decoded as JSON whatever its content type says. A failure is one error in the
// operation's words; nothing is logged or retried. The client holds only the shared platform
// client and may be used from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

// A drafted prompt with its output schema; each text empty when the reply lacks it.
struct GeneratePromptAndSchemaResult {
  std::string WorkflowName;
  std::string UserPrompt;
  std::string OutputSchema;
  std::string TriggerCondition;
  std::string NotificationTitle;
  std::string NotificationBody;

  friend bool operator==(const GeneratePromptAndSchemaResult&,
                         const GeneratePromptAndSchemaResult&) = default;
};

// A drafted user prompt; each text empty when the reply lacks it.
struct GenerateUserPromptResult {
  std::string WorkflowName;
  std::string Prompt;
  std::string TriggerCondition;
  std::string NotificationTitle;
  std::string NotificationBody;

  friend bool operator==(const GenerateUserPromptResult&,
                         const GenerateUserPromptResult&) = default;
};

// Every tool takes a description and, optionally, a user prompt (sent in place of the
// description when given and not empty) and a system prompt (sent as null when not given).
class ToolsClientInterface {
 public:
  virtual ~ToolsClientInterface() = default;
  virtual Result<GeneratePromptAndSchemaResult> GeneratePromptAndSchema(
      const Context& ctx, std::string_view description,
      const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) = 0;
  // The drafted output JSON schema, as text.
  virtual Result<std::string> GenerateSchema(const Context& ctx, std::string_view description,
                                             const std::optional<std::string>& user_prompt,
                                             const std::optional<std::string>& system_prompt) = 0;
  virtual Result<GenerateUserPromptResult> GenerateUserPrompt(
      const Context& ctx, std::string_view description,
      const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) = 0;
};

std::unique_ptr<ToolsClientInterface> NewToolsClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client);

}  // namespace tamblo::clients
