// WorkflowAssetClient: the platform's file assets in the hub's own records: presigned upload
// URLs for new assets, download URLs and deletion.
//
//   auto assets = NewWorkflowAssetClient(platform);
//   auto upload = assets->GetUploadURL(ctx, "clip.mp4", metadata_json, size);
//   if (upload) ... PUT the file to upload->UploadURL, then run a workflow on upload->AssetID
//
// Each call checks its ID arguments before anything is sent, calls one platform operation and
// reports a failure as one error in the operation's words; it neither logs nor retries (the
// shared platform client carries the headers, the token and the refresh). The client holds only
// the shared platform client and may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

// The kind of asset to upload: kImage asks for an image, every other value for a video.
using AssetType = int;
inline constexpr AssetType kAssetTypeVideo = 0;
inline constexpr AssetType kAssetTypeImage = 1;

// The reply of an upload-URL request.
struct AssetUploadInfo {
  std::string AssetID;    // canonical UUID text of the new asset
  std::string UploadURL;  // presigned URL to PUT the file to

  friend bool operator==(const AssetUploadInfo&, const AssetUploadInfo&) = default;
};

// "asset not found": the platform has no asset of the given ID. Always returned wrapped, as
// "asset <id> not found: asset not found"; recognise it with errors::Is.
extern const Error ErrAssetNotFound;

class WorkflowAssetClientInterface {
 public:
  virtual ~WorkflowAssetClientInterface() = default;

  // A presigned upload URL for a new video asset (GetUploadURLForType with kAssetTypeVideo).
  virtual Result<AssetUploadInfo> GetUploadURL(const Context& ctx, std::string_view file_name,
                                               std::string_view metadata,
                                               int64_t expected_size) = 0;
  // A presigned upload URL for a new asset of type; name, metadata and size go out unchecked.
  virtual Result<AssetUploadInfo> GetUploadURLForType(const Context& ctx,
                                                      std::string_view file_name,
                                                      std::string_view metadata, AssetType type,
                                                      int64_t expected_size) = 0;
  // The download URL of an asset; ErrAssetNotFound (wrapped) when the platform has none.
  virtual Result<std::string> GetDownloadURL(const Context& ctx, std::string_view asset_id) = 0;
  // Deletes an asset; ErrAssetNotFound (wrapped) when the platform has none.
  virtual Status DeleteAsset(const Context& ctx, std::string_view asset_id) = 0;
};

// The client over the shared platform client.
std::unique_ptr<WorkflowAssetClientInterface> NewWorkflowAssetClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client);

}  // namespace tamblo::clients
