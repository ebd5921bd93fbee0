// The frame shared by the generated cloud API clients: requests, the pluggable sender, request
// editors, client construction, request building and reply parsing.
//
//   auto api = core_api::NewClientWithResponses(base_url, {
//       runtime::WithHTTPClient(sender),           // who sends (default: NewHTTPSender({}))
//       runtime::WithRequestEditorFn(bearer)});    // runs on every request, in order
//   auto reply = (*api)->PostApiV2SyncWithResponse(ctx, body);
//   if (!reply) ...                  // the sender's, an editor's, the encoder's or decoder's error
//   if (reply->StatusCode() == 200 && reply->JSON200) ...
//
// An operation with a JSON body has three call forms: the plain one sends the record as
// "application/json", <Op>WithApplicationWildcardPlusJSONBody the same bytes as
// "application/*+json", and <Op>WithBody the caller's bytes under the caller's content type.
// Every form is a method of the API's ClientInterface, which Client implements and
// ClientWithResponses wraps (passing the forms through and adding a typed <form>WithResponse).
//
// A call builds its request from the base address (whose path is kept: operation paths are
// resolved relative to it), runs the client's editors and then the call's own (the first error
// stops the call before anything is sent), and hands the request to the sender. Any status is
// a reply, never an error. The typed layer decodes the body for the operation's listed
// statuses when the reply's Content-Type contains "json". A listed error status (400 and up)
// whose body does not decode as its record still comes back, with the status, the raw body and
// the decoding error in `DecodeError`; only a success status whose body does not decode fails
// the call.
//
// Clients are built once and never change; any number of threads may call one at a time. The
// sender and the editors must themselves be safe for concurrent use. Nothing here logs: bodies
// carry tokens and credentials.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/runtime/codec.h"
#include "platform/httpclient/client.h"
#include "platform/url/url.h"

namespace tamblo::clients::runtime {

// A received HTTP reply: status, reason phrase, headers, body.
using HttpResponse = platform::http::Response;
using Headers = platform::http::Headers;

// One prepared request. The context is the caller's and governs the send.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: the request has no body at all
  Context context;

  // The first value of the header named name (ASCII case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  // Replaces every header named name by one with value.
  void SetHeader(std::string_view name, std::string value);
};

// The sender: one prepared request in, the reply or an error out.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<HttpResponse> Do(const Request& request) = 0;
};

// Edits an outgoing request in place (in practice its headers); an error stops the call.
using RequestEditorFn = std::function<Status(const Context&, Request&)>;
using Editors = std::vector<RequestEditorFn>;

class ClientBase;
// Changes the client under construction; the first error ends the construction.
using ClientOption = std::function<Status(ClientBase&)>;

// Sets the sender.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> sender);
// Appends an editor that runs on every request, after those appended before it.
ClientOption WithRequestEditorFn(RequestEditorFn editor);

// What the plain sender needs beyond the defaults.
struct SenderOptions {
  // PEM file of the authorities to trust in place of the system's (a test CA); empty: system.
  std::string ca_file;
  // Proxy URL; none: direct.
  std::optional<std::string> proxy;
  // Limit of one whole exchange; the caller's context may end it earlier. Never zero: a cloud
  // that stops answering must not hold a call for ever.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// The plain sender over the libcurl client: certificates always verified, the context's
// cancellation and deadline honoured.
std::shared_ptr<HttpRequestDoer> NewHTTPSender(
    SenderOptions options = {}, std::shared_ptr<platform::http::Client> client = nullptr);

// The fields and the sending step of every generated client.
class ClientBase {
 public:
  ClientBase() = default;
  virtual ~ClientBase() = default;

  // The base address; ends in "/".
  const std::string& Server() const { return server_; }
  const std::shared_ptr<HttpRequestDoer>& Sender() const { return sender_; }
  const Editors& RequestEditors() const { return editors_; }

  // Applies options in order, then completes the base address with "/" and the sender with
  // the plain one when no option set one.
  Status Setup(std::string server, const std::vector<ClientOption>& options);

 protected:
  // Binds ctx to request, runs the client's editors and then editors, and sends it.
  Result<HttpResponse> Send(const Context& ctx, Request request, const Editors& editors) const;

 private:
  friend ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer>);
  friend ClientOption WithRequestEditorFn(RequestEditorFn);
  std::string server_;
  std::shared_ptr<HttpRequestDoer> sender_;
  Editors editors_;
};

template <class C>
Result<std::shared_ptr<C>> NewClientOf(std::string server,
                                       const std::vector<ClientOption>& options) {
  auto client = std::make_shared<C>();
  TAMBLO_RETURN_IF_ERROR(client->Setup(std::move(server), options));
  return client;
}

// ---- request building ----

// Query pairs; encoded with the names in byte order, each name's values in the order added.
using Query = platform::url::Values;

// The content types of the two JSON forms of a body operation: the plain form and the
// "WithApplicationWildcardPlusJSONBody" form, which encode the body the same way.
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kWildcardPlusJSONContentType = "application/*+json";

// A request body: its bytes, sent as they are, and the Content-Type they are sent under.
struct RequestBody {
  std::string content_type;
  std::string bytes;
};

// The request for method and path (which starts with "/") under the base address server:
// path resolved as "." + path against server by RFC 3986, the query (when given) encoded in
// place of the URL's, and the body with its Content-Type (no header without a body).
Result<Request> BuildRequest(std::string_view server, std::string_view method,
                             std::string_view path, const std::optional<Query>& query,
                             std::optional<RequestBody> body);

// One path parameter as the text of one path segment ("simple" style, escaped).
template <class C>
std::string PathSegment(const typename C::type& v) {
  return platform::url::PathEscape(C::ToText(v));
}

// Adds a query parameter when v is set: name=value ("form" style, exploded); a text map as one
// name[key]=value pair per entry, keys in byte order ("deepObject" style).
template <class C>
void AddQuery(Query& query, std::string_view name, const std::optional<typename C::type>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<typename C::type, TextMap>) {
    for (const auto& [key, value] : *v) query.Add(std::string(name) + "[" + key + "]", value);
  } else {
    query.Add(std::string(name), C::ToText(*v));
  }
}

// ---- replies ----

// The members every reply record has.
struct ResponseBase {
  std::string Body;                          // the whole reply body
  std::optional<HttpResponse> HTTPResponse;  // status, reason and headers (its body moved to Body)
  // A listed error status whose body did not decode as its record: why. The typed member is
  // then absent and Body holds the bytes.
  std::optional<Error> DecodeError;

  // "200 OK" (the status line's code and reason as received), or empty without a reply.
  std::string Status() const;
  // The status code, or 0 without a reply.
  int StatusCode() const { return HTTPResponse ? HTTPResponse->status : 0; }
  // True when the first Content-Type header contains "json" (in lower case).
  bool HasJSONContentType() const;
};

// Moves response into out: its body into Body, the rest into HTTPResponse.
void TakeReply(ResponseBase& out, HttpResponse response);

// Decodes out.Body as one C value into member. A success status fails with the decoding error;
// an error status keeps the reply and records the error in out.DecodeError.
template <class C, class M>
Status DecodeReply(ResponseBase& out, std::optional<M>& member) {
  auto decoded = Decode<C>(out.Body);
  if (decoded) {
    member = *std::move(decoded);
    return {};
  }
  if (out.StatusCode() >= 400) {
    out.DecodeError = decoded.error();
    return {};
  }
  return decoded.error();
}

}  // namespace tamblo::clients::runtime
