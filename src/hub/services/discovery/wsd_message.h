// The WS-Discovery messages of the discovery service: the Probe it sends and the replies it
// reads. Replies are outside input: the parser takes at most kMaxReplyBytes, matches elements
// by local name (namespaces are not checked), walks only the fixed path
// Envelope/Header|Body/ProbeMatches/ProbeMatch, and returns an error for anything that is not
// such an envelope. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/url/url.h"

namespace tamblo::discovery::internal {

// Longest reply datagram read; longer input is refused unparsed.
inline constexpr size_t kMaxReplyBytes = 65535;

// The probe types sent, in order.
inline constexpr std::string_view kProbeTypes[] = {"NetworkVideoTransmitter", "Device"};

// The Probe envelope for message_id ("urn:uuid:...") asking for "dn:<type>".
std::string ProbeMessage(std::string_view message_id, std::string_view type);

// A new message ID: "urn:uuid:" and a random UUID.
std::string NewMessageID();

struct ProbeMatch {
  std::string address;  // EndpointReference/Address
  std::string types;
  std::string scopes;
  std::string xaddrs;
  std::string metadata_version;
};

struct Reply {
  std::string message_id;
  std::string relates_to;  // empty when absent
  std::string action;
  bool hello = false;  // the body is a Hello announcement
  std::vector<ProbeMatch> matches;
};

// Parses one reply datagram.
Result<Reply> ParseReply(std::string_view datagram);

// The pieces of an XAddrs text (split at single spaces) that parse as URLs, in order.
std::vector<platform::url::URL> ParseXAddrs(std::string_view xaddrs);

// The first XAddr whose host is the IP address source (compared in canonical form), else the
// first one. xaddrs must not be empty.
const platform::url::URL& MatchXAddr(const std::vector<platform::url::URL>& xaddrs,
                                     std::string_view source);

}  // namespace tamblo::discovery::internal
