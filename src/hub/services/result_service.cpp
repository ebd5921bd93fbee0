/*
 * Turns a page query into at most one call on the result client, choosing the call by which ID is
 * filled in. A workflow ID is used directly, while a hub channel ID first needs a repository
 * lookup to find its external workflow. A failed lookup ends the request before the client is
 * asked; otherwise the client's result is returned unchanged.
 */
#include "hub/services/result_service.h"

#include <utility>

namespace tamblo::services {
namespace {

class ResultServiceImpl : public ResultServiceInterface {
 public:
  ResultServiceImpl(std::shared_ptr<clients::ResultClient> results,
                    std::shared_ptr<repositories::HubChannelsRepository> hub_channels)
      : results_(std::move(results)), hub_channels_(std::move(hub_channels)) {}

  Result<std::string> GetResultsPaged(const Context& ctx, const ResultPageQuery& query) override {
    // Built once, before the branches, so that every route applies the same filters. The order is
    // fixed here, as the query has no field for it.
    const clients::ResultPagedParams params{.PageNumber = query.PageNumber,
                                            .PageSize = query.PageSize,
                                            .OrderAsc = false,
                                            .AssetID = query.AssetID,
                                            .DateFrom = query.StartTime,
                                            .DateTo = query.EndTime,
                                            .Status = query.Status};
    if (!query.WorkflowID.empty()) {
      return results_->GetResultsByWorkflowPaged(ctx, query.WorkflowID, params);
    }
    if (query.HubChannelID.empty()) return results_->GetResultsPaged(ctx, params);
    auto hub_channel = hub_channels_->GetByID(ctx, query.HubChannelID);
    if (!hub_channel) {
      return errors::Errorf("getting hub channel {:?}: {}", query.HubChannelID,
                            hub_channel.error());
    }
    // Stopping here keeps an empty workflow ID out of the client call, and avoids answering a
    // question about one channel with results from all of them.
    if (hub_channel->ExternalWorkflowId.empty()) {
      return errors::Errorf("hub channel {:?} has no associated workflow", query.HubChannelID);
    }
    return results_->GetResultsByWorkflowPaged(ctx, hub_channel->ExternalWorkflowId, params);
  }

 private:
  const std::shared_ptr<clients::ResultClient> results_;
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
};

}  // namespace

std::shared_ptr<ResultServiceInterface> NewResultService(
    std::shared_ptr<clients::ResultClient> results,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels) {
  return std::make_shared<ResultServiceImpl>(std::move(results), std::move(hub_channels));
}

}  // namespace tamblo::services
