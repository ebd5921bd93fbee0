/*
 * Fills in zero settings after a read and gives layouts their own JSON conversion. The AfterFind
 * methods change the record in memory and may run twice, since a replaced field is no longer zero.
 * The Layout overloads win over the record templates and add the channels, which no column
 * describes.
 */
#include "hub/models/records.h"

namespace tamblo::models {

void EventRecordingConfig::AfterFind() {
  if (MaxSegments == 0) MaxSegments = 10;
  if (MinClipDurationSeconds == 0) MinClipDurationSeconds = 3;
  if (MaxClipDurationSeconds == 0) MaxClipDurationSeconds = 300;
  if (PreBufferDurationSeconds == 0) PreBufferDurationSeconds = 5;
  if (PostBufferDurationSeconds == 0) PostBufferDurationSeconds = 5;
  if (DebounceTimeoutSeconds == 0) DebounceTimeoutSeconds = 5;
  if (SegmentDurationSeconds == 0) SegmentDurationSeconds = 5;
  if (OutputPath.empty()) OutputPath = "./event_clips";
  if (UploadPath.empty()) UploadPath = "./upload_clips";
}

void FrameCaptureConfig::AfterFind() {
  if (MaxConcurrentStreams == 0) MaxConcurrentStreams = 10;
  if (CircularBufferSize == 0) CircularBufferSize = 10;
  if (ChannelBufferSize == 0) ChannelBufferSize = 50;
  if (DefaultFrameRate == 0) DefaultFrameRate = 2;
  if (DefaultTargetWidth == 0) DefaultTargetWidth = 320;
}

void FrameProcessingConfig::AfterFind() {
  if (ChannelBufferSize == 0) ChannelBufferSize = 10;
  if (MaxProcessorsPerStream == 0) MaxProcessorsPerStream = 3;
}

// FrameSkipCount is left out because 0 is its default.
void HubChannelConfig::AfterFind() {
  if (MaxProcessingTimeMs == 0) MaxProcessingTimeMs = 200;
  if (History == 0) History = 500;
  if (VarThreshold == 0.0) VarThreshold = 16.0;
}

json::Value ToJSON(const Layout& layout) {
  json::Value out = json::Value::object();
  EncodeColumns(layout, out);
  if (layout.Channels.empty()) {
    out["channels"] = nullptr;
  } else {
    json::Value channels = json::Value::array();
    for (const Channel& channel : layout.Channels) channels.push_back(ToJSON(channel));
    out["channels"] = std::move(channels);
  }
  return out;
}

Status FromJSON(const json::Value& in, Layout* layout) {
  TAMBLO_RETURN_IF_ERROR(DecodeColumns(in, layout));
  // DecodeColumns has already refused anything but an object, so find works on members here.
  auto it = in.find("channels");
  if (it == in.end()) return OkStatus();
  if (it->is_null()) {
    layout->Channels.clear();
    return OkStatus();
  }
  if (!it->is_array()) return internal::JSONTypeError("channels", *it, "array");
  // Channels are collected aside, so a bad element leaves the layout's old list in place; the
  // columns decoded above stay overwritten.
  std::vector<Channel> channels;
  channels.reserve(it->size());
  for (const json::Value& item : *it) {
    Channel channel;
    TAMBLO_RETURN_IF_ERROR(DecodeColumns(item, &channel));
    channels.push_back(std::move(channel));
  }
  layout->Channels = std::move(channels);
  return OkStatus();
}

}  // namespace tamblo::models
