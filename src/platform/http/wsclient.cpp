#include "platform/http/wsclient.h"

#include <openssl/ssl.h>

#include <cstdlib>

#include "base/base64.h"
#include "platform/http/tls_internal.h"
#include "platform/url/url.h"

namespace tamblo::platform::http {

std::string HandshakeRefused::Message() const {
  return fmt::format("websocket: bad handshake (HTTP {})", status);
}

namespace {

namespace beast = internal::beast;
namespace bhttp = internal::bhttp;
namespace bws = internal::bws;
namespace net = internal::net;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Lets a context callback reach a connection that may be gone by the time it runs.
struct AbortLink {
  std::mutex mu;
  std::function<void()> abort;  // empty once the connection is being destroyed
};

// A dialled connection. The TLS context comes first among the bases, so that it outlives the
// stream that uses it.
struct TlsHolder {
  std::shared_ptr<ssl::context> tls;
};

template <class NextLayer>
class ClientWebSocket final : private TlsHolder, public internal::AsyncWebSocket<NextLayer> {
 public:
  ClientWebSocket(std::shared_ptr<ssl::context> tls, std::shared_ptr<net::io_context> ioc,
                  NextLayer stream, Context ctx, CancelFunc cancel, WebSocketOptions options)
      : TlsHolder{std::move(tls)},
        internal::AsyncWebSocket<NextLayer>(std::move(ioc), std::move(stream), std::move(ctx),
                                            std::move(cancel), {}, options) {}
  ~ClientWebSocket() override {
    {
      std::lock_guard lock(link_->mu);
      link_->abort = nullptr;
    }
    watch_.Reset();
    this->Finish();
  }

  // From now on the connection is dropped when ctx ends.
  void Watch(const Context& ctx) {
    link_->abort = [this] { this->Abort(); };
    watch_ = ctx.OnDone([link = link_] {
      std::lock_guard lock(link->mu);
      if (link->abort) link->abort();
    });
  }

  const std::string& remote_address() const override { return remote_; }
  void set_remote_address(std::string remote) { remote_ = std::move(remote); }

 private:
  std::string remote_;
  std::shared_ptr<AbortLink> link_ = std::make_shared<AbortLink>();
  ContextCallback watch_;
};

// What one dial is waiting on, for the time limit and the context to break off.
struct DialState {
  explicit DialState(net::io_context& ioc) : resolver(ioc), timer(ioc) {}
  tcp::resolver resolver;
  net::steady_timer timer;
  tcp::socket* socket = nullptr;
  std::optional<Error> stopped;  // why the dial was broken off

  void Stop(Error why) {
    if (stopped) return;
    stopped = std::move(why);
    resolver.cancel();
    beast::error_code ignored;
    if (socket != nullptr) socket->close(ignored);
  }
};

// Runs ioc until the operation started by start completes; its error code.
template <class Start>
beast::error_code RunStep(net::io_context& ioc, Start start) {
  beast::error_code result = net::error::would_block;
  bool done = false;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const std::string& ca_file,
                                                     const std::string& host) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (ca_file.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(ca_file, ec);
  }
  if (ec) {
    return errors::Errorf("websocket: load CA bundle {}: {}", text::Quote(ca_file), ec.message());
  }
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_verify_mode(ssl::verify_peer);
  tls->set_verify_callback(ssl::host_name_verification(host));
  return tls;
}

// The first of the variables that is set and not empty.
std::string_view Getenv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// True when NO_PROXY's list exempts host (already lower case) on port.
bool NoProxy(std::string_view list, std::string_view host, std::string_view port) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = text::ToLower(text::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string_view name = entry;
    std::string_view entry_port;
    // "host:port" and "[v6]:port"; a bare IPv6 address has more than one colon.
    if (size_t colon = name.rfind(':');
        colon != std::string_view::npos &&
        (name.find(':') == colon || (name.front() == '[' && name[colon - 1] == ']'))) {
      entry_port = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    if (name.size() > 1 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (name.empty() || (!entry_port.empty() && entry_port != port)) continue;
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Opens a tunnel to authority through the proxy connected on socket: "CONNECT", then the
// proxy's answer, which must be a 2xx.
template <class Run>
Status Tunnel(Run run, tcp::socket& socket, const url::URL& proxy, const std::string& authority) {
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.user) {
    request += "Proxy-Authorization: Basic " +
               base64::Encode(proxy.user->username() + ":" + proxy.user->password()) + "\r\n";
  }
  request += "\r\n";
  auto ec = run("proxy CONNECT", [&](auto done) {
    net::async_write(socket, net::buffer(request),
                     [done](beast::error_code e, size_t) { done(e); });
  });
  if (!ec) return ec.error();
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  ec = run("proxy CONNECT", [&](auto done) {
    bhttp::async_read_header(socket, buffer, parser,
                             [done](beast::error_code e, size_t) { done(e); });
  });
  if (!ec) return ec.error();
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    return errors::Errorf("websocket: proxy CONNECT: HTTP {}", status);
  }
  return OkStatus();
}

template <class NextLayer>
Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, const url::URL& u,
                                        const DialOptions& options) {
  constexpr bool kTls = std::is_same_v<NextLayer, TlsStream>;
  const std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = kTls ? "443" : "80";
  if (host.empty()) return errors::New("websocket: the URL has no host");

  auto ioc = std::make_shared<net::io_context>();
  std::shared_ptr<ssl::context> tls;
  auto stream = [&]() -> Result<NextLayer> {
    if constexpr (kTls) {
      auto made = MakeTlsContext(options.ca_file, host);
      if (!made) return made.error();
      tls = *made;
      return NextLayer(*ioc, *tls);
    } else {
      return NextLayer(*ioc);
    }
  }();
  if (!stream) return stream.error();
  auto [conn_ctx, cancel] = ctx.WithCancel();
  auto ws = std::make_shared<ClientWebSocket<NextLayer>>(tls, ioc, std::move(*stream), conn_ctx,
                                                         cancel, options.options);
  auto& socket = beast::get_lowest_layer(ws->ws()).socket();

  // The time limit and the end of ctx break the dial off from the io_context's own thread.
  auto state = std::make_shared<DialState>(*ioc);
  state->socket = &socket;
  auto deadline = Context::Clock::now() + options.connect_timeout;
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  state->timer.expires_at(deadline);
  state->timer.async_wait([weak = std::weak_ptr(state)](beast::error_code ec) {
    if (auto s = weak.lock(); s && !ec) s->Stop(errors::DeadlineExceeded);
  });
  ContextCallback on_done = ctx.OnDone([ioc, ctx, weak = std::weak_ptr(state)] {
    net::post(*ioc, [ctx, weak] {
      if (auto s = weak.lock()) s->Stop(ctx.Err().error());
    });
  });
  auto failed = [&](std::string_view step, const beast::error_code& ec) -> Error {
    if (state->stopped) return errors::Errorf("websocket: {}: {}", step, *state->stopped);
    return errors::Errorf("websocket: {}: {}", step, ec.message());
  };

  std::optional<url::URL> proxy;
  if (options.proxy_from_environment) {
    auto found = ProxyFromEnvironment(u);
    if (!found) return found.error();
    proxy = std::move(*found);
  }
  // The first hop: the proxy when there is one, else the server.
  const std::string hop_host = proxy ? proxy->Hostname() : host;
  const std::string hop_port = proxy ? (proxy->Port().empty() ? "80" : proxy->Port()) : port;

  tcp::resolver::results_type endpoints;
  auto ec = RunStep(*ioc, [&](auto done) {
    state->resolver.async_resolve(hop_host, hop_port, [&, done](beast::error_code e, auto results) {
      endpoints = std::move(results);
      done(e);
    });
  });
  if (ec || state->stopped) return failed(fmt::format("resolve {}", hop_host), ec);

  tcp::endpoint peer;
  ec = RunStep(*ioc, [&](auto done) {
    net::async_connect(socket, endpoints, [&, done](beast::error_code e, tcp::endpoint ep) {
      peer = ep;
      done(e);
    });
  });
  if (ec || state->stopped) {
    return failed(fmt::format("connect {}", proxy ? proxy->host : u.host), ec);
  }
  ws->set_remote_address(fmt::format("{}:{}", peer.address().to_string(), peer.port()));

  if (proxy) {
    const std::string authority = host.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", host, port)
                                      : fmt::format("{}:{}", host, port);
    auto run = [&](std::string_view step, auto start) -> Status {
      auto e = RunStep(*ioc, start);
      if (e || state->stopped) return failed(step, e);
      return OkStatus();
    };
    if (Status tunnel = Tunnel(run, socket, *proxy, authority); !tunnel) return tunnel.error();
  }

  if constexpr (kTls) {
    beast::error_code addr_ec;
    (void)net::ip::make_address(host, addr_ec);
    // Server name indication, for host names only.
    if (addr_ec) SSL_set_tlsext_host_name(ws->ws().next_layer().native_handle(), host.c_str());
    ec = RunStep(*ioc, [&](auto done) {
      ws->ws().next_layer().async_handshake(ssl::stream_base::client, done);
    });
    if (ec || state->stopped) return failed("tls handshake", ec);
  }

  bhttp::fields extra;
  if (Status copied = internal::CopyFields(
          options.headers,
          {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
           "Sec-WebSocket-Extensions", "Content-Length", "Transfer-Encoding"},
          extra);
      !copied) {
    return errors::Wrap(copied.error(), "websocket: handshake headers");
  }
  ws->ws().set_option(
      bws::stream_base::decorator([extra = std::move(extra)](bws::request_type& req) {
        for (const auto& field : extra) req.erase(field.name_string());
        for (const auto& field : extra)
          req.insert(field.name(), field.name_string(), field.value());
      }));
  bws::response_type reply;
  ec = RunStep(*ioc,
               [&](auto done) { ws->ws().async_handshake(reply, u.host, u.RequestURI(), done); });
  if (state->stopped) return failed("handshake", ec);
  if (ec) {
    if (reply.result_int() != 0 && reply.result_int() != 101) {
      HandshakeRefused refused{.status = static_cast<int>(reply.result_int()),
                               .body = reply.body()};
      for (const auto& field : reply) {
        refused.headers.Add(internal::SV(field.name_string()), internal::SV(field.value()));
      }
      return errors::Make(std::move(refused));
    }
    return failed("handshake", ec);
  }

  state->timer.cancel();
  on_done.Reset();
  state.reset();
  ws->ApplyOptions();
  ws->StartIo();
  ws->Watch(ctx);
  return std::shared_ptr<WebSocket>(std::move(ws));
}

}  // namespace

Result<std::optional<url::URL>> ProxyFromEnvironment(const url::URL& target) {
  const bool tls = target.scheme == "wss" || target.scheme == "https";
  std::string_view raw =
      tls ? Getenv({"HTTPS_PROXY", "https_proxy"}) : Getenv({"HTTP_PROXY", "http_proxy"});
  if (raw.empty()) return std::optional<url::URL>();
  std::string port = target.Port();
  if (port.empty()) port = tls ? "443" : "80";
  if (NoProxy(Getenv({"NO_PROXY", "no_proxy"}), text::ToLower(target.Hostname()), port)) {
    return std::optional<url::URL>();
  }
  std::string with_scheme(raw);
  if (with_scheme.find("://") == std::string::npos) with_scheme = "http://" + with_scheme;
  auto proxy = url::Parse(with_scheme);
  if (!proxy) return errors::Wrap(proxy.error(), "websocket: proxy");
  if (proxy->scheme != "http") {
    return errors::Errorf("websocket: proxy {}: only http:// proxies are supported",
                          text::Quote(proxy->Redacted()));
  }
  if (proxy->Hostname().empty()) return errors::New("websocket: proxy: the URL has no host");
  return std::optional<url::URL>(std::move(*proxy));
}

Result<std::shared_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view raw_url,
                                                 const DialOptions& options) {
  if (ctx.Done()) return errors::Errorf("websocket: dial: {}", ctx.Err().error());
  auto u = url::Parse(raw_url);
  if (!u) return errors::Wrap(u.error(), "websocket");
  if (u->scheme == "wss") return Dial<TlsStream>(ctx, *u, options);
  if (u->scheme == "ws") return Dial<beast::tcp_stream>(ctx, *u, options);
  return errors::Errorf("websocket: unsupported scheme {}", text::Quote(u->scheme));
}

}  // namespace tamblo::platform::http
