/*
 * Turns asset operations into single requests on the shared platform client and maps each reply to
 * the hub's own records or to one error. The download and delete calls first parse the asset ID,
 * so a malformed one is refused before a request is made; the upload calls take no ID. After the
 * request, a send failure or an unwanted status ends the call, and only then are the reply's
 * fields read. A 404 on an existing asset's ID becomes an error that matches ErrAssetNotFound.
 */
#include "hub/clients/workflow_asset_client.h"

#include <utility>

#include "base/text.h"
#include "hub/clients/service_calls.h"

namespace tamblo::clients {

const Error ErrAssetNotFound = errors::New("asset not found");

namespace {

constexpr int kNotFound = 404;

// Names the ID as the caller wrote it, not in canonical form. The sentinel itself is passed to
// Errorf, and the result still matches it through errors::Is.
Error NotFound(std::string_view asset_id) {
  return errors::Errorf("asset {} not found: {}", asset_id, ErrAssetNotFound);
}

Error InvalidAssetID(std::string_view asset_id) {
  return InvalidIDError("asset", asset_id);
}

class WorkflowAssetClient final : public WorkflowAssetClientInterface {
 public:
  explicit WorkflowAssetClient(std::shared_ptr<const platform_api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  Result<AssetUploadInfo> GetUploadURL(const Context& ctx, std::string_view file_name,
                                       std::string_view metadata, int64_t expected_size) override {
    return GetUploadURLForType(ctx, file_name, metadata, kAssetTypeVideo, expected_size);
  }

  Result<AssetUploadInfo> GetUploadURLForType(const Context& ctx, std::string_view file_name,
                                              std::string_view metadata, AssetType type,
                                              int64_t expected_size) override {
    constexpr std::string_view kOp = "get upload URL";
    // Only kAssetTypeImage gives "Image"; a type of 2, for example, is sent as "Video" and not
    // refused.
    platform_api::UploadAssetRequest body{
        .ExpectedSizeBytes = expected_size,
        .FileName = std::string(file_name),
        .Metadata = std::string(metadata),
        .Type = type == kAssetTypeImage ? "Image" : "Video",
    };
    auto reply = client_->PostV1ApiAssetsUploadUrlWithResponse(ctx, body);
    // Leaves the method on a send failure or on a status other than 200, even 201, so reply can be
    // dereferenced below.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200}));
    const auto& got = reply->JSON200;
    // Both fields are needed: the URL to upload to and the ID to refer to the asset afterwards. A
    // reply with just one is an error, not a half-filled result.
    if (!got || !got->UploadUrl || !got->AssetId) {
      return MissingError(kOp, "uploadUrl or assetId");
    }
    return AssetUploadInfo{.AssetID = got->AssetId->String(), .UploadURL = *got->UploadUrl};
  }

  Result<std::string> GetDownloadURL(const Context& ctx, std::string_view asset_id) override {
    constexpr std::string_view kOp = "get download URL";
    auto id = RequireUUID(asset_id);
    if (!id) return InvalidAssetID(asset_id);
    auto reply = client_->GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, *id);
    // 404 is let through here so that the next line can report a missing asset instead of a plain
    // status error.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, kNotFound}));
    if (reply->StatusCode() == kNotFound) return NotFound(asset_id);
    if (!reply->JSON200 || !reply->JSON200->Url) return MissingError(kOp, "url");
    return *reply->JSON200->Url;
  }

  Status DeleteAsset(const Context& ctx, std::string_view asset_id) override {
    constexpr std::string_view kOp = "delete asset";
    auto id = RequireUUID(asset_id);
    if (!id) return InvalidAssetID(asset_id);
    auto reply = client_->DeleteV1ApiAssetsAssetIdWithResponse(ctx, *id);
    if (!reply) return RequestError(kOp, reply.error());
    const int status = reply->StatusCode();
    if (status == kNotFound) return NotFound(asset_id);
    // The whole 2xx range counts as success, so 202 and 299 pass while 302 fails. 404 lies outside
    // the range too and must be tested before it.
    if (status < 200 || status > 299) return StatusError(kOp, *reply);
    return {};
  }

 private:
  std::shared_ptr<const platform_api::ClientWithResponses> client_;
};

}  // namespace

std::unique_ptr<WorkflowAssetClientInterface> NewWorkflowAssetClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_unique<WorkflowAssetClient>(std::move(client));
}

}  // namespace tamblo::clients
