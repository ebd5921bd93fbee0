#include "hub/services/discovery/discovery.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "hub/logger/logger.h"
#include "hub/services/discovery/network.h"
#include "hub/services/discovery/wsd_message.h"

namespace tamblo::discovery {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

constexpr char kTag[] = "discovery_service";
constexpr Duration kDefaultPeriod = std::chrono::minutes(1);
// How often a probe that is waiting out its window looks at the stop signal.
constexpr Duration kStopCheck = std::chrono::milliseconds(100);

// One registered listener. Calls in progress are counted per thread so that Retire can wait
// for those of other threads without holding any lock while the listener runs.
class Registration {
 public:
  Registration(ListenerID id, DeviceListener fn) : id_(id), fn_(std::move(fn)) {}

  ListenerID id() const { return id_; }

  // Calls the listener with its own copy of camera unless it was retired.
  void Deliver(const Onvif& camera) EXCLUDES(mu_) {
    const auto self = std::this_thread::get_id();
    {
      MutexLock lock(mu_);
      if (retired_) return;
      callers_.push_back(self);
    }
    fn_(Onvif(camera));
    {
      MutexLock lock(mu_);
      callers_.erase(std::find(callers_.begin(), callers_.end(), self));
    }
    done_.notify_all();
  }

  // No call starts after this; returns once calls running on other threads have ended (a call
  // on this thread is the listener removing itself, which ends when it returns).
  void Retire() EXCLUDES(mu_) {
    const auto self = std::this_thread::get_id();
    MutexLock lock(mu_);
    retired_ = true;
    while (std::any_of(callers_.begin(), callers_.end(),
                       [&](std::thread::id caller) { return caller != self; })) {
      mu_.Wait(done_);
    }
  }

 private:
  const ListenerID id_;
  const DeviceListener fn_;
  Mutex mu_;
  std::condition_variable done_;
  bool retired_ GUARDED_BY(mu_) = false;
  std::vector<std::thread::id> callers_ GUARDED_BY(mu_);  // one entry per call in progress
};

class DiscoveryServiceImpl final : public DiscoveryService {
 public:
  DiscoveryServiceImpl(DiscoveryOptions options, internal::Destination destination)
      : options_(std::move(options)), destination_(std::move(destination)) {}
  ~DiscoveryServiceImpl() override { Stop(); }

  void Start(Duration period) override EXCLUDES(lifecycle_mu_, mu_) {
    if (period <= Duration::zero()) period = kDefaultPeriod;
    MutexLock lifecycle(lifecycle_mu_);
    {
      WriterLock lock(mu_);
      if (running_ || started_) return;
      running_ = started_ = true;
    }
    first_scan_ = std::jthread([this] { Scan(); });
    loop_ = std::jthread([this, period] { Loop(period); });
  }

  void Stop() override EXCLUDES(lifecycle_mu_, mu_, loop_mu_) {
    MutexLock lifecycle(lifecycle_mu_);
    {
      WriterLock lock(mu_);
      if (!running_) return;
      running_ = false;
    }
    {
      MutexLock lock(loop_mu_);
      stopping_ = true;
      stop_flag_ = true;
    }
    loop_cv_.notify_all();
    if (loop_.joinable()) loop_.join();
    if (first_scan_.joinable()) first_scan_.join();
  }

  bool IsDeviceOnline(std::string_view host, std::string_view urn,
                      std::string_view mac) const override EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    if (!urn.empty() && cache_.contains(std::string(urn))) return true;
    return std::any_of(cache_.begin(), cache_.end(), [&](const auto& entry) {
      const Onvif& camera = entry.second;
      return camera.Hostname == host && (mac.empty() || camera.MAC == mac);
    });
  }

  ListenerID OnDeviceFound(DeviceListener listener) override EXCLUDES(mu_) {
    WriterLock lock(mu_);
    const ListenerID id = ++last_listener_id_;
    listeners_.push_back(std::make_shared<Registration>(id, std::move(listener)));
    return id;
  }

  void RemoveDeviceListener(ListenerID id) override EXCLUDES(mu_) {
    std::shared_ptr<Registration> removed;
    {
      WriterLock lock(mu_);
      auto it = std::find_if(listeners_.begin(), listeners_.end(),
                             [&](const auto& reg) { return reg->id() == id; });
      if (it == listeners_.end()) return;
      removed = std::move(*it);
      listeners_.erase(it);
    }
    removed->Retire();
  }

  void TriggerProbe() override EXCLUDES(mu_, loop_mu_) {
    {
      ReaderLock lock(mu_);
      if (!running_) return;
    }
    {
      MutexLock lock(loop_mu_);
      if (stopping_) return;
      trigger_ = true;
    }
    loop_cv_.notify_all();
  }

  std::map<std::string, Onvif> GetCachedDevices() const override EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    return cache_;
  }

  Time GetLastScanTime() const override EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    return last_scan_;
  }

 private:
  // The probe loop: a scan on every tick and at once on a trigger, until Stop.
  void Loop(Duration period) EXCLUDES(loop_mu_) {
    auto next = SteadyClock::now() + period;
    loop_mu_.Lock();
    while (!stopping_) {
      const auto now = SteadyClock::now();
      if (trigger_ || now >= next) {
        trigger_ = false;
        next = now + period;
        loop_mu_.Unlock();
        Scan();
        loop_mu_.Lock();
        continue;
      }
      loop_mu_.WaitFor(loop_cv_, next - now);
    }
    loop_mu_.Unlock();
  }

  bool Stopping() const { return stop_flag_.load(); }

  // Waits until deadline or Stop; true when stopped.
  bool WaitStopUntil(SteadyClock::time_point deadline) EXCLUDES(loop_mu_) {
    MutexLock lock(loop_mu_);
    while (!stopping_) {
      const auto now = SteadyClock::now();
      if (now >= deadline) return false;
      loop_mu_.WaitFor(loop_cv_, deadline - now);
    }
    return true;
  }

  void Scan() EXCLUDES(mu_) {
    {
      WriterLock lock(mu_);
      cache_.clear();
    }
    const auto interfaces = internal::ListProbeInterfaces(options_.interfaces);
    if (interfaces.empty()) {
      logger::Debug(kTag, "No interface to probe from for {}", text::Quote(options_.interfaces));
    }
    {
      std::vector<std::jthread> probes;
      probes.reserve(interfaces.size());
      for (const auto& probe_interface : interfaces) {
        probes.emplace_back([this, probe_interface] {
          if (auto s = Probe(probe_interface); !s) {
            logger::Error(kTag, "Error in multicast probe: {}", s.error());
          }
        });
      }
    }
    WriterLock lock(mu_);
    last_scan_ = SystemClock().Now();
  }

  // Probes from one interface address and reads its replies for the probe window.
  Status Probe(const internal::ProbeInterface& from) EXCLUDES(mu_, loop_mu_) {
    logger::Info(kTag, "Multicast probe on interface: {}", from.address);
    boost::system::error_code ec;
    const auto local = asio::ip::make_address_v4(from.address, ec);
    if (ec) return errors::Errorf("interface address {}: {}", from.address, ec.message());
    const udp::endpoint target(asio::ip::make_address_v4(destination_.address), destination_.port);

    asio::io_context io;
    udp::socket socket(io);
    if (socket.open(udp::v4(), ec); ec) {
      return errors::Errorf("opening a UDP socket: {}", ec.message());
    }
    if (socket.bind(udp::endpoint(local, 0), ec); ec) {
      return errors::Errorf("binding a UDP socket to {}: {}", from.address, ec.message());
    }
    if (destination_.multicast) {
      // Out of this interface only, and no further than its own link.
      socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
      socket.set_option(asio::ip::multicast::hops(1), ec);
    }

    const std::string message_id = internal::NewMessageID();
    const auto deadline = SteadyClock::now() + options_.probe_window;
    std::vector<char> buffer(internal::kMaxReplyBytes);
    udp::endpoint source;
    std::vector<std::string> handled;
    std::function<void()> read = [&] {
      socket.async_receive_from(
          asio::buffer(buffer), source, [&](const boost::system::error_code& err, size_t n) {
            if (err) {
              if (err != asio::error::operation_aborted) {
                logger::Error(kTag, "Error reading UDP: {}", err.message());
              }
              return;
            }
            // What comes after the window, or after Stop, answers nothing we still wait for.
            if (SteadyClock::now() < deadline && !Stopping()) {
              HandleReply(from, message_id, std::string_view(buffer.data(), n),
                          source.address().to_string(), handled);
            }
            read();
          });
    };
    read();
    for (std::string_view type : internal::kProbeTypes) {
      // A probe that cannot be sent is not retried; the window is still waited out.
      socket.send_to(asio::buffer(internal::ProbeMessage(message_id, type)), target, 0, ec);
    }
    while (!Stopping()) {
      const auto now = SteadyClock::now();
      if (now >= deadline) break;
      io.run_for(std::min<SteadyClock::duration>(deadline - now, kStopCheck));
      if (io.stopped()) {  // the reader ended on an error: wait out the window
        WaitStopUntil(deadline);
        break;
      }
    }
    socket.close(ec);
    io.restart();
    io.run();
    return OkStatus();
  }

  void HandleReply(const internal::ProbeInterface& from, const std::string& message_id,
                   std::string_view datagram, const std::string& source,
                   std::vector<std::string>& handled) EXCLUDES(mu_) {
    auto reply = internal::ParseReply(datagram);
    if (!reply) {
      logger::Error(kTag, "Error parsing SOAP message: {}", reply.error());
      return;
    }
    if (reply->relates_to != message_id) {
      logger::Debug(kTag, "Ignoring a {} from {} that answers no probe of ours",
                    reply->hello ? "Hello" : "message", source);
      return;
    }
    for (const internal::ProbeMatch& match : reply->matches) {
      if (match.address.empty()) {
        logger::Warning(kTag, "Probe match from {} has no endpoint address", source);
        continue;
      }
      if (std::find(handled.begin(), handled.end(), match.address) != handled.end()) continue;
      auto xaddrs = internal::ParseXAddrs(match.xaddrs);
      // Only addresses on the probing interface's own network: a reply must not point the hub
      // at hosts elsewhere.
      std::erase_if(xaddrs, [&](const auto& xaddr) { return !from.InNetwork(xaddr.Hostname()); });
      if (xaddrs.empty()) {
        logger::Warning(kTag, "Device {} has no valid XAddrs", match.address);
        continue;
      }
      const platform::url::URL& chosen = internal::MatchXAddr(xaddrs, source);
      Scopes scopes = ParseScopes(match.scopes);
      Emit(Onvif{.Hostname = chosen.Hostname(),
                 .Port = chosen.Port(),
                 .Path = chosen.path,
                 .URN = match.address,
                 .MAC = std::move(scopes.MAC),
                 .Hardware = std::move(scopes.Hardware),
                 .Name = std::move(scopes.Name),
                 .Location = std::move(scopes.Location),
                 .Types = std::move(scopes.Types)});
      handled.push_back(match.address);
    }
  }

  // Caches camera and hands it to every listener, outside the lock.
  void Emit(const Onvif& camera) EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
      WriterLock lock(mu_);
      cache_[camera.URN] = camera;
      targets = listeners_;
    }
    for (const auto& target : targets) target->Deliver(camera);
  }

  const DiscoveryOptions options_;
  const internal::Destination destination_;

  mutable SharedMutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;  // Start ran once; the service does not restart
  ListenerID last_listener_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Registration>> listeners_ GUARDED_BY(mu_);  // registration order
  std::map<std::string, Onvif> cache_ GUARDED_BY(mu_);                    // by URN
  Time last_scan_ GUARDED_BY(mu_){};

  // The loop's wake-ups: Stop and TriggerProbe; probes waiting out their window wait here too.
  Mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stopping_ GUARDED_BY(loop_mu_) = false;
  bool trigger_ GUARDED_BY(loop_mu_) = false;  // a scan is asked for
  std::atomic<bool> stop_flag_{false};         // stopping_, for probes reading replies

  // Start and Stop, one at a time; the tasks are touched only under it.
  Mutex lifecycle_mu_;
  std::jthread loop_;
  std::jthread first_scan_;
};

}  // namespace

Result<std::shared_ptr<DiscoveryService>> NewDiscoveryService(DiscoveryOptions options) {
  if (text::TrimSpace(options.interfaces).empty()) {
    return errors::New("no discovery interfaces are set");
  }
  auto destination = internal::ParseDestination(options.destination);
  if (!destination) return destination.error();
  if (options.probe_window <= Duration::zero()) options.probe_window = std::chrono::seconds(5);
  return std::shared_ptr<DiscoveryService>(
      std::make_shared<DiscoveryServiceImpl>(std::move(options), std::move(*destination)));
}

}  // namespace tamblo::discovery
