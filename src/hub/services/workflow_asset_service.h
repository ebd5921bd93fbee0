// WorkflowAssetService: the platform's assets on behalf of hub channels. It obtains presigned
// upload addresses for clips, runs a hub channel's analysis workflow on assets, uploads and
// analyses one file handed in through the local API, and fetches download addresses of assets
// or deletes them.
//
//   auto assets = NewWorkflowAssetService(hub_channels, asset_client, workflow_client, {});
//   auto upload = assets->GetUploadURL(ctx, hub_channel_id, "clip.mp4", metadata, size);
//   ... UploadReaderToURL(ctx, {}, upload->UploadURL, "video/mp4", metadata, size, file) ...
//   auto run = assets->ExecuteWorkflow(ctx, hub_channel_id, {upload->AssetID});
//
// A hub channel's analysis workflow is the one whose ID it stores in ExternalWorkflowId (empty:
// none). The service holds only its collaborators and may be called from any number of threads
// at once. Its one log line carries the tag "workflow_asset_service".
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/core_clients.h"
#include "hub/clients/workflow_asset_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/repositories/hub_channel_repository.h"

namespace tamblo::services {

// "asset not found": the platform has no asset of the given ID.
extern const Error ErrWorkflowAssetNotFound;

// A presigned PUT the storage answered with a status outside 200..299; its text is
// "upload failed with status <Status>: <Body>". Found with errors::As<UploadStatusError>.
struct UploadStatusError {
  int Status = 0;
  std::string Body;

  std::string Message() const;
};

// The outcome of AnalyzeUpload; SessionID and Status are empty when the platform returned no run.
struct AnalyzeResult {
  std::string AssetID;
  std::string SessionID;
  std::string Status;

  friend bool operator==(const AnalyzeResult&, const AnalyzeResult&) = default;
};

// What the local API's analyse route uses: one upload analysed by a workflow.
class WorkflowAnalyzeServiceInterface {
 public:
  virtual ~WorkflowAnalyzeServiceInterface() = default;

  // Announces a file of content_type as a new asset (an image for "image/...", a video
  // otherwise), PUTs size bytes of body to its presigned address and runs workflow_id on it.
  // A failed PUT or run deletes the new asset again (within 10 s, also when ctx is cancelled).
  virtual Result<AnalyzeResult> AnalyzeUpload(const Context& ctx, std::string_view workflow_id,
                                              std::string_view file_name,
                                              std::string_view content_type,
                                              std::string_view metadata, std::istream& body,
                                              uint64_t size) = 0;
};

class WorkflowAssetServiceInterface : public WorkflowAnalyzeServiceInterface {
 public:
  // Deletes the asset; ErrWorkflowAssetNotFound when the platform has none of that ID.
  virtual Status DeleteAsset(const Context& ctx, std::string_view asset_id) = 0;
  // Runs the hub channel's workflow on the assets; nullopt (and no error) when the hub channel
  // has no workflow. "getting hub channel <id>: ..." when the store has no such hub channel.
  virtual Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteWorkflow(
      const Context& ctx, std::string_view hub_channel_id,
      const std::vector<std::string>& asset_ids) = 0;
  // The asset's download URL; ErrWorkflowAssetNotFound when the platform has none.
  virtual Result<std::string> GetDownloadURL(const Context& ctx, std::string_view asset_id) = 0;
  // A presigned upload address for a new video asset of the (non-deleted) hub channel.
  virtual Result<clients::AssetUploadInfo> GetUploadURL(const Context& ctx,
                                                        std::string_view hub_channel_id,
                                                        std::string_view file_name,
                                                        std::string_view metadata,
                                                        int64_t size) = 0;
};

// The service over its collaborators; uploads say how AnalyzeUpload's PUT is sent.
std::shared_ptr<WorkflowAssetServiceInterface> NewWorkflowAssetService(
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<clients::WorkflowAssetClientInterface> assets,
    std::shared_ptr<clients::WorkflowClientInterface> workflows,
    clients::UploadOptions uploads = {});

// One presigned PUT of size bytes read from body to url, streamed, with the headers
// "Content-Type: <content_type>" and "x-amz-meta-asset-metadata: <metadata>" (also when empty),
// Content-Length declared up front, no cloud headers and no token, within 10 minutes. Any 2xx
// is success; another status fails with UploadStatusError; a
// transport failure or time-out with "upload: <cause>" (the cause's ErrNetwork or ErrTimeout of
// platform/httpclient stays recognisable); a body shorter than size fails too.
Status UploadReaderToURL(const Context& ctx, const clients::UploadOptions& uploads,
                         std::string_view url, std::string_view content_type,
                         std::string_view metadata, uint64_t size, std::istream& body);

}  // namespace tamblo::services
