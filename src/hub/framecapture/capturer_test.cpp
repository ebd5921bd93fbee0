#include "hub/framecapture/capturer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/process/process.h"
#include "testing/log_capture.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo::framecapture {
namespace {

using namespace std::chrono_literals;
using ::tamblo::testing::LogCapture;
using ::tamblo::testing::ScopedEnv;
using ::tamblo::testing::TempDir;
using ::tamblo::testing::ThreadsOfThisProcess;

std::string ErrText(const Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ValidateRTSPURLTest, Table) {
  const std::string ok_prefix = "rtsp://192.0.2.10:554/";
  std::string exactly_2048 = ok_prefix + std::string(2048 - ok_prefix.size(), 'a');
  struct Case {
    std::string url;
    std::string want;  // "ok" or the error text
  };
  const std::vector<Case> cases = {
      {"rtsp://192.0.2.10:554/stream1", "ok"},
      {"rtsps://admin:pa%40ss@cam.local:322/live/ch0?subtype=1", "ok"},
      {"rtsp://192.0.2.10:554/stream1?a=1&b=2", "ok"},
      {"rtsp://192.0.2.10:554/str&eam1?a=1", "URL contains '&' outside of query parameters"},
      {"rtsp://192.0.2.10:554/str&eam1", "URL contains '&' outside of query parameters"},
      {"http://192.0.2.10/stream",
       "unsupported URL scheme: http (only rtsp and rtsps are supported)"},
      {"192.0.2.10/stream", "unsupported URL scheme:  (only rtsp and rtsps are supported)"},
      {"rtsp:///x", "URL must have a host"},
      {"RTSP://192.0.2.10/stream", "URL contains invalid characters"},
      {"rtsp://192.0.2.10/my stream", "URL contains invalid characters"},
      {"rtsp://192.0.2.10/stream#frag", "URL contains invalid characters"},
      {"rtsp://192.0.2.10/stream;x", "URL contains invalid characters"},
      {exactly_2048, "ok"},
      {exactly_2048 + "a", "URL is too long (max 2048 characters)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(ValidateRTSPURL(c.url)), c.want) << c.url.substr(0, 80);
  }
  // A parse failure is reported without the password of the URL.
  auto bad = ValidateRTSPURL("rtsp://admin:hunter2@192.0.2.10:x/stream");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(text::HasPrefix(bad.error().message(), "invalid URL format: "));
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error();
}

TEST(ProbeParseTest, Table) {
  struct Case {
    std::string output;
    std::string want;  // "WxH" or the error text
  };
  const std::vector<Case> cases = {
      {"1920x1080\n", "1920x1080"},
      {"  704x576  ", "704x576"},
      {"0x1080", "invalid dimensions: 0x1080"},
      {"1920x-2", "invalid dimensions: 1920x-2"},
      {"1920x1080x3", "invalid resolution format: 1920x1080x3"},
      {"1920", "invalid resolution format: 1920"},
      {"abcx1080", "invalid width: abc"},
      {"1920x10 80", "invalid height: 10 80"},
      {"99999999999x1080", "invalid width: 99999999999"},
      {"", "ffprobe returned empty resolution"},
      {" \n\t", "ffprobe returned empty resolution"},
  };
  for (const Case& c : cases) {
    auto got = ParseProbedResolution(c.output);
    std::string text = got ? fmt::format("{}x{}", got->first, got->second) : got.error().message();
    EXPECT_EQ(text, c.want) << text::Quote(c.output);
  }
}

TEST(OutputSizeTest, Table) {
  struct Case {
    int w, h, target, want_w, want_h;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 320, 320, 180}, {704, 576, 320, 320, 260}, {640, 480, 320, 320, 240},
      {0, 0, 320, 320, 180},       {0, 0, 250, 250, 140},     {1920, 1080, 321, 320, 180},
      {0, 0, 321, 321, 180},       {1920, 0, 320, 320, 180},  {1, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutputSize(c.w, c.h, c.target), std::pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " at " << c.target;
  }
}

TEST(FfmpegArgsTest, ExactVector) {
  const std::vector<std::string> want = {"-rtsp_transport",
                                         "tcp",
                                         "-threads",
                                         "2",
                                         "-timeout",
                                         "10000000",
                                         "-i",
                                         "rtsp://u:p@127.0.0.1:8554/s",
                                         "-loglevel",
                                         "error",
                                         "-an",
                                         "-vsync",
                                         "0",
                                         "-vf",
                                         "fps=2,scale=320:180,format=gray",
                                         "-c:v",
                                         "rawvideo",
                                         "-f",
                                         "rawvideo",
                                         "-pix_fmt",
                                         "gray",
                                         "pipe:1"};
  EXPECT_EQ(FfmpegArgs("rtsp://u:p@127.0.0.1:8554/s", 2, 320, 180), want);
}

TEST(NewFrameCapturerTest, RefusesBadSettings) {
  const Source known{"rtsp://127.0.0.1:1/s", 640, 480};
  struct Case {
    Source source;
    int fps, width, ring;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"http://127.0.0.1/s", 640, 480},
       2,
       320,
       10,
       "invalid RTSP URL: unsupported URL scheme: http (only rtsp and rtsps are supported)"},
      {known, 0, 320, 10, "invalid frame rate: 0 (must be 1-60)"},
      {known, 61, 0, 0, "invalid frame rate: 61 (must be 1-60)"},
      {known, 60, 4097, 0, "invalid target width: 4097 (must be 1-4096)"},
      {known, 1, 4096, 101, "invalid buffer size: 101 (must be 1-100)"},
      {known, 1, 320, 0, "invalid buffer size: 0 (must be 1-100)"},
      // Sizes that would make frames of no bytes.
      {known, 2, 1, 10, "invalid output size: 0x0 (source 640x480, target width 1)"},
      {{"rtsp://127.0.0.1:1/s", 4000, 1},
       2,
       2,
       10,
       "invalid output size: 2x0 (source 4000x1, target width 2)"},
  };
  for (const Case& c : cases) {
    auto cap = NewFrameCapturerFromSource(Context(), "hub/p", c.source, c.fps, c.width, c.ring);
    EXPECT_EQ(ErrText(cap), c.want);
  }
}

TEST(FrameTest, SaveToFile) {
  TempDir dir;
  Frame frame;
  frame.Width = 16;
  frame.Height = 8;
  for (int i = 0; i < 16 * 8; ++i) frame.Pixels.push_back(static_cast<uint8_t>(i * 2));
  const std::string sub = dir.Sub("a/b");
  ASSERT_TRUE(frame.SaveToFile(sub, "f.jpg")) << "save";
  auto probe = platform::process::Run(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,pix_fmt",
       "-of", "csv=p=0", sub + "/f.jpg"},
      20s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(text::TrimSpace(probe->out), "mjpeg,16,8,gray") << probe->err;

  frame.Pixels.resize(100);
  EXPECT_EQ(ErrText(frame.SaveToFile(sub, "g.jpg")),
            "insufficient pixel data: got 100 bytes, expected 128 bytes for 16x8 frame");
  testing::WriteFile(dir.Sub("file"), "x");
  EXPECT_TRUE(text::HasPrefix(ErrText(frame.SaveToFile(dir.Sub("file/sub"), "g.jpg")),
                              "failed to create directory: "));
}

// Fake media tools put first on PATH: Python programs that record their arguments and play a
// scripted decoder or probe.
class FakeToolsTest : public ::testing::Test {
 protected:
  void WriteTool(const std::string& name, const std::string& body) {
    const std::string path = dir_.Sub(name);
    testing::WriteFile(path, "#!/usr/bin/python3\nimport os, sys, time\nargs_file = " +
                                 text::Quote(dir_.Sub(name + ".args")) +
                                 "\nopen(args_file, 'w').write('\\n'.join(sys.argv[1:]))\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> Args(const std::string& name) {
    std::vector<std::string> out;
    std::string all = testing::ReadFile(dir_.Sub(name + ".args"));
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    out.push_back(all.substr(start));
    return out;
  }
  bool Ran(const std::string& name) { return std::filesystem::exists(dir_.Sub(name + ".args")); }

  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path().string() + ":" +
                              (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

// A decoder writing `count` frames of 16x16 (each filled with its number), then staying alive.
std::string FramesThenSleep(int count) {
  return fmt::format(
      "for i in range(1, {} + 1):\n"
      "    sys.stdout.buffer.write(bytes([i % 256]) * 256)\n"
      "sys.stdout.buffer.flush()\n"
      "time.sleep(60)\n",
      count);
}

TEST_F(FakeToolsTest, ProbeRunsOnlyWhenSizeUnknownAndFallsBack) {
  LogCapture logs;
  WriteTool("ffprobe", "print('0x1080')\n");
  const std::string url = "rtsp://admin:s3cret@127.0.0.1:9/live";
  auto known = NewFrameCapturerFromSource(Context(), "hub/p", {url, 1920, 1080}, 2, 320, 10);
  ASSERT_TRUE(known) << known.error();
  EXPECT_FALSE(Ran("ffprobe"));
  EXPECT_EQ((*known)->GetDimensions(), std::pair(320, 180));

  auto probed = NewFrameCapturerFromSource(Context(), "hub/p", {url, 1920, 0}, 2, 250, 10);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(Args("ffprobe"),
            (std::vector<std::string>{"-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=s=x:p=0",
                                      "-rtsp_transport", "tcp", "-timeout", "5000000", url}));
  EXPECT_EQ((*probed)->GetDimensions(), std::pair(250, 140));
  EXPECT_TRUE(logs.Has("frame_capturer",
                       "Failed to probe resolution for rtsp://admin:REDACTED@127.0.0.1:9/live: "
                       "invalid dimensions: 0x1080, falling back to defaults"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has("frame_capturer",
                       "Created frame capturer for hub/p (RTSP: "
                       "rtsp://admin:REDACTED@127.0.0.1:9/live) with dimensions 250x140@2fps "
                       "(buffer: 10 frames)"))
      << logs.Dump();
  EXPECT_FALSE(logs.HasSubstring("frame_capturer", "s3cret")) << logs.Dump();

  WriteTool("ffprobe", "sys.exit(1)\n");
  auto failed = NewFrameCapturerFromSource(Context(), "hub/q", {url, 0, 0}, 2, 321, 10);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)->GetDimensions(), std::pair(321, 180));
  EXPECT_TRUE(logs.HasSubstring("frame_capturer", "ffprobe failed: exit status 1")) << logs.Dump();
}

TEST_F(FakeToolsTest, RingAndFullQueueNeverBlockTheReader) {
  LogCapture logs;
  WriteTool("ffmpeg", FramesThenSleep(60));
  auto cap =
      NewFrameCapturerFromSource(Context(), "hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}, 5, 16, 10);
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE((*cap)->Start()) << "start";
  EXPECT_TRUE((*cap)->IsRunning());
  // Nobody reads the queue: it fills at 50 and the ring keeps the newest 10.
  for (int i = 0; i < 100 && ((*cap)->GetLatestFrames().empty() ||
                              (*cap)->GetLatestFrames().back()->Pixels[0] != 60);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  auto latest = (*cap)->GetLatestFrames();
  ASSERT_EQ(latest.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(latest[i]->Pixels, std::vector<uint8_t>(256, static_cast<uint8_t>(51 + i)));
    EXPECT_EQ(latest[i]->Width, 16);
    EXPECT_EQ(latest[i]->StreamID, "hub/p");
  }
  auto chan = (*cap)->GetFrameChan();
  EXPECT_EQ(chan->Size(), 50u);
  EXPECT_EQ((*chan->TryReceive())->Pixels[0], 1);
  EXPECT_EQ(Args("ffmpeg"), FfmpegArgs("rtsp://127.0.0.1:9/s", 5, 16, 16));

  EXPECT_EQ(ErrText((*cap)->Start()), "capturer for hub/p is already running");
  auto begin = std::chrono::steady_clock::now();
  (*cap)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE((*cap)->ReaderDone().IsSet());
  EXPECT_TRUE(chan->Closed());
  EXPECT_FALSE(logs.HasSubstring("frame_capturer", "ended unexpectedly")) << logs.Dump();
  EXPECT_EQ(ErrText((*cap)->Start()),
            "capturer for hub/p has already been retired; build a new one");
  (*cap)->Stop();
  int stopped = 0;
  for (const auto& line : logs.Lines())
    stopped += line.message == "Stopped frame capturer for hub/p";
  EXPECT_EQ(stopped, 2);
}

TEST_F(FakeToolsTest, DecoderExitMidFrameEndsCaptureAndRedactsItsErrors) {
  LogCapture logs;
  WriteTool("ffmpeg",
            "sys.stderr.write('first\\n\\n[rtsp @ 0x1] rtsp://user:topsecret@10.0.0.5:554/ch1 "
            "failed\\n' + 'y' * 70000 + '\\nlast')\n"
            "sys.stdout.buffer.write(bytes([7]) * 384)\n");
  auto cap =
      NewFrameCapturerFromSource(Context(), "hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}, 2, 16, 5);
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->Start());
  ASSERT_TRUE((*cap)->ReaderDone().WaitFor(10s));
  EXPECT_FALSE((*cap)->IsRunning());
  auto chan = (*cap)->GetFrameChan();
  FramePtr frame;
  ASSERT_EQ(chan->ReceiveFor(&frame, 1s), RecvStatus::kOk);
  EXPECT_EQ(frame->Pixels, std::vector<uint8_t>(256, 7));
  EXPECT_EQ(chan->ReceiveFor(&frame, 1s), RecvStatus::kClosed);

  EXPECT_TRUE(
      logs.Has("frame_capturer", "Frame capture for hub/p ended unexpectedly (ffmpeg exited)"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has("frame_capturer", "ffmpeg error: first"));
  EXPECT_TRUE(logs.Has("frame_capturer",
                       "ffmpeg error: [rtsp @ 0x1] rtsp://user:REDACTED@10.0.0.5:554/ch1 failed"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has("frame_capturer", "ffmpeg error: last"));
  EXPECT_TRUE(logs.Has("frame_capturer", "ffmpeg error: " + std::string(64 * 1024, 'y')));
  EXPECT_FALSE(logs.HasSubstring("frame_capturer", "topsecret"));
  EXPECT_FALSE(logs.Has("frame_capturer", "ffmpeg error: "));  // empty lines are skipped
  (*cap)->Stop();
}

// One thread reads both pipes of a decoder: its frames and, in between, the error lines it
// writes, even when they are far more than a pipe holds and come between the frames.
TEST_F(FakeToolsTest, OneThreadReadsTheFramesAndTheErrorsOfTheDecoder) {
  LogCapture logs;
  WriteTool("ffmpeg",
            "for i in range(1, 4):\n"
            "    for j in range(200):\n"
            "        sys.stderr.write('frame %d warning %d %s\\n' % (i, j, 'z' * 1000))\n"
            "    sys.stderr.flush()\n"
            "    sys.stdout.buffer.write(bytes([i]) * 256)\n"
            "    sys.stdout.buffer.flush()\n"
            "time.sleep(60)\n");
  auto cap =
      NewFrameCapturerFromSource(Context(), "hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}, 2, 16, 5);
  ASSERT_TRUE(cap);
  const size_t threads_before = ThreadsOfThisProcess();
  ASSERT_TRUE((*cap)->Start());
  EXPECT_EQ(ThreadsOfThisProcess(), threads_before + 1);
  auto chan = (*cap)->GetFrameChan();
  for (int i = 1; i <= 3; ++i) {
    FramePtr frame;
    ASSERT_EQ(chan->ReceiveFor(&frame, 10s), RecvStatus::kOk) << i;
    EXPECT_EQ(frame->Pixels, std::vector<uint8_t>(256, static_cast<uint8_t>(i)));
  }
  EXPECT_TRUE(tamblo::testing::Eventually(
      [&] {
        return logs.Has("frame_capturer",
                        "ffmpeg error: frame 3 warning 199 " + std::string(1000, 'z'));
      },
      10s));
  (*cap)->Stop();
  EXPECT_TRUE((*cap)->ReaderDone().IsSet());
}

TEST_F(FakeToolsTest, ReadFailuresCountOnlyInARow) {
  LogCapture logs;
  WriteTool("ffmpeg", "time.sleep(60)\n");
  // 4 failures, a frame, 4 failures, a frame, then 5 failures.
  std::string script = "EEEEFEEEEFEEEEE";
  size_t step = 0;
  CapturerHooks hooks;
  hooks.read_frame = [&](std::span<uint8_t> buf) -> Result<size_t> {
    if (step >= script.size()) return size_t{0};
    if (script[step++] == 'E') return errors::New("broken pipe");
    std::fill(buf.begin(), buf.end(), uint8_t{9});
    return buf.size();
  };
  pid_t spawned = 0;
  hooks.after_spawn = [&](pid_t pid) { spawned = pid; };
  auto cap = NewFrameCapturerFromSource(Context(), "hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}, 2, 16,
                                        5, hooks);
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->Start());
  EXPECT_GT(spawned, 0);
  ASSERT_TRUE((*cap)->ReaderDone().WaitFor(20s));
  EXPECT_EQ(step, script.size());
  EXPECT_EQ((*cap)->GetLatestFrames().size(), 2u);
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE(logs.Has("frame_capturer", "Giving up on hub/p after 5 consecutive read failures"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has("frame_capturer",
                       "Error reading frame data for hub/p: broken pipe (read 0 bytes of expected "
                       "256, failure 4/5)"));
  int failures = 0;
  for (const auto& line : logs.Lines())
    failures += text::HasPrefix(line.message, "Error reading frame");
  EXPECT_EQ(failures, 13);
  // The decoder was ended with the capture.
  EXPECT_FALSE(platform::process::IsProcessAlive(spawned));
  (*cap)->Stop();
}

TEST_F(FakeToolsTest, StopEndsADecoderWhoseChildHoldsThePipes) {
  LogCapture logs;
  // The decoder's own child keeps standard output and error open after the decoder is killed.
  const std::string pid_file = dir_.Sub("child.pid");
  WriteTool("ffmpeg", "import subprocess\np = subprocess.Popen(['sleep', '30'])\nopen(" +
                          text::Quote(pid_file) + ", 'w').write(str(p.pid))\ntime.sleep(60)\n");
  auto cap =
      NewFrameCapturerFromSource(Context(), "hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}, 2, 16, 5);
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->Start());
  for (int i = 0; i < 100 && !std::filesystem::exists(pid_file); ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);
  auto begin = std::chrono::steady_clock::now();
  (*cap)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6s);
  EXPECT_TRUE((*cap)->ReaderDone().IsSet());
  EXPECT_FALSE(logs.HasSubstring("frame_capturer", "did not exit in time")) << logs.Dump();
  pid_t child = std::atoi(testing::ReadFile(pid_file).c_str());
  ASSERT_GT(child, 0) << logs.Dump();
  EXPECT_TRUE(platform::process::KillPid(child));
}

TEST(FrameCapturerLifecycleTest, StopBeforeStart) {
  LogCapture logs;
  auto cap =
      NewFrameCapturerFromSource(Context(), "hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}, 2, 16, 5);
  ASSERT_TRUE(cap);
  const size_t lines = logs.Lines().size();
  (*cap)->Stop();
  EXPECT_EQ(logs.Lines().size(), lines);
  auto st = (*cap)->Start();
  EXPECT_EQ(ErrText(st), "capturer for hub/p has been stopped: context canceled");
  EXPECT_TRUE(errors::Is(st, errors::Canceled));
  EXPECT_TRUE((*cap)->GetFrameChan() != nullptr);
  EXPECT_TRUE((*cap)->GetLatestFrames().empty());
}

// With the real peers: the test camera read by ffmpeg through the capturer.
TEST(FrameCapturerCameraTest, GreyFramesAtTheSetRateThenCameraLoss) {
  auto cam = testing::peers::RtspCamera::Start(
      {.width = 640, .height = 480, .user = "viewer", .password = "cam-pw-42"});
  ASSERT_TRUE(cam) << cam.error();
  LogCapture logs;
  auto [ctx, cancel] = Context().WithCancel();
  auto cap = NewFrameCapturerFromSource(ctx, "hub/main", {(*cam)->url()}, 2, 320, 10);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ((*cap)->GetDimensions(), std::pair(320, 240)) << logs.Dump();
  ASSERT_TRUE((*cap)->Start());
  auto chan = (*cap)->GetFrameChan();

  // The first frame, then what arrives in the next 4 s: about 8 at 2 fps.
  FramePtr frame;
  ASSERT_EQ(chan->ReceiveFor(&frame, 20s), RecvStatus::kOk) << logs.Dump();
  const auto first = std::chrono::steady_clock::now();
  int count = 0;
  while (std::chrono::steady_clock::now() - first < 4s) {
    if (chan->ReceiveFor(&frame, 200ms) != RecvStatus::kOk) continue;
    ++count;
    ASSERT_EQ(frame->Pixels.size(), 320u * 240u);
    EXPECT_EQ(frame->Width, 320);
    EXPECT_EQ(frame->Height, 240);
    EXPECT_EQ(frame->StreamID, "hub/main");
    // The camera's colour bars become different grey levels across the top row.
    auto row = std::span(frame->Pixels).first(320);
    EXPECT_NE(*std::min_element(row.begin(), row.end()), *std::max_element(row.begin(), row.end()));
  }
  EXPECT_GE(count, 3);
  EXPECT_LE(count, 16);
  EXPECT_TRUE((*cap)->IsRunning());

  // The camera disappears: the decoder exits and the capture ends by itself.
  (*cam)->Kill();
  ASSERT_TRUE((*cap)->ReaderDone().WaitFor(30s)) << logs.Dump();
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE(chan->Closed());
  EXPECT_TRUE(
      logs.Has("frame_capturer", "Frame capture for hub/main ended unexpectedly (ffmpeg exited)"))
      << logs.Dump();
  EXPECT_FALSE(logs.HasSubstring("frame_capturer", "cam-pw-42")) << logs.Dump();
  (*cap)->Stop();
  cancel();
}

// A server that accepts TCP connections (in the kernel's backlog) and never says anything.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FrameCapturerCameraTest, SilentServerIsBoundedByTheTimeouts) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  LogCapture logs;
  const std::string url = fmt::format("rtsp://127.0.0.1:{}/silent", server.port());
  auto begin = std::chrono::steady_clock::now();
  auto cap = NewFrameCapturerFromSource(Context(), "hub/silent", {url}, 2, 320, 10);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 12s);
  EXPECT_EQ((*cap)->GetDimensions(), std::pair(320, 180));
  EXPECT_TRUE(logs.HasSubstring("frame_capturer", "Failed to probe resolution for " + url))
      << logs.Dump();

  ASSERT_TRUE((*cap)->Start());
  ASSERT_TRUE((*cap)->ReaderDone().WaitFor(25s)) << logs.Dump();
  EXPECT_TRUE(
      logs.Has("frame_capturer", "Frame capture for hub/silent ended unexpectedly (ffmpeg exited)"))
      << logs.Dump();
  EXPECT_TRUE((*cap)->GetLatestFrames().empty());
  (*cap)->Stop();
}

}  // namespace
}  // namespace tamblo::framecapture
