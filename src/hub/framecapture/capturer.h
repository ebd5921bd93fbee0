// Frame capturers: one ffmpeg child process per stream that pulls the stream over RTSP/TCP and
// writes small 8-bit grey pictures to its standard output, cut here into Frame records.
//
//   auto cap = NewFrameCapturerFromSource(ctx, "hub1/profile1", {.URL = url}, 2, 320, 10);
//   if (!cap) return cap.error();
//   TAMBLO_RETURN_IF_ERROR((*cap)->Start());
//   FramePtr frame;
//   while ((*cap)->GetFrameChan()->Receive(&frame, ctx) == RecvStatus::kOk) { ... }
//   (*cap)->Stop();
//
// A capturer serves one stream and is started at most once; to resume capture, build a new one.
// The newest frames are kept in a ring (GetLatestFrames) and each is offered, without waiting,
// on a queue of capacity 50 (GetFrameChan) that is closed when the capture ends, or, when started
// with StartWithSink, handed to a FrameSink on the reader's thread instead. Delivered frames are
// immutable and may be kept and shared by any number of consumers.
//
// Every method may be called from any thread. Start and Stop are serialised; Stop waits up to
// 7 s for the reader. Destroying a capturer stops it and joins its tasks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace tamblo::framecapture {

// The log component of capturers.
inline constexpr std::string_view kCapturerLogTag = "frame_capturer";

// One decoded picture.
struct Frame {
  std::vector<uint8_t> Pixels;  // Width x Height grey bytes, row-major, top row first
  int Width = 0;
  int Height = 0;
  Time Timestamp;        // when its last byte was read from the decoder
  std::string StreamID;  // stream path of the capturer

  // Writes the frame as a grey baseline JPEG (quality 90) to directory/file_name, creating the
  // directory and its parents.
  Status SaveToFile(const std::string& directory, const std::string& file_name) const;
};
using FramePtr = std::shared_ptr<const Frame>;
using FrameChannel = Channel<FramePtr>;

// Where a stream's frames come from. The size counts as known only when both are above 0.
struct Source {
  std::string URL;  // rtsp or rtsps, may carry user name and password
  int Width = 0;
  int Height = 0;
};

// Where a capturer started with StartWithSink hands its frames, on its frame reader's thread.
struct FrameSink {
  // Each frame, in order, instead of offering it on the queue; must return without waiting.
  std::function<void(const FramePtr&)> on_frame;
  // Once, after the last on_frame, when the capture has ended by itself or Stop ran (then on
  // Stop's thread when the reader did not finish in time). Must neither stop nor release the
  // capturer: the reader is still finishing.
  std::function<void()> on_ended;
};

// What the capture service uses of a capturer.
class FrameCapturerInterface {
 public:
  virtual ~FrameCapturerInterface() = default;

  // (output width, output height).
  virtual std::pair<int, int> GetDimensions() const = 0;
  // The frame queue; closed when the capture has ended or Stop gave up waiting.
  virtual std::shared_ptr<FrameChannel> GetFrameChan() const = 0;
  // The frames in the ring, oldest first.
  virtual std::vector<FramePtr> GetLatestFrames() const = 0;
  // True from a successful Start until the capture ends or Stop runs.
  virtual bool IsRunning() const = 0;
  // Starts the decoder and the reader tasks.
  virtual Status Start() = 0;
  // Starts like Start but hands the frames to sink; the queue then only closes at the end. No
  // sink call runs after Stop returns.
  virtual Status StartWithSink(FrameSink sink) = 0;
  // Ends the decoder and waits (at most 7 s) for the frame reader.
  virtual void Stop() = 0;
};

// Builds a capturer: (scope, stream ID, source, frame rate, target width, ring size).
using CapturerFactory = std::function<Result<std::shared_ptr<FrameCapturerInterface>>(
    const Context&, const std::string&, const Source&, int, int, int)>;

// The factory of normal operation: NewFrameCapturerFromSource.
Result<std::shared_ptr<FrameCapturerInterface>> DefaultCapturerFactory(const Context& ctx,
                                                                       const std::string& stream_id,
                                                                       const Source& source,
                                                                       int fps, int target_width,
                                                                       int ring_size);

// Checks that url is an acceptable capture URL: a stream source (utils::ValidateStreamURL, whose
// errors it returns), '&' only inside the query, only the characters [a-zA-Z0-9-._:@/=?&%+], at
// most 2048 bytes.
Status ValidateRTSPURL(std::string_view url);

// Reads the probe tool's "WIDTHxHEIGHT" output (white space around it is ignored).
Result<std::pair<int, int>> ParseProbedResolution(std::string_view output);

// Asks ffprobe for the size of the first video stream of url (at most 10 s; ends with ctx).
Result<std::pair<int, int>> ProbeStreamResolution(const Context& ctx, const std::string& url);

// The output size for a source of source_width x source_height (both > 0) scaled to
// target_width, or, when the size is unknown (either is 0), the 16:9 fallback.
std::pair<int, int> OutputSize(int source_width, int source_height, int target_width);

// The 22 decoder arguments (program name excluded).
std::vector<std::string> FfmpegArgs(const std::string& url, int fps, int width, int height);

// Test seams of a capturer; empty members keep normal operation.
struct CapturerHooks {
  // Runs right after the decoder has started, before the reader tasks start.
  std::function<void(pid_t)> after_spawn;
  // Replaces the full read of one frame from the decoder's standard output: fills buf and
  // returns buf.size(), returns fewer bytes at the end of the stream, or fails.
  std::function<Result<size_t>(std::span<uint8_t> buf)> read_frame;
};

// The capturer of normal operation.
class FrameCapturer;

// Builds a capturer that is not started yet. Probes the source size when it is not known, so it
// may take up to 10 s: call it outside locks.
Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Context& ctx,
                                                                  const std::string& stream_id,
                                                                  const Source& source, int fps,
                                                                  int target_width, int ring_size,
                                                                  CapturerHooks hooks = {});

class FrameCapturer : public FrameCapturerInterface {
 public:
  ~FrameCapturer() override;
  FrameCapturer(const FrameCapturer&) = delete;
  FrameCapturer& operator=(const FrameCapturer&) = delete;

  std::pair<int, int> GetDimensions() const override;
  std::shared_ptr<FrameChannel> GetFrameChan() const override;
  std::vector<FramePtr> GetLatestFrames() const override;
  bool IsRunning() const override;
  Status Start() override;
  Status StartWithSink(FrameSink sink) override;
  void Stop() override;

  // Set once the frame reader has finished (the decoder is reaped by then).
  const Event& ReaderDone() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Context&,
                                                                           const std::string&,
                                                                           const Source&, int, int,
                                                                           int, CapturerHooks);
  explicit FrameCapturer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamblo::framecapture
