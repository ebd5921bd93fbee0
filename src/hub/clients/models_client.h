// ModelsClient: the AI models the platform offers, in the hub's own record.
//
//   auto models = NewModelsClient(platform);
//   auto list = models->GetModels(ctx);  // empty when the reply held no list
//
// A failure is one error in the operation's words; nothing is logged or retried. The client
// holds only the shared platform client and may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

// An AI model offered by the platform. Its credentials and endpoint are not carried.
struct AIModel {
  std::string ID;  // canonical UUID text; empty when absent
  std::string Name;
  std::string Provider;
  std::string Description;
  std::optional<std::vector<std::string>> Capabilities;  // no list when absent
  bool SupportsImage = false;
  bool SupportsStream = false;
  bool SupportsVideo = false;
  int64_t MaxContextLength = 0;

  friend bool operator==(const AIModel&, const AIModel&) = default;
};

class ModelsClientInterface {
 public:
  virtual ~ModelsClientInterface() = default;
  // The platform's models in the reply's order.
  virtual Result<std::vector<AIModel>> GetModels(const Context& ctx) = 0;
};

std::unique_ptr<ModelsClientInterface> NewModelsClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client);

}  // namespace tamblo::clients
