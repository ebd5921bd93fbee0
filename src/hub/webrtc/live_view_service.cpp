#include "hub/webrtc/live_view_service.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/webrtc/signaling_client.h"

namespace tamblo::webrtc {
namespace {

constexpr std::string_view kTag = "p2p_signaling";

constexpr size_t kMaxPeers = 16;
constexpr Duration kInitialFetchTimeout = std::chrono::seconds(10);
constexpr Duration kRefreshFetchTimeout = std::chrono::seconds(10);
constexpr Duration kOfferTimeout = std::chrono::seconds(5);  // resolve and offer-time fetch
constexpr Duration kRetryDelay = std::chrono::minutes(5);
constexpr Duration kExpiryMargin = std::chrono::minutes(5);
constexpr Duration kMinRefreshDelay = std::chrono::seconds(60);
constexpr Duration kMaxRefreshDelay = std::chrono::hours(12);

const Error& StoppedWhileStarting() {
  static const Error err = errors::New("webrtc service stopped while starting");
  return err;
}

// A peer's place in the table: one per viewer and hub profile.
struct PeerKey {
  std::string viewer_id;
  std::string channel_id;

  bool operator<(const PeerKey& o) const {
    return std::tie(viewer_id, channel_id) < std::tie(o.viewer_id, o.channel_id);
  }
  // "viewer/channel", the peer's name in every log line about it.
  std::string Text() const { return viewer_id + "/" + channel_id; }
};

// The earliest expiry, in seconds since 1970 UTC, of the servers whose user name starts with
// decimal digits and a colon (TURN time-limited credentials); nullopt when none does.
std::optional<int64_t> ICECredentialExpiry(const std::vector<ICEServer>& servers) {
  std::optional<int64_t> earliest;
  for (const ICEServer& server : servers) {
    const std::string& name = server.Username;
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits == name.size() || name[digits] != ':') continue;
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + digits, seconds);
    if (ec != std::errc() || end != name.data() + digits) continue;  // does not fit 64 bits
    if (!earliest || seconds < *earliest) earliest = seconds;
  }
  return earliest;
}

// When to refresh ahead of expiry: 5 minutes before it, at least 60 s and at most 12 hours
// from now; 12 hours without an expiry.
Duration NextRefreshDelay(std::optional<int64_t> expiry, Time now) {
  if (!expiry) return kMaxRefreshDelay;
  const int64_t now_seconds = text::UnixSeconds(now);
  // Far-off or long-past expiries are decided in whole seconds, before they could overflow the
  // nanosecond arithmetic below.
  const int64_t span =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxRefreshDelay + kExpiryMargin).count() +
      1;
  if (*expiry > now_seconds + span) return kMaxRefreshDelay;
  if (*expiry < now_seconds) return kMinRefreshDelay;
  const Duration left = Time(std::chrono::seconds(*expiry)) - now - kExpiryMargin;
  if (left < kMinRefreshDelay) return kMinRefreshDelay;
  if (left > kMaxRefreshDelay) return kMaxRefreshDelay;
  return left;
}

// An expiry in RFC 3339 form in UTC (whole seconds: the user names carry no more).
std::string FormatExpiry(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return fmt::format("@{}", seconds);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900LL,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(Config config, std::shared_ptr<SignalingSender> sender)
      : cfg_(std::move(config)),
        clock_(cfg_.clock != nullptr ? *cfg_.clock : SystemClock()),
        sender_(std::move(sender)) {}

  ~ServiceImpl() override { Stop(); }

  void SetSignaling(SignalingClientParts parts) {
    sender_ = std::move(parts.sender);
    signaling_ = std::move(parts.starter);
  }

  Status Start() override EXCLUDES(mu_) {
    if (signaling_ != nullptr && signaling_->IsRunning()) {
      return errors::New("signaling client already running");
    }
    auto [ctx, cancel] = Context::Background().WithTimeout(kInitialFetchTimeout);
    uint64_t gen = 0;
    {
      MutexLock lock(mu_);
      ice_stopped_ = false;
      gen = stop_gen_;
      start_cancel_ = cancel;
    }
    Status result = FetchAndStart(ctx, gen);
    cancel();
    return result;
  }

  void Stop() override EXCLUDES(mu_) {
    CancelFunc start_cancel;
    {
      MutexLock lock(mu_);
      ++stop_gen_;
      start_cancel = std::exchange(start_cancel_, nullptr);
      ice_stopped_ = true;
      ice_refresh_.Stop();
      ice_refresh_ = Timer();
    }
    if (start_cancel) start_cancel();
    if (signaling_ != nullptr) signaling_->Stop();
    std::vector<std::shared_ptr<Peer>> peers;
    {
      MutexLock lock(mu_);
      for (const auto& [key, entry] : peers_) peers.push_back(entry.peer);
    }
    for (const auto& peer : peers) peer->Close();
  }

  int PeerCount() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return static_cast<int>(peers_.size());
  }

  void HandleOffer(const Context& ctx, const std::string& viewer_id, const std::string& channel_id,
                   const SDP& offer) override EXCLUDES(mu_);

  void HandleICECandidate(const std::string& viewer_id, const std::string& channel_id,
                          const ICECandidate& candidate) override EXCLUDES(mu_) {
    std::shared_ptr<Peer> peer;
    {
      MutexLock lock(mu_);
      if (auto it = peers_.find(PeerKey{viewer_id, channel_id}); it != peers_.end()) {
        peer = it->second.peer;
      }
    }
    if (peer == nullptr) {
      logger::Debug(kTag, "Candidate from {}/{} for unknown peer ignored", viewer_id, channel_id);
      return;
    }
    if (auto s = peer->AddICECandidate(candidate); !s) {
      logger::Warning(kTag, "Peer {}: add candidate failed: {}",
                      PeerKey{viewer_id, channel_id}.Text(), s.error());
    }
  }

  void HandleWebRTCConfig(const WebRTCConfig& config) override EXCLUDES(mu_) {
    SetICEServers(config.iceServers, "socket");
  }

  void CloseStream(const std::shared_ptr<streaming::Stream>& stream) override EXCLUDES(mu_) {
    if (stream == nullptr) return;
    std::vector<std::shared_ptr<Peer>> closing;
    {
      MutexLock lock(mu_);
      for (const auto& [key, entry] : peers_) {
        if (entry.stream == stream) closing.push_back(entry.peer);
      }
      for (PendingOffer* offer : pending_) offer->ended.push_back(stream);
    }
    for (const auto& peer : closing) peer->Close();
    if (!closing.empty()) {
      logger::Info(kTag, "Closed {} peer(s) whose stream ended", closing.size());
    }
  }

 private:
  struct PeerEntry {
    std::shared_ptr<Peer> peer;
    // The stream the peer reads, kept here so that the table is searched without calling into
    // a peer under mu_.
    std::shared_ptr<streaming::Stream> stream;
  };

  // An offer whose peer is not in the table yet, so CloseStream cannot reach it: the streams
  // that ended while it was handled. Lives on the stack of HandleOffer.
  struct PendingOffer {
    std::vector<std::shared_ptr<streaming::Stream>> ended;
  };

  // Registers an offer in pending_ for the length of a scope.
  class PendingScope {
   public:
    explicit PendingScope(ServiceImpl& service) EXCLUDES(service.mu_) : service_(service) {
      MutexLock lock(service_.mu_);
      service_.pending_.push_back(&offer_);
    }
    ~PendingScope() EXCLUDES(service_.mu_) {
      MutexLock lock(service_.mu_);
      std::erase(service_.pending_, &offer_);
    }
    PendingScope(const PendingScope&) = delete;
    PendingScope& operator=(const PendingScope&) = delete;
    // True when stream ended since the scope began.
    bool Ended(const std::shared_ptr<streaming::Stream>& stream) const REQUIRES(service_.mu_) {
      return std::find(offer_.ended.begin(), offer_.ended.end(), stream) != offer_.ended.end();
    }

   private:
    ServiceImpl& service_;
    PendingOffer offer_;
  };

  // Start after the ICE fetch context is made: fetches, then starts signalling unless a Stop
  // ran meanwhile.
  Status FetchAndStart(const Context& ctx, uint64_t gen) EXCLUDES(mu_) {
    if (cfg_.FetchICEServers) {
      Result<std::vector<ICEServer>> servers = cfg_.FetchICEServers(ctx);
      {
        MutexLock lock(mu_);
        if (stop_gen_ != gen) return StoppedWhileStarting();
      }
      if (!servers) {
        logger::Warning(kTag, "Initial ICE server fetch failed, retrying in {}: {}",
                        text::FormatDuration(kRetryDelay), servers.error());
        MutexLock lock(mu_);
        ScheduleICERefreshLocked(kRetryDelay);
      } else {
        SetICEServers(*servers, "http");
      }
    }
    MutexLock lock(mu_);
    start_cancel_ = nullptr;
    if (stop_gen_ != gen) return StoppedWhileStarting();
    // Starting only launches the client's task, so it may run under mu_.
    if (signaling_ != nullptr) return signaling_->Start();
    return OkStatus();
  }

  // Replaces the ICE-server cache (an empty list empties it) and schedules the next refresh.
  void SetICEServers(const std::vector<ICEServer>& servers, std::string_view source) EXCLUDES(mu_) {
    const std::optional<int64_t> expiry = ICECredentialExpiry(servers);
    const Duration delay = NextRefreshDelay(expiry, clock_.Now());
    {
      MutexLock lock(mu_);
      ice_servers_ = servers;
      ScheduleICERefreshLocked(servers.empty() ? kRetryDelay : delay);
    }
    logger::Info(kTag, "ICE servers updated from {}: {} server(s), {}", source, servers.size(),
                 expiry ? "credentials expire " + FormatExpiry(*expiry) : "no expiry found");
  }

  // Replaces any pending refresh by one after delay; none after Stop or without a fetcher.
  void ScheduleICERefreshLocked(Duration delay) REQUIRES(mu_) {
    ice_refresh_.Stop();
    ice_refresh_ = Timer();
    if (!cfg_.FetchICEServers || ice_stopped_) return;
    std::weak_ptr<ServiceImpl> weak = weak_from_this();
    ice_refresh_ = clock_.AfterFunc(delay, [weak] {
      if (auto self = weak.lock()) self->RefreshICEServers();
    });
  }

  void RefreshICEServers() EXCLUDES(mu_) {
    auto [ctx, cancel] = Context::Background().WithTimeout(kRefreshFetchTimeout);
    Result<std::vector<ICEServer>> servers = cfg_.FetchICEServers(ctx);
    cancel();
    if (!servers) {
      logger::Warning(kTag, "ICE server refresh failed, retrying in {}: {}",
                      text::FormatDuration(kRetryDelay), servers.error());
      MutexLock lock(mu_);
      ScheduleICERefreshLocked(kRetryDelay);
      return;
    }
    if (servers->empty()) {
      bool kept = false;
      {
        MutexLock lock(mu_);
        if (!ice_servers_.empty()) {
          kept = true;
          ScheduleICERefreshLocked(kRetryDelay);
        }
      }
      if (kept) {
        logger::Warning(kTag,
                        "ICE server refresh returned no servers, keeping the cached set and "
                        "retrying in {}",
                        text::FormatDuration(kRetryDelay));
        return;
      }
    }
    SetICEServers(*servers, "http");
  }

  // Fills the empty cache for an offer; the offer goes on without servers when this fails.
  void FetchICEServersForOffer(const Context& offer_ctx) EXCLUDES(mu_) {
    auto [ctx, cancel] = offer_ctx.WithTimeout(kOfferTimeout);
    Result<std::vector<ICEServer>> servers = cfg_.FetchICEServers(ctx);
    cancel();
    if (!servers) {
      logger::Warning(kTag, "ICE server fetch for an incoming offer failed: {}", servers.error());
      return;
    }
    SetICEServers(*servers, "http");
  }

  // The peer's on-closed callback: forgets the peer unless its key already went to a newer one.
  void RemovePeer(const PeerKey& key, const Peer* peer) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (auto it = peers_.find(key); it != peers_.end() && it->second.peer.get() == peer) {
      peers_.erase(it);
    }
  }

  const Config cfg_;
  Clock& clock_;
  // Set once before the service is shared (SetSignaling) and never changed afterwards.
  std::shared_ptr<SignalingSender> sender_;
  std::shared_ptr<SignalingStarter> signaling_;  // null: no signalling client

  mutable Mutex mu_;
  std::vector<ICEServer> ice_servers_ GUARDED_BY(mu_);
  Timer ice_refresh_ GUARDED_BY(mu_);  // the pending refresh; empty when none
  bool ice_stopped_ GUARDED_BY(mu_) = false;
  std::map<PeerKey, PeerEntry> peers_ GUARDED_BY(mu_);
  std::vector<PendingOffer*> pending_ GUARDED_BY(mu_);  // offers being handled
  uint64_t stop_gen_ GUARDED_BY(mu_) = 0;               // number of Stop calls
  CancelFunc start_cancel_ GUARDED_BY(mu_);             // ends the initial fetch of a running Start
};

void ServiceImpl::HandleOffer(const Context& ctx, const std::string& viewer_id,
                              const std::string& channel_id, const SDP& offer) {
  if (channel_id.empty()) {
    logger::Warning(kTag, "Offer from {} without channelId ignored", viewer_id);
    return;
  }
  const PeerKey key{viewer_id, channel_id};
  {
    MutexLock lock(mu_);
    if (!peers_.contains(key) && peers_.size() >= kMaxPeers) {
      logger::Warning(kTag, "Offer from {} for channel {} rejected: peer limit {} reached",
                      viewer_id, channel_id, kMaxPeers);
      return;
    }
  }
  // From before the stream is resolved until the peer is in the table, a CloseStream of the
  // stream is noted here.
  PendingScope pending(*this);

  if (cfg_.CheckRemoteAccess) {
    if (auto allowed = cfg_.CheckRemoteAccess(ctx, channel_id); !allowed) {
      logger::Warning(kTag, "Offer from {} for channel {} rejected: {}", viewer_id, channel_id,
                      allowed.error());
      return;
    }
  }

  std::shared_ptr<streaming::Stream> stream;
  {
    auto [resolve_ctx, cancel] = ctx.WithTimeout(kOfferTimeout);
    auto resolved = cfg_.Streams(resolve_ctx, channel_id);
    cancel();
    if (!resolved) {
      logger::Warning(kTag, "Offer from {} for channel {} rejected: {}", viewer_id, channel_id,
                      resolved.error());
      return;
    }
    stream = std::move(*resolved);
  }

  if (cfg_.FetchICEServers) {
    bool empty = false;
    {
      MutexLock lock(mu_);
      empty = ice_servers_.empty();
    }
    if (empty) FetchICEServersForOffer(ctx);
  }

  std::shared_ptr<Peer> old_peer;
  std::vector<ICEServer> servers;
  {
    MutexLock lock(mu_);
    if (auto it = peers_.find(key); it != peers_.end()) {
      old_peer = std::move(it->second.peer);
      peers_.erase(it);
    }
    servers = ice_servers_;
  }
  if (old_peer != nullptr) old_peer->Close();

  if (servers.empty()) {
    logger::Warning(kTag,
                    "No ICE servers for channel {}: answering peer {} anyway, relay-only viewers "
                    "will fail",
                    channel_id, key.Text());
  }

  PeerParams params;
  params.ice_servers = std::move(servers);
  params.viewer_id = viewer_id;
  params.channel_id = channel_id;
  params.stream = stream;
  params.send_candidate = [sender = sender_, key](const ICECandidate& candidate) {
    if (auto s = sender->SendICECandidate(key.viewer_id, key.channel_id, candidate); !s) {
      logger::Warning(kTag, "Peer {}: send candidate failed: {}", key.Text(), s.error());
    }
  };
  params.on_closed = [weak = weak_from_this(), key](Peer* peer) {
    if (auto self = weak.lock()) self->RemovePeer(key, peer);
  };
  params.on_end = cfg_.OnSessionEnd;
  auto built = cfg_.NewPeer(std::move(params));
  if (!built) {
    logger::Warning(kTag, "Peer {}: setup failed: {}", key.Text(), built.error());
    return;
  }
  std::shared_ptr<Peer> peer = std::move(*built);

  bool ended = false;
  {
    MutexLock lock(mu_);
    ended = pending.Ended(stream);
    if (!ended) peers_[key] = PeerEntry{peer, stream};
  }
  if (ended) {
    logger::Info(kTag, "Peer {}: stream ended during setup", key.Text());
    peer->Close();
    return;
  }

  auto answer = peer->HandleOffer(offer.sdp);
  if (!answer) {
    logger::Warning(kTag, "Peer {}: answer failed: {}", key.Text(), answer.error());
    peer->Close();
    return;
  }
  if (auto s = sender_->SendSDP(viewer_id, channel_id, SDP{*answer, "answer"}); !s) {
    logger::Warning(kTag, "Peer {}: send answer failed: {}", key.Text(), s.error());
    peer->Close();
    return;
  }
  peer->FlushCandidates();
  logger::Info(kTag, "Peer {}: answered offer", key.Text());
}

void CheckRequired(const Config& config) {
  if (!config.Streams) throw std::logic_error("webrtc: Config.Streams is required");
  if (!config.NewPeer) throw std::logic_error("webrtc: Config.NewPeer is required");
}

}  // namespace

namespace {

class ClientStarter final : public SignalingStarter {
 public:
  explicit ClientStarter(std::shared_ptr<SignalingClient> client) : client_(std::move(client)) {}
  Status Start() override { return client_->Start(); }
  void Stop() override { client_->Stop(); }
  bool IsRunning() const override { return client_->IsRunning(); }

 private:
  const std::shared_ptr<SignalingClient> client_;
};

}  // namespace

SignalingClientFactory NewSignalingClientFactory(std::string ca_file) {
  return [ca_file = std::move(ca_file)](const Config& config, SignalingHandler& handler) {
    std::shared_ptr<SignalingClient> client = NewSignalingClient({.url = config.SignalingURL,
                                                                  .peer_id = config.PeerID,
                                                                  .token = config.Token,
                                                                  .headers = config.Headers,
                                                                  .handler = &handler,
                                                                  .ca_file = ca_file});
    return SignalingClientParts{client, std::make_shared<ClientStarter>(client)};
  };
}

std::shared_ptr<Service> NewService(Config config, const SignalingClientFactory& make_client) {
  CheckRequired(config);
  auto service = std::make_shared<ServiceImpl>(config, nullptr);
  service->SetSignaling(make_client(config, *service));
  return service;
}

std::shared_ptr<Service> NewServiceWithSender(Config config,
                                              std::shared_ptr<SignalingSender> sender) {
  CheckRequired(config);
  return std::make_shared<ServiceImpl>(std::move(config), std::move(sender));
}

}  // namespace tamblo::webrtc
