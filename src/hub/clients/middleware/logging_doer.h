// The plain sender of every cloud REST call and the logging sender around it.
//
//   auto logging = middleware::NewLoggingHTTPDoer({.proxy = debugging_proxy});
//   core_api::NewClientWithResponses(url, {runtime::WithHTTPClient(logging), ...});
//
// The logging sender logs each request (method and URL, query parameters, body) and each reply
// (method, path, status, body) under the tag "http_request" and hands both on unchanged: it
// never changes a status or an error, and the caller still gets the whole reply body. Every
// logged text passes through logger::Redact first, so passwords, tokens, API keys, TURN
// credentials and the signatures of presigned URLs never reach the log. Bodies that are JSON
// are logged indented and whole; other bodies are logged up to 1000 bytes. The request and
// query lines are at level info and debug, the body lines at level debug.
//
// A LoggingDoer holds no per-call state and may be used from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hub/clients/runtime/client.h"

namespace tamblo::clients::middleware {

class LoggingDoer : public runtime::HttpRequestDoer {
 public:
  explicit LoggingDoer(std::shared_ptr<runtime::HttpRequestDoer> inner);

  // Logs request, sends it through the inner sender and logs the reply. A transport error is
  // returned unchanged and nothing more is logged.
  Result<runtime::HttpResponse> Do(const runtime::Request& request) override;

  // The sender that actually sends.
  const std::shared_ptr<runtime::HttpRequestDoer>& InnerClient() const { return inner_; }

 private:
  const std::shared_ptr<runtime::HttpRequestDoer> inner_;
};

std::shared_ptr<LoggingDoer> NewLoggingDoer(std::shared_ptr<runtime::HttpRequestDoer> inner);
// The logging sender over the plain sender of all cloud REST calls (runtime::NewHTTPSender:
// server certificates always verified, each call bounded by its context and the limit of one
// exchange; the proxy, when given, is the debugging proxy "http://127.0.0.1:9090").
std::shared_ptr<LoggingDoer> NewLoggingHTTPDoer(runtime::SenderOptions options);

}  // namespace tamblo::clients::middleware
