// The hub's side of live-view signalling: one WebSocket connection to the cloud's signalling hub,
// which relays offers, answers and ICE candidates between the hub and the viewers registered
// with it.
//
//   auto client = webrtc::NewSignalingClient({.url = url, .peer_id = peer_id, .token = token,
//                                             .headers = headers, .handler = &service});
//   client->Start();                                // dials in the background, keeps at it
//   client->SendSDP(viewer, channel, answer);       // from the handler, once registered
//   client->Stop();                                 // returns when no task of it runs
//
// The connection speaks a JSON hub protocol: every record is one JSON object ended by the byte
// 0x1E; the client sends one record per text message and reads any number from one message.
// After dialling it sends the handshake {"protocol":"json","version":1} and, without waiting for
// the reply, registers under the hub's peer ID ("registerClient"); from then on it is connected,
// pings every 15 s and hands the viewers' offers ("exchangeSdp" of type "offer"), candidates
// ("exchangeIceCandidate") and ICE configuration ("webRTCConfig") to its handler, one record at a
// time on its reading task. A lost connection, a failed attempt or a close record from the hub
// is retried after 5 s, doubling up to 60 s; a registration starts the count again. A read waits
// at most 60 s, so a connection on which nothing arrives for that long is dropped.
//
// The dial carries the cloud access token as its bearer token, so it goes over verified TLS
// ("wss://") only, through the proxy the environment names (HTTPS_PROXY, NO_PROXY) if any. Log lines carry the tag "p2p_signaling"; neither the bearer token nor the
// standard headers ever reach them.
//
// A client is safe to use from any thread, except that Stop must not be called from the handler
// (it waits for the reading task to end).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "hub/clients/runtime/codec.h"
#include "hub/webrtc/types.h"

namespace tamblo::webrtc {

// "signaling client is not connected": a send while the client is not registered; nothing was
// written.
extern const Error ErrSignalingNotConnected;

// This hub's signalling peer ID (its installation ID).
using PeerIDFunc = std::function<Result<std::string>(const Context&)>;
// The cloud access token, asked for at each connect.
using TokenFunc = std::function<Result<std::string>(const Context&)>;
// The header list of a dial (the same type as the cloud clients' header list).
using DialHeaders = std::vector<std::pair<std::string, std::string>>;
// Adds headers (the standard cloud headers) to a dial's header list.
using HeaderFunc = std::function<void(const Context&, DialHeaders&)>;

struct SignalingClientOptions {
  // The signalling hub's WebSocket address ("wss://...").
  std::string url;
  PeerIDFunc peer_id;
  TokenFunc token;
  HeaderFunc headers;  // may be empty
  // Receives offers, candidates and ICE configuration; must outlive the client.
  SignalingHandler* handler = nullptr;
  // PEM file of the authorities the hub's certificate is checked against; empty: the system's.
  std::string ca_file;
  // Base delay of the reconnect back-off (doubled per wait up to four times, at most 60 s).
  Duration reconnect_delay = std::chrono::seconds(5);
  Duration ping_period = std::chrono::seconds(15);
  // Limit of each read; a connection on which nothing arrives for this long is dropped.
  Duration read_timeout = std::chrono::seconds(60);
  // Limit of each record written.
  Duration write_timeout = std::chrono::seconds(10);
  // Limit for connecting, TLS and the opening handshake together.
  Duration handshake_timeout = std::chrono::seconds(45);
  // The clock of the back-off waits; null: the system clock.
  Clock* clock = nullptr;
  // Tests only: also dial plain "ws://" addresses (the token then travels in the clear).
  bool allow_plain_ws_for_tests = false;
};

class SignalingClient : public SignalingSender {
 public:
  // Starts the dial loop in the background and returns at once. Fails with "signaling client
  // already running" while running (the running client is left as it is). A client may be
  // started again after Stop; each start counts its back-off from zero.
  virtual Status Start() = 0;
  // Ends the dial loop and closes the connection; returns when no task of the client runs.
  // Does nothing when not running.
  virtual void Stop() = 0;
  // True while registered on an open connection.
  virtual bool IsConnected() const = 0;
  // True from Start to Stop.
  virtual bool IsRunning() const = 0;
};

// A stopped client. options.handler must be set.
std::unique_ptr<SignalingClient> NewSignalingClient(SignalingClientOptions options);

// The reconnect wait after `waits` earlier waits since the last registration: base shifted left
// by min(waits, 4), at most 60 s (5, 10, 20, 40, 60, 60 s for a base of 5 s).
Duration SignalingReconnectDelay(int waits, Duration base);

// ---- the record codec ----

// Message types of the protocol (the member "type").
inline constexpr int kMessageHandshakeReply = 0;  // also when "type" is absent
inline constexpr int kMessageInvocation = 1;
inline constexpr int kMessageCompletion = 3;
inline constexpr int kMessagePing = 6;
inline constexpr int kMessageClose = 7;

// A record the client sends: "type", then "target" and "arguments" when not empty.
struct OutboundMessage {
  int type = 0;
  std::string target;
  std::vector<std::string> arguments;  // each one JSON text
};

// A received record. Members not listed are ignored; null reads as absent.
struct InboundMessage {
  int type = kMessageHandshakeReply;
  std::string target;
  std::vector<std::string> arguments;  // each one compact JSON text
  std::string error;
};

// The first argument of an "exchangeSdp" invocation.
struct ExchangeSDPMessage {
  SDP sdp;
  std::string channel_id;  // "channelId"; empty when null or absent
  std::string source_peer_id;
};

// The first argument of an "exchangeIceCandidate" invocation.
struct ExchangeICEMessage {
  ICECandidate ice_candidate;
  std::string channel_id;  // "channelId"; empty when null or absent
  std::string source_peer_id;
};

// The record's JSON text followed by 0x1E.
std::string EncodeFrame(const OutboundMessage& message);

// The records of one received message, split at 0x1E, trimmed, empty pieces skipped. One piece
// that is no record fails the whole message: "unmarshal signaling frame %q: %w".
Result<std::vector<InboundMessage>> DecodeFrames(std::string_view data);

// Parses the first argument of message into out; further ones are ignored. Fails with "missing
// arguments" when there is none, or with the reason the argument does not fit.
Status UnmarshalFirst(const InboundMessage& message, ExchangeSDPMessage& out);
Status UnmarshalFirst(const InboundMessage& message, ExchangeICEMessage& out);
Status UnmarshalFirst(const InboundMessage& message, WebRTCConfig& out);

// The wire form of the records, in the cloud records' codec (clients/runtime/codec.h), so that
// codec::Record<SDP> and the like read and write them. Reading is strict about JSON kinds and
// the range of "sdpMLineIndex"; null reads as absent.
void WriteJSON(clients::runtime::Writer& w, const SDP& v);
void WriteJSON(clients::runtime::Writer& w, const ICECandidate& v);
Status ReadJSON(const clients::runtime::JSON& j, SDP& v);
Status ReadJSON(const clients::runtime::JSON& j, ICECandidate& v);
Status ReadJSON(const clients::runtime::JSON& j, ICEServer& v);
Status ReadJSON(const clients::runtime::JSON& j, WebRTCConfig& v);
Status ReadJSON(const clients::runtime::JSON& j, ExchangeSDPMessage& v);
Status ReadJSON(const clients::runtime::JSON& j, ExchangeICEMessage& v);
Status ReadJSON(const clients::runtime::JSON& j, InboundMessage& v);

}  // namespace tamblo::webrtc
