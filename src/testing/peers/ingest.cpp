/*
 * Runs an RTSP server as a child process and finds the files it records. Start settles the output
 * folder, launches the child and hands both to the object, which keeps them until destruction.
 * Recordings reads the folder afresh on each call, so the file system is the only link back from
 * the child.
 */
#include "testing/peers/ingest.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "testing/peers/peers.h"

namespace tamblo::testing::peers {
namespace {

namespace process = platform::process;

// n of out_dir/recording-<n>.ts, or 0 for any other name.
int RecordingNumber(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  constexpr std::string_view kPrefix = "recording-";
  if (!name.starts_with(kPrefix) || !name.ends_with(".ts")) return 0;
  try {
    // stoi stops at the first non-digit, so "12.ts" gives 12; "recording-.ts" has no digits,
    // throws and gives 0.
    return std::stoi(name.substr(kPrefix.size()));
  } catch (...) {
    return 0;
  }
}

}  // namespace

Result<std::unique_ptr<RtspIngest>> RtspIngest::Start(IngestOptions options) {
  if (options.codec != "h264" && options.codec != "h265") {
    return errors::Errorf("ingest: unknown codec {}", text::Quote(options.codec));
  }
  // Stays null when the caller names a folder, which then outlives the ingest.
  std::unique_ptr<TempDir> own_dir;
  if (options.out_dir.empty()) {
    own_dir = std::make_unique<TempDir>("tamblo_ingest");
    options.out_dir = own_dir->path().string();
  }
  auto argv = [&](int port) {
    // "--name=value": a token may begin with "-".
    std::vector<std::string> args = {kPython,
                                     PeerProgram("rtsp_ingest.py"),
                                     "--port",
                                     std::to_string(port),
                                     "--out-dir",
                                     options.out_dir,
                                     "--codec",
                                     options.codec,
                                     "--user=" + options.user};
    if (!options.password.empty()) args.push_back("--password=" + options.password);
    return args;
  };
  TAMBLO_ASSIGN_OR_RETURN(StartedPeer peer, StartPeer("ingest", options.port, argv));
  // The constructor is private, so make_unique can't reach it. options now holds the final
  // out_dir, which Recordings needs.
  return std::unique_ptr<RtspIngest>(
      new RtspIngest(options, peer.port, std::move(peer.child), std::move(own_dir)));
}

RtspIngest::RtspIngest(IngestOptions options, int port, process::Child child,
                       std::unique_ptr<TempDir> own_dir)
    : options_(std::move(options)),
      port_(port),
      own_dir_(std::move(own_dir)),
      child_(std::move(child)) {}

// Runs before the members are destroyed, so the child is stopped while own_dir_ still exists.
RtspIngest::~RtspIngest() { Stop(); }

std::string RtspIngest::url(const std::string& path) const {
  return fmt::format("rtsp://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> RtspIngest::Recordings() const {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  // With ec, a folder that can't be opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(options_.out_dir, ec)) {
    if (int n = RecordingNumber(entry.path()); n > 0) found.emplace_back(n, entry.path().string());
  }
  // Sorts by number first: as plain text, recording-10.ts would come before recording-9.ts.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [n, file] : found) out.push_back(std::move(file));
  return out;
}

void RtspIngest::Stop() {
  // Held through StopPeer, so a concurrent second caller returns only after the first has finished
  // stopping the child.
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  StopPeer(child_);
}

}  // namespace tamblo::testing::peers
