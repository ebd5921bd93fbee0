// WorkflowConfigurationClient: the platform's workflow configurations, the AI settings behind a
// workflow (model, prompt, output schema, sampling values), in the hub's own record.
//
//   auto configs = NewWorkflowConfigurationClient(platform);
//   auto id = configs->Create(ctx, {.Name = "Parcels", .Prompt = "...", .AiModelID = model});
//
// Each call checks its ID arguments before anything is sent, calls one platform operation and
// reports a failure as one error in the operation's words; it neither logs nor retries. The
// client holds only the shared platform client and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

struct WorkflowConfiguration {
  std::string ID;  // UUID text
  std::string Name;
  std::string Prompt;        // the prompt the model runs with
  std::string SourcePrompt;  // the prompt the user wrote; read from the platform, never sent
  std::string JsonSchema;    // JSON schema of the model's output
  std::string AiModelID;     // UUID text
  std::optional<int64_t> MaxTokens;  // sent as its low 32 bits
  std::optional<int64_t> TopK;       // sent as its low 32 bits
  std::optional<double> Temperature;
  std::optional<double> TopP;

  friend bool operator==(const WorkflowConfiguration&, const WorkflowConfiguration&) = default;
};

// What the local API's workflow controller uses: the source prompts of the workflows.
class WorkflowConfigurationReaderInterface {
 public:
  virtual ~WorkflowConfigurationReaderInterface() = default;
  virtual Result<std::vector<WorkflowConfiguration>> List(const Context& ctx) = 0;
};

class WorkflowConfigurationClientInterface : public WorkflowConfigurationReaderInterface {
 public:
  // Creates config (its ID, when it is a UUID, goes with it); the new configuration's ID.
  virtual Result<std::string> Create(const Context& ctx, const WorkflowConfiguration& config) = 0;
  // The configuration, or nothing (and no error) when the platform has none of that ID.
  virtual Result<std::optional<WorkflowConfiguration>> Get(const Context& ctx,
                                                           std::string_view id) = 0;
  // Replaces the platform's configuration of the same ID.
  virtual Status Update(const Context& ctx, const WorkflowConfiguration& config) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
};

std::shared_ptr<WorkflowConfigurationClientInterface> NewWorkflowConfigurationClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client);

}  // namespace tamblo::clients
