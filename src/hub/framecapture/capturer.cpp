/*
 * Runs an external decoder on an RTSP stream and turns its raw gray output into fixed-size frames,
 * kept in a ring of the latest ones and handed to either a channel or a sink. Building a capturer
 * checks the URL and limits and settles the output size; starting it spawns the decoder and one
 * thread that reads both its pipes. That thread runs until the scope ends, the output ends or
 * reads keep failing, then reaps the process and releases the consumers. Stopping cancels the
 * scope and waits for the thread, but releases the consumers itself if that takes too long. A
 * capturer starts at most once.
 */
#include "hub/framecapture/capturer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/task.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "hub/utils/host.h"
#include "hub/utils/stream_url.h"
#include "platform/process/process.h"

namespace tamblo::framecapture {
namespace {

namespace process = platform::process;
using logger::RedactURLCredentials;

constexpr int kFrameChanCapacity = 50;
// Counts consecutive failures only. With a pause after each failure but the last, a persistently
// failing read is given up after four pauses, about 400 ms.
constexpr int kMaxReadFailures = 5;
constexpr auto kReadRetryDelay = std::chrono::milliseconds(100);
// Leaves room for the 200 ms a blocked read may need to notice the cancel and for the 2 s drain of
// standard error that follows.
constexpr auto kReaderStopWait = std::chrono::seconds(7);
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// How often a blocked pipe read looks at the capturer's scope.
constexpr int kPollMillis = 200;
// How long the standard-error reader keeps draining once the scope has ended.
constexpr auto kStderrGrace = std::chrono::seconds(2);
constexpr size_t kMaxStderrLine = 64 * 1024;
constexpr size_t kMaxURLLength = 2048;

std::string ErrnoText(int err) { return std::strerror(err); }

// Spelled out as ASCII ranges so the result does not depend on the locale. Spaces, quotes, '#' and
// square brackets are among the characters refused.
bool IsURLChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._:@/=?&%+").find(c) != std::string_view::npos;
}

// A decimal integer with an optional sign, as a whole.
std::optional<int> ParseDecimal(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so one '+' is dropped first: "+640" gives 640.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both tests are needed: a number beyond int sets ec, while "640px" parses as 640 but stops
  // short of the end.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// The decoder's standard error cut into lines, each logged as an error (credentials redacted).
class StderrLines {
 public:
  // Chunks may end anywhere, so an unfinished line waits in pending_. "ab\ncd" logs "ab" and keeps
  // "cd"; a following "e\n" then logs "cde".
  void Feed(std::string_view data) {
    pending_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!cutting_) Emit(std::string_view(pending_).substr(start, nl - start));
      // This newline ends the line that was being skipped, so logging resumes with the next one.
      cutting_ = false;
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxStderrLine) {
      // An over-long line is logged cut to its first 64 KiB; the rest of it is skipped.
      if (!cutting_) Emit(std::string_view(pending_).substr(0, kMaxStderrLine));
      cutting_ = true;
      // Dropping the text here bounds the memory a decoder that never writes a newline can take.
      // The skipped rest passes through this branch again whenever it outgrows the limit.
      pending_.clear();
    }
  }
  // Logs the last line, which has no newline.
  void Finish() {
    // While cutting_ is set, pending_ holds only the tail of a line already logged in its cut
    // form. A second call finds nothing pending and logs nothing.
    if (!cutting_) Emit(pending_);
    pending_.clear();
  }

 private:
  static void Emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      // Redaction works on the assembled line, so a URL split between two reads is seen whole.
      logger::Error(kCapturerLogTag, "ffmpeg error: {}", RedactURLCredentials(line));
    }
  }

  std::string pending_;
  bool cutting_ = false;  // the rest of an over-long line is being skipped
};

}  // namespace

Status ValidateRTSPURL(std::string_view raw) {
  TAMBLO_RETURN_IF_ERROR(utils::ValidateStreamURL(raw));
  if (size_t amp = raw.find('&'); amp != std::string_view::npos) {
    size_t question = raw.find('?');
    if (question == std::string_view::npos || amp < question) {
      return errors::New("URL contains '&' outside of query parameters");
    }
  }
  std::string_view rest = raw;
  if (text::HasPrefix(rest, "rtsp://")) {
    rest.remove_prefix(7);
  } else if (text::HasPrefix(rest, "rtsps://")) {
    rest.remove_prefix(8);
  } else {
    rest = {};
  }
  bool chars_ok = !rest.empty();
  for (char c : rest) chars_ok = chars_ok && IsURLChar(c);
  if (!chars_ok) return errors::New("URL contains invalid characters");
  if (raw.size() > kMaxURLLength) return errors::New("URL is too long (max 2048 characters)");
  return OkStatus();
}

// Expects one "WIDTHxHEIGHT" pair with optional white space around it: "1920x1080\n" gives {1920,
// 1080}.
Result<std::pair<int, int>> ParseProbedResolution(std::string_view output) {
  std::string_view trimmed = text::TrimSpace(output);
  if (trimmed.empty()) return errors::New("ffprobe returned empty resolution");
  size_t x = trimmed.find('x');
  // Exactly one 'x' is allowed, so output with two sizes on two lines is refused instead of half
  // read.
  if (x == std::string_view::npos || trimmed.find('x', x + 1) != std::string_view::npos) {
    return errors::Errorf("invalid resolution format: {}", trimmed);
  }
  std::string_view w_text = trimmed.substr(0, x);
  std::string_view h_text = trimmed.substr(x + 1);
  auto w = ParseDecimal(w_text);
  if (!w) return errors::Errorf("invalid width: {}", w_text);
  auto h = ParseDecimal(h_text);
  if (!h) return errors::Errorf("invalid height: {}", h_text);
  // ParseDecimal lets zero and negative numbers through, so "0x0" is stopped here.
  if (*w <= 0 || *h <= 0) return errors::Errorf("invalid dimensions: {}x{}", *w, *h);
  return std::pair{*w, *h};
}

Result<std::pair<int, int>> ProbeStreamResolution(const Context& ctx, const std::string& url) {
  if (auto st = ValidateRTSPURL(url); !st) {
    return errors::Errorf("invalid RTSP URL for probing: {}", st.error());
  }
  process::Options opts;
  // The csv settings make 'x' the separator and leave out the section name, which yields the bare
  // form that ParseProbedResolution reads.
  opts.argv = {utils::GetFFprobePath(),
               "-v",
               "quiet",
               "-select_streams",
               "v:0",
               "-show_entries",
               "stream=width,height",
               "-of",
               "csv=s=x:p=0",
               "-rtsp_transport",
               "tcp",
               "-timeout",
               "5000000",
               url};
  auto out = process::Run(ctx, std::move(opts), kProbeTimeout);
  if (!out) return errors::Errorf("ffprobe failed: {}", out.error());
  // The process ran but exited with a failure. Quiet mode suppresses its messages, so the exit
  // status is what gets reported.
  if (!out->status.Success()) {
    return errors::Errorf("ffprobe failed: {}", errors::New(out->status.String()));
  }
  return ParseProbedResolution(out->out);
}

// Keeps the source's aspect ratio at the target width, then rounds both sides down to even. A
// 1280x960 source at target 333 gives 249.75, cut to 249, and so 332x248.
std::pair<int, int> OutputSize(int source_width, int source_height, int target_width) {
  // Without a usable source size 16:9 is assumed: target 640 gives 640x360.
  if (source_width <= 0 || source_height <= 0) return {target_width, target_width * 9 / 16};
  const double aspect = static_cast<double>(source_width) / static_cast<double>(source_height);
  const double exact_height = static_cast<double>(target_width) / aspect;
  // Out-of-range values (an absurdly tall source) saturate instead of overflowing.
  int height = exact_height >= 1e9 ? 1000000000 : static_cast<int>(exact_height);
  int width = target_width;
  width -= width % 2;
  height -= height % 2;
  return {width, height};
}

// Options before -i apply to the input, those after it to the output. Raw gray video has one byte
// per pixel and no headers, so the reader can tell frames apart only by counting width * height
// bytes; the scale given here must match the size it uses.
std::vector<std::string> FfmpegArgs(const std::string& url, int fps, int width, int height) {
  return {"-rtsp_transport",
          "tcp",
          "-threads",
          "2",
          "-timeout",
          "10000000",
          "-i",
          url,
          "-loglevel",
          "error",
          "-an",
          "-vsync",
          "0",
          "-vf",
          fmt::format("fps={},scale={}:{},format=gray", fps, width, height),
          "-c:v",
          "rawvideo",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "pipe:1"};
}

// The reader thread uses this object by reference. Unlocked fields are set before that thread
// starts; afterwards stderr_fd and stderr_lines belong to it alone.
struct FrameCapturer::Impl {
  std::string stream_id;
  std::string rtsp_url;
  Context ctx;
  CancelFunc cancel;
  std::optional<process::Child> cmd;  // set by Start before the tasks start
  int stdout_fd = -1;

  mutable std::mutex mu;  // frames, frame_index, running
  std::vector<FramePtr> frames;
  // The slot written next, which in a full ring is also the oldest frame.
  size_t frame_index = 0;
  std::shared_ptr<FrameChannel> frame_chan;
  int width = 0;
  int height = 0;
  int fps = 0;
  bool running = false;
  // Set as the reader thread's last step, once the decoder is reaped and the consumers are
  // released.
  Event reader_done;

  // The decoder's standard error, read on the reader thread between frames; -1 once it ended.
  int stderr_fd = -1;
  StderrLines stderr_lines;

  std::mutex lifecycle_mu;  // Start, Stop
  // Set once the decoder has been spawned and never cleared, so a failed spawn may be tried again
  // but a finished capture may not.
  bool started_once = false;
  CapturerHooks hooks;

  std::thread reader_thread;  // reads both pipes of the decoder

  // Set by Start before the reader starts: the frames go to sink instead of frame_chan.
  bool has_sink = false;
  std::mutex sink_mu;  // held while sink is called
  FrameSink sink;      // emptied when the capture ends

  // Hands a frame on; false once the consumers were released (Stop gave up waiting).
  bool Deliver(const FramePtr& frame) {
    // A failed send on a channel that is still open counts as handled: the channel misses that
    // frame, the ring keeps it, and reading goes on.
    if (!has_sink) return frame_chan->TrySend(frame) || !frame_chan->Closed();
    // Holding the lock through the call means EndSink waits for a running on_frame and none can
    // follow it. on_frame must therefore not call Stop, which would wait for this very thread.
    std::lock_guard lock(sink_mu);
    if (!sink.on_frame) return false;
    sink.on_frame(frame);
    return true;
  }
  // Releases the sink, once, and reports the end to it (outside sink_mu).
  void EndSink() {
    std::function<void()> ended;
    {
      std::lock_guard lock(sink_mu);
      // Taking on_ended out and emptying the sink under the lock lets the reader and Stop both
      // call this while only one of them reports the end. With no sink set it does nothing.
      ended = std::move(sink.on_ended);
      sink = {};
    }
    if (ended) ended();
  }
  Status StartReader(std::optional<FrameSink> to);

  void SetRunning(bool value) {
    std::lock_guard lock(mu);
    running = value;
  }
  // Waits at most timeout_ms for the decoder's output: logs what its standard error holds and
  // returns true when its standard output can be read (when want_stdout).
  Result<bool> PollPipes(bool want_stdout, int timeout_ms);
  // Reads exactly buf.size() bytes of standard output unless the stream ends or ctx ends first
  // (then fewer bytes are returned). On a failure *partial holds the bytes read before it.
  Result<size_t> ReadFull(std::span<uint8_t> buf, size_t* partial);
  // Logs the decoder's standard error for delay or until ctx ends; true when ctx ended.
  bool WaitLoggingStderr(std::chrono::milliseconds delay);
  void ReadFrames();
  void ReadLoop();
  void Reap();
};

Result<bool> FrameCapturer::Impl::PollPipes(bool want_stdout, int timeout_ms) {
  // poll ignores negative descriptors and leaves their revents at zero, so an ended or unwanted
  // pipe needs no separate case. If both are negative the call just sleeps for the timeout.
  pollfd pfds[2] = {{stderr_fd, POLLIN, 0}, {want_stdout ? stdout_fd : -1, POLLIN, 0}};
  int rc = ::poll(pfds, 2, timeout_ms);
  if (rc < 0) {
    // An interrupted wait counts as nothing ready; callers loop and check their scope or deadline
    // again.
    if (errno == EINTR) return false;
    return errors::New(fmt::format("poll decoder output: {}", ErrnoText(errno)));
  }
  // Any event counts, not just POLLIN, because a closed pipe may report only a hangup and the read
  // is what finds the end. One read per call keeps this from blocking.
  if (stderr_fd >= 0 && pfds[0].revents != 0) {
    char buf[4096];
    ssize_t n = ::read(stderr_fd, buf, sizeof buf);
    if (n > 0) {
      stderr_lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      if (n < 0) logger::Error(kCapturerLogTag, "Error reading stderr: {}", ErrnoText(errno));
      stderr_lines.Finish();
      // Retires the pipe; otherwise its lasting hangup would make every later poll return at once.
      stderr_fd = -1;
    }
  }
  return want_stdout && pfds[1].revents != 0;
}

Result<size_t> FrameCapturer::Impl::ReadFull(std::span<uint8_t> buf, size_t* partial) {
  // got is an alias of *partial, so the early error returns below leave the caller the count
  // reached so far.
  size_t& got = *partial;
  got = 0;
  while (got < buf.size()) {
    // A cancelled scope gives a short count, not an error; ReadLoop tells it from the end of the
    // stream by checking ctx again.
    if (ctx.Done()) return got;
    TAMBLO_ASSIGN_OR_RETURN(bool readable, PollPipes(/*want_stdout=*/true, kPollMillis));
    if (!readable) continue;
    ssize_t n = ::read(stdout_fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::New(fmt::format("read decoder output: {}", ErrnoText(errno)));
    }
    if (n == 0) return got;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool FrameCapturer::Impl::WaitLoggingStderr(std::chrono::milliseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (!ctx.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // With standard error gone there is nothing to log, so the rest of the delay is a plain wait
    // on the scope.
    if (stderr_fd < 0) return ctx.WaitFor(left);
    (void)PollPipes(/*want_stdout=*/false,
                    static_cast<int>(std::min<int64_t>(left.count(), kPollMillis)));
  }
  return true;
}

void FrameCapturer::Impl::ReadLoop() {
  // One byte per pixel: 640x360 needs 230400 bytes. The casts come before the product so that it
  // is not computed in int.
  const size_t frame_size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The decoder's bytes are read straight into the frame that is handed on; a frame that was
  // not read whole is read again.
  std::shared_ptr<Frame> frame;
  int failures = 0;
  while (true) {
    if (ctx.Done()) return;
    // Frames handed on are shared with the ring and the consumers, so their pixels are never
    // written again; each whole frame is followed by a new buffer.
    if (!frame) {
      frame = std::make_shared<Frame>();
      frame->Pixels.resize(frame_size);
    }
    std::span<uint8_t> buf(frame->Pixels);
    size_t partial = 0;
    // ReadFull logs standard error while it waits, but a read_frame hook bypasses it, so the pipe
    // is looked at here without waiting.
    if (hooks.read_frame && stderr_fd >= 0) (void)PollPipes(/*want_stdout=*/false, 0);
    Result<size_t> got = hooks.read_frame ? hooks.read_frame(buf) : ReadFull(buf, &partial);
    if (got && *got == frame_size) {
      frame->Width = width;
      frame->Height = height;
      frame->Timestamp = std::chrono::system_clock::now();
      frame->StreamID = stream_id;
      FramePtr shared = std::move(frame);
      {
        std::lock_guard lock(mu);
        // The ring is filled before delivery, so a consumer that is told of a frame can already
        // find it in GetLatestFrames. Overwriting a slot drops only the ring's reference to the
        // old frame.
        frames[frame_index] = shared;
        frame_index = (frame_index + 1) % frames.size();
      }
      if (!Deliver(shared)) {
        // Stop gave up waiting and released the consumers: this capture is over.
        logger::Error(kCapturerLogTag, "Panic in readFrames: {}", "send on closed channel");
        return;
      }
      failures = 0;
      continue;
    }
    if (got) {  // end of the stream, possibly inside a frame
      if (!ctx.Done()) {
        logger::Warning(kCapturerLogTag, "Frame capture for {} ended unexpectedly (ffmpeg exited)",
                        stream_id);
        // Cleared now because Reap, which also clears it, may first spend about two seconds
        // draining standard error.
        SetRunning(false);
      }
      return;
    }
    ++failures;
    logger::Error(
        kCapturerLogTag,
        "Error reading frame data for {}: {} (read {} bytes of expected {}, failure {}/{})",
        stream_id, got.error(), partial, frame_size, failures, kMaxReadFailures);
    if (failures >= kMaxReadFailures) {
      logger::Error(kCapturerLogTag, "Giving up on {} after {} consecutive read failures",
                    stream_id, failures);
      SetRunning(false);
      return;
    }
    if (WaitLoggingStderr(kReadRetryDelay)) return;
  }
}

void FrameCapturer::Impl::ReadFrames() {
  // An exception leaving a std::thread ends the whole program. Caught here, one from a hook or
  // sink callback ends only this capture, and the cleanup below still runs.
  try {
    ReadLoop();
  } catch (const std::exception& e) {
    logger::Error(kCapturerLogTag, "Panic in readFrames: {}", e.what());
  } catch (...) {
    logger::Error(kCapturerLogTag, "Panic in readFrames: {}", "unknown exception");
  }
  // The order matters: the decoder is reaped and running is false before consumers learn of the
  // end, and reader_done comes last so that whoever waits on it finds all of this finished.
  Reap();
  frame_chan->Close();
  EndSink();
  reader_done.Set();
}

void FrameCapturer::Impl::Reap() {
  cancel();  // kills the decoder when it still runs
  // What the decoder wrote last is logged, for a short while at most (a child of the decoder
  // may hold the pipe open).
  const auto give_up = std::chrono::steady_clock::now() + kStderrGrace;
  // The scope is already cancelled here, so the loop goes by its own deadline. PollPipes ends it
  // early by setting stderr_fd to -1 at the end of the pipe.
  while (stderr_fd >= 0 && std::chrono::steady_clock::now() < give_up) {
    if (auto polled = PollPipes(/*want_stdout=*/false, kPollMillis); !polled) {
      logger::Debug(kCapturerLogTag, "Draining stderr for {}: {}", stream_id, polled.error());
      break;
    }
  }
  // The drain was cut short, so the unfinished last line is logged now.
  if (stderr_fd >= 0) stderr_lines.Finish();
  // cmd is set, since the reader thread starts only after the spawn. A failing status is logged at
  // debug level because a decoder killed by cancel ends up here too.
  auto status = cmd->Wait();
  if (!status) {
    logger::Debug(kCapturerLogTag, "ffmpeg for {} exited: {}", stream_id, status.error());
  } else if (!status->Success()) {
    logger::Debug(kCapturerLogTag, "ffmpeg for {} exited: {}", stream_id, status->String());
  }
  SetRunning(false);
}

Result<std::shared_ptr<FrameCapturerInterface>> DefaultCapturerFactory(const Context& ctx,
                                                                       const std::string& stream_id,
                                                                       const Source& source,
                                                                       int fps, int target_width,
                                                                       int ring_size) {
  TAMBLO_ASSIGN_OR_RETURN(auto capturer, NewFrameCapturerFromSource(ctx, stream_id, source, fps,
                                                                    target_width, ring_size));
  return std::shared_ptr<FrameCapturerInterface>(std::move(capturer));
}

Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Context& ctx,
                                                                  const std::string& stream_id,
                                                                  const Source& source, int fps,
                                                                  int target_width, int ring_size,
                                                                  CapturerHooks hooks) {
  if (auto st = ValidateRTSPURL(source.URL); !st) {
    return errors::Errorf("invalid RTSP URL: {}", st.error());
  }
  if (fps < 1 || fps > 60) return errors::Errorf("invalid frame rate: {} (must be 1-60)", fps);
  if (target_width < 1 || target_width > 4096) {
    return errors::Errorf("invalid target width: {} (must be 1-4096)", target_width);
  }
  if (ring_size < 1 || ring_size > 100) {
    return errors::Errorf("invalid buffer size: {} (must be 1-100)", ring_size);
  }
  auto impl = std::make_unique<FrameCapturer::Impl>();
  // A child scope: cancel ends this capturer alone, while the end of the caller's scope ends it as
  // well.
  std::tie(impl->ctx, impl->cancel) = ctx.WithCancel();

  int source_width = source.Width;
  int source_height = source.Height;
  // One missing side is enough to probe for both. The probe runs on the caller's thread and may
  // hold it for up to kProbeTimeout.
  if (source_width <= 0 || source_height <= 0) {
    auto probed = ProbeStreamResolution(impl->ctx, source.URL);
    if (probed) {
      std::tie(source_width, source_height) = *probed;
    } else {
      logger::Warning(
          kCapturerLogTag, "Failed to probe resolution for {}: {}, falling back to defaults",
          RedactURLCredentials(source.URL), RedactURLCredentials(probed.error().message()));
      // Clears a half-given size as well, so OutputSize uses its 16:9 default.
      source_width = source_height = 0;
    }
  }
  auto [width, height] = OutputSize(source_width, source_height, target_width);
  // Rounding can reach zero: target width 1 always does, and a 4000x10 source at target 640 gives
  // 1.6, then 1, then 0.
  if (width <= 0 || height <= 0) {
    // A frame of no bytes could never be read: such a size is refused here.
    impl->cancel();
    return errors::Errorf("invalid output size: {}x{} (source {}x{}, target width {})", width,
                          height, source_width, source_height, target_width);
  }

  impl->stream_id = stream_id;
  impl->rtsp_url = source.URL;
  // Slots start out null and stay so until a frame arrives. The minimum size of 1 keeps the index
  // arithmetic from dividing by zero.
  impl->frames.resize(static_cast<size_t>(ring_size));
  impl->frame_chan = std::make_shared<FrameChannel>(kFrameChanCapacity);
  impl->width = width;
  impl->height = height;
  impl->fps = fps;
  impl->hooks = std::move(hooks);
  logger::Info(
      kCapturerLogTag,
      "Created frame capturer for {} (RTSP: {}) with dimensions {}x{}@{}fps (buffer: {} frames)",
      stream_id, RedactURLCredentials(source.URL), width, height, fps, ring_size);
  return std::shared_ptr<FrameCapturer>(new FrameCapturer(std::move(impl)));
}

FrameCapturer::FrameCapturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FrameCapturer::~FrameCapturer() {
  // Cancelling first is what lets the join return while a stream is live. The last reference must
  // not be dropped on the reader thread, which cannot join itself.
  impl_->cancel();
  if (impl_->reader_thread.joinable()) impl_->reader_thread.join();
}

std::pair<int, int> FrameCapturer::GetDimensions() const { return {impl_->width, impl_->height}; }

// With a sink in use this channel carries no frames, but it is still closed when the capture ends.
std::shared_ptr<FrameChannel> FrameCapturer::GetFrameChan() const { return impl_->frame_chan; }

std::vector<FramePtr> FrameCapturer::GetLatestFrames() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FramePtr> out;
  const size_t n = impl_->frames.size();
  for (size_t i = 0; i < n; ++i) {
    // Walks from the oldest slot to the newest. In a ring of 3 after four frames frame_index is 1,
    // so slots 1, 2, 0 give frames 2, 3, 4.
    const FramePtr& f = impl_->frames[(impl_->frame_index + i) % n];
    if (f) out.push_back(f);
  }
  return out;
}

bool FrameCapturer::IsRunning() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

const Event& FrameCapturer::ReaderDone() const { return impl_->reader_done; }

Status FrameCapturer::Start() { return impl_->StartReader(std::nullopt); }

Status FrameCapturer::StartWithSink(FrameSink sink) {
  // on_frame is required because Deliver reads an empty one as the end of the capture; on_ended
  // may be left out.
  if (!sink.on_frame) return errors::New("frame sink without on_frame");
  return impl_->StartReader(std::move(sink));
}

Status FrameCapturer::Impl::StartReader(std::optional<FrameSink> to) {
  Impl& s = *this;
  std::lock_guard lifecycle(s.lifecycle_mu);
  // The lock lasts for this if statement only, so SetRunning below can take mu again.
  if (std::lock_guard lock(s.mu); s.running) {
    return errors::Errorf("capturer for {} is already running", s.stream_id);
  }
  if (s.started_once) {
    return errors::Errorf("capturer for {} has already been retired; build a new one", s.stream_id);
  }
  if (s.ctx.Done()) {
    return errors::Errorf("capturer for {} has been stopped: {}", s.stream_id, s.ctx.Err().error());
  }
  process::Options opts;
  opts.argv = FfmpegArgs(s.rtsp_url, s.fps, s.width, s.height);
  opts.argv.insert(opts.argv.begin(), utils::GetFFmpegPath());
  opts.stdout_mode = process::Stdio::kPipe;
  opts.stderr_mode = process::Stdio::kPipe;
  auto child = process::StartWithContext(s.ctx, std::move(opts));
  // Nothing has been recorded yet, so Start may be called again. A sink passed in is dropped
  // without a call to on_ended.
  if (!child) return errors::Errorf("failed to start ffmpeg: {}", child.error());
  s.cmd.emplace(std::move(*child));
  s.stdout_fd = s.cmd->stdout_fd();

  if (s.hooks.after_spawn) s.hooks.after_spawn(s.cmd->pid());
  s.stderr_fd = s.cmd->stderr_fd();
  s.has_sink = to.has_value();
  if (to) s.sink = std::move(*to);
  // Must come before the thread starts: a reader that finished at once would clear the flag, and
  // setting it afterwards would leave it true for good.
  s.SetRunning(true);
  s.started_once = true;
  s.reader_thread = std::thread([&s] {
    SetThreadName("frame-reader");
    s.ReadFrames();
  });
  logger::Info(kCapturerLogTag, "Started frame capturer for {}", s.stream_id);
  return OkStatus();
}

void FrameCapturer::Stop() {
  Impl& s = *impl_;
  std::lock_guard lifecycle(s.lifecycle_mu);
  // Cancels even when nothing was started, so a later Start is refused by its scope check.
  s.cancel();
  if (!s.started_once) return;
  // lifecycle_mu stays held during the wait, so a concurrent Start or Stop blocks until this one
  // is done.
  if (!s.reader_done.WaitFor(kReaderStopWait)) {
    logger::Warning(kCapturerLogTag, "Frame reader for {} did not exit in time", s.stream_id);
    s.frame_chan->Close();
    // Waits for an on_frame call still in progress. The thread itself is left for the destructor
    // to join.
    s.EndSink();
  }
  s.SetRunning(false);
  logger::Info(kCapturerLogTag, "Stopped frame capturer for {}", s.stream_id);
}

}  // namespace tamblo::framecapture
