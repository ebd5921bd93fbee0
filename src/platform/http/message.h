// The request and response that server handlers see.
//
//   void HandleGetDevice(http::ServerRequest& req, http::ServerResponse& resp) {
//     std::string_view id = req.Param("id");
//     if (req.Header("Authorization").empty()) return resp.Text(401, "no token");
//     resp.JSON(200, {{"id", id}, {"limit", req.Query("limit")}});
//   }
//
// These types share the namespace of the outgoing client (platform/httpclient), whose
// `Request`/`Response` describe the other direction; the server side uses the `Server` prefix.
//
// One request and its response belong to the one task that handles the request; neither type is
// safe for concurrent use. Both can be built by hand, so route tables and handlers can be tested
// without a socket (see ServerRequest::Make).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http/body.h"
#include "platform/url/url.h"

namespace tamblo::platform::http {

// Header fields in received (or set) order. Names keep their spelling and are looked up
// ignoring ASCII case; a name may repeat.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named name, or empty when there is none.
  std::string_view Get(std::string_view name) const;
  // The value of the first field named name, or nullopt (for fields that may be empty).
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field named name by one field (in the place of the first one).
  void Set(std::string_view name, std::string_view value);
  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named name.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

class Router;
namespace internal {
struct RequestAccess;
struct ResponseAccess;
class ResponseSink;
}  // namespace internal
struct WebSocketUpgrade;

class ServerRequest {
 public:
  // A request for method and target (origin form "/path?query", or an absolute URL). Fails
  // when the target has a malformed escape in its path. Servers and tests build requests so.
  static Result<ServerRequest> Make(std::string method, std::string_view target);

  // "GET", "POST", ... as received (methods are case-sensitive).
  const std::string& method() const { return method_; }
  // The request target as received ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The decoded path ("/a b"); routes are matched against it.
  const std::string& path() const { return path_; }
  // The path as received, still encoded ("/a%20b").
  const std::string& raw_path() const { return raw_path_; }
  // The query as received, without "?".
  const std::string& raw_query() const { return raw_query_; }
  // The decoded query; malformed pairs are left out.
  const url::Values& query() const { return query_; }
  // The first value of a query key, or empty.
  std::string Query(std::string_view key) const { return query_.Get(key); }

  // HTTP version: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version() const { return version_; }
  const HeaderMap& headers() const { return headers_; }
  HeaderMap& headers() { return headers_; }
  // The first value of a header, or empty.
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }

  // The value of a path parameter (":id" or "*rest" of the matched route), or empty. Catch-all
  // values hold the rest of the path without its leading "/" ("a/b" for "/files/*p" and
  // "/files/a/b").
  std::string_view Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  // The pattern of the matched route ("/api/v1/devices/:id"); empty without a route.
  const std::string& route() const { return route_; }

  // The body in memory; empty on a route with a body limit, whose body LargeBody holds.
  const std::string& body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // The body of a route with a body limit (Router::LimitBody, ServerOptions::body_limit) as
  // received, in memory or in a temporary file, or the error that kept it from being read whole
  // (ErrBodyTooLarge beyond the limit); for any other request, body() as a RequestBody.
  Result<RequestBody> LargeBody() const;
  // Sets what LargeBody returns (the server; tests).
  void SetLargeBody(Result<RequestBody> body) { large_body_ = std::move(body); }

  // The peer as "ip:port" ("127.0.0.1:51234", "[::1]:51234").
  const std::string& remote_address() const { return remote_address_; }
  void SetRemoteAddress(std::string address) { remote_address_ = std::move(address); }

  // The request's context: it ends when the server stops (after its grace period), and
  // middleware may replace it with a child carrying values for the handlers after it.
  const Context& context() const { return context_; }
  void SetContext(Context ctx) { context_ = std::move(ctx); }
  // Replaces the context with a child carrying value under key K (see Context::WithValue).
  template <class K>
  void WithValue(typename K::type value) {
    context_ = context_.WithValue<K>(std::move(value));
  }

 private:
  friend class Router;
  friend struct internal::RequestAccess;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  url::Values query_;
  int version_ = 11;
  HeaderMap headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string route_;
  std::string body_;
  std::optional<Result<RequestBody>> large_body_;
  std::string remote_address_;
  Context context_;
};

class ServerResponse {
 public:
  ServerResponse();
  ~ServerResponse();
  ServerResponse(ServerResponse&&) noexcept;
  ServerResponse& operator=(ServerResponse&&) noexcept;
  ServerResponse(const ServerResponse&) = delete;
  ServerResponse& operator=(const ServerResponse&) = delete;

  // The status sent; 200 unless set.
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  HeaderMap& headers() { return headers_; }
  const HeaderMap& headers() const { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.Set(name, value); }

  // The body written so far (after a Flush on a live connection: what was written since).
  const std::string& body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // Appends to the body.
  void Write(std::string_view data) { body_.append(data); }

  // Sends the status and headers now, then the body written so far; what is written later goes
  // out with the next Flush and when the handler returns. A flushed reply is sent chunked, so
  // status and headers can no longer change. Fails when the client is gone. Outside a server
  // (a hand-built response) it only marks the response as committed and keeps the body whole.
  Status Flush();
  // True once Flush has sent the status and headers.
  bool committed() const { return committed_; }

  // Sets status, "Content-Type: text/plain; charset=utf-8" and the body.
  void Text(int status, std::string_view text);
  // Sets status, "Content-Type: application/json; charset=utf-8" and the body
  // json::Marshal(value).
  void JSON(int status, const json::Value& value);
  // Sets status, Content-Type (when not empty) and the body.
  void Data(int status, std::string_view content_type, std::string bytes);
  // Sets status (301, 302, 303, 307 or 308) and Location; no body.
  void Redirect(int status, std::string_view location);

  // True when a handler accepted a WebSocket upgrade (AcceptWebSocket).
  bool upgrading() const { return upgrade_ != nullptr; }

 private:
  friend struct internal::ResponseAccess;

  int status_ = 200;
  HeaderMap headers_;
  std::string body_;
  bool committed_ = false;
  internal::ResponseSink* sink_ = nullptr;     // the live connection; null when built by hand
  std::shared_ptr<WebSocketUpgrade> upgrade_;  // set by AcceptWebSocket
};

}  // namespace tamblo::platform::http
