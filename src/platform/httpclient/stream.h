// Streamed HTTP exchanges over libcurl: a request body pulled from a source piece by piece and
// a reply handed over as it arrives (line streams, file uploads, downloads), where the buffered
// client of platform/httpclient would hold everything in memory.
//
//   auto streams = http::NewStreamClient();
//   streams->Do(ctx, {.url = url, .timeout = 30s},
//               [](const StreamReply& r) { ... status, headers ...; return OkStatus(); },
//               [](std::string_view piece) { ... ; return OkStatus(); });
//
// Do returns an error when no reply arrived or the transfer broke off (wrapping
// platform::http::ErrTimeout for time-outs, the context's error when it ended), or the first
// error of a callback, unchanged. A StreamClient keeps no per-request state and may be used
// from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/httpclient/client.h"

namespace tamblo::platform::http {

// Fills buf with up to size bytes of the request body; 0 ends the body, an error aborts the
// request (and is returned by Do).
using BodySource = std::function<Result<size_t>(char* buf, size_t size)>;

struct StreamRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// URL
  platform::http::Headers headers;
  BodySource body;                       // empty: no body
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero means none
  // Fail when no byte arrives for this long (downloads, which may take any time in all); zero
  // means no such limit.
  std::chrono::seconds stall_timeout{0};
};

struct StreamReply {
  int status = 0;
  platform::http::Headers headers;
  std::optional<int64_t> content_length;  // the declared length, when there is one
};

class StreamClient {
 public:
  virtual ~StreamClient() = default;

  // Sends req; on_reply runs once with the final status and headers before any body piece,
  // on_body for every piece of the reply body in order. A callback error stops the transfer.
  virtual Status Do(const Context& ctx, const StreamRequest& req,
                    const std::function<Status(const StreamReply&)>& on_reply,
                    const std::function<Status(std::string_view)>& on_body) = 0;
};

// A client over libcurl.
// Certificates are always verified, against the PEM file ca_file when given (a test cloud's
// authority) or else the system's authorities.
std::shared_ptr<StreamClient> NewStreamClient(std::string ca_file = {});

}  // namespace tamblo::platform::http
