// The frame capture service: one capturer (capturer.h) per captured stream, a limit on the number
// of captured streams, per-stream overrides of frame rate and width, and subscriptions that get
// every frame of a stream without ever slowing the capture.
//
//   auto svc = NewFrameCaptureServiceWithConfig(kStartupCaptureConfig);
//   svc->OnCaptureEnded([](const std::string& id) { ... schedule a RestartStream ... });
//   TAMBLO_RETURN_IF_ERROR(svc->AddStream("hub1/profile1", {.URL = url}));
//   TAMBLO_RETURN_IF_ERROR(svc->Start(ctx));
//   TAMBLO_ASSIGN_OR_RETURN(auto frames, svc->Subscribe("hub1/profile1"));
//   ...
//   svc->Stop();
//
// Changing a captured stream's settings builds a replacement capturer while the old one runs and
// swaps it in under the same subscriptions. Frames are handed to the subscribers on the capturer's
// own reader thread (FrameSink). A capture that ends by itself is only reported through the
// OnCaptureEnded callback (once, on that same thread, outside the service's lock): it must not wait
// for the service, so restarting the stream (RestartStream) is scheduled elsewhere by the caller.
//
// All methods are safe from any thread. Building a capturer (up to 10 s of probing) and stopping
// one (up to 7 s) never happen under the service's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/framecapture/capturer.h"
#include "hub/framecapture/service.h"

namespace tamblo::framecapture {

// RemoveStream, RestartStream and Subscribe of a stream that is not captured fail with this,
// wrapped ("stream S does not exist").
inline const Error ErrStreamDoesNotExist = errors::New("stream does not exist");

// The whole frame capture service; FrameCaptureServiceInterface is the part the application
// already uses.
class FrameCaptureService : public FrameCaptureServiceInterface {
 public:
  // Builds and registers a capturer for stream; starts it when the service runs.
  virtual Status AddStream(const std::string& stream_id, const Source& source) = 0;
  // Closes the stream's subscriptions and stops its capturer; its override stays.
  virtual Status RemoveStream(const std::string& stream_id) = 0;
  // Rebuilds the capturer of a stream whose capture has ended; nothing when it still runs.
  virtual Status RestartStream(const std::string& stream_id, const Source& source) = 0;
  // The default frame rate.
  virtual int GetFrameRate() const = 0;
  // The stream's effective frame rate (override, else default), captured or not.
  virtual int GetStreamFrameRate(const std::string& stream_id) const = 0;
  // (output width, output height) of the stream's capturer.
  virtual Result<std::pair<int, int>> GetStreamDimensions(const std::string& stream_id) const = 0;
  // The captured stream IDs, in no particular order.
  virtual std::vector<std::string> GetStreams() const = 0;
  virtual FrameCaptureServiceConfig GetConfiguration() const = 0;
  virtual int GetActiveStreamCount() const = 0;
  // Sets the callback for captures that end by themselves; replaces an earlier one.
  virtual void OnCaptureEnded(std::function<void(const std::string&)> callback) = 0;
  // Defaults that may only change while the service is not running.
  virtual Status SetFrameRate(int fps) = 0;
  virtual Status SetTargetWidth(int width) = 0;
  // A new frame queue of the stream (capacity ChannelBufferSize).
  virtual Result<std::shared_ptr<FrameChannel>> Subscribe(const std::string& stream_id) = 0;
  // Closes and removes a queue returned by Subscribe.
  virtual Status Unsubscribe(const std::string& stream_id,
                             const std::shared_ptr<FrameChannel>& queue) = 0;
  // Replaces the capturer factory (for substitute capturers); call before adding streams.
  virtual void WithCapturerFactory(CapturerFactory factory) = 0;
};

// A service with empty tables and the defaults of config, not running.
std::shared_ptr<FrameCaptureService> NewFrameCaptureServiceWithConfig(
    const FrameCaptureServiceConfig& config);

}  // namespace tamblo::framecapture
