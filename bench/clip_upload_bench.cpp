// The presigned PUT of a 50 MB clip file to the cloud stand-in's object store, streamed from
// disk through the clip upload's own routine (UploadReaderToURL), against curl's own PUT of the
// same file to the same store (the floor: the same TLS server, what a plain client gets from
// it). Each iteration announces a fresh asset first, outside the timing. Prints both
// throughputs, their ratio, and the benchmark process's peak resident memory, which stays far
// below the clip's size because the file is never read into memory whole.
//
//   build/bench/clip_upload_bench
// The clip lives in a fresh folder under $TMPDIR (default /tmp), removed at the end; the
// stand-in runs on 127.0.0.1 for the length of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/clients/runtime/client.h"
#include "hub/clients/workflow_asset_client.h"
#include "hub/services/workflow_asset_service.h"
#include "platform/process/process.h"
#include "quiet_logs.h"
#include "testing/peers/cloud.h"
#include "times_reporter.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;
namespace runtime = clients::runtime;

constexpr uint64_t kClipBytes = 50'000'000;
constexpr char kMetadata[] =
    R"({"cameraId":"0f8fad5b-d9cb-469f-a165-70867728950e", "recordingStartTime":"2024-05-01T10:00:00Z"})";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The stand-in, a client that announces assets on it, and the clip on disk.
class Setup {
 public:
  Setup() {
    auto started = testing::peers::CloudStandIn::Start();
    if (!started) Die("cloud stand-in: " + started.error().message());
    cloud_ = std::move(*started);
    auto token = cloud_->IssueAccessToken(cloud_->DemoAccount().email);
    if (!token) Die("token: " + token.error().message());
    auto platform = clients::platform_api::NewClientWithResponses(
        cloud_->platform_url(),
        {runtime::WithHTTPClient(runtime::NewHTTPSender({.ca_file = cloud_->ca_file()})),
         runtime::WithRequestEditorFn(
             [bearer = "Bearer " + *token](const Context&, runtime::Request& req) -> Status {
               req.SetHeader("Authorization", bearer);
               return OkStatus();
             })});
    if (!platform) Die("platform client: " + platform.error().message());
    assets_ = clients::NewWorkflowAssetClient(*platform);

    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/clip_upload_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    clip_ = (dir_ / "event_2024-05-01_12-00-00.mp4").string();
    std::ofstream out(clip_, std::ios::binary);
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (uint64_t written = 0; written < kClipBytes; written += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<uint64_t>(block.size(), kClipBytes - written)));
    }
    if (!out) Die("cannot write the clip");
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A presigned address for a new asset of the clip's size.
  std::string Announce() {
    auto upload = assets_->GetUploadURL(Context(), "clip.mp4", kMetadata, kClipBytes);
    if (!upload) Die("announce: " + upload.error().message());
    return upload->UploadURL;
  }

  const std::string& clip() const { return clip_; }
  const std::string& ca_file() const { return cloud_->ca_file(); }

 private:
  std::unique_ptr<testing::peers::CloudStandIn> cloud_;
  std::unique_ptr<clients::WorkflowAssetClientInterface> assets_;
  fs::path dir_;
  std::string clip_;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

long rss_before_uploads = 0;
long rss_after_uploads = 0;

void BM_ClipUpload(benchmark::State& state) {
  bench::QuietLogs();
  Setup& setup = TheSetup();
  rss_before_uploads = PeakRSSKiB();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string url = setup.Announce();
    std::ifstream file(setup.clip(), std::ios::binary);
    state.ResumeTiming();
    Status st = services::UploadReaderToURL(Context(), {.ca_file = setup.ca_file()}, url,
                                            "video/mp4", kMetadata, kClipBytes, file);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  rss_after_uploads = PeakRSSKiB();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kClipBytes));
}

void BM_CurlFloor(benchmark::State& state) {
  Setup& setup = TheSetup();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string url = setup.Announce();
    platform::process::Options options;
    options.argv = {"curl",
                    "-sS",
                    "--fail",
                    "--cacert",
                    setup.ca_file(),
                    "-T",
                    setup.clip(),
                    "-H",
                    "Content-Type: video/mp4",
                    "-H",
                    std::string("x-amz-meta-asset-metadata: ") + kMetadata,
                    "-o",
                    "/dev/null",
                    url};
    options.stdout_mode = options.stderr_mode = platform::process::Stdio::kPipe;
    state.ResumeTiming();
    auto out = platform::process::Run(Context(), options, std::chrono::minutes(10));
    if (!out || out->status.code != 0) {
      state.SkipWithError(out ? out->err.c_str() : out.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kClipBytes));
}

}  // namespace
}  // namespace tamblo

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ClipUpload/50MB", tamblo::BM_ClipUpload)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(8);
  benchmark::RegisterBenchmark("Floor/CurlPut50MB", tamblo::BM_CurlFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(8);
  tamblo::bench::TimesReporter reporter;
  if (!tamblo::bench::RunBenchmarks(&argc, argv, reporter)) return 1;

  const auto upload = reporter.Real("ClipUpload/50MB/iterations:8/real_time");
  const auto floor = reporter.Real("Floor/CurlPut50MB/iterations:8/real_time");
  if (upload && floor) {
    const double mb = tamblo::kClipBytes / 1e6;
    std::printf("\nPUT of a %.0f MB clip to the stand-in's object store\n", mb);
    std::printf("clip upload: %.1f MB/s, curl: %.1f MB/s\n", mb / (*upload / 1000),
                mb / (*floor / 1000));
    std::printf("ratio of throughput clip upload / curl: %.2f\n", *floor / *upload);
    std::printf(
        "peak resident memory of the benchmark process: %.1f MB before the uploads, "
        "%.1f MB after them\n",
        tamblo::rss_before_uploads / 1024.0, tamblo::rss_after_uploads / 1024.0);
  }
  return 0;
}
