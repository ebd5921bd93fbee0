/*
 * Answers two questions about uploads from the platform's own records: whether a workflow has
 * already run on an asset, and which asset IDs a clip's file name and metadata ended up under. The
 * first goes through the result service and reads one page of results as raw JSON; the second
 * walks the asset list page by page through the platform client. The two share no state beyond the
 * collaborators given at construction, and report failures as errors, not as "not found".
 */
#include "hub/services/upload_lookup.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tamblo::services {
namespace {

namespace platform_api = clients::platform_api;

class PlatformUploadLookup : public UploadLookupInterface {
 public:
  PlatformUploadLookup(std::shared_ptr<ResultServiceInterface> results,
                       std::shared_ptr<const platform_api::ClientWithResponses> platform)
      : results_(std::move(results)), platform_(std::move(platform)) {}

  Result<bool> HasWorkflowRun(const Context& ctx, const std::string& hub_channel_id,
                              const std::string& asset_id) override {
    // One item is enough, since only the existence of a run matters and not its content.
    TAMBLO_ASSIGN_OR_RETURN(
        std::string page,
        results_->GetResultsPaged(
            ctx,
            {.PageNumber = 1, .PageSize = 1, .HubChannelID = hub_channel_id, .AssetID = asset_id}));
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the error below.
    auto value = nlohmann::json::parse(page, nullptr, false);
    if (!value.is_object()) return errors::New("results page is not a JSON object");
    // A numeric total decides alone: with totalItems 0 the answer is false whatever items holds.
    // The items array is consulted only when the total is absent or not a number.
    if (auto total = value.find("totalItems"); total != value.end() && total->is_number()) {
      return total->get<int64_t>() > 0;
    }
    auto items = value.find("items");
    return items != value.end() && items->is_array() && !items->empty();
  }

  Result<std::vector<std::string>> FindAssets(const Context& ctx, const std::string& file_name,
                                              const std::string& metadata) override {
    // Parsed once, so that the comparison below is between JSON values and spacing in the text
    // makes no difference. Text that does not parse matches no asset.
    const auto wanted = nlohmann::json::parse(metadata, nullptr, false);
    std::vector<std::string> found;
    // Reads at most 5 pages of 100, so an empty result means no match among the first 500 entries.
    // An error on a later page drops the matches found so far.
    for (int page = 1; page <= kAssetLookupPages; ++page) {
      auto reply = platform_->GetV1ApiAssetsWithResponse(
          ctx, platform_api::GetV1ApiAssetsParams{.Page = page, .PageSize = kAssetLookupPageSize});
      if (!reply) return errors::Errorf("list assets request failed: {}", reply.error());
      // A 200 without a decoded body is an error too; the loop below dereferences JSON200.
      if (reply->StatusCode() != 200 || !reply->JSON200) {
        return errors::Errorf("list assets failed with status {}: {}", reply->StatusCode(),
                              reply->Body);
      }
      for (const auto& asset : *reply->JSON200) {
        // The clip's asset carries the metadata the hub announced it with; a name alone may
        // be another's (a clip of an earlier run named without its stream, any file uploaded
        // under the same name), and an asset listed without metadata is never taken for it.
        if (!asset.AssetId || asset.FileName != file_name) continue;
        if (wanted.is_discarded() || !asset.Metadata || *asset.Metadata != wanted) continue;
        found.push_back(asset.AssetId->String());
      }
      // A page that is not full is the last: 37 entries end the search, while exactly 100 lead to
      // one more request.
      if (reply->JSON200->size() < static_cast<size_t>(kAssetLookupPageSize)) break;
    }
    return found;
  }

 private:
  const std::shared_ptr<ResultServiceInterface> results_;
  const std::shared_ptr<const platform_api::ClientWithResponses> platform_;
};

}  // namespace

std::shared_ptr<UploadLookupInterface> NewPlatformUploadLookup(
    std::shared_ptr<ResultServiceInterface> results,
    std::shared_ptr<const platform_api::ClientWithResponses> platform) {
  return std::make_shared<PlatformUploadLookup>(std::move(results), std::move(platform));
}

}  // namespace tamblo::services
