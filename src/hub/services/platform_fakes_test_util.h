// Test support for the services over the platform's asset and workflow clients: fakes that
// record every call and answer with what the test set. Test code only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/clients/workflow_asset_client.h"
#include "hub/clients/workflow_client.h"

namespace tamblo::services::services_testing {

// An asset client that hands out asset IDs "asset-1", "asset-2", ... with the upload URL
// upload_base + "/" + ID, unless upload_error is set.
class FakeAssetClient final : public clients::WorkflowAssetClientInterface {
 public:
  struct Announced {
    std::string file_name;
    std::string metadata;
    clients::AssetType type;
    int64_t size;
  };

  Result<clients::AssetUploadInfo> GetUploadURL(const Context& ctx, std::string_view file_name,
                                                std::string_view metadata,
                                                int64_t expected_size) override {
    return GetUploadURLForType(ctx, file_name, metadata, clients::kAssetTypeVideo, expected_size);
  }
  Result<clients::AssetUploadInfo> GetUploadURLForType(const Context&, std::string_view file_name,
                                                       std::string_view metadata,
                                                       clients::AssetType type,
                                                       int64_t expected_size) override {
    std::lock_guard lock(mu_);
    announced_.push_back({std::string(file_name), std::string(metadata), type, expected_size});
    if (upload_error) return *upload_error;
    std::string id = "asset-" + std::to_string(announced_.size());
    return clients::AssetUploadInfo{.AssetID = id, .UploadURL = upload_base + "/" + id};
  }
  Result<std::string> GetDownloadURL(const Context&, std::string_view asset_id) override {
    std::lock_guard lock(mu_);
    if (asset_error) return *asset_error;
    return "https://storage.example/" + std::string(asset_id);
  }
  Status DeleteAsset(const Context& ctx, std::string_view asset_id) override {
    std::lock_guard lock(mu_);
    deleted_.push_back(std::string(asset_id));
    delete_ctx_done_.push_back(ctx.Done());
    if (asset_error) return *asset_error;
    return OkStatus();
  }

  std::vector<Announced> Announcements() const {
    std::lock_guard lock(mu_);
    return announced_;
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  // For each DeleteAsset call, whether its context had already ended.
  std::vector<bool> DeleteContextsDone() const {
    std::lock_guard lock(mu_);
    return delete_ctx_done_;
  }

  // Set before the calls start.
  std::string upload_base = "https://storage.example/upload";
  std::optional<Error> upload_error;
  std::optional<Error> asset_error;  // of GetDownloadURL and DeleteAsset

 private:
  mutable std::mutex mu_;
  std::vector<Announced> announced_;
  std::vector<std::string> deleted_;
  std::vector<bool> delete_ctx_done_;
};

// A workflow client whose runs succeed with session "session-<n>" and status "Pending" unless
// run_error is set; on_run runs first, inside each call.
class FakeWorkflowClient final : public clients::WorkflowClientInterface {
 public:
  struct Run {
    std::string workflow_id;
    std::vector<std::string> asset_ids;
  };

  Result<clients::ExecuteWorkflowResult> ExecuteWorkflow(
      const Context&, std::string_view workflow_id,
      const std::vector<std::string>& asset_ids) override {
    std::function<void()> hook;
    size_t n;
    {
      std::lock_guard lock(mu_);
      runs_.push_back({std::string(workflow_id), asset_ids});
      n = runs_.size();
      hook = on_run;
    }
    if (hook) hook();
    if (run_error) return *run_error;
    return clients::ExecuteWorkflowResult{.SessionID = "session-" + std::to_string(n),
                                          .Status = "Pending"};
  }

  std::vector<Run> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

  // Set before the calls start.
  std::optional<Error> run_error;
  std::function<void()> on_run;

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
};

}  // namespace tamblo::services::services_testing
