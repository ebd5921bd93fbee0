// The JSON records of the pipeline settings routes (/api/v1/config/frame-capture,
// /frame-processing, /event-recording and /all): one record per stored settings row, used both
// as the read's reply and as the change's body.
//
//   auto body = dtos::Bind<dtos::FrameCaptureConfigDTO>(req.body());
//   resp.JSON(200, ToJSON(dtos::FrameCaptureConfigDTO{.MaxConcurrentStreams = 10, ...}));
//
// Every member is always written (zero values and false included). A member missing from a body
// stays 0 or false, so a change replaces the whole row; the controllers check the ranges. Plain
// values; safe to copy and to use from any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "hub/api/dtos/fields.h"

namespace tamblo::api::dtos {

// How many streams are decoded and the buffers and defaults of each capture.
struct FrameCaptureConfigDTO {
  int MaxConcurrentStreams = 0;
  int CircularBufferSize = 0;
  int ChannelBufferSize = 0;
  int DefaultFrameRate = 0;    // frames per second
  int DefaultTargetWidth = 0;  // pixels

  static constexpr std::string_view TypeName() { return "FrameCaptureConfigDTO"; }
  static constexpr auto Fields() {
    using D = FrameCaptureConfigDTO;
    return std::tuple{
        Member(&D::MaxConcurrentStreams, {.json = "maxConcurrentStreams"}),
        Member(&D::CircularBufferSize, {.json = "circularBufferSize"}),
        Member(&D::ChannelBufferSize, {.json = "channelBufferSize"}),
        Member(&D::DefaultFrameRate, {.json = "defaultFrameRate"}),
        Member(&D::DefaultTargetWidth, {.json = "defaultTargetWidth"}),
    };
  }
};

// The result buffer and processors of each stream, and two switches.
struct FrameProcessingConfigDTO {
  int ChannelBufferSize = 0;
  int MaxProcessorsPerStream = 0;
  bool EnablePerformanceMonitoring = false;
  bool UseGPU = false;

  static constexpr std::string_view TypeName() { return "FrameProcessingConfigDTO"; }
  static constexpr auto Fields() {
    using D = FrameProcessingConfigDTO;
    return std::tuple{
        Member(&D::ChannelBufferSize, {.json = "channelBufferSize"}),
        Member(&D::MaxProcessorsPerStream, {.json = "maxProcessorsPerStream"}),
        Member(&D::EnablePerformanceMonitoring, {.json = "enablePerformanceMonitoring"}),
        Member(&D::UseGPU, {.json = "useGPU"}),
    };
  }
};

// Clip timing, the segment ring and the clean-up after upload; durations in whole seconds.
// OutputPath is the clip folder in use; a body's value is ignored.
struct EventRecordingConfigDTO {
  bool Enabled = false;
  bool DeleteAfterUpload = false;
  int PreBufferDurationSeconds = 0;
  int PostBufferDurationSeconds = 0;
  int DebounceTimeoutSeconds = 0;
  int MinClipDurationSeconds = 0;
  int MaxClipDurationSeconds = 0;
  std::string OutputPath;
  int SegmentDurationSeconds = 0;
  int MaxSegments = 0;

  static constexpr std::string_view TypeName() { return "EventRecordingConfigDTO"; }
  static constexpr auto Fields() {
    using D = EventRecordingConfigDTO;
    return std::tuple{
        Member(&D::Enabled, {.json = "enabled"}),
        Member(&D::DeleteAfterUpload, {.json = "deleteAfterUpload"}),
        Member(&D::PreBufferDurationSeconds, {.json = "preBufferDurationSeconds"}),
        Member(&D::PostBufferDurationSeconds, {.json = "postBufferDurationSeconds"}),
        Member(&D::DebounceTimeoutSeconds, {.json = "debounceTimeoutSeconds"}),
        Member(&D::MinClipDurationSeconds, {.json = "minClipDurationSeconds"}),
        Member(&D::MaxClipDurationSeconds, {.json = "maxClipDurationSeconds"}),
        Member(&D::OutputPath, {.json = "outputPath"}),
        Member(&D::SegmentDurationSeconds, {.json = "segmentDurationSeconds"}),
        Member(&D::MaxSegments, {.json = "maxSegments"}),
    };
  }
};

}  // namespace tamblo::api::dtos
