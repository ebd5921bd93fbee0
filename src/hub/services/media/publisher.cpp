/*
 * Pushes a local stream to a remote RTSP endpoint and keeps it there across connection losses. One
 * task executes Run, which loops through Connect, WaitForConnectionEnd, Disconnect and
 * AttemptReconnect until it is stopped or gives up. Stop may come from another thread: it cancels
 * ctx_ and closes the current client, which unblocks whatever the task is waiting for. mu_ guards
 * client_, state_ and token_, the members both sides touch. Log text passes through Scrub or
 * SanitizeRTSPURLForLog to keep the access token out.
 */
#include "hub/services/media/publisher.h"

#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"

namespace tamblo::media {
namespace {

namespace rtsp = platform::rtsp;
namespace url = platform::url;

// How the end of a connection was noticed.
struct ConnectionEnd {
  bool from_client = false;  // the RTSP client ended; else the stream reader did
  std::optional<Error> err;
};

// Replaces every occurrence of secret (and of its URL-encoded forms) in text.
void ReplaceAll(std::string& text, const std::string& secret) {
  // An empty search string matches at every position, so the loop below would never end.
  if (secret.empty()) return;
  // A token holding "/" can show up in an error as it is or as "%2F", depending on how the URL was
  // put together.
  for (const std::string& form : {secret, url::QueryEscape(secret), url::PathEscape(secret)}) {
    for (size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + logger::kRedacted.size())) {
      text.replace(at, form.size(), logger::kRedacted);
    }
  }
}

}  // namespace

std::string_view PublisherStateText(PublisherState state) {
  switch (state) {
    case PublisherState::kIdle:
      return "idle";
    case PublisherState::kConnecting:
      return "connecting";
    case PublisherState::kConnected:
      return "connected";
    case PublisherState::kReconnecting:
      return "reconnecting";
    case PublisherState::kStopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn about a state added without a text.
  return "unknown";
}

Result<PublishURL> AuthenticatedPublishURL(const Context& ctx, std::string_view key,
                                           const std::string& configured,
                                           const PublisherDeps& deps) {
  if (deps.auth_repo == nullptr) {
    logger::Debug(kPublisherLogTag,
                  "Publisher {}: no auth repository available, using raw RTSP URL", key);
    return PublishURL{.url = configured};
  }
  TAMBLO_ASSIGN_OR_RETURN(std::optional<models::Auth> auth, deps.auth_repo->Get(ctx));
  if (!auth || !auth->AccessToken || auth->AccessToken->empty()) {
    logger::Warning(kPublisherLogTag,
                    "Publisher {}: no access token available for RTSP publish URL", key);
    return PublishURL{.url = configured};
  }
  TAMBLO_ASSIGN_OR_RETURN(url::URL u, url::Parse(configured));
  // Reported as attached although the password is the URL's own, so that Connect also remembers it
  // for scrubbing.
  if (u.user && u.user->has_password())
    return PublishURL{.url = u.String(), .token_attached = true};
  // A missing callback counts as a refusal: the token is sent only on an explicit yes.
  if (!deps.token_allowed || !deps.token_allowed(u)) {
    logger::Warning(kPublisherLogTag,
                    "Publisher {}: {} is not a publish endpoint the platform gave, publishing "
                    "without the access token",
                    key, SanitizeRTSPURLForLog(configured));
    return PublishURL{.url = configured};
  }
  const std::string user = u.user && !u.user->username().empty() ? u.user->username() : "jwt";
  u.user = url::Userinfo::UserPassword(user, *auth->AccessToken);
  url::Values query = u.Query();
  // The token now travels in the user info, so the one in the query goes. The query is encoded
  // anew only in this case; otherwise it keeps its exact text.
  if (!query.Get("jwt").empty()) {
    query.Del("jwt");
    u.raw_query = query.Encode();
  }
  return PublishURL{.url = u.String(), .token_attached = true};
}

std::string SanitizeRTSPURLForLog(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return std::string(text);
  if (u->user) {
    // Without a user name the whole user info is dropped, and any password with it. With one, the
    // name stays readable and the marker takes the password's place.
    if (u->user->username().empty()) {
      u->user.reset();
    } else {
      u->user = url::Userinfo::UserPassword(u->user->username(), std::string(logger::kRedacted));
    }
  }
  url::Values query = u->Query();
  if (!query.Get("jwt").empty()) {
    query.Set("jwt", std::string(logger::kRedacted));
    u->raw_query = query.Encode();
  }
  return u->String();
}

// The key is built from the members, as the parameters have been moved from by then; path_ and
// config_ must therefore be declared before key_. The context exists from here on, so Stop works
// even before Start.
MediaPublisher::MediaPublisher(std::string path, std::shared_ptr<streaming::Stream> stream,
                               RemotePublishConfig config, PublisherDeps deps)
    : path_(std::move(path)),
      stream_(std::move(stream)),
      config_(std::move(config)),
      deps_(std::move(deps)),
      key_(path_ + "-" + config_.Name) {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

// The task uses this object, so it has to be finished before the members go away.
MediaPublisher::~MediaPublisher() {
  Stop();
  Join();
}

void MediaPublisher::Start() {
  task_ = Task::Start("rtsp-publisher", ctx_, [this](const Context& ctx) { Run(ctx); });
}

// Cancels first and looks for the client second. Connect does the reverse, storing client_ and
// then checking the context, so whichever side comes later sees the other and no client escapes
// the stop. Cancelling first also keeps Run from taking the closed connection for a loss and
// reconnecting. Does not wait for the task; Join does.
void MediaPublisher::Stop() {
  cancel_();
  std::shared_ptr<rtsp::Client> client;
  {
    MutexLock lock(mu_);
    // Copied under the lock and closed outside it, so the task can take mu_ while Close is
    // running.
    client = client_;
  }
  // Ends a request in progress at once; a connection already made ends the same way.
  if (client != nullptr) client->Close();
}

bool MediaPublisher::StopRequested() const { return ctx_.Done(); }

bool MediaPublisher::Finished() const { return task_.Finished(); }

void MediaPublisher::Join() { task_.Join(); }

PublisherState MediaPublisher::state() const {
  MutexLock lock(mu_);
  return state_;
}

void MediaPublisher::SetState(PublisherState state) {
  {
    MutexLock lock(mu_);
    if (state_ == state) return;
    state_ = state;
  }
  logger::Info(kPublisherLogTag, "Publisher {} state changed to {}", key_,
               PublisherStateText(state));
}

// Removes URL credentials first, then the bare token wherever else it stands. Takes mu_, so it
// must not be called with the lock held.
std::string MediaPublisher::Scrub(std::string_view text) const {
  std::string out = logger::RedactURLCredentials(text);
  MutexLock lock(mu_);
  ReplaceAll(out, token_);
  return out;
}

// The task's main loop. attempts counts the retries since the last established connection: if the
// limit were 3, a first connect and three retries could fail, with counts 0, 1, 2 and 3, and the
// last one ends the loop. Each exit is a break, so the state always ends as stopped.
void MediaPublisher::Run(const Context& ctx) {
  int attempts = 0;
  for (;;) {
    // A failed connect registers nothing and a finished connection was disconnected: nothing
    // is held here.
    if (ctx.Done()) break;
    SetState(PublisherState::kConnecting);
    if (auto st = Connect(ctx); !st) {
      logger::Warning(kPublisherLogTag, "Publisher {}: connect attempt failed: {}", key_,
                      Scrub(st.error().message()));
      auto [retry, count] = AttemptReconnect(ctx, st.error(), attempts);
      if (!retry) break;
      attempts = count;
      continue;
    }
    SetState(PublisherState::kConnected);
    std::optional<Error> end = WaitForConnectionEnd(ctx);
    // Needed after a stop as well, and before any new Connect, which registers this object as a
    // reader again.
    Disconnect();
    if (ctx.Done()) break;
    const Error reason = end ? *end : errors::Errorf("publisher {}: connection closed", key_);
    // An established connection starts a fresh count.
    auto [retry, count] = AttemptReconnect(ctx, reason, 0);
    if (!retry) break;
    attempts = count;
  }
  SetState(PublisherState::kStopped);
}

// Makes one connection attempt: build the URL, start the client, negotiate the recording, then
// attach to the stream. The stream reader is registered only after the last step that can fail, so
// a failed attempt has just the client to clean up.
Status MediaPublisher::Connect(const Context& ctx) {
  if (stream_ == nullptr || stream_->desc.medias.empty()) {
    return errors::Errorf("publisher {}: stream is not ready", key_);
  }
  // Built anew for each attempt, so a reconnect picks up an access token that was renewed in the
  // meantime.
  auto built = AuthenticatedPublishURL(Context::Background(), key_, config_.URL, deps_);
  if (!built) {
    return errors::Errorf("publisher {}: failed to build authenticated RTSP URL: {}", key_,
                          built.error());
  }
  logger::Info(kPublisherLogTag, "Publisher {}: connecting to {} (basic_auth_token_attached={})",
               key_, SanitizeRTSPURLForLog(built->url), built->token_attached);
  auto target = url::Parse(built->url);
  if (!target) {
    return errors::Errorf("publisher {}: failed to build authenticated RTSP URL: {}", key_,
                          target.error());
  }
  if (built->token_attached && target->user) {
    MutexLock lock(mu_);
    // Set before the client starts, so errors from its very first request can be scrubbed.
    token_ = target->user->password();
  }

  rtsp::ClientOptions options;
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.ConnectTimeout);
  options.read_timeout = timeout;
  options.write_timeout = timeout;
  // The publish endpoint is the cloud's: its certificate is checked on rtsps.
  options.tls_verify = true;
  // The callbacks hold a copy of the key and not this object, so they do not depend on its
  // lifetime.
  options.on_request = [key = key_](const rtsp::Request& req) {
    logger::Debug(kPublisherLogTag, "Publisher {}: RTSP request {} {}", key, req.method,
                  SanitizeRTSPURLForLog(req.url));
  };
  options.on_response = [key = key_](const rtsp::Response& res) {
    logger::Debug(kPublisherLogTag, "Publisher {}: RTSP response {} {}", key, res.status_code,
                  res.reason);
  };
  auto started = rtsp::Client::Start(target->scheme, target->host, std::move(options));
  if (!started) {
    return errors::Errorf("publisher {}: failed to start RTSP recording: {}", key_,
                          started.error());
  }
  std::shared_ptr<rtsp::Client> client = std::move(*started);
  {
    MutexLock lock(mu_);
    // Made visible before the requests begin, so that Stop can break off one that is blocked.
    client_ = client;
  }
  auto fail = [&](const Error& err) -> Status {
    client->Close();
    MutexLock lock(mu_);
    client_ = nullptr;
    return errors::Errorf("publisher {}: failed to start RTSP recording: {}", key_, err);
  };
  // A stop that came while the client was being made did not see it.
  if (ctx.Done()) return fail(platform::rtsp::ErrClientTerminated);
  // RTSP fixes this order for publishing: ANNOUNCE describes the stream, SETUP prepares each
  // media, and RECORD starts the flow.
  if (auto res = client->Announce(*target, stream_->desc); !res) return fail(res.error());
  for (const auto& media : stream_->desc.medias) {
    if (auto res = client->Setup("", media.get()); !res) return fail(res.error());
  }
  if (auto res = client->Record(); !res) return fail(res.error());

  for (const auto& media : stream_->desc.medias) {
    const rtsp::Media* m = media.get();
    for (const auto& format : media->formats) {
      // The callback shares ownership of the client, which therefore lives as long as the callback
      // does. The media pointer is borrowed from the stream description. The first failed write
      // returns its error and skips the unit's remaining packets.
      stream_->AddReader(
          this, m, format.get(),
          [client, m](const std::shared_ptr<const streaming::unit::Unit>& u) -> Status {
            for (const rtsp::RtpPacket& pkt : u->GetRTPPackets()) {
              TAMBLO_RETURN_IF_ERROR(client->WritePacketRTP(m, pkt));
            }
            return OkStatus();
          });
    }
  }
  stream_->StartReader(this);
  // Tells Disconnect that there is a reader to remove.
  reader_registered_ = true;
  logger::Info(kPublisherLogTag, "Publisher {}: connected to {}", key_,
               SanitizeRTSPURLForLog(config_.URL));
  // Reported once in a publisher's life; later reconnects do not count as new publications.
  if (!published_tracked_ && deps_.analytics != nullptr) {
    deps_.analytics->Track(Context::Background(), analytics::events::kStreamPublished,
                           {{"channel", path_}});
    published_tracked_ = true;
  }
  return OkStatus();
}

// Blocks until the RTSP client ends, the stream reader fails or the context is cancelled,
// whichever is first. Cancellation gives nullopt; otherwise the result is the error of the side
// that ended.
std::optional<Error> MediaPublisher::WaitForConnectionEnd(const Context& ctx) {
  std::shared_ptr<rtsp::Client> client;
  {
    MutexLock lock(mu_);
    client = client_;
  }
  if (client == nullptr) return errors::Errorf("publisher {}: no RTSP client is connected", key_);
  // Room for two, one for each waiter, so the later one can still deliver after nobody reads.
  // Shared, because the waiters outlive this call.
  auto ends = std::make_shared<Channel<ConnectionEnd>>(2);
  // Both waiters end once Disconnect has removed the reader and closed the client.
  Task client_waiter =
      Task::Start("publisher-end", Context::Background(), [client, ends](const Context&) {
        Error err = client->Wait();
        (void)ends->TrySend({.from_client = true, .err = std::move(err)});
      });
  Task reader_waiter;
  if (auto reader_errors = stream_->ReaderError(this); reader_errors != nullptr) {
    reader_waiter = Task::Start("publisher-read", Context::Background(),
                                [reader_errors, ends](const Context& task_ctx) {
                                  Error err = errors::New("");
                                  if (reader_errors->Receive(&err, task_ctx) == RecvStatus::kOk) {
                                    (void)ends->TrySend({.from_client = false, .err = err});
                                  }
                                });
  }
  ConnectionEnd end;
  const bool ended = ends->Receive(&end, ctx) == RecvStatus::kOk;
  // Handed over instead of joined here: the client waiter sits in Wait until Disconnect closes the
  // client, so joining now could block forever.
  end_waiters_.push_back(std::move(client_waiter));
  end_waiters_.push_back(std::move(reader_waiter));
  if (!ended) return std::nullopt;
  if (!end.from_client) {
    if (end.err) {
      logger::Warning(kPublisherLogTag, "Publisher {}: stream reader exited: {}", key_,
                      Scrub(end.err->message()));
    }
    return end.err;
  }
  // A terminated client is an ordinary end and gets no warning, but the error is still returned as
  // the reason.
  if (end.err && !errors::Is(*end.err, rtsp::ErrClientTerminated)) {
    logger::Warning(kPublisherLogTag, "Publisher {}: RTSP client exited: {}", key_,
                    Scrub(end.err->message()));
  }
  return end.err;
}

// Undoes Connect and ends the waiters. Run calls it after every established connection, whichever
// way that ended.
void MediaPublisher::Disconnect() {
  // The reader goes first, so no packet is written to a closed client.
  if (reader_registered_) {
    stream_->RemoveReader(this);
    reader_registered_ = false;
  }
  std::shared_ptr<rtsp::Client> client;
  {
    MutexLock lock(mu_);
    // Taken out under the lock, so a Stop from now on finds no client to close.
    client = std::exchange(client_, nullptr);
  }
  if (client != nullptr) {
    client->Close();
    (void)client->Wait();
  }
  // By now the client waiter's Wait can return, and stopping the reader waiter ends a Receive that
  // would otherwise go on waiting for an error.
  for (Task& waiter : end_waiters_) waiter.Stop();
  end_waiters_.clear();
}

// Decides whether to try again and waits out the interval if so. Returns the decision and the new
// count: n = 0 with retries left gives {true, 1}. On a refusal n comes back unchanged.
std::pair<bool, int> MediaPublisher::AttemptReconnect(const Context& ctx, const Error& err, int n) {
  const std::string reason = Scrub(err.message());
  if (config_.AutoReconnect && n < kMaxReconnectAttempts) {
    logger::Warning(kPublisherLogTag, "Publisher {}: reconnect scheduled after error: {}", key_,
                    reason);
    SetState(PublisherState::kReconnecting);
    logger::Info(kPublisherLogTag, "Publisher {}: reconnecting after {} (attempt {}/{})", key_,
                 text::FormatDuration(config_.ReconnectInterval), n + 1, kMaxReconnectAttempts);
    // True means the context ended during the wait. That is a requested stop, so no giving-up
    // event is sent.
    if (ctx.WaitFor(config_.ReconnectInterval)) return {false, n};
    return {true, n + 1};
  }
  if (config_.AutoReconnect) {
    logger::Warning(kPublisherLogTag,
                    "Publisher {}: exceeded maximum reconnection attempts ({}), stopping. Last "
                    "error: {}",
                    key_, kMaxReconnectAttempts, reason);
  } else {
    logger::Info(kPublisherLogTag,
                 "Publisher {}: auto reconnect disabled, stopping after error: {}", key_, reason);
  }
  // Reached when the attempts are used up and also when reconnecting is disabled; in the second
  // case n can be 0.
  TrackGaveUp(n);
  return {false, n};
}

void MediaPublisher::TrackGaveUp(int attempts) {
  if (deps_.analytics == nullptr) return;
  deps_.analytics->Track(Context::Background(), analytics::events::kStreamPublishingError,
                         {{"channel", path_}, {"attempts", attempts}});
}

}  // namespace tamblo::media
