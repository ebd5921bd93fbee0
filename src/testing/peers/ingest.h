// A real RTSP ingest for the relay tests: GStreamer's RTSP server in record mode, run by
// tests/peers/rtsp_ingest.py with Debian's /usr/bin/python3. It takes a published stream
// (ANNOUNCE, SETUP, RECORD) on any path, with Basic authentication as one user and password
// when a password is set, and writes each recording session to a file of its own that ffprobe
// reads. Test code only.
//
//   auto ingest = testing::peers::RtspIngest::Start({.password = token});
//   ASSERT_TRUE(ingest) << ingest.error();
//   ...publish to (*ingest)->url("/stream")...
//   auto files = (*ingest)->Recordings();
//
// The ingest listens on 127.0.0.1 only and is ended by its process ID (SIGTERM, then SIGKILL
// after a grace period) by Stop or the destructor. An RtspIngest may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::testing::peers {

struct IngestOptions {
  std::string codec = "h264";  // or "h265": the video codec the recordings hold
  std::string user = "jwt";    // the only user that may publish, when a password is set
  std::string password;        // empty: no authentication
  int port = 0;                // 0: a free port is picked
  // Where the recordings go; empty: a temporary folder of the ingest's own.
  std::string out_dir;
};

class RtspIngest {
 public:
  // Starts the ingest and returns once it accepts connections (within about 10 s).
  static Result<std::unique_ptr<RtspIngest>> Start(IngestOptions options = {});
  ~RtspIngest();
  RtspIngest(const RtspIngest&) = delete;
  RtspIngest& operator=(const RtspIngest&) = delete;

  // "rtsp://127.0.0.1:<port><path>", without credentials.
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  const IngestOptions& options() const { return options_; }
  // The recording files made so far, in the order their sessions were set up
  // (out_dir/recording-<n>.ts).
  std::vector<std::string> Recordings() const;
  // SIGTERM, then waits up to 5 s and sends SIGKILL. Idempotent.
  void Stop();

 private:
  RtspIngest(IngestOptions options, int port, platform::process::Child child,
             std::unique_ptr<TempDir> own_dir);

  IngestOptions options_;
  int port_ = 0;
  std::unique_ptr<TempDir> own_dir_;
  mutable std::mutex mu_;
  platform::process::Child child_;
  bool stopped_ = false;
};

}  // namespace tamblo::testing::peers
