/*
 * Sits between the settings repositories and the pipelines, giving each of three settings rows in
 * two forms: the row itself, for editing, and a runtime struct, for the pipelines. Nothing is
 * cached: each read goes to the repository, so a saved change shows at the next GetConfig, while a
 * runtime struct handed out earlier stays as it was. Only the event recording service draws on a
 * second source, the file manager, for its output folder.
 */
#include "hub/services/pipeline_config_services.h"

#include <chrono>

namespace tamblo::services {

namespace {

// Gives the stored whole seconds a unit; zero and negative numbers pass through unchanged.
Duration Seconds(int n) { return std::chrono::seconds(n); }

class EventRecordingConfigServiceImpl final : public EventRecordingConfigServiceInterface {
 public:
  EventRecordingConfigServiceImpl(
      std::shared_ptr<repositories::EventRecordingConfigRepository> repo,
      std::shared_ptr<const utils::FileManager> files)
      : repo_(std::move(repo)), files_(std::move(files)) {}

  // Copies field by field, so a new column reaches the pipelines only once it is added here.
  Result<eventmanager::RuntimeEventRecordingConfig> GetConfig(const Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(models::EventRecordingConfig row, repo_->GetOrCreate(ctx));
    eventmanager::RuntimeEventRecordingConfig config;
    config.Enabled = row.Enabled;
    config.PreBufferDuration = Seconds(row.PreBufferDurationSeconds);
    config.PostBufferDuration = Seconds(row.PostBufferDurationSeconds);
    config.DebounceTimeout = Seconds(row.DebounceTimeoutSeconds);
    config.MinClipDuration = Seconds(row.MinClipDurationSeconds);
    config.MaxClipDuration = Seconds(row.MaxClipDurationSeconds);
    config.OutputPath = row.OutputPath;
    // Replaces the stored path set just above, which stays in force when there is no file manager
    // or its lookup fails; that failure is not reported. The row isn't touched, so GetModelConfig
    // can show a different path from the one in use.
    if (files_ != nullptr) {
      if (auto events = files_->GetEventsPath(""); events) config.OutputPath = *events;
    }
    config.SegmentDuration = Seconds(row.SegmentDurationSeconds);
    config.MaxSegments = row.MaxSegments;
    config.DeleteAfterUpload = row.DeleteAfterUpload;
    return config;
  }

  Result<models::EventRecordingConfig> GetModelConfig(const Context& ctx) override {
    return repo_->GetOrCreate(ctx);
  }

  // Checks no values itself. config is passed on by non-const reference, so the repository can
  // change the caller's object.
  Status UpdateConfig(const Context& ctx, models::EventRecordingConfig& config) override {
    return repo_->Update(ctx, config);
  }

 private:
  // Both pointers are fixed at construction, so parallel calls can read them without a lock.
  const std::shared_ptr<repositories::EventRecordingConfigRepository> repo_;
  const std::shared_ptr<const utils::FileManager> files_;
};

class FrameCaptureConfigServiceImpl final : public FrameCaptureConfigServiceInterface {
 public:
  explicit FrameCaptureConfigServiceImpl(
      std::shared_ptr<repositories::FrameCaptureConfigRepository> repo)
      : repo_(std::move(repo)) {}

  // A repository error comes back with a prefix naming the setting, which GetModelConfig doesn't
  // add.
  Result<RuntimeFrameCaptureConfig> GetConfig(const Context& ctx) override {
    auto row = repo_->GetOrCreate(ctx);
    if (!row)
      return errors::Errorf("failed to get frame capture config from repo: {}", row.error());
    // Filled by position, so the order must follow the struct in the header. All five fields there
    // are ints, and a swapped pair would still compile.
    return RuntimeFrameCaptureConfig{row->MaxConcurrentStreams, row->CircularBufferSize,
                                     row->ChannelBufferSize, row->DefaultFrameRate,
                                     row->DefaultTargetWidth};
  }

  Result<models::FrameCaptureConfig> GetModelConfig(const Context& ctx) override {
    return repo_->GetOrCreate(ctx);
  }

  Status UpdateConfig(const Context& ctx, models::FrameCaptureConfig& config) override {
    return repo_->Update(ctx, config);
  }

 private:
  const std::shared_ptr<repositories::FrameCaptureConfigRepository> repo_;
};

class FrameProcessingConfigServiceImpl final : public FrameProcessingConfigServiceInterface {
 public:
  explicit FrameProcessingConfigServiceImpl(
      std::shared_ptr<repositories::FrameProcessingConfigRepository> repo)
      : repo_(std::move(repo)) {}

  Result<RuntimeFrameProcessingConfig> GetConfig(const Context& ctx) override {
    auto row = repo_->GetOrCreate(ctx);
    if (!row) {
      return errors::Errorf("failed to get frame processing config from repo: {}", row.error());
    }
    // By position again: two ints, then two bools, where a swap within either pair goes unnoticed
    // by the compiler.
    return RuntimeFrameProcessingConfig{row->ChannelBufferSize, row->MaxProcessorsPerStream,
                                        row->EnablePerformanceMonitoring, row->UseGPU};
  }

  Result<models::FrameProcessingConfig> GetModelConfig(const Context& ctx) override {
    return repo_->GetOrCreate(ctx);
  }

  Status UpdateConfig(const Context& ctx, models::FrameProcessingConfig& config) override {
    return repo_->Update(ctx, config);
  }

 private:
  const std::shared_ptr<repositories::FrameProcessingConfigRepository> repo_;
};

}  // namespace

// files may be null, which leaves the stored output path in use. repo may not: the methods use it
// without a test, here and in the two services below.
std::shared_ptr<EventRecordingConfigServiceInterface> NewEventRecordingConfigService(
    std::shared_ptr<repositories::EventRecordingConfigRepository> repo,
    std::shared_ptr<const utils::FileManager> files) {
  return std::make_shared<EventRecordingConfigServiceImpl>(std::move(repo), std::move(files));
}

std::shared_ptr<FrameCaptureConfigServiceInterface> NewFrameCaptureConfigService(
    std::shared_ptr<repositories::FrameCaptureConfigRepository> repo) {
  return std::make_shared<FrameCaptureConfigServiceImpl>(std::move(repo));
}

std::shared_ptr<FrameProcessingConfigServiceInterface> NewFrameProcessingConfigService(
    std::shared_ptr<repositories::FrameProcessingConfigRepository> repo) {
  return std::make_shared<FrameProcessingConfigServiceImpl>(std::move(repo));
}

}  // namespace tamblo::services
