// The ONVIF SOAP messages the hub exchanges with a camera: request envelopes (SOAP 1.2, with a
// WS-Security UsernameToken whose password travels only as a digest) and the readers of the
// camera's replies.
//
// Replies are outside input. A reader takes at most the bytes the client let through
// (client.h bounds them), parses them with pugixml (no DTD, no entity expansion) and walks the
// tree with loops, never recursion, so that deeply nested or huge documents cost memory in
// proportion to their size and nothing else. Elements are matched by local name; namespaces are
// not checked. A reply that is not XML, or whose root is not a SOAP envelope, fails to decode; a
// number that is not one (a Width of "wide") fails too; a missing element reads as empty.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::onvif {

// The credentials of one request: the UsernameToken's user name, a fresh nonce (raw bytes) and
// creation time (UTC, "2024-05-01T10:00:00Z"), and the password, which is only hashed in.
struct UsernameToken {
  std::string username;
  std::string password;
  std::string nonce;
  std::string created;
};

// Base64(SHA-1(nonce + created + password)): the UsernameToken's password digest.
std::string PasswordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password);

// A SOAP 1.2 envelope around body (one element, written by the request builders below), with a
// WS-Security header when token is given.
std::string Envelope(std::string_view body, const std::optional<UsernameToken>& token);

// Request bodies.
std::string GetCapabilitiesRequest();  // all categories
std::string GetDeviceInformationRequest();
std::string GetProfilesRequest();
// Stream "RTP-Unicast" over transport protocol "RTSP".
std::string GetStreamUriRequest(std::string_view profile_token);
std::string GetSnapshotUriRequest(std::string_view profile_token);

// The service addresses a camera lists in its capabilities (empty when not listed).
struct Capabilities {
  std::string device_xaddr;
  std::string media_xaddr;
};

struct DeviceInformation {
  std::string manufacturer;
  std::string model;
  std::string firmware_version;
  std::string serial_number;
  std::string hardware_id;
};

// One media profile of a camera.
struct MediaProfile {
  std::string token;
  std::string name;
  // The token of its video source configuration; none when the profile has none.
  std::optional<std::string> video_source_token;
  // The resolution of its video encoder configuration, each when present.
  std::optional<int> width;
  std::optional<int> height;
};

// A SOAP fault in a reply: the values of its code and subcodes, in order ("s:Sender",
// "ter:NotAuthorized"), and its first reason text.
struct Fault {
  std::vector<std::string> codes;
  std::string reason;

  // True when a code or subcode has the local name "NotAuthorized" or "FailedAuthentication".
  bool NotAuthorized() const;
};

// The readers. Each fails with a decode error ("XML syntax error at offset 12: ...", "root
// element is <html>, not a SOAP envelope", "Width: \"wide\" is not an integer").
Result<Capabilities> ParseCapabilities(std::string_view xml);
Result<DeviceInformation> ParseDeviceInformation(std::string_view xml);
Result<std::vector<MediaProfile>> ParseProfiles(std::string_view xml);
// The Uri of a GetStreamUri or GetSnapshotUri reply's MediaUri; empty when there is none (a
// fault, for instance).
Result<std::string> ParseMediaUri(std::string_view xml);
// The fault the reply carries, or none.
Result<std::optional<Fault>> ParseFault(std::string_view xml);

}  // namespace tamblo::platform::onvif
