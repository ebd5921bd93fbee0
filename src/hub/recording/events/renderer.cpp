#include "hub/recording/events/renderer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/recording/segments/segment_ring.h"
#include "hub/utils/host.h"
#include "platform/process/process.h"

namespace tamblo::events {
namespace {

namespace process = platform::process;

constexpr std::string_view kTag = "event_recorder";

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;

// Removes the concat list when Render returns, whatever the outcome.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) (void)::unlink(path.c_str());
  }
};

// Reads whatever fd has ready into out; false at end of file (or on a read error).
bool DrainOnce(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Runs argv bound to ctx and collects its standard output and standard error together, in the
// order they arrive, until the program exits. The error is the failure to start or wait, or
// the exit status of an unsuccessful run ("exit status 1", "signal: killed").
Status RunCombined(const Context& ctx, std::vector<std::string> argv, std::string& output) {
  process::Options options;
  options.argv = std::move(argv);
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kPipe;
  TAMBLO_ASSIGN_OR_RETURN(process::Child child, process::StartWithContext(ctx, std::move(options)));

  // Cancelling ctx kills the child, which closes both pipes, so this loop always ends.
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  for (;;) {
    pollfd polled[2];
    nfds_t count = 0;
    for (int fd : fds) {
      if (fd >= 0) polled[count++] = {fd, POLLIN, 0};
    }
    if (count == 0) break;
    if (::poll(polled, count, -1) < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("poll", "ffmpeg output", errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      if (!DrainOnce(polled[i].fd, output)) {
        for (int& fd : fds) {
          if (fd == polled[i].fd) fd = -1;
        }
      }
    }
  }

  TAMBLO_ASSIGN_OR_RETURN(process::ExitStatus status, child.Wait());
  if (!status.Success()) return errors::New(status.String());
  return OkStatus();
}

}  // namespace

namespace render_internal {

std::string VideoFilter() {
  return fmt::format("scale='if(gt(iw,{}),{},iw)':'if(gt(ih,{}),{},ih)',format=yuv420p", kMaxWidth,
                     kMaxWidth, kMaxHeight, kMaxHeight);
}

std::string FormatSeconds(Duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

std::vector<std::string> BuildArgs(const ClipPlan& plan, const std::string& concat_list,
                                   const std::string& output_path) {
  std::vector<std::string> args;
  if (concat_list.empty()) {
    args = {"-i", plan.Segments.empty() ? std::string() : plan.Segments.front().Path};
  } else {
    // The list names absolute local paths only; "-safe 0" admits absolute paths, and the
    // protocol whitelist (which the concat demuxer passes on to every file it opens) keeps any
    // entry from reaching beyond local files.
    args = {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i", concat_list};
  }
  std::vector<std::string> output = {"-ss",       FormatSeconds(plan.SourceOffset),
                                     "-t",        FormatSeconds(plan.Duration),
                                     "-c:v",      "libx265",
                                     "-preset",   "medium",
                                     "-tag:v",    "hvc1",
                                     "-crf",      "35",
                                     "-vf",       VideoFilter(),
                                     "-r",        "12.5",
                                     "-c:a",      "aac",
                                     "-b:a",      "64k",
                                     "-ar",       "44100",
                                     "-movflags", "faststart",
                                     "-f",        "mp4",
                                     "-y",        output_path};
  args.insert(args.end(), std::make_move_iterator(output.begin()),
              std::make_move_iterator(output.end()));
  return args;
}

std::string PartialPath(const std::string& output_path) {
  std::filesystem::path path(output_path);
  return (path.parent_path() / ("." + path.filename().string() + ".part")).string();
}

Result<std::string> ConcatLine(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) {
    return errors::Errorf("segment path {} holds a line break", text::Quote(path));
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return errors::Errorf("absolute path of {}: {}", text::Quote(path), ec.message());
  std::string line = "file '";
  for (char c : absolute.string()) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

Result<std::string> WriteConcatList(const std::vector<SegmentInfo>& segments) {
  auto fail = [](const Error& err) {
    return errors::Errorf("failed to create concat file: {}", err);
  };

  std::string content;
  for (const SegmentInfo& seg : segments) {
    auto line = ConcatLine(seg.Path);
    if (!line) return fail(line.error());
    content += *line;
  }

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // mkostemps creates the file with O_CREAT|O_EXCL and mode 0600 under a name with a random
  // part, so nobody can prepare the file before us or guess its name.
  std::string path = (dir / fmt::format("concat_{}_XXXXXX.txt", nanos)).string();
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail(fs::SysError("create", path, errno));

  if (auto st = fs::WriteAll(fd, path, content.data(), content.size()); !st) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(st.error());
  }
  if (::close(fd) != 0) {
    Error err = fs::SysError("close", path, errno);
    ::unlink(path.c_str());
    return fail(err);
  }
  return path;
}

}  // namespace render_internal

Status FFmpegRenderer::Render(const Context& ctx, const ClipPlan& plan,
                              const std::string& output_path) {
  if (plan.Segments.empty()) return errors::New("no input segments provided");

  RemoveOnExit list;
  if (plan.Segments.size() > 1) {
    TAMBLO_ASSIGN_OR_RETURN(list.path, render_internal::WriteConcatList(plan.Segments));
  }

  // ffmpeg writes beside the clip under a name that nothing takes for a clip; the clip's own
  // name appears only when the file is complete.
  const std::string partial = render_internal::PartialPath(output_path);
  std::vector<std::string> argv = {utils::GetFFmpegPath()};
  std::vector<std::string> args = render_internal::BuildArgs(plan, list.path, partial);
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));

  std::string output;
  Status run = RunCombined(ctx, std::move(argv), output);
  if (run) {
    if (::rename(partial.c_str(), output_path.c_str()) == 0) return OkStatus();
    run = fs::SysError("rename", partial, errno);
  } else {
    logger::Error(kTag, "FFmpeg output: {}", output);
  }
  for (const std::string& path : {partial, output_path}) {
    if (Status removed = segments::RemoveFileIfExists(path); !removed) {
      logger::Warning(kTag, "Failed to remove partial clip {}: {}", path, removed.error());
    }
  }
  if (ctx.Done()) return errors::Errorf("ffmpeg render cancelled: {}", ctx.Err().error());
  return errors::Errorf("ffmpeg render failed: {}", run.error());
}

}  // namespace tamblo::events
