// The bounds of what the local API stores from a request: the one place where the length of each
// kind of text, the characters it may hold and the range of a port are said.
//
//   kind    fields                                               bound
//   name    names, tokens, model and make, user name, colour...  256 bytes, no control character
//   host    a camera's host                                      253 bytes, no control character,
//                                                                no space, no "/", "?", "#", "@"
//   url     stream, snapshot and camera addresses, avatar        2048 bytes, no control character
//                                                                or space, parses as a URL
//   text    a user's address and the like                        1024 bytes, no control character
//                                                                but tab and line feed
//   port    a camera's port                                      1 to 65535
//
// Control characters are the C0 and C1 controls, DEL, and the Unicode format characters that
// reorder or hide text (U+061C, U+200B to U+200F, U+202A to U+202E, U+2060 to U+2069, U+FEFF);
// text must be valid UTF-8. Letters of any script, emoji and punctuation are allowed.
//
// Each Check... returns OK or an error wrapping models::ErrInvalidInput whose text names the
// field as the request spells it ("name: longer than 256 bytes"), which the controllers answer as
// 400 with that text. Fields the request left out (empty optional values) are not checked.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/api/dtos/dtos.h"
#include "hub/models/records.h"

namespace tamblo::api::mappers {

inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxHostBytes = 253;
inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxTextBytes = 1024;

// One value of each kind; field is the request's name for it.
Status CheckName(std::string_view field, std::string_view value);
Status CheckHost(std::string_view field, std::string_view value);
Status CheckURL(std::string_view field, std::string_view value);
Status CheckText(std::string_view field, std::string_view value);
Status CheckPort(std::string_view field, int64_t port);

// The stored texts of each record a request writes, by the kinds above. A device's channels
// and their profiles are checked with it; a hub channel's hub profiles with it.
Status CheckDevice(const models::Device& device);
Status CheckChannel(const models::Channel& channel);
Status CheckProfile(const models::Profile& profile);
Status CheckHubChannel(const models::HubChannel& hub_channel);
Status CheckHubProfile(const models::HubProfile& hub_profile);
Status CheckUserProfile(const dtos::UserDTO& user);
// The address by which an ONVIF camera is contacted; its port is decimal text.
Status CheckOnvifDevice(const dtos::OnvifDeviceDTO& device);

}  // namespace tamblo::api::mappers
