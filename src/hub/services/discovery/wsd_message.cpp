/*
 * Writes WS-Discovery probes and reads what comes back. ParseReply turns a datagram into a Reply
 * whose fields are raw element texts. ParseXAddrs, MatchXAddr and ParseScopes then interpret such
 * texts, so a match with odd scopes or addresses still parses and the bad pieces drop out later.
 * ToJSON writes an Onvif record as JSON. The functions share no mutable state; they share the
 * small XML and splitting helpers at the top.
 */
#include "hub/services/discovery/wsd_message.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <pugixml.hpp>

#include "base/random.h"
#include "hub/services/discovery/discovery.h"

namespace tamblo::discovery::internal {

namespace {

// This is a fmt format string: the first {} takes the message ID and the second the type. A
// literal brace added to the XML would have to be doubled.
constexpr char kProbeTemplate[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:dn="http://www.onvif.org/ver10/network/wsdl">
	<s:Header>
		<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>
		<a:MessageID>{}</a:MessageID>
		<a:ReplyTo>
			<a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>
		</a:ReplyTo>
		<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>
	</s:Header>
	<s:Body>
		<d:Probe>
			<d:Types>dn:{}</d:Types>
		</d:Probe>
	</s:Body>
</s:Envelope>)";

// Both "a:Address" and "Address" give "Address". The view points into the document's own storage,
// so it must not outlive the document.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element child of parent with the local name; empty when there is none.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
  // A null parent has no first child, so the loop ends at once. That lets callers nest Child calls
  // without checking each level.
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child) == local) return child;
  }
  return {};
}

// The character data directly inside node (every text and CDATA child, joined).
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

// The pieces are views into text, which must outlive them. Runs of spaces give no empty pieces, so
// "a  b" yields "a" and "b"; tabs and newlines do not separate.
std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t space = text.find(' ');
    std::string_view piece = text.substr(0, space);
    if (!piece.empty()) pieces.push_back(piece);
    // This exit must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return pieces;
}

}  // namespace

std::string ProbeMessage(std::string_view message_id, std::string_view type) {
  return fmt::format(kProbeTemplate, message_id, type);
}

std::string NewMessageID() { return "urn:uuid:" + random::NewUUID(); }

Result<Reply> ParseReply(std::string_view datagram) {
  if (datagram.size() > kMaxReplyBytes) {
    return errors::Errorf("reply of {} bytes is longer than {}", datagram.size(), kMaxReplyBytes);
  }
  pugi::xml_document doc;
  // parse_default without entity expansion beyond the predefined ones (pugixml never loads
  // external entities or DTDs); the parser itself is not recursive.
  pugi::xml_parse_result parsed =
      doc.load_buffer(datagram.data(), datagram.size(), pugi::parse_default, pugi::encoding_utf8);
  // Empty input ends here too, because pugixml reports a document without a root element as an
  // error.
  if (!parsed) {
    return errors::Errorf("malformed XML at offset {}: {}", parsed.offset, parsed.description());
  }
  pugi::xml_node envelope = doc.document_element();
  if (!envelope || LocalName(envelope) != "Envelope") {
    return errors::New("the root element is not Envelope");
  }
  pugi::xml_node header = Child(envelope, "Header");
  pugi::xml_node body = Child(envelope, "Body");
  if (!header) return errors::New("the envelope has no Header");
  if (!body) return errors::New("the envelope has no Body");

  Reply reply;
  // From here on nothing is an error: a missing element is a null node, and Text of a null node is
  // an empty string.
  reply.message_id = Text(Child(header, "MessageID"));
  reply.relates_to = Text(Child(header, "RelatesTo"));
  reply.action = Text(Child(header, "Action"));
  reply.hello = static_cast<bool>(Child(body, "Hello"));
  if (pugi::xml_node matches = Child(body, "ProbeMatches")) {
    for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
      // Text, comments and foreign elements between the matches are passed over. A ProbeMatch with
      // no children is still added, with empty fields.
      if (m.type() != pugi::node_element || LocalName(m) != "ProbeMatch") continue;
      ProbeMatch match;
      match.address = Text(Child(Child(m, "EndpointReference"), "Address"));
      match.types = Text(Child(m, "Types"));
      match.scopes = Text(Child(m, "Scopes"));
      match.xaddrs = Text(Child(m, "XAddrs"));
      match.metadata_version = Text(Child(m, "MetadataVersion"));
      reply.matches.push_back(std::move(match));
    }
  }
  return reply;
}

std::vector<platform::url::URL> ParseXAddrs(std::string_view xaddrs) {
  std::vector<platform::url::URL> out;
  for (std::string_view piece : SplitSpaces(xaddrs)) {
    if (auto url = platform::url::Parse(piece)) out.push_back(std::move(*url));
  }
  return out;
}

// The result refers to an element of xaddrs, so it is valid only while that vector lives
// unchanged.
const platform::url::URL& MatchXAddr(const std::vector<platform::url::URL>& xaddrs,
                                     std::string_view source) {
  boost::system::error_code ec;
  const auto from = boost::asio::ip::make_address(std::string(source), ec);
  if (!ec) {
    for (const auto& xaddr : xaddrs) {
      boost::system::error_code host_ec;
      const auto host = boost::asio::ip::make_address(xaddr.Hostname(), host_ec);
      // Comparing the printed forms lets different spellings of one IPv6 address match. A host
      // that is a name fails to parse and is skipped.
      if (!host_ec && host.to_string() == from.to_string()) return xaddr;
    }
  }
  return xaddrs.front();
}

}  // namespace tamblo::discovery::internal

namespace tamblo::discovery {

Scopes ParseScopes(std::string_view scopes) {
  Scopes out;
  for (std::string_view piece : internal::SplitSpaces(scopes)) {
    auto url = platform::url::Parse(piece);
    if (!url) continue;
    std::string_view path = url->path;
    if (path.starts_with('/')) path.remove_prefix(1);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) continue;
    std::string key(path.substr(0, slash));
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(path.substr(slash + 1));
    if (auto decoded = platform::url::QueryUnescape(value)) value = std::move(*decoded);
    if (key == "mac") {
      out.MAC = std::move(value);
    } else if (key == "hardware") {
      out.Hardware = std::move(value);
    } else if (key == "name") {
      out.Name = std::move(value);
    } else if (key == "location") {
      out.Location = std::move(value);
    } else if (key == "type") {
      out.Types.push_back(std::move(value));
    }
  }
  return out;
}

// The first four keys are written even when empty; the others appear only when they hold
// something, so readers must expect them to be absent.
json::Value ToJSON(const Onvif& camera) {
  json::Value out = {{"hostname", camera.Hostname},
                     {"port", camera.Port},
                     {"path", camera.Path},
                     {"urn", camera.URN}};
  const std::pair<const char*, const std::string*> optional[] = {{"mac", &camera.MAC},
                                                                 {"hardware", &camera.Hardware},
                                                                 {"name", &camera.Name},
                                                                 {"location", &camera.Location}};
  for (const auto& [key, value] : optional) {
    if (!value->empty()) out[key] = *value;
  }
  if (!camera.Types.empty()) out["types"] = camera.Types;
  return out;
}

}  // namespace tamblo::discovery
