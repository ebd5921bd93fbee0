// Throughput of the fragmented MP4 segment writer on one core for a 1080p H.264 stream, against
// the floor set by a plain file write of the same bytes. At the end the run prints both rates
// and their ratio (writer / plain write, in time).
//
//   build/bench/fmp4_writer_bench [--benchmark_min_time=2]
//
// The stream is 10 s of ffmpeg's testsrc2 at 1920x1080, 25 fps, 8 Mbit/s, a key frame a second
// (made once at start-up with the ffmpeg on PATH). One iteration writes all of it:
//   Fmp4Writer: every access unit through the writer's H.264 read callback (DTS extraction,
//               samples, 1 s fragments, 5 s segment files with their duration fix-up), on the
//               calling thread;
//   PlainWrite: the same bytes, already in one buffer, copied to one file in 1 MiB writes (the
//               floor: what putting those bytes on disk costs at the least).
// Files go to a temporary folder and are removed between iterations (untimed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hub/logger/logger.h"
#include "hub/recording/segments/format_fmp4_internal.h"
#include "hub/streaming/stream.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/nalu.h"
#include "platform/process/process.h"
#include "times_reporter.h"

namespace {

namespace codecs = tamblo::platform::codecs;
namespace rtsp = tamblo::platform::rtsp;
namespace segments = tamblo::segments;
using namespace std::chrono_literals;

struct Input {
  std::filesystem::path dir;
  std::vector<std::shared_ptr<tamblo::streaming::unit::H264>> units;
  uint64_t bytes = 0;
  std::vector<uint8_t> all;  // every NAL unit, one after the other
};

constexpr size_t kChunk = 1 << 20;

Input* g_input = nullptr;

bool MakeInput(Input& in) {
  in.dir = std::filesystem::temp_directory_path() / ("fmp4_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(in.dir);
  const std::string es = (in.dir / "in.h264").string();
  auto out = tamblo::platform::process::Run(
      {"ffmpeg",  "-v",        "error", "-y",
       "-f",      "lavfi",     "-i",    "testsrc2=size=1920x1080:rate=25",
       "-t",      "10",        "-c:v",  "libx264",
       "-preset", "ultrafast", "-b:v",  "8M",
       "-g",      "25",        "-bf",   "0",
       "-f",      "h264",      es},
      300s);
  if (!out || !out->status.Success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n",
                 out ? out->err.c_str() : out.error().message().c_str());
    return false;
  }
  FILE* f = std::fopen(es.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> data(std::filesystem::file_size(es));
  const size_t got = std::fread(data.data(), 1, data.size(), f);
  std::fclose(f);
  if (got != data.size()) return false;
  auto nalus = codecs::SplitAnnexB(data);
  if (!nalus) return false;
  const auto aus = codecs::h264::SplitAccessUnits(*nalus);
  const auto start = std::chrono::system_clock::now();
  for (size_t i = 0; i < aus.size(); ++i) {
    auto u = std::make_shared<tamblo::streaming::unit::H264>();
    for (auto n : aus[i]) {
      u->au.emplace_back(n.begin(), n.end());
      in.all.insert(in.all.end(), n.begin(), n.end());
      in.bytes += n.size();
    }
    u->pts = static_cast<int64_t>(i) * 3600;
    u->ntp = start + std::chrono::milliseconds(40 * i);
    in.units.push_back(std::move(u));
  }
  return !in.units.empty();
}

class NullSink final : public segments::SegmentSink {
 public:
  void SegmentCreated(const std::string&) override {}
  void SegmentCompleted(const segments::SegmentInfo&) override {}
};

void BM_Fmp4Writer(benchmark::State& state) {
  auto format = std::make_shared<rtsp::format::H264>();
  format->payload_type = 96;
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(format);
  tamblo::streaming::Stream stream;
  stream.desc.medias.push_back(media);
  if (!stream.Initialize()) {
    state.SkipWithError("stream");
    return;
  }
  NullSink sink;
  const std::filesystem::path out = g_input->dir / "segments";
  for (auto _ : state) {
    segments::fmp4::Writer w({.stream = &stream,
                              .reader = &sink,
                              .path_format = (out / "%Y-%m-%d_%H-%M-%S-%f.mp4").string(),
                              .part_duration = 1s,
                              .segment_duration = 5s,
                              .sink = &sink});
    if (!w.Initialize()) {
      state.SkipWithError("no track");
      return;
    }
    for (const auto& u : g_input->units) {
      if (auto st = w.tracks_[0]->read(u); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    w.Close();
    state.PauseTiming();
    stream.RemoveReader(&sink);
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  stream.Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_input->bytes));
}

void BM_PlainWrite(benchmark::State& state) {
  const std::string path = (g_input->dir / "plain.bin").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      state.SkipWithError("open");
      return;
    }
    const auto& all = g_input->all;
    for (size_t at = 0; at < all.size(); at += kChunk) {
      const size_t n = std::min(kChunk, all.size() - at);
      if (::write(fd, all.data() + at, n) != static_cast<ssize_t>(n)) {
        state.SkipWithError("write");
        ::close(fd);
        return;
      }
    }
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_input->bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // The writer's per-segment info and debug lines would drown the table.
  tamblo::logger::LogOptions log;
  log.Level = tamblo::logger::kWarning;
  (void)tamblo::logger::Initialize(log);
  Input input;
  if (!MakeInput(input)) return 1;
  g_input = &input;
  benchmark::RegisterBenchmark("Fmp4Writer/1080p", BM_Fmp4Writer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("PlainWrite/1080p", BM_PlainWrite)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  tamblo::bench::TimesReporter reporter;
  if (!tamblo::bench::RunBenchmarks(&argc, argv, reporter)) return 1;

  const auto writer = reporter.Real("Fmp4Writer/1080p/real_time");
  const auto plain = reporter.Real("PlainWrite/1080p/real_time");
  if (writer && plain) {
    const double mb = static_cast<double>(input.bytes) / 1e6;
    std::printf("\n%zu access units, %.1f MB (10 s of 1080p)\n", input.units.size(), mb);
    std::printf("%-12s %10s %12s %14s\n", "", "ms", "MB/s", "x real time");
    std::printf("%-12s %10.2f %12.0f %14.0f\n", "fmp4 writer", *writer, mb / *writer * 1e3,
                10e3 / *writer);
    std::printf("%-12s %10.2f %12.0f %14.0f\n", "plain write", *plain, mb / *plain * 1e3,
                10e3 / *plain);
    std::printf("ratio writer / plain write: %.2f\n", *writer / *plain);
  }
  std::filesystem::remove_all(input.dir);
  return 0;
}
