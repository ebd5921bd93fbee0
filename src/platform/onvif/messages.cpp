/*
 * Builds the XML text of ONVIF requests and reads the replies with pugixml. On the way out, a
 * request builder writes one body element, and Envelope puts it in a SOAP envelope, adding a
 * security header made with PasswordDigest when a token is given. On the way in, each reader has
 * Decode parse the text and find the Body, then steps down with Child and Path and copies values
 * out before the parsed document is destroyed. The lookup helpers accept empty nodes, so a missing
 * element at any level reads as an empty value and needs no check of its own.
 */
#include "platform/onvif/messages.h"

#include <openssl/evp.h>

#include <charconv>
#include <initializer_list>
#include <pugixml.hpp>

#include "base/base64.h"

namespace tamblo::platform::onvif {
namespace {

// Used in requests only; the readers compare local names and never look at a namespace.
constexpr std::string_view kDeviceNS = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kMediaNS = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view kSchemaNS = "http://www.onvif.org/ver10/schema";

// Text made safe as XML character data or an attribute value.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Working through the input one character at a time means the "&" of an added "&lt;" is not
    // escaped again. Both kinds of quote are covered, so the result fits an attribute in either.
    // Other bytes, UTF-8 sequences included, pass unchanged.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "tds:Model" gives "Model", and a name without a colon comes back whole. The view points into the
// caller's string and must not outlive it.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child element of node with that local name (an empty node when there is none).
pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
  // On an empty node first_child() is empty too, so the loop does not run and the result is again
  // an empty node. Path and the readers rely on this to chain lookups.
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// The element reached from node through children of these local names, one level each.
pugi::xml_node Path(pugi::xml_node node, std::initializer_list<std::string_view> names) {
  // After a step that finds nothing, node stays empty through the remaining names.
  for (std::string_view name : names) node = Child(node, name);
  return node;
}

// Takes the first text or CDATA child, or "" for an empty node. The result is a copy, so it stays
// valid after the document is gone. Blanks around the text are kept.
std::string Text(pugi::xml_node node) { return node.child_value(); }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " 640 " the first kept character is at 1 and the last at 3, so the length is 3 - 1 + 1 =
  // 3.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The integer text of an element, when the element is present.
Result<std::optional<int>> Integer(pugi::xml_node node, std::string_view what) {
  // A missing element is not an error, unlike one that is present but empty, which fails below.
  if (!node) return std::optional<int>();
  std::string_view text = TrimSpace(node.child_value());
  int value = 0;
  // from_chars skips no leading blanks, hence the trimming, and it stops at the first character
  // that does not fit, hence the check of end: "640px" stops after 640 and is refused. A number
  // too large for int is reported through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return errors::Errorf("{}: {:?} is not an integer", what, std::string(node.child_value()));
  }
  return std::optional<int>(value);
}

// A parsed reply: the document and its SOAP Body (empty when the envelope has none).
struct Reply {
  pugi::xml_document doc;
  // A handle into the tree that doc owns, valid only while doc lives, so the two are kept
  // together.
  pugi::xml_node body;
};

// Fills the caller's object rather than returning one, because an xml_document cannot be copied.
// load_buffer works on its own copy of the text, so xml need not outlive the call.
Status Decode(std::string_view xml, Reply& out) {
  // The default options leave out the DOCTYPE (and so any entity it would declare), processing
  // instructions and comments; only the predefined entities and character references expand.
  pugi::xml_parse_result parsed =
      out.doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    return errors::Errorf("XML syntax error at offset {}: {}", parsed.offset, parsed.description());
  }
  pugi::xml_node root = out.doc.document_element();
  if (!root) return errors::New("no root element");
  if (LocalName(root.name()) != "Envelope") {
    return errors::Errorf("root element is <{}>, not a SOAP envelope", root.name());
  }
  // A missing Body is no error here: the node stays empty, and the readers then find nothing in
  // it.
  out.body = Child(root, "Body");
  return OkStatus();
}

}  // namespace

std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password) {
  std::string input;
  // Reserving the full length keeps the appends from moving the buffer, which would leave part of
  // the password behind in freed memory; the cleanse below reaches only the final buffer.
  input.reserve(nonce.size() + created.size() + password.size());
  input.append(nonce).append(created).append(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  // The raw digest bytes are encoded, not their hexadecimal form: the 20 bytes of SHA-1 become 28
  // characters.
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Envelope(std::string_view body, const std::optional<UsernameToken>& token) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)";
  // Without a token the envelope has no Header element at all.
  if (token) {
    out +=
        R"(<s:Header><wsse:Security s:mustUnderstand="1" )"
        R"(xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" )"
        R"(xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)"
        "<wsse:UsernameToken><wsse:Username>";
    out += Escape(token->username);
    out +=
        R"(</wsse:Username><wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)";
    // Base64 has no characters that are special in XML, so neither the digest nor the nonce below
    // is escaped.
    out += PasswordDigest(token->nonce, token->created, token->password);
    out +=
        R"(</wsse:Password><wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">)";
    // These must be the same nonce bytes that went into the digest, and Created below the same
    // time, since the camera needs both to work the digest out again.
    out += base64::Encode(token->nonce);
    out += "</wsse:Nonce><wsu:Created>";
    out += Escape(token->created);
    out += "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
  }
  out += "<s:Body>";
  // Inserted as it is, so body must already be well-formed, with outside text escaped, and must
  // declare its own prefixes: the envelope declares only s for it.
  out += body;
  out += "</s:Body></s:Envelope>";
  return out;
}

std::string GetCapabilitiesRequest() {
  return fmt::format(
      R"(<tds:GetCapabilities xmlns:tds="{}"><tds:Category>All</tds:Category></tds:GetCapabilities>)",
      kDeviceNS);
}

std::string GetDeviceInformationRequest() {
  return fmt::format(R"(<tds:GetDeviceInformation xmlns:tds="{}"/>)", kDeviceNS);
}

std::string GetProfilesRequest() {
  return fmt::format(R"(<trt:GetProfiles xmlns:trt="{}"/>)", kMediaNS);
}

std::string GetStreamUriRequest(std::string_view profile_token) {
  // The placeholders are filled in order: media namespace, schema namespace, token. The token
  // comes from the camera's replies or a caller, so it is escaped to remain text.
  return fmt::format(
      R"(<trt:GetStreamUri xmlns:trt="{}" xmlns:tt="{}"><trt:StreamSetup>)"
      "<tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
      "</tt:Transport></trt:StreamSetup><trt:ProfileToken>{}</trt:ProfileToken>"
      "</trt:GetStreamUri>",
      kMediaNS, kSchemaNS, Escape(profile_token));
}

std::string GetSnapshotUriRequest(std::string_view profile_token) {
  return fmt::format(R"(<trt:GetSnapshotUri xmlns:trt="{}"><trt:ProfileToken>{}</trt:ProfileToken>)"
                     "</trt:GetSnapshotUri>",
                     kMediaNS, Escape(profile_token));
}

bool Fault::NotAuthorized() const {
  // All codes are searched because the telling one is often a subcode: in "s:Sender",
  // "ter:NotAuthorized" it is the second. The comparison is exact, case included.
  for (const std::string& code : codes) {
    std::string_view local = LocalName(code.c_str());
    if (local == "NotAuthorized" || local == "FailedAuthentication") return true;
  }
  return false;
}

Result<Capabilities> ParseCapabilities(std::string_view xml) {
  Reply reply;
  TAMBLO_RETURN_IF_ERROR(Decode(xml, reply));
  // Path takes direct children only, so the XAddr of another category, such as Analytics, is not
  // mistaken for that of Device or Media.
  pugi::xml_node caps = Path(reply.body, {"GetCapabilitiesResponse", "Capabilities"});
  return Capabilities{.device_xaddr = Text(Path(caps, {"Device", "XAddr"})),
                      .media_xaddr = Text(Path(caps, {"Media", "XAddr"}))};
}

Result<DeviceInformation> ParseDeviceInformation(std::string_view xml) {
  Reply reply;
  TAMBLO_RETURN_IF_ERROR(Decode(xml, reply));
  // When the reply is a fault, info is empty and so are all the fields; ParseFault tells that case
  // apart.
  pugi::xml_node info = Child(reply.body, "GetDeviceInformationResponse");
  return DeviceInformation{.manufacturer = Text(Child(info, "Manufacturer")),
                           .model = Text(Child(info, "Model")),
                           .firmware_version = Text(Child(info, "FirmwareVersion")),
                           .serial_number = Text(Child(info, "SerialNumber")),
                           .hardware_id = Text(Child(info, "HardwareId"))};
}

Result<std::vector<MediaProfile>> ParseProfiles(std::string_view xml) {
  Reply reply;
  TAMBLO_RETURN_IF_ERROR(Decode(xml, reply));
  std::vector<MediaProfile> profiles;
  pugi::xml_node list = Child(reply.body, "GetProfilesResponse");
  for (pugi::xml_node p = list.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element || LocalName(p.name()) != "Profiles") continue;
    // A missing token attribute reads as "". Profiles are kept in document order, and repeated
    // tokens are not merged.
    MediaProfile profile{.token = p.attribute("token").value(), .name = Text(Child(p, "Name"))};
    // The optional is set whenever the element exists, even if its token attribute is missing, in
    // which case it holds "".
    if (pugi::xml_node source = Child(p, "VideoSourceConfiguration")) {
      profile.video_source_token = source.attribute("token").value();
    }
    pugi::xml_node resolution = Path(p, {"VideoEncoderConfiguration", "Resolution"});
    // A bad number fails the whole reply, not just this profile; a missing encoder configuration
    // or resolution only leaves the value unset.
    TAMBLO_ASSIGN_OR_RETURN(profile.width, Integer(Child(resolution, "Width"), "Width"));
    TAMBLO_ASSIGN_OR_RETURN(profile.height, Integer(Child(resolution, "Height"), "Height"));
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

Result<std::string> ParseMediaUri(std::string_view xml) {
  Reply reply;
  TAMBLO_RETURN_IF_ERROR(Decode(xml, reply));
  for (pugi::xml_node r = reply.body.first_child(); r; r = r.next_sibling()) {
    std::string_view name = LocalName(r.name());
    if (r.type() == pugi::node_element &&
        (name == "GetStreamUriResponse" || name == "GetSnapshotUriResponse")) {
      // The first response element decides, even when it holds no Uri. The parser has already
      // turned "&amp;" in the address into "&".
      return Text(Path(r, {"MediaUri", "Uri"}));
    }
  }
  return std::string();
}

Result<std::optional<Fault>> ParseFault(std::string_view xml) {
  Reply reply;
  TAMBLO_RETURN_IF_ERROR(Decode(xml, reply));
  pugi::xml_node node = Child(reply.body, "Fault");
  if (!node) return std::optional<Fault>();
  Fault fault;
  // SOAP 1.2: Code/Value with Subcode/Value nested to any depth; SOAP 1.1: faultcode.
  for (pugi::xml_node code = Child(node, "Code"); code; code = Child(code, "Subcode")) {
    if (pugi::xml_node value = Child(code, "Value")) fault.codes.push_back(Text(value));
  }
  if (pugi::xml_node code = Child(node, "faultcode")) fault.codes.push_back(Text(code));
  fault.reason = Text(Path(node, {"Reason", "Text"}));
  // The SOAP 1.1 reason is used only when the 1.2 one is missing or empty.
  if (fault.reason.empty()) fault.reason = Text(Child(node, "faultstring"));
  return std::optional<Fault>(std::move(fault));
}

}  // namespace tamblo::platform::onvif
