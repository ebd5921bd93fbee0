// Redaction: secrets are taken out of text before it is logged.
//
//   logger::Debug("core_api", "POST {} {}", logger::Redact(url), logger::Redact(body));
//   logger::Info("frame_capture", "Starting capture of {}", logger::RedactURLCredentials(url));
//
// Redact is for what the cloud protocols carry: JSON bodies, URLs, query strings and WebSocket
// frames (JSON records separated by the byte 0x1E). RedactURLCredentials is for camera stream
// and snapshot URLs. Each secret becomes the text "REDACTED":
//   - JSON (Redact only): the value of every object member whose lower-cased name is one of
//     SensitiveKeys(), at any depth and whatever its type, unless it is null or "". A text that
//     had such a value comes back as compact JSON with members sorted by name (byte order),
//     numbers as written and "<", ">", "&" unescaped; a text without one, or that is not one
//     JSON value (also JSON nested more than 1000 levels deep), comes back byte for byte.
//   - Signed URLs (Redact only): the values of X-Amz-Signature, X-Amz-Credential,
//     X-Amz-Security-Token and of any parameter name ending in Signature, any letter case.
//   - Query parameters (both): the value of every name=value pair whose name, lower-cased and
//     without "_" and "-", is a sensitive key or "jwt" (token=, access_token=, jwt=,
//     client_secret=, ...), where the pair starts the text or follows one of ? & ; # " ' or
//     white space (also the escaped ampersand \u0026 of JSON text).
//   - URLs with a password (both): the password of rtsp://, rtsps://, http:// and https:// URLs
//     in any letter case (rtsp://admin:REDACTED@10.0.0.5:554/stream, a camera's snapshot
//     address http://admin:REDACTED@10.0.0.5/snap.jpg); user, host, port, path and query stay.
// Redacting twice gives the same text as redacting once.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tamblo::logger {

// The replacement of every secret.
inline constexpr std::string_view kRedacted = "REDACTED";

// True when lower_name (already lower-cased) is one of the 24 sensitive JSON member names.
bool IsSensitiveKey(std::string_view lower_name);

// text with the secrets of JSON bodies, signed URLs, query strings and URL passwords replaced.
std::string Redact(std::string_view text);

// text with the password of every URL (rtsp, rtsps, http, https) and the secret query
// parameters replaced.
std::string RedactURLCredentials(std::string_view text);

}  // namespace tamblo::logger
