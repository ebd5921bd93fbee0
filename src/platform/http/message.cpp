/*
 * Holds the bodies of the header map, the server request and response, and the header checks
 * behind them. A request is built by splitting and decoding its target once, so later lookups only
 * read stored strings. A response gathers status, headers and body in memory until Flush hands
 * them to the connection's sink, if it has one: first the head through Commit, then the pending
 * body as a chunk.
 */
#include "platform/http/message.h"

#include <algorithm>

#include "base/text.h"
#include "platform/http/internal.h"

namespace tamblo::platform::http {

std::string_view HeaderMap::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

// The returned view points into fields_, so it must not be used after a field is changed, added or
// removed.
std::optional<std::string_view> HeaderMap::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (text::EqualsIgnoreCase(n, name)) out.emplace_back(v);
  }
  return out;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return text::EqualsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  // The first match keeps its place and its spelling. With A:1, B:2, a:3, setting "a" to 9 leaves
  // A:9, B:2; the search for duplicates starts after the first match so that it survives.
  first->second.assign(value);
  fields_.erase(
      std::remove_if(std::next(first), fields_.end(),
                     [&](const Field& f) { return text::EqualsIgnoreCase(f.first, name); }),
      fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualsIgnoreCase(f.first, name); });
}

Result<RequestBody> ServerRequest::LargeBody() const {
  // A stored error counts as set and is returned as it is, so a failed read is not mistaken for an
  // empty body.
  if (large_body_) return *large_body_;
  return RequestBody::FromString(body_);
}

Result<ServerRequest> ServerRequest::Make(std::string method, std::string_view target) {
  ServerRequest req;
  req.method_ = std::move(method);
  req.target_ = std::string(target);
  if (target.starts_with('/')) {
    size_t q = target.find('?');
    // Without a "?", q is npos and substr takes the whole target. "/a%20b?x=1" gives raw path
    // "/a%20b", query "x=1" and decoded path "/a b". Splitting comes before decoding, so an
    // escaped "%3F" stays part of the path.
    req.raw_path_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query_ = std::string(target.substr(q + 1));
    auto path = url::PathUnescape(req.raw_path_);
    if (!path) return errors::Wrap(path.error(), "invalid request path");
    req.path_ = std::move(*path);
  } else if (target == "*") {
    req.raw_path_ = req.path_ = "*";
  } else {
    auto parsed = url::Parse(target);
    if (!parsed) return errors::Wrap(parsed.error(), "invalid request target");
    if (!parsed->IsAbs() || parsed->host.empty()) {
      return errors::Errorf("invalid request target {}", text::Quote(target));
    }
    // An absolute URL may have no path; "/" stands in for it in both forms.
    req.path_ = parsed->path.empty() ? "/" : parsed->path;
    req.raw_path_ = parsed->path.empty() ? "/" : parsed->EscapedPath();
    req.raw_query_ = parsed->raw_query;
  }
  url::URL query_holder;
  query_holder.raw_query = req.raw_query_;
  req.query_ = query_holder.Query();
  return req;
}

std::string_view ServerRequest::Param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return {};
}

ServerResponse::ServerResponse() = default;
ServerResponse::~ServerResponse() = default;
ServerResponse::ServerResponse(ServerResponse&&) noexcept = default;
ServerResponse& ServerResponse::operator=(ServerResponse&&) noexcept = default;

Status ServerResponse::Flush() {
  if (sink_ == nullptr) {
    committed_ = true;
    return OkStatus();
  }
  if (!committed_) {
    // Set before the call, so a failed Commit is not tried again by a later Flush.
    committed_ = true;
    TAMBLO_RETURN_IF_ERROR(sink_->Commit(*this));
  }
  // A zero-length chunk would mark the end of a chunked body, so nothing is sent for an empty one.
  if (body_.empty()) return OkStatus();
  // The piece leaves body_ before it is sent; if WriteChunk fails, it is not kept for another try.
  std::string piece = std::move(body_);
  body_.clear();
  return sink_->WriteChunk(piece);
}

void ServerResponse::Text(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", std::string(text));
}

void ServerResponse::JSON(int status, const json::Value& value) {
  Data(status, "application/json; charset=utf-8", json::Marshal(value));
}

// Replaces whatever was written before; an empty content_type leaves an earlier Content-Type in
// place.
void ServerResponse::Data(int status, std::string_view content_type, std::string bytes) {
  status_ = status;
  if (!content_type.empty()) headers_.Set("Content-Type", content_type);
  body_ = std::move(bytes);
}

void ServerResponse::Redirect(int status, std::string_view location) {
  status_ = status;
  headers_.Set("Location", location);
  body_.clear();
}

namespace internal {

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Replaces byte for byte, NUL included, so the length stays the same.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    // Explicit ASCII ranges do not depend on the locale, and bytes above 0x7f fail whether char is
    // signed or not.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kSpecials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace internal
}  // namespace tamblo::platform::http
