// ThumbnailService: a recent still picture of every channel of every ONVIF camera.
//
// One job per channel grabs a frame with ffmpeg at once and then every IntervalMinutes, stores
// it as "<snapshots>/<device ID>/<channel ID>/latest.jpg" (scaled to fit 640 x 480 and padded to
// it) and uploads it through a presigned thumbnail address. The frame is read from the hub's
// loopback RTSP relay, never from the camera itself, so no camera password reaches a command
// line or a log: of the profiles the relay serves, the one with the largest area is taken.
// Jobs follow the channel and device changes of the store: a created or updated channel
// (re)starts its job, a channel or device that is deleted (soft or for good) stops it, and a
// channel deleted for good also loses its pictures.
//
// A channel whose stream the relay does not serve (yet: a camera just added connects a moment
// later) is tried again after relay_retry, doubling up to the interval. At most max_captures
// captures run at once, each for at most capture_limit.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/clients/core_clients.h"
#include "hub/repositories/channels_repository.h"
#include "hub/repositories/device_repository.h"
#include "hub/services/hub_services.h"
#include "hub/session/notifier.h"
#include "hub/utils/file_manager.h"
#include "platform/process/process.h"

namespace tamblo::services {

struct ThumbnailConfig {
  int IntervalMinutes = 10;  // JSON "intervalMinutes"
};

// The hub's loopback RTSP relay as the thumbnails see it.
class ThumbnailRelay {
 public:
  virtual ~ThumbnailRelay() = default;
  // The loopback URL ("rtsp://127.0.0.1:<port>/<hub channel ID>/<profile ID>") at which the
  // relay serves the device channel's profile now, or nullopt when it does not serve it.
  virtual std::optional<std::string> LoopbackURL(const Context& ctx, const std::string& channel_id,
                                                 const std::string& profile_id) = 0;
};

// Runs the media tool.
class MediaToolRunner {
 public:
  virtual ~MediaToolRunner() = default;
  // Runs argv until it ends, ctx ends or limit passes; in the last two cases the process is
  // killed and the call fails with ctx's error or platform::process::ErrTimeout. Returns the
  // exit status and the standard error.
  virtual Result<platform::process::Output> Run(const Context& ctx,
                                                const std::vector<std::string>& argv,
                                                Duration limit) = 0;
};

// A runner over platform::process::Run.
std::shared_ptr<MediaToolRunner> NewMediaToolRunner();

struct ThumbnailServiceDeps {
  std::shared_ptr<session::ChangeNotifier> notifier;           // required
  std::shared_ptr<const utils::FileManager> file_manager;      // required
  std::shared_ptr<clients::ThumbnailsClient> thumbnails;       // required
  std::shared_ptr<repositories::DeviceRepository> devices;     // required
  std::shared_ptr<repositories::ChannelsRepository> channels;  // required
  std::shared_ptr<ThumbnailRelay> relay;                       // required
  std::shared_ptr<MediaToolRunner> runner;                     // null: NewMediaToolRunner()
  ThumbnailConfig config;
  Duration capture_limit = std::chrono::seconds(30);  // a capture is killed after this
  int max_captures = 5;                               // captures running at once
  // While the relay does not serve the channel's stream, the job tries again after this delay,
  // doubled on each miss up to the interval.
  Duration relay_retry = std::chrono::seconds(15);
};

class ThumbnailServiceImpl : public ThumbnailService {
 public:
  // The settings the service runs with.
  virtual ThumbnailConfig GetConfig() const = 0;
};

std::shared_ptr<ThumbnailServiceImpl> NewThumbnailService(ThumbnailServiceDeps deps);

}  // namespace tamblo::services
