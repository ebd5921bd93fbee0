// Pieces shared by the files of this folder; not part of its interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "platform/http/message.h"

namespace tamblo::platform::http::internal {

// Where a live connection receives a response that is flushed while its handler runs.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the status line and headers of resp, marking the body as chunked.
  virtual Status Commit(const ServerResponse& resp) = 0;
  // Sends one piece of the body.
  virtual Status WriteChunk(std::string_view data) = 0;
};

struct RequestAccess {
  static void SetVersion(ServerRequest& req, int version) { req.version_ = version; }
};

struct ResponseAccess {
  static void SetSink(ServerResponse& resp, ResponseSink* sink) { resp.sink_ = sink; }
  static void SetUpgrade(ServerResponse& resp, std::shared_ptr<WebSocketUpgrade> upgrade) {
    resp.upgrade_ = std::move(upgrade);
  }
  static const std::shared_ptr<WebSocketUpgrade>& Upgrade(const ServerResponse& resp) {
    return resp.upgrade_;
  }
};

// A header value with CR and LF replaced by spaces, so that no value can end the header block
// or start a field of its own.
std::string SanitizeHeaderValue(std::string_view value);
// True when name is a valid header field name (an RFC 9110 token).
bool IsValidHeaderName(std::string_view name);

// "Sun, 06 Nov 1994 08:49:37 GMT" (the IMF-fixdate of HTTP), whole seconds.
std::string FormatHTTPDate(Time t);
// Parses an IMF-fixdate; nullopt for anything else.
std::optional<Time> ParseHTTPDate(std::string_view s);

}  // namespace tamblo::platform::http::internal
