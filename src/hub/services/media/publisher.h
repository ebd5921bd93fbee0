// MediaPublisher: the cloud relay of one stream path. It reads the path's in-memory Stream as a
// reader and forwards every RTP packet to an RTSP client that records (ANNOUNCE, SETUP, RECORD)
// to the cloud's publish URL, with the cloud access token as the URL's password.
//
//   auto publisher = std::make_shared<MediaPublisher>(path, stream, config, deps);
//   publisher->Start();  // the publisher's own task runs from here on
//   ...
//   publisher->Stop();   // signals the task; does not wait for it
//
// A failed connection is retried after the reconnect interval, at most 10 times in a row; a
// connection that had been established starts a fresh count when it ends. A publisher that gave
// up, or was stopped, is finished for good: a new relay needs a new publisher.
//
// The token goes only into a URL whose scheme and host the platform gave as a publish endpoint
// (PublisherDeps::token_allowed); every URL the publisher logs, and every error text it logs,
// has its credentials and the token itself replaced by "REDACTED".
//
// Thread safety: Stop, state, Finished and Join may be called from any thread; Start once, by
// the owner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "hub/analytics/analytics.h"
#include "hub/repositories/auth_repository.h"
#include "hub/streaming/stream.h"
#include "platform/rtsp/client.h"
#include "platform/url/url.h"

namespace tamblo::media {

// The log tag of the relay publishers.
inline constexpr std::string_view kPublisherLogTag = "rtsp_publisher";

// The most reconnects in a row before a publisher gives up.
inline constexpr int kMaxReconnectAttempts = 10;

// The settings of one relay.
struct RemotePublishConfig {
  std::string URL;                                // the cloud RTSP publish URL
  std::string Name;                               // the publisher's name
  std::chrono::nanoseconds ConnectTimeout{0};     // read and write timeout of the RTSP client
  bool AutoReconnect = false;                     // reconnect after errors
  std::chrono::nanoseconds ReconnectInterval{0};  // wait before each reconnect
  int MaxBufferSize = 0;                          // carried along; not used
};

enum class PublisherState : int {
  kIdle = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3,
  kStopped = 4,
};

// "idle", "connecting", "connected", "reconnecting", "stopped"; "unknown" for any other value.
std::string_view PublisherStateText(PublisherState state);

// What a publisher reaches beyond its stream.
struct PublisherDeps {
  // The stored sign-in record, for the access token; null: the URL is used as configured.
  std::shared_ptr<repositories::AuthRepository> auth_repo;
  // Whether a publish URL may carry the access token; null: no URL may.
  std::function<bool(const platform::url::URL&)> token_allowed;
  // "stream_published" and "stream_publishing_error"; null: no events.
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;
};

// The publish URL with the access token attached (see AuthenticatedPublishURL).
struct PublishURL {
  std::string url;
  bool token_attached = false;
};

// The configured URL with the credentials of the stored sign-in record: without an access
// token, or for a URL that token_allowed refuses, the URL as given (flag false); a URL that has
// a password of its own keeps it, its query untouched (flag true); otherwise its user name, or
// "jwt" when it has none, with the token as password, and every "jwt" query parameter removed
// when the first has a value (the rest of the query re-encoded, sorted by name). Errors: the
// record cannot be read, the URL does not parse. key names the publisher in the log lines.
Result<PublishURL> AuthenticatedPublishURL(const Context& ctx, std::string_view key,
                                           const std::string& configured,
                                           const PublisherDeps& deps);

// url as it may appear in a log: a user name keeps it with the password "REDACTED", user
// information without a user name is removed, a "jwt" query parameter with a value becomes
// "REDACTED". Text that does not parse as a URL comes back unchanged.
std::string SanitizeRTSPURLForLog(std::string_view url);

class MediaPublisher {
 public:
  // A publisher in state idle for path, reading stream (may be null: it then never connects).
  // Its key is path, "-" and config.Name.
  MediaPublisher(std::string path, std::shared_ptr<streaming::Stream> stream,
                 RemotePublishConfig config, PublisherDeps deps);
  // Stops the task and waits for it.
  ~MediaPublisher();
  MediaPublisher(const MediaPublisher&) = delete;
  MediaPublisher& operator=(const MediaPublisher&) = delete;

  // Starts the publisher's task. Once.
  void Start();
  // Asks the task to stop: it wakes from any wait, closes the RTSP client of a connection in
  // progress, and ends. Idempotent; does not wait.
  void Stop();
  // True once Stop was called.
  bool StopRequested() const;
  // True once the task has ended (stopped or given up).
  bool Finished() const;
  // Waits for the task to end.
  void Join();

  PublisherState state() const EXCLUDES(mu_);
  const std::string& key() const { return key_; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return config_.Name; }
  const std::shared_ptr<streaming::Stream>& stream() const { return stream_; }

 private:
  // The task: connect, wait for the connection to end, reconnect or give up.
  void Run(const Context& ctx);
  Status Connect(const Context& ctx);
  // The error that ended the connection, or none (stop requested, or ended without error).
  std::optional<Error> WaitForConnectionEnd(const Context& ctx);
  void Disconnect();
  // Whether to retry after err with n attempts made so far, and the new count; waits the
  // reconnect interval before a retry.
  std::pair<bool, int> AttemptReconnect(const Context& ctx, const Error& err, int n);
  void TrackGaveUp(int attempts);
  void SetState(PublisherState state) EXCLUDES(mu_);
  // text with every secret of the publisher (URL credentials, the access token) replaced.
  std::string Scrub(std::string_view text) const EXCLUDES(mu_);

  const std::string path_;
  const std::shared_ptr<streaming::Stream> stream_;
  const RemotePublishConfig config_;
  const PublisherDeps deps_;
  const std::string key_;

  Context ctx_;
  CancelFunc cancel_;
  Task task_;
  bool published_tracked_ = false;  // run task only
  bool reader_registered_ = false;  // run task only
  std::vector<Task> end_waiters_;   // run task only: the waiters of the current connection

  mutable Mutex mu_;
  PublisherState state_ GUARDED_BY(mu_) = PublisherState::kIdle;
  // The RTSP client of the current connection (also while it is being set up), so that Stop can
  // end its requests.
  std::shared_ptr<platform::rtsp::Client> client_ GUARDED_BY(mu_);
  // The access token of the current connection, kept to scrub it from error texts.
  std::string token_ GUARDED_BY(mu_);
};

}  // namespace tamblo::media
