/*
 * Carries out one streamed HTTP exchange: Do sets up a libcurl handle from the request, runs it
 * with RunTransfer and picks the error to return. The libcurl callbacks share a Transfer on Do's
 * stack; OnHeader gathers the reply's headers, OnBody passes pieces on and OnRead pulls the
 * request body. Status and headers go out through Transfer::Reply at the end of the final header
 * block or, failing that, before the first body piece or after the transfer. A callback's error is
 * parked in callback_error while libcurl is merely told to stop, so Do looks there first.
 */
#include "platform/httpclient/stream.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/httpclient/curl.h"

namespace tamblo::platform::http {
namespace {

using platform::http::curl::EasyDeleter;
using platform::http::curl::GlobalInit;
using platform::http::curl::MultiDeleter;
using platform::http::curl::SlistDeleter;

// Header names and values that could not be sent as one header line.
bool IsSafeHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and are refused by the first test too.
    if (c <= ' ' || c == ':' || c == 0x7F) return false;
  }
  // The explicit length 3 keeps the NUL in the set. CR or LF would begin another header line, and
  // a NUL would cut the line short when append passes it on as a C string.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Points into Do's arguments and is handed to libcurl by address, so it must stay in place until
// the transfer is over.
struct Transfer {
  CURL* easy = nullptr;
  const StreamRequest* req = nullptr;
  const std::function<Status(const StreamReply&)>* on_reply = nullptr;
  const std::function<Status(std::string_view)>* on_body = nullptr;
  StreamReply reply;
  bool replied = false;
  std::optional<Error> callback_error;  // the first error of a callback or the body source

  // Hands the status and headers over once, before the first body piece.
  bool Reply() {
    if (replied) return !callback_error;
    // Set before on_reply runs, so a failing on_reply is not called again; later calls just return
    // false.
    replied = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    curl_off_t length = -1;
    // libcurl reports -1 for an unknown length, which leaves content_length empty.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      reply.content_length = static_cast<int64_t>(length);
    }
    if (*on_reply) {
      if (auto s = (*on_reply)(reply); !s) callback_error = s.error();
    }
    return !callback_error;
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so an interim block's headers are dropped: after a 100 and
    // then a 200, only the 200's headers remain.
    t->reply.headers.clear();
    return size * count;
  }
  std::string_view trimmed = text::TrimSpace(line);
  if (trimmed.empty()) {
    // The end of a header block; interim (1xx) blocks are followed by another one.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed here, so a 3xx counts as final as well. Returning 0, fewer bytes
    // than were offered, makes libcurl abort the transfer.
    if (status >= 200 && !t->Reply()) return 0;
    return size * count;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->reply.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                  std::string(text::TrimSpace(trimmed.substr(colon + 1))));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->Reply()) return CURL_WRITEFUNC_ERROR;
  if (*t->on_body) {
    if (auto s = (*t->on_body)(std::string_view(data, size * count)); !s) {
      t->callback_error = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * count;
}

size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->req->body(buf, size * count);
  if (!n) {
    t->callback_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  // Passed back unchanged, so a 0 from the source tells libcurl that the upload is complete.
  return *n;
}

class CurlStreamClient final : public StreamClient {
 public:
  explicit CurlStreamClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  Status Do(const Context& ctx, const StreamRequest& req,
            const std::function<Status(const StreamReply&)>& on_reply,
            const std::function<Status(std::string_view)>& on_body) override;

 private:
  const std::string ca_file_;  // empty: the system's authorities
};

Status CurlStreamClient::Do(const Context& ctx, const StreamRequest& req,
                            const std::function<Status(const StreamReply&)>& on_reply,
                            const std::function<Status(std::string_view)>& on_body) {
  const std::string where = req.method + " " + platform::http::RedactURL(req.url);
  auto fail = [&](auto&&... why) { return errors::Errorf("{}: {}", where, why...); };
  TAMBLO_RETURN_IF_ERROR(GlobalInit());
  if (ctx.Done()) return fail(ctx.Err().error());

  Transfer t;
  t.req = &req;
  t.on_reply = &on_reply;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append = [&](const std::string& line) {
    // Returns the head of the list, which is the same node once the list has one. The owner must
    // therefore release it before reset, or it would free the very list it is given. On failure
    // the old list stays owned and is freed as usual.
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)header_list.release();
    header_list.reset(head);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!IsSafeHeader(name, value))
      return errors::Errorf("{}: invalid header field {}", where, text::Quote(name));
    // libcurl sends a header with an empty value only when it is written as "Name;", while "Name:"
    // would suppress the header.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // Suppresses the "Expect: 100-continue" that libcurl may add to an upload, and with it the wait
  // for the server's go-ahead.
  if (req.body && !append("Expect:")) return fail("out of memory");

  // Declared after t, errbuf and header_list so that it is destroyed before them: libcurl keeps
  // pointers to all three, not copies.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("failed to create a libcurl handle");
  CURL* h = easy.get();
  t.easy = h;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would not suit a client used from
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.stall_timeout.count() > 0) {
    // Less than 1 byte per second for stall_timeout seconds ends the transfer as
    // CURLE_OPERATION_TIMEDOUT, which TransferError reports as ErrTimeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout.count()));
  }
  if (req.body) {
    // An upload of unknown length: sent chunked.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // CURLOPT_UPLOAD already makes the request a PUT; this replaces just the method word and
    // leaves the upload behaviour alone.
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    // Setting only the method word to HEAD would leave libcurl waiting for the body that
    // Content-Length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  auto code = platform::http::curl::RunTransfer(multi.get(), h, ctx);
  // Comes first because a stopped callback also surfaces as a libcurl code such as
  // CURLE_WRITE_ERROR, which would hide the caller's own error.
  if (t.callback_error) return *t.callback_error;
  if (!code) return fail(code.error());
  if (*code != CURLE_OK) return fail(platform::http::curl::TransferError(*code, errbuf));
  // A reply without a body (204, HEAD) still gets its status through.
  if (!t.Reply()) return *t.callback_error;
  return OkStatus();
}

}  // namespace

std::shared_ptr<StreamClient> NewStreamClient(std::string ca_file) {
  return std::make_shared<CurlStreamClient>(std::move(ca_file));
}

}  // namespace tamblo::platform::http
