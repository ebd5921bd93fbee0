// An RTSP 1.0 server over TCP that re-serves in-memory streams to local readers.
//
// The server answers OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER and
// SET_PARAMETER; everything else gets "501 Not Implemented" (it accepts no published streams).
// RTP and RTCP travel interleaved on the RTSP connection ("RTP/AVP/TCP;interleaved=a-b"); a
// SETUP asking for UDP or multicast gets "461 Unsupported Transport". Any number of sessions
// may play one stream.
//
// Which stream a request names is decided by the `ServerHandler`: DESCRIBE and SETUP hand it the
// request path (a SETUP URL reduced by its last "trackID=N" segment, so SETUP is looked up under
// the same path as its DESCRIBE) and it answers with a stream or with an error status (404 for
// a path that has none). A `ServerStream` writes the description of its stream with one control
// per media ("trackID=<index>") and fans every RTP packet written to it out to the sessions
// playing it.
//
// Writing never blocks the writer: each connection has a bounded queue of packets; a
// connection whose queue is full loses the packet (counted, reported through
// on_packets_dropped at most once a second), and a connection that stays unwritable past the
// write timeout is closed. A connection that sends nothing (no request, no RTCP) for the read
// timeout while not playing, or for the session timeout while playing, is closed.
//
// A session starts receiving an H.264 or H.265 media at its first random-access picture (or
// after 10 s without one), and gets an RTCP sender report per media a second after PLAY and
// every 5 s after.
//
// Thread safety: Server and ServerStream may be used from any thread; the handler is called on
// the server's network thread and must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/message.h"
#include "platform/rtsp/rtp.h"

namespace tamblo::platform::rtsp {

class Server;

// One stream as served: its description and the sessions that play it.
class ServerStream {
 public:
  // A stream of desc served by server. The stream holds the medias of desc by identity.
  static std::shared_ptr<ServerStream> New(Server& server, Description desc);
  virtual ~ServerStream() = default;

  // Sends one RTP packet of media (a media of the description) to every session playing the
  // stream. ntp is the packet's wall-clock time (kept for sender reports).
  virtual Status WritePacketRTP(const Media* media, const RtpPacket& pkt,
                                std::chrono::system_clock::time_point ntp) = 0;
  // Bytes of RTP packets written to sessions so far.
  virtual uint64_t BytesSent() const = 0;
  // Ends every session playing the stream; later writes are dropped.
  virtual void Close() = 0;

  virtual const Description& desc() const = 0;
};

struct ServerRequest {
  const Request* request = nullptr;
  std::string path;   // the URL path ("/a/b"), a SETUP's trackID segment removed
  std::string query;  // the URL query, without "?"
  std::string remote_address;
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  struct StreamAnswer {
    Response response;                     // status 200 with stream set, or an error status
    std::shared_ptr<ServerStream> stream;  // set when the status is 200
  };
  virtual StreamAnswer OnDescribe(const ServerRequest& req) = 0;
  virtual StreamAnswer OnSetup(const ServerRequest& req) = 0;
  virtual Response OnPlay(const ServerRequest& req) = 0;
};

struct ServerOptions {
  // "127.0.0.1:8554"; the server listens on it.
  std::string rtsp_address;
  ServerHandler* handler = nullptr;
  // Hands back a listening acceptor for an address, made on the server's io_context; when unset
  // the server opens one itself.
  std::function<Result<boost::asio::ip::tcp::acceptor>(boost::asio::io_context& io,
                                                       const std::string& address)>
      listen;
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::seconds session_timeout{60};
  // Packets queued per connection before packets are dropped for it.
  size_t write_queue_size = 512;
  // When set, told on the network thread, at most once a second per connection, how many
  // packets were dropped for the connection (of remote_address) since it was last told.
  std::function<void(const std::string& remote_address, uint64_t dropped)> on_packets_dropped;
};

class Server {
 public:
  // Listens and starts the network thread.
  static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  virtual ~Server() = default;
  // Closes the listener and every connection and joins the network thread. Idempotent.
  virtual void Close() = 0;
  // The address listened on ("127.0.0.1:41234").
  virtual std::string Address() const = 0;
};

}  // namespace tamblo::platform::rtsp
