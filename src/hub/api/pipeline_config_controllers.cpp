/*
 * Serves the read and the change of three settings areas through one set of templates, and a
 * combined read of all three. The service type selects everything else: AreaOf maps it to the
 * record type, the texts and the restart hook, and overloads of ToDTO, Check and CopyInto do the
 * area's own work. A read reports the runtime configuration, while a change edits the stored row,
 * saves it and, if a value differs, starts a restart that the reply does not wait for. A further
 * area therefore needs its overloads, an AreaOf specialization and an explicit instantiation.
 */
#include "hub/api/pipeline_config_controllers.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "hub/api/dtos/dtos.h"
#include "hub/api/dtos/pipeline_config_dtos.h"
#include "hub/api/ranges.h"
#include "hub/api/reply.h"
#include "hub/logger/logger.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

// The fixed texts of one settings area.
struct Area {
  const char* tag;
  const char* name;  // "frame capture", ...: in the messages and log lines
  // This text and the next are the client's message in a 500 reply; the underlying error goes to
  // the log only.
  const char* get_failed;
  const char* update_failed;
  const char* updated;
};

// The areas are namespace-scope constants because a restart task keeps a reference to its Area
// after the request that started it has returned.
constexpr Area kCapture{"frame_capture_config_controller", "frame capture",
                        "Failed to get frame capture configuration",
                        "Failed to update frame capture configuration",
                        "Frame capture configuration updated successfully"};
constexpr Area kProcessing{"frame_processing_config_controller", "frame processing",
                           "Failed to get frame processing configuration",
                           "Failed to update frame processing configuration",
                           "Frame processing configuration updated successfully"};
constexpr Area kRecording{"event_recording_config_controller", "event recording",
                          "Failed to get event recording configuration",
                          "Failed to update event recording configuration",
                          "Event recording configuration updated successfully"};

dtos::FrameCaptureConfigDTO ToDTO(const services::RuntimeFrameCaptureConfig& c) {
  return {.MaxConcurrentStreams = c.MaxConcurrentStreams,
          .CircularBufferSize = c.CircularBufferSize,
          .ChannelBufferSize = c.ChannelBufferSize,
          .DefaultFrameRate = c.DefaultFrameRate,
          .DefaultTargetWidth = c.DefaultTargetWidth};
}

dtos::FrameProcessingConfigDTO ToDTO(const services::RuntimeFrameProcessingConfig& c) {
  return {.ChannelBufferSize = c.ChannelBufferSize,
          .MaxProcessorsPerStream = c.MaxProcessorsPerStream,
          .EnablePerformanceMonitoring = c.EnablePerformanceMonitoring,
          .UseGPU = c.UseGPU};
}

// Drops any fraction towards zero: 1500 ms reads as 1 and 900 ms as 0.
int WholeSeconds(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// OutputPath is reported here but ignored by CopyInto, so a client may send back the record it
// read without affecting the stored path.
dtos::EventRecordingConfigDTO ToDTO(const eventmanager::RuntimeEventRecordingConfig& c) {
  return {.Enabled = c.Enabled,
          .DeleteAfterUpload = c.DeleteAfterUpload,
          .PreBufferDurationSeconds = WholeSeconds(c.PreBufferDuration),
          .PostBufferDurationSeconds = WholeSeconds(c.PostBufferDuration),
          .DebounceTimeoutSeconds = WholeSeconds(c.DebounceTimeout),
          .MinClipDurationSeconds = WholeSeconds(c.MinClipDuration),
          .MaxClipDurationSeconds = WholeSeconds(c.MaxClipDuration),
          .OutputPath = c.OutputPath,
          .SegmentDurationSeconds = WholeSeconds(c.SegmentDuration),
          .MaxSegments = c.MaxSegments};
}

// Each row gives the field's name, its value and its two bounds. A returned text means refusal and
// becomes the message of the 400 reply; none means the record may be stored.
std::optional<std::string> Check(const dtos::FrameCaptureConfigDTO& d) {
  return FirstOutOfRange({{"MaxConcurrentStreams", d.MaxConcurrentStreams, 1, 50},
                          {"CircularBufferSize", d.CircularBufferSize, 1, 100},
                          {"ChannelBufferSize", d.ChannelBufferSize, 1, 1000},
                          {"DefaultFrameRate", d.DefaultFrameRate, 1, 60},
                          {"DefaultTargetWidth", d.DefaultTargetWidth, 1, 4096}});
}

// The two flags need no row, as a bool has no range. ChannelBufferSize has a tighter upper bound
// than its namesake in frame capture: 500 passes there and is refused here.
std::optional<std::string> Check(const dtos::FrameProcessingConfigDTO& d) {
  return FirstOutOfRange({{"ChannelBufferSize", d.ChannelBufferSize, 1, 100},
                          {"MaxProcessorsPerStream", d.MaxProcessorsPerStream, 1, 10}});
}

// Pre-buffer and post-buffer may be 0, which turns that part off in length, while the other values
// start at 1 or higher. The clip bounds meet at 60: the minimum cannot go above it nor the maximum
// below it, so minimum <= maximum holds without comparing the two. Moving either bound past 60
// would call for such a comparison.
std::optional<std::string> Check(const dtos::EventRecordingConfigDTO& d) {
  return FirstOutOfRange({{"PreBufferDurationSeconds", d.PreBufferDurationSeconds, 0, 60},
                          {"PostBufferDurationSeconds", d.PostBufferDurationSeconds, 0, 60},
                          {"DebounceTimeoutSeconds", d.DebounceTimeoutSeconds, 1, 300},
                          {"MinClipDurationSeconds", d.MinClipDurationSeconds, 1, 60},
                          {"MaxClipDurationSeconds", d.MaxClipDurationSeconds, 60, 3600},
                          {"SegmentDurationSeconds", d.SegmentDurationSeconds, 1, 30},
                          {"MaxSegments", d.MaxSegments, 1, 20}});
}

// Sets field to value; true when that changed it.
template <class T>
bool Assign(T& field, const T& value) {
  // T is deduced from both arguments, so a record field and its row field must have exactly the
  // same type; a mismatch fails to compile instead of converting silently.
  if (field == value) return false;
  field = value;
  return true;
}

// CopyInto writes the change into the stored row and tells whether any stored value differs.
bool CopyInto(const dtos::FrameCaptureConfigDTO& d, models::FrameCaptureConfig& row) {
  bool changed = Assign(row.MaxConcurrentStreams, d.MaxConcurrentStreams);
  // The |= form evaluates its right side every time. With "changed = changed || Assign(...)" the
  // first difference would skip the later assignments: raising the streams from 4 to 8 and the
  // frame rate from 10 to 15 would store only the streams.
  changed |= Assign(row.CircularBufferSize, d.CircularBufferSize);
  changed |= Assign(row.ChannelBufferSize, d.ChannelBufferSize);
  changed |= Assign(row.DefaultFrameRate, d.DefaultFrameRate);
  changed |= Assign(row.DefaultTargetWidth, d.DefaultTargetWidth);
  return changed;
}

bool CopyInto(const dtos::FrameProcessingConfigDTO& d, models::FrameProcessingConfig& row) {
  bool changed = Assign(row.ChannelBufferSize, d.ChannelBufferSize);
  changed |= Assign(row.MaxProcessorsPerStream, d.MaxProcessorsPerStream);
  changed |= Assign(row.EnablePerformanceMonitoring, d.EnablePerformanceMonitoring);
  changed |= Assign(row.UseGPU, d.UseGPU);
  return changed;
}

// The stored output and upload paths are kept.
bool CopyInto(const dtos::EventRecordingConfigDTO& d, models::EventRecordingConfig& row) {
  // Row and record both hold durations as whole seconds, so they are compared without the rounding
  // that ToDTO applies to the runtime form.
  bool changed = Assign(row.Enabled, d.Enabled);
  changed |= Assign(row.DeleteAfterUpload, d.DeleteAfterUpload);
  changed |= Assign(row.PreBufferDurationSeconds, d.PreBufferDurationSeconds);
  changed |= Assign(row.PostBufferDurationSeconds, d.PostBufferDurationSeconds);
  changed |= Assign(row.DebounceTimeoutSeconds, d.DebounceTimeoutSeconds);
  changed |= Assign(row.MinClipDurationSeconds, d.MinClipDurationSeconds);
  changed |= Assign(row.MaxClipDurationSeconds, d.MaxClipDurationSeconds);
  changed |= Assign(row.SegmentDurationSeconds, d.SegmentDurationSeconds);
  changed |= Assign(row.MaxSegments, d.MaxSegments);
  return changed;
}

// The read of one area: the runtime form as the area's record, or 500 "CONFIG_ERROR".
template <class Service>
void AnswerRead(const Area& area, Service& service, const http::ServerRequest& req,
                http::ServerResponse& resp) {
  // Asks for the runtime form, not the stored row that AnswerUpdate edits.
  auto config = service.GetConfig(req.context());
  if (!config) {
    logger::Error(area.tag, "Failed to get config: {}", config.error());
    return RespondErrorDTO(resp, 500, "CONFIG_ERROR", area.get_failed);
  }
  resp.JSON(200, dtos::ToJSON(ToDTO(*config)));
}

// The change of one area: bind, check, store, answer, then restart on a task of restarts. A
// change that leaves every stored value as it was is answered alike but restarts nothing, so a
// client writing back what it read does not interrupt capture or recording.
template <class DTO, class Service>
void AnswerUpdate(const Area& area, Service& service, TaskGroup& restarts,
                  std::function<Status()> restart, const http::ServerRequest& req,
                  http::ServerResponse& resp) {
  // Binding and range checks come before any service call, so a refused body neither reads nor
  // writes the store.
  auto body = dtos::Bind<DTO>(req.body());
  if (!body) return RespondErrorDTO(resp, 400, "INVALID_REQUEST", fmt::format("{}", body.error()));
  if (auto refused = Check(*body)) return RespondErrorDTO(resp, 400, "VALIDATION_ERROR", *refused);

  const Context ctx = ServiceContext(req);
  // The change is laid over the current row instead of a fresh one, so columns that the record
  // does not carry keep their stored values.
  auto row = service.GetModelConfig(ctx);
  if (!row) {
    logger::Error(area.tag, "Failed to get model config: {}", row.error());
    return RespondErrorDTO(resp, 500, "CONFIG_ERROR", "Failed to get current configuration");
  }
  // Has to be taken before the save: CopyInto overwrites the old values as it compares them, and a
  // second comparison would find no difference.
  const bool changed = CopyInto(*body, *row);
  // Runs even when nothing changed; only the restart depends on changed. A failed save returns
  // here, so services are not restarted for values that were not stored.
  if (auto st = service.UpdateConfig(ctx, *row); !st) {
    logger::Error(area.tag, "Failed to update config: {}", st.error());
    return RespondErrorDTO(resp, 500, "UPDATE_ERROR", area.update_failed);
  }

  if (changed) {
    // The task outlives this call, so it captures nothing of the request or the reply: the area is
    // a constant and the restart function is moved in. A restart that fails is only logged, since
    // the client is answered without its result.
    restarts.Go("config-restart", [&area, restart = std::move(restart)] {
      logger::Debug(area.tag, "Triggering service restart for {} config changes", area.name);
      if (auto st = restart(); !st) {
        logger::Error(area.tag, "Failed to restart services: {}", st.error());
        return;
      }
      logger::Debug(area.tag, "Services restarted successfully");
    });
  } else {
    logger::Debug(area.tag, "No {} config value changed; services keep running", area.name);
  }
  // Confirms that the values were stored, not that the services are already running with them.
  resp.JSON(200, json::Value{{"message", area.updated}});
}

// The area's record of a read, or null when it failed.
template <class Service>
json::Value ReadOrNull(Service& service, const Context& ctx) {
  // A failed read turns into a null member, so one failing area does not hide the other two.
  auto config = service.GetConfig(ctx);
  return config ? dtos::ToJSON(ToDTO(*config)) : json::Value(nullptr);
}

// What tells the three areas apart: the texts, the record and the restart hook.
template <class Service>
struct AreaOf;
// The primary template has no definition, so using a service type without a specialization stops
// the build rather than picking a wrong area.
template <>
struct AreaOf<services::FrameCaptureConfigServiceInterface> {
  using DTO = dtos::FrameCaptureConfigDTO;
  // Bound to the constant itself, not to a copy, which gives AnswerUpdate a reference that stays
  // valid for its restart task.
  static constexpr const Area& kArea = kCapture;
  // A pointer to a member function; UpdateConfig supplies the hooks object when it builds the
  // restart call.
  static constexpr auto kRestart = &PipelineRestartHooks::RestartServicesForFrameCaptureConfig;
};
template <>
struct AreaOf<services::FrameProcessingConfigServiceInterface> {
  using DTO = dtos::FrameProcessingConfigDTO;
  static constexpr const Area& kArea = kProcessing;
  static constexpr auto kRestart = &PipelineRestartHooks::RestartServicesForFrameProcessingConfig;
};
template <>
struct AreaOf<services::EventRecordingConfigServiceInterface> {
  using DTO = dtos::EventRecordingConfigDTO;
  static constexpr const Area& kArea = kRecording;
  static constexpr auto kRestart = &PipelineRestartHooks::RestartServicesForEventRecordingConfig;
};

}  // namespace

// Both pointers must be non-null, as they are dereferenced without a check: the service on every
// request, the hooks only once a changed configuration triggers a restart.
template <class Service>
PipelineConfigController<Service>::PipelineConfigController(
    std::shared_ptr<Service> svc, std::shared_ptr<PipelineRestartHooks> hooks)
    : service_(std::move(svc)), hooks_(std::move(hooks)) {}

template <class Service>
void PipelineConfigController<Service>::GetConfig(http::ServerRequest& req,
                                                  http::ServerResponse& resp) const {
  AnswerRead(AreaOf<Service>::kArea, *service_, req, resp);
}

template <class Service>
void PipelineConfigController<Service>::UpdateConfig(http::ServerRequest& req,
                                                     http::ServerResponse& resp) const {
  using A = AreaOf<Service>;
  // The record type appears in no argument, so it is named explicitly, while Service is deduced.
  // The lambda copies the shared pointer instead of capturing this, which keeps the hooks alive
  // for as long as the restart task holds it.
  AnswerUpdate<typename A::DTO>(
      A::kArea, *service_, restarts_, [hooks = hooks_] { return ((*hooks).*A::kRestart)(); }, req,
      resp);
}

// The member definitions live in this source file, so other files can link only against the
// service types instantiated here.
template class PipelineConfigController<services::FrameCaptureConfigServiceInterface>;
template class PipelineConfigController<services::FrameProcessingConfigServiceInterface>;
template class PipelineConfigController<services::EventRecordingConfigServiceInterface>;

// None of the three may be null, since HandleGetAll dereferences them unchecked.
PipelineConfigsController::PipelineConfigsController(
    std::shared_ptr<services::FrameCaptureConfigServiceInterface> capture,
    std::shared_ptr<services::FrameProcessingConfigServiceInterface> processing,
    std::shared_ptr<services::EventRecordingConfigServiceInterface> recording)
    : capture_(std::move(capture)),
      processing_(std::move(processing)),
      recording_(std::move(recording)) {}

void PipelineConfigsController::HandleGetAll(http::ServerRequest& req,
                                             http::ServerResponse& resp) const {
  const Context& ctx = req.context();
  // The areas are read one after another with no lock across them, so a change saved in between
  // can show in a later area and not in an earlier one. The reply is 200 even if all three reads
  // fail, with three null members.
  json::Value capture = ReadOrNull(*capture_, ctx);
  json::Value processing = ReadOrNull(*processing_, ctx);
  json::Value recording = ReadOrNull(*recording_, ctx);
  // Members in name order, as every client of this reply has always seen them.
  resp.JSON(200, json::Value{{"eventRecording", std::move(recording)},
                             {"frameCapture", std::move(capture)},
                             {"frameProcessing", std::move(processing)}});
}

}  // namespace tamblo::api
