#include "platform/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/httpclient/curl.h"

namespace tamblo::platform::http {

const Error ErrTimeout = errors::New("request timed out");
const Error ErrNetwork = errors::New("network error");
const Error ErrResponseTooLarge = errors::New("response body too large");

namespace {

using curl::EasyDeleter;
using curl::GlobalInit;
using curl::MultiDeleter;
using curl::SlistDeleter;

using text::EqualsIgnoreCase;

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0') continue;
    return false;
  }
  return true;
}

// A header value may not carry line breaks (they would start a header of the caller's making)
// or NUL bytes.
bool IsSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Where the body goes, and how much of it may come.
struct Sink {
  Response* res;
  size_t max_bytes;  // 0: no limit
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->max_bytes != 0 && n > sink->max_bytes - sink->res->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->res->body.append(data, n);
  return n;
}

// The reason phrase of a status line ("HTTP/1.1 503 Busy Now" -> "Busy Now"): what follows
// the version and the code; empty when there is none (as in HTTP/2).
std::string_view ReasonPhrase(std::string_view status_line) {
  std::string_view rest = status_line;
  for (int field = 0; field < 2; ++field) {
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return {};
    rest.remove_prefix(space + 1);
  }
  return TrimOWS(rest);
}

// Called once per received header line, status lines included. Every status line starts a new
// header block (interim 1xx answers, a proxy's CONNECT answer), so only the final one is kept.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* res = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    res->headers.clear();
    res->reason = ReasonPhrase(line);
    return size * count;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous field.
    if (!res->headers.empty()) {
      std::string_view more = TrimOWS(line);
      if (!more.empty()) {
        res->headers.back().second.append(" ").append(more);
      }
    }
    return size * count;
  }
  line = TrimOWS(line);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    res->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(TrimOWS(line.substr(colon + 1))));
  }
  return size * count;
}

// The reader of a streamed body and the first error it gave.
struct Source {
  const Request::BodySource* body;
  std::optional<Error> error;
};

size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  auto n = source->body->read(buf, size * count);
  if (!n) {
    source->error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

class CurlClient : public Client {
 public:
  Result<Response> Do(const Context& ctx, const Request& req) override;
};

Result<Response> CurlClient::Do(const Context& ctx, const Request& req) {
  const std::string where = req.method + " " + RedactURL(req.url);
  auto fail = [&](auto&&... why) { return errors::Errorf("{}: {}", where, why...); };

  if (auto st = GlobalInit(); !st) return fail(st.error());
  if (!IsToken(req.method)) return fail("invalid method");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || !IsSafeHeaderValue(value)) {
      // The value is not repeated: it may be a credential.
      return errors::Errorf("{}: invalid header field {:?}", where, name);
    }
  }
  if (ctx.Done()) return fail(ctx.Err().error());

  // Declared before the handles that point at them, so they outlive those handles.
  Response res;
  Sink sink{&res, req.max_response_bytes};
  Source source{req.body_source ? &*req.body_source : nullptr, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("failed to create a libcurl handle");
  CURL* h = easy.get();

  // Header list: the caller's fields in order, then blank overrides that keep libcurl from
  // adding fields of its own the caller did not ask for.
  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)header_list.release();  // head is the same list, grown by one
    header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (EqualsIgnoreCase(name, "Content-Type")) has_content_type = true;
    if (EqualsIgnoreCase(name, "Expect")) has_expect = true;
    // libcurl sends "Name;" as a field with an empty value; "Name:" would remove it.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return fail("out of memory");
    }
  }

  const bool sends_body = !req.body.empty() || req.body_source || req.method == "POST" ||
                          req.method == "PUT" || req.method == "PATCH";
  if (sends_body) {
    if (!has_content_type && !append("Content-Type:")) return fail("out of memory");
    // No 100-continue round trip: the body follows the header at once.
    if (!has_expect && !append("Expect:")) return fail("out of memory");
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only the web protocols, also after a redirect: a URL handed over by a peer must not make us
  // read local files or speak other protocols.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &res);
  // An empty proxy disables proxies, the environment's included.
  curl_easy_setopt(h, CURLOPT_PROXY, req.proxy ? req.proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_source->size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  auto code = curl::RunTransfer(multi.get(), h, ctx);
  if (!code) return fail(code.error());
  if (source.error) return fail(*source.error);
  if (sink.too_large) {
    return errors::Errorf(
        "{}: {}", where,
        errors::WithCause(fmt::format("response body larger than {} bytes", req.max_response_bytes),
                          ErrResponseTooLarge));
  }
  if (*code != CURLE_OK) return fail(curl::TransferError(*code, errbuf));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::shared_ptr<Client> NewClient() { return std::make_shared<CurlClient>(); }

std::string RedactURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t host_start = scheme_end + 3;
  size_t authority_end = url.find('/', host_start);
  std::string_view authority =
      url.substr(host_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                     : authority_end - host_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host_start));
  out.append(url.substr(host_start + at + 1));
  return out;
}

}  // namespace tamblo::platform::http
