/*
 * Checks hub channels and turns asset and workflow calls into results and errors of this service.
 * Calls that name a hub channel look it up first, so an unknown one fails before the platform is
 * contacted. AnalyzeUpload chains three steps, announce, PUT, run, and undoes the announcement
 * through Discard if either later step fails. The PUT is a free function that streams the body
 * through a callback, so a large file is never held whole in memory here.
 */
#include "hub/services/workflow_asset_service.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "hub/logger/logger.h"
#include "platform/httpclient/client.h"

namespace tamblo::services {

// AsServiceError returns this very value, so callers match it with errors::Is and need not know
// the asset client's error.
const Error ErrWorkflowAssetNotFound = errors::New("asset not found");

// The storage's answer is included whole. For status 403 and body "denied" the text is "upload
// failed with status 403: denied".
std::string UploadStatusError::Message() const {
  return fmt::format("upload failed with status {}: {}", Status, Body);
}

namespace {

namespace http = platform::http;

constexpr char kTag[] = "workflow_asset_service";
constexpr auto kUploadLimit = std::chrono::minutes(10);
constexpr auto kDiscardLimit = std::chrono::seconds(10);

// The asset client's not-found error as this service's own; other errors unchanged.
Error AsServiceError(const Error& err) {
  // The client's error is replaced, not wrapped: its text, such as the asset ID, is dropped and
  // errors::Is no longer finds clients::ErrAssetNotFound in the result.
  return errors::Is(err, clients::ErrAssetNotFound) ? ErrWorkflowAssetNotFound : err;
}

class WorkflowAssetServiceImpl : public WorkflowAssetServiceInterface {
 public:
  WorkflowAssetServiceImpl(std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
                           std::shared_ptr<clients::WorkflowAssetClientInterface> assets,
                           std::shared_ptr<clients::WorkflowClientInterface> workflows,
                           clients::UploadOptions uploads)
      : hub_channels_(std::move(hub_channels)),
        assets_(std::move(assets)),
        workflows_(std::move(workflows)),
        uploads_(std::move(uploads)) {}

  Result<AnalyzeResult> AnalyzeUpload(const Context& ctx, std::string_view workflow_id,
                                      std::string_view file_name, std::string_view content_type,
                                      std::string_view metadata, std::istream& body,
                                      uint64_t size) override {
    // The prefix test is case-sensitive, and whatever does not match it, an empty type included,
    // is announced as a video.
    const clients::AssetType type =
        content_type.starts_with("image/") ? clients::kAssetTypeImage : clients::kAssetTypeVideo;
    auto upload =
        assets_->GetUploadURLForType(ctx, file_name, metadata, type, static_cast<int64_t>(size));
    // No asset ID is known at this point, so there is nothing to discard.
    if (!upload) return errors::Errorf("getting upload URL: {}", upload.error());
    // The run must wait for the PUT to succeed, because the workflow is given the asset by ID only
    // and needs its content in storage.
    if (auto st =
            UploadReaderToURL(ctx, uploads_, upload->UploadURL, content_type, metadata, size, body);
        !st) {
      // Discard returns nothing, so the caller gets the upload's error even if the clean-up fails
      // as well.
      Discard(ctx, upload->AssetID);
      return errors::Errorf("uploading asset: {}", st.error());
    }
    auto run = workflows_->ExecuteWorkflow(ctx, workflow_id, {upload->AssetID});
    if (!run) {
      // By now the content is stored too, yet the asset is removed, since the caller receives no
      // ID with which to delete it later.
      Discard(ctx, upload->AssetID);
      return errors::Errorf("executing workflow: {}", run.error());
    }
    return AnalyzeResult{
        .AssetID = upload->AssetID, .SessionID = run->SessionID, .Status = run->Status};
  }

  Status DeleteAsset(const Context& ctx, std::string_view asset_id) override {
    if (auto st = assets_->DeleteAsset(ctx, asset_id); !st) return AsServiceError(st.error());
    return OkStatus();
  }

  Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteWorkflow(
      const Context& ctx, std::string_view hub_channel_id,
      const std::vector<std::string>& asset_ids) override {
    auto hub_channel = hub_channels_->GetByID(ctx, std::string(hub_channel_id));
    if (!hub_channel) {
      return errors::Errorf("getting hub channel {}: {}", hub_channel_id, hub_channel.error());
    }
    // A hub channel without a workflow is a normal case: the Result succeeds and holds an empty
    // optional, which callers must check before reading the run.
    if (hub_channel->ExternalWorkflowId.empty()) return std::nullopt;
    TAMBLO_ASSIGN_OR_RETURN(
        auto run, workflows_->ExecuteWorkflow(ctx, hub_channel->ExternalWorkflowId, asset_ids));
    return std::optional(std::move(run));
  }

  Result<std::string> GetDownloadURL(const Context& ctx, std::string_view asset_id) override {
    auto url = assets_->GetDownloadURL(ctx, asset_id);
    if (!url) return AsServiceError(url.error());
    return url;
  }

  Result<clients::AssetUploadInfo> GetUploadURL(const Context& ctx, std::string_view hub_channel_id,
                                                std::string_view file_name,
                                                std::string_view metadata, int64_t size) override {
    // The lookup serves only as a check that the hub channel exists; none of its fields go into
    // the upload request.
    auto hub_channel = hub_channels_->GetByID(ctx, std::string(hub_channel_id));
    if (!hub_channel) {
      return errors::Errorf("getting hub channel {}: {}", hub_channel_id, hub_channel.error());
    }
    return assets_->GetUploadURL(ctx, file_name, metadata, size);
  }

 private:
  // Deletes a just-announced asset whose analysis failed, keeping ctx's values but not its
  // cancellation, within 10 s; a failure is only logged.
  void Discard(const Context& ctx, const std::string& asset_id) {
    // Without the detached context, a cancelled request would cancel the delete as well and leave
    // the asset behind. The new time limit keeps the caller from waiting without end.
    auto [bounded, release] = ctx.WithoutCancel().WithTimeout(kDiscardLimit);
    if (auto st = assets_->DeleteAsset(bounded, asset_id); !st) {
      logger::Warning(kTag, "Could not delete asset {} after its analysis failed: {}", asset_id,
                      st.error());
    }
    // Called only after the delete has finished, because the delete runs on bounded.
    release();
  }

  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  const std::shared_ptr<clients::WorkflowAssetClientInterface> assets_;
  const std::shared_ptr<clients::WorkflowClientInterface> workflows_;
  // Used by AnalyzeUpload alone; callers of UploadReaderToURL pass their own options.
  const clients::UploadOptions uploads_;
};

}  // namespace

std::shared_ptr<WorkflowAssetServiceInterface> NewWorkflowAssetService(
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<clients::WorkflowAssetClientInterface> assets,
    std::shared_ptr<clients::WorkflowClientInterface> workflows, clients::UploadOptions uploads) {
  return std::make_shared<WorkflowAssetServiceImpl>(std::move(hub_channels), std::move(assets),
                                                    std::move(workflows), std::move(uploads));
}

Status UploadReaderToURL(const Context& ctx, const clients::UploadOptions& uploads,
                         std::string_view url, std::string_view content_type,
                         std::string_view metadata, uint64_t size, std::istream& body) {
  http::Request req{.method = "PUT",
                    .url = std::string(url),
                    .headers = {{"Content-Type", std::string(content_type)},
                                {"x-amz-meta-asset-metadata", std::string(metadata)}},
                    .timeout = kUploadLimit,
                    .ca_file = uploads.ca_file};
  // Lives outside the callback so that the count carries over from one read to the next.
  uint64_t sent = 0;
  // The callback refers to body and sent, so the request must not be used after this function
  // returns.
  req.body_source = http::Request::BodySource{
      .read = [&body, &sent, size](char* buf, size_t n) -> Result<size_t> {
        if (sent >= size) return size_t{0};
        // Caps the last read so that bytes of body beyond size stay unread. With a 16384-byte
        // buffer and size 100000, six full reads give 98304 bytes and the seventh asks for 1696.
        const uint64_t want = std::min<uint64_t>(n, size - sent);
        body.read(buf, static_cast<std::streamsize>(want));
        if (body.bad()) return errors::New("reading the upload body failed");
        const auto got = static_cast<uint64_t>(body.gcount());
        // A short read is accepted as long as it brings something; only an empty one means the
        // stream ran out. For 5 bytes against a size of 100, the first call returns 5 and the
        // second fails here.
        if (got == 0) {
          return errors::Errorf("upload body ended after {} of {} bytes", sent, size);
        }
        sent += got;
        return static_cast<size_t>(got);
      },
      .size = size};
  // Without a client in the options, a new one is made for this single upload.
  std::shared_ptr<http::Client> client = uploads.http ? uploads.http : http::NewClient();
  auto reply = client->Do(ctx, req);
  if (!reply) {
    // The client's own wrapper names the URL without its query; keep only its cause so that
    // nothing of the signed address reaches the caller's log line.
    const Error& err = reply.error();
    return errors::Errorf("upload: {}", err.causes().empty() ? err : err.causes().front());
  }
  if (reply->status >= 200 && reply->status <= 299) return OkStatus();
  return errors::Make(UploadStatusError{.Status = reply->status, .Body = std::move(reply->body)});
}

}  // namespace tamblo::services
