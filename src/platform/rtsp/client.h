// An RTSP 1.0 client over TCP (or TLS for "rtsps") with RTP and RTCP interleaved on the
// connection. It reads streams (DESCRIBE, SETUP, PLAY) and publishes them (ANNOUNCE, SETUP,
// RECORD).
//
// Credentials come from the URL's user information; a 401 answer is retried once with Basic or
// Digest authorisation (the strongest challenge offered), and later requests carry it from the
// start. Error texts name URLs without their passwords.
//
// Requests are synchronous: each waits for its answer at most the read timeout (and for its
// bytes to be written at most the write timeout). The connection is served on the program's
// shared network loop (platform/netloop), one handler of a client at a time, so a client costs
// no thread of its own. After PLAY (or RECORD) the loop reads the connection: RTP packets go to
// the callbacks registered with OnPacketRTP, on a loop thread, in the order they arrive (they
// must not block: other clients wait on the same threads); RTCP sender reports are taken in, a
// receiver report per media is sent every 5 s while playing, and a keep-alive (GET_PARAMETER
// when the server offers it, else OPTIONS) is sent well within the session timeout the server
// gave. Nothing received for the read timeout ends the client with a timeout error.
//
// Presentation times: the client keeps one time line per session. It starts at the arrival of
// the first RTP packet of any format (PTS 0); a format's first packet is placed at its own
// arrival time on that line, converted into the format's clock rate, and every later packet of
// the format at that value plus the difference of its RTP timestamp to the format's first
// (unwrapped across 32-bit wrap-around, so it may go below the first one). A format without a
// clock rate has no PTS. The RTP timestamps of one format thus keep their exact spacing, and
// formats that start together start together on the line.
//
// `Close` sends TEARDOWN (bounded by a short timeout) when a session exists, closes the
// connection and returns once no callback of the client runs or will run; `Wait` returns once
// the client has ended, with the error that ended it. Thread safety: requests come from one
// thread at a time; `Close`, `Wait` and `WritePacketRTP` may be called from any thread, and the
// client may be closed or destroyed from its own callbacks (then without TEARDOWN).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/message.h"
#include "platform/rtsp/rtp.h"
#include "platform/url/url.h"

namespace tamblo::platform::rtsp {

// The client was closed by Close.
inline const Error ErrClientTerminated = errors::New("terminated");

// A request answered with a status other than 2xx. Carried as the payload of the error.
struct StatusError {
  int status_code = 0;
  std::string reason;
};

struct ClientOptions {
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::string user_agent = "tamblo";
  // Verify the server's certificate on rtsps. Cameras mostly present self-signed ones.
  bool tls_verify = false;
  // Observers for logs, optional: every request as it is sent (keep-alives included; the URL
  // carries no credentials, Authorization headers do) and every answer as it is read (on the
  // network loop). They must not call back into the client.
  std::function<void(const Request& req)> on_request;
  std::function<void(const Response& res)> on_response;
};

class Client {
 public:
  // A received RTP packet with its presentation time, in its format's clock rate on the
  // session's time line (see OnPacketRTP); nullopt for a format without clock rate.
  using PacketCallback = std::function<void(RtpPacket& pkt, std::optional<int64_t> pts)>;

  // Connects to host ("host" or "host:port"; 554, or 322 for rtsps, when no port) with
  // scheme "rtsp" or "rtsps".
  static Result<std::unique_ptr<Client>> Start(std::string_view scheme, std::string_view host,
                                               ClientOptions options = {});
  virtual ~Client() = default;

  virtual Result<Response> Options(const url::URL& u) = 0;
  // The stream at u; the description's base URL is the answer's content base.
  virtual Result<Description> Describe(const url::URL& u) = 0;
  // Sets up one media of a described (or announced) stream, TCP interleaved, channels 2i and
  // 2i+1 for the i-th set-up media. base_url is the description's base URL.
  virtual Result<Response> Setup(const std::string& base_url, const Media* media) = 0;
  // Starts playing the set-up medias; the network loop starts delivering packets.
  virtual Result<Response> Play(std::optional<std::string> range = std::nullopt) = 0;

  // Publishing: announces desc at u, then Setup each media, then Record.
  virtual Result<Response> Announce(const url::URL& u, const Description& desc) = 0;
  virtual Result<Response> Record() = 0;
  // Sends one RTP packet of a set-up media while recording. Never blocks for longer than the
  // write timeout; fails once the client has ended.
  virtual Status WritePacketRTP(const Media* media, const RtpPacket& pkt) = 0;

  // Registers the callback for the RTP packets of one format of a set-up media. Call before
  // Play. The session's time line starts at the arrival of its first RTP packet (PTS 0); a
  // format's first packet is placed at its own arrival on that line, a later one at that value
  // plus the difference of its RTP timestamp to the first one, unwrapped across 32-bit
  // wrap-around (so it may be negative).
  virtual void OnPacketRTP(const Media* media, const format::Format* format, PacketCallback cb) = 0;

  // Blocks until the client has ended; the error that ended it (ErrClientTerminated after
  // Close).
  virtual Error Wait() = 0;
  // Sends TEARDOWN when a session exists, closes the connection and waits for a running
  // callback of the client to return. Idempotent.
  virtual void Close() = 0;
};

}  // namespace tamblo::platform::rtsp
