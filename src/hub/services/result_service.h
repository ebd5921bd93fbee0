// ResultService: pages of the platform's analysis results by workflow, by a hub channel's
// workflow, or across every workflow, handed on as the platform's page bytes, undecoded.
//
//   auto results = NewResultService(result_client, hub_channels);
//   auto page = results->GetResultsPaged(ctx, {.PageNumber = 1, .PageSize = 20,
//                                              .HubChannelID = id});
//
// Holds only its collaborators; safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/result_client.h"
#include "hub/repositories/hub_channel_repository.h"

namespace tamblo::services {

// What one page of results is asked for; times are milliseconds since the epoch.
struct ResultPageQuery {
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  std::optional<int64_t> StartTime;
  std::optional<int64_t> EndTime;
  std::string HubChannelID;  // used when WorkflowID is empty; empty: every workflow
  std::string WorkflowID;    // wins over HubChannelID
  std::string AssetID;       // empty: any asset
  std::optional<std::string> Status;
};

class ResultServiceInterface {
 public:
  virtual ~ResultServiceInterface() = default;
  // The platform's page of results: of WorkflowID when given, else of the hub channel's
  // workflow ("hub channel \"<id>\" has no associated workflow" without one), else of all.
  virtual Result<std::string> GetResultsPaged(const Context& ctx, const ResultPageQuery& query) = 0;
};

std::shared_ptr<ResultServiceInterface> NewResultService(
    std::shared_ptr<clients::ResultClient> results,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels);

}  // namespace tamblo::services
