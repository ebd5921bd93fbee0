/*
 * Carries a call from its parts to a reply: BuildRequest makes the request, ClientBase::Send runs
 * the editors over it and hands it to the sender, and TakeReply splits what comes back for the
 * typed layer. Setup has to succeed before the first Send, because it guarantees that there is a
 * sender. HTTPSender is the default one and maps each request to one exchange of the platform's
 * HTTP client.
 */
#include "hub/clients/runtime/client.h"

#include "base/text.h"

namespace tamblo::clients::runtime {

namespace http = platform::http;
namespace url = platform::url;

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void Request::SetHeader(std::string_view name, std::string value) {
  // Erasing first makes a later "authorization" replace an earlier "Authorization"; the new header
  // goes to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return text::EqualsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> sender) {
  return [sender = std::move(sender)](ClientBase& c) -> Status {
    // A later WithHTTPClient replaces an earlier one, whereas editors accumulate.
    c.sender_ = sender;
    return {};
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](ClientBase& c) -> Status {
    c.editors_.push_back(editor);
    return {};
  };
}

Status ClientBase::Setup(std::string server, const std::vector<ClientOption>& options) {
  server_ = std::move(server);
  for (const auto& option : options) TAMBLO_RETURN_IF_ERROR(option(*this));
  if (!server_.ends_with('/')) server_ += '/';
  if (!sender_) sender_ = NewHTTPSender();
  return {};
}

Result<HttpResponse> ClientBase::Send(const Context& ctx, Request request,
                                      const Editors& editors) const {
  request.context = ctx;
  for (const auto& editor : editors_) TAMBLO_RETURN_IF_ERROR(editor(ctx, request));
  // Running last, the call's own editors see and can override what the client's editors set.
  for (const auto& editor : editors) TAMBLO_RETURN_IF_ERROR(editor(ctx, request));
  return sender_->Do(request);
}

Result<Request> BuildRequest(std::string_view server, std::string_view method,
                             std::string_view path, const std::optional<Query>& query,
                             std::optional<RequestBody> body) {
  TAMBLO_ASSIGN_OR_RETURN(url::URL base, url::Parse(server));
  // With its leading "/" the path would resolve from the host's root and lose the base address's
  // own path, so "/v1/x" becomes "./v1/x".
  std::string relative = path.starts_with('/') ? "." + std::string(path) : std::string(path);
  TAMBLO_ASSIGN_OR_RETURN(url::URL ref, url::Parse(relative));
  url::URL target = url::ResolveReference(base, ref);
  if (query) target.raw_query = query->Encode();
  Request out;
  out.method = std::string(method);
  out.url = target.String();
  if (body) {
    // Set before any editor runs, so an editor can still replace it.
    out.headers.emplace_back("Content-Type", std::move(body->content_type));
    out.body = std::move(body->bytes);
  }
  return out;
}

std::string ResponseBase::Status() const {
  if (!HTTPResponse) return "";
  if (HTTPResponse->reason.empty()) return std::to_string(HTTPResponse->status);
  return std::to_string(HTTPResponse->status) + " " + HTTPResponse->reason;
}

bool ResponseBase::HasJSONContentType() const {
  if (!HTTPResponse) return false;
  auto type = HTTPResponse->Header("Content-Type");
  // A substring match also accepts types such as "application/problem+json"; it is case-sensitive,
  // so "application/JSON" does not count.
  return type && type->find("json") != std::string::npos;
}

void TakeReply(ResponseBase& out, HttpResponse response) {
  out.Body = std::move(response.body);
  // A moved-from string has no specified content; clearing it makes sure HTTPResponse holds an
  // empty body.
  response.body.clear();
  out.HTTPResponse = std::move(response);
}

namespace {

class HTTPSender : public HttpRequestDoer {
 public:
  HTTPSender(SenderOptions options, std::shared_ptr<http::Client> client)
      : options_(std::move(options)), client_(std::move(client)) {}

  Result<HttpResponse> Do(const Request& request) override {
    http::Request out{.method = request.method,
                      .url = request.url,
                      .headers = request.headers,
                      .body = request.body.value_or(std::string()),
                      .timeout = options_.timeout,
                      .proxy = options_.proxy,
                      .verify_tls = true,
                      .ca_file = options_.ca_file};
    return client_->Do(request.context, out);
  }

 private:
  const SenderOptions options_;
  const std::shared_ptr<http::Client> client_;
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewHTTPSender(SenderOptions options,
                                               std::shared_ptr<http::Client> client) {
  // A zero or negative limit falls back to the default of 60 seconds.
  if (options.timeout.count() <= 0) options.timeout = SenderOptions{}.timeout;
  if (!client) client = http::NewClient();
  return std::make_shared<HTTPSender>(std::move(options), std::move(client));
}

}  // namespace tamblo::clients::runtime
