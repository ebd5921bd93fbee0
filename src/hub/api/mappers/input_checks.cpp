/*
 * Checks the texts and ports of incoming records field by field and stops at the first one that
 * breaks a rule. Text kinds rest on one scan, which bounds the bytes, decodes the UTF-8 and looks
 * for control characters; host, URL and path checks add their own tests after it. The record
 * checks apply these kinds to their fields in a fixed order and descend into nested records, so a
 * request with several bad fields is told of one. Nothing is changed or trimmed on the way, and no
 * state is kept.
 */
#include "hub/api/mappers/input_checks.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "hub/models/errors.h"
#include "platform/url/url.h"

namespace tamblo::api::mappers {
namespace {

// The reasons passed in name a limit, a rule or a code point, never the value itself, so a refused
// password or token does not end up in the error text.
Error Refused(std::string_view field, std::string_view why) {
  return errors::WithCause(fmt::format("{}: {}", field, why), models::ErrInvalidInput);
}

// Characters that control the terminal or reorder or hide text.
bool IsControl(char32_t cp) {
  // Tested on decoded code points because a byte alone is ambiguous: 0x85 is the second byte of
  // the control U+0085 (C2 85) and also of the letter "Å" (C3 85).
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// value is valid UTF-8 of at most max bytes without control characters (but those in allowed).
Status CheckCharacters(std::string_view field, std::string_view value, size_t max,
                       std::string_view allowed = {}) {
  // Counts bytes, not letters: with a bound of 256, 128 two-byte letters fit and 129 do not.
  // Testing it first also bounds the loop below.
  if (value.size() > max) return Refused(field, fmt::format("longer than {} bytes", max));
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    // A length of 0 means no character could be decoded at i; returning there also keeps the loop
    // from standing still.
    const size_t len = text::DecodeRune(value, i, &cp);
    if (len == 0) return Refused(field, "not valid UTF-8");
    // The cast keeps only the low byte, so U+202A would be looked up as "*" (0x2A); the cp < 0x80
    // test limits the exceptions to ASCII.
    if (IsControl(cp) && !(cp < 0x80 && allowed.find(static_cast<char>(cp)) != allowed.npos)) {
      return Refused(field, fmt::format("contains the control character U+{:04X}",
                                        static_cast<uint32_t>(cp)));
    }
    i += len;
  }
  return OkStatus();
}

// The path part of an address: the characters and bound of a URL.
Status CheckPath(std::string_view field, std::string_view path) {
  TAMBLO_RETURN_IF_ERROR(CheckCharacters(field, path, kMaxURLBytes));
  // A plain space is no control character, so the scan above lets it through.
  if (path.find(' ') != std::string_view::npos) return Refused(field, "contains a space");
  return OkStatus();
}

// An empty string counts as left out, so check never sees one. CheckPort takes a number and does
// not fit this signature.
Status CheckOptional(Status (*check)(std::string_view, std::string_view), std::string_view field,
                     const std::optional<std::string>& value) {
  if (!value || value->empty()) return OkStatus();
  return check(field, *value);
}

}  // namespace

// An empty value passes: this bounds what is there and does not make a field required.
Status CheckName(std::string_view field, std::string_view value) {
  return CheckCharacters(field, value, kMaxNameBytes);
}

// Carriage return is not among the exceptions, so text with CR LF line ends is refused for U+000D.
Status CheckText(std::string_view field, std::string_view value) {
  return CheckCharacters(field, value, kMaxTextBytes, "\t\n");
}

Status CheckHost(std::string_view field, std::string_view value) {
  TAMBLO_RETURN_IF_ERROR(CheckCharacters(field, value, kMaxHostBytes));
  // These characters would end or split the host within an address, as in "user@cam" or
  // "cam/live". A colon is not among them, so "::1" passes, and so does "cam:80".
  if (value.find_first_of(" /?#@") != std::string_view::npos) {
    return Refused(field, "is not a host name or address");
  }
  return OkStatus();
}

// The parser runs last, on at most 2048 bytes already known to be valid UTF-8 without controls or
// spaces.
Status CheckURL(std::string_view field, std::string_view value) {
  TAMBLO_RETURN_IF_ERROR(CheckCharacters(field, value, kMaxURLBytes));
  if (value.find(' ') != std::string_view::npos) return Refused(field, "contains a space");
  // The parser's error quotes the address, which may carry a password: only say that it failed.
  if (!platform::url::Parse(value)) return Refused(field, "is not a valid URL");
  return OkStatus();
}

// Takes 64 bits so that a large number is compared as it is: 65616 is refused, where 16 bits would
// have made it 80.
Status CheckPort(std::string_view field, int64_t port) {
  if (port < 1 || port > 65535) return Refused(field, "must be between 1 and 65535");
  return OkStatus();
}

Status CheckProfile(const models::Profile& p) {
  TAMBLO_RETURN_IF_ERROR(CheckName("name", p.Name));
  if (!p.URL.empty()) TAMBLO_RETURN_IF_ERROR(CheckURL("url", p.URL));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "token", p.Token));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckURL, "snapshotUrl", p.SnapshotURL));
  TAMBLO_RETURN_IF_ERROR(CheckName("channelId", p.ChannelID));
  return CheckName("transport", p.Transport);
}

Status CheckChannel(const models::Channel& c) {
  TAMBLO_RETURN_IF_ERROR(CheckName("name", c.Name));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "sourceToken", c.SourceToken));
  TAMBLO_RETURN_IF_ERROR(CheckName("deviceId", c.DeviceID));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "defaultProfileId", c.DefaultProfileID));
  for (const models::Profile& p : c.Profiles) {
    // A profile has fields named like the channel's own, such as "name"; the wrapping tells which
    // level was refused.
    if (Status s = CheckProfile(p); !s) return errors::Wrap(s.error(), "profiles");
  }
  return OkStatus();
}

Status CheckDevice(const models::Device& d) {
  TAMBLO_RETURN_IF_ERROR(CheckName("name", d.Name));
  if (!d.URL.empty()) TAMBLO_RETURN_IF_ERROR(CheckURL("url", d.URL));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "scheme", d.Scheme));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckHost, "host", d.Host));
  // Unlike an empty text, a port of 0 does not count as left out: once present it must be in
  // range.
  if (d.Port) TAMBLO_RETURN_IF_ERROR(CheckPort("port", *d.Port));
  // A path is checked as the address it ends: the same bound and characters as a URL.
  if (d.Path && !d.Path->empty()) TAMBLO_RETURN_IF_ERROR(CheckPath("path", *d.Path));
  // Holds a reference into d, which outlives the loop, so no text is copied.
  struct Named {
    const char* field;
    const std::optional<std::string>& value;
  };
  for (const Named& n : {Named{"model", d.Model}, Named{"manufacturer", d.Manufacturer},
                         Named{"firmware", d.Firmware}, Named{"hardwareId", d.HardwareID},
                         Named{"urn", d.URN}, Named{"mac", d.MAC},
                         Named{"serialNumber", d.SerialNumber}, Named{"username", d.Username},
                         Named{"password", d.Password}, Named{"color", d.Color},
                         Named{"icon", d.Icon}}) {
    TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, n.field, n.value));
  }
  TAMBLO_RETURN_IF_ERROR(CheckName("deviceType", d.DeviceType));
  for (const models::Channel& c : d.Channels) {
    if (Status s = CheckChannel(c); !s) return errors::Wrap(s.error(), "channels");
  }
  return OkStatus();
}

Status CheckHubProfile(const models::HubProfile& hp) {
  TAMBLO_RETURN_IF_ERROR(CheckName("name", hp.Name));
  TAMBLO_RETURN_IF_ERROR(CheckName("hubChannelId", hp.HubChannelID));
  TAMBLO_RETURN_IF_ERROR(CheckName("profileId", hp.ProfileID));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckURL, "webRtcUrl", hp.WebRtcUrl));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckURL, "rtspUrl", hp.RtspUrl));
  return CheckOptional(CheckURL, "hlsUrl", hp.HlsUrl);
}

Status CheckHubChannel(const models::HubChannel& hc) {
  TAMBLO_RETURN_IF_ERROR(CheckName("name", hc.Name));
  TAMBLO_RETURN_IF_ERROR(CheckName("hubId", hc.HubID));
  TAMBLO_RETURN_IF_ERROR(CheckName("channelId", hc.ChannelID));
  TAMBLO_RETURN_IF_ERROR(CheckName("externalWorkflowId", hc.ExternalWorkflowId));
  for (const models::HubProfile& hp : hc.HubProfiles) {
    if (Status s = CheckHubProfile(hp); !s) return errors::Wrap(s.error(), "hubProfiles");
  }
  return OkStatus();
}

Status CheckUserProfile(const dtos::UserDTO& u) {
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "name", u.Name));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "country", u.Country));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "city", u.City));
  TAMBLO_RETURN_IF_ERROR(CheckOptional(CheckName, "phoneNumber", u.PhoneNumber));
  // The one field here that may span several lines, hence the text kind.
  return CheckOptional(CheckText, "address", u.Address);
}

Status CheckOnvifDevice(const dtos::OnvifDeviceDTO& d) {
  TAMBLO_RETURN_IF_ERROR(CheckName("name", d.Name));
  TAMBLO_RETURN_IF_ERROR(CheckHost("hostname", d.Hostname));
  if (!d.Port.empty()) {
    int64_t port = 0;
    bool digits = d.Port.size() <= 5 && d.Port.find_first_not_of("0123456789") == d.Port.npos;
    for (char c : d.Port) port = port * 10 + (c - '0');
    if (!digits) return Refused("port", "must be between 1 and 65535");
    // Five digits reach 99999, so the range still needs its own test. "00080" passes as 80, and
    // "0" is refused.
    TAMBLO_RETURN_IF_ERROR(CheckPort("port", port));
  }
  // The first entry spells out the pair type and the others take it over; the second member is a
  // reference, so the strings are not copied.
  for (const auto& [field, value] :
       {std::pair<const char*, const std::string&>{"urn", d.URN}, {"mac", d.MAC},
        {"serialNumber", d.SerialNumber}, {"username", d.Username}, {"password", d.Password}}) {
    TAMBLO_RETURN_IF_ERROR(CheckName(field, value));
  }
  if (!d.Path.empty()) TAMBLO_RETURN_IF_ERROR(CheckPath("path", d.Path));
  return OkStatus();
}

}  // namespace tamblo::api::mappers
