/*
 * Carries the commands' requests to the daemon's local API over loopback HTTP and turns the
 * outcome into a value or a typed error. New finds the daemon through its lock record and fills in
 * the token, address, transports and time limit that the other methods read. Do and DoText
 * exchange whole messages, while DoStream and DoUpload use the streaming transport to pass data on
 * piece by piece. Failures before a reply go through TransportError, and replies outside 200 to
 * 299 become API errors. ResolveID is built on Do and turns what the user typed into an id.
 */
#include "hub/cli/client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "hub/cli/client/files.h"
#include "hub/lockfile/lockfile.h"

namespace tamblo::cli::client {
namespace {

using platform::http::Headers;

using text::EqualsIgnoreCase;

// Sets name to value, replacing every field of that name.
void SetHeader(Headers& headers, const std::string& name, const std::string& value) {
  // Names match without regard to case, so setting "content-type" also removes an existing
  // "Content-Type"; the new field goes to the end.
  std::erase_if(headers, [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
  headers.emplace_back(name, value);
}

// The first JSON value of body.
Result<json::Value> DecodeFirst(std::string_view body) {
  // Extraction from a stream stops after one value, so text after it is ignored: `{"a":1} x`
  // yields `{"a":1}`. An empty body is a parse error.
  std::istringstream in{std::string(body)};
  try {
    json::Value v;
    in >> v;
    return SortKeys(v);
  } catch (const json::Value::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (size_t close = what.find("] "); what.starts_with("[json.") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return errors::Errorf("invalid JSON reply: {}", what);
  }
}

// The APIError of a reply outside 200..299.
Error DecodeAPIError(int status, std::string_view body) {
  std::string message, code;
  std::istringstream in{std::string(body)};
  try {
    json::Value v;
    in >> v;
    // Gives an empty string for a missing or non-string member, so a numeric "code" is ignored
    // rather than throwing.
    auto text = [&](const char* key) {
      return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>()
                                                                    : std::string();
    };
    message = text("message");
    // "message" wins over "error"; a body of `{"error":"Not Found"}` therefore gives the message
    // "Not Found".
    if (message.empty()) message = text("error");
    code = text("code");
  } catch (const json::Value::exception&) {
    // Not JSON (an HTML error page): "API error <status>".
  }
  return NewAPIError(status, std::move(message), std::move(code));
}

// What a failed exchange means to the user: a daemon that took the request but did not answer
// in time is busy, not gone; every other transport failure means nobody is there to talk to.
Error TransportError(const Error& err, std::string_view method, std::string_view path,
                     std::chrono::milliseconds limit) {
  if (errors::Is(err, platform::http::ErrTimeout)) {
    return errors::Make(NoAnswerError{.Method = std::string(method),
                                      .Path = std::string(path),
                                      .Limit = text::FormatDuration(limit)});
  }
  return ErrDaemonNotRunning;
}

// Redirects count as failures too: 304 is outside the range and ends up as an API error.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Rebuilds the value recursively with object members inserted in byte order of their keys; arrays
// keep their order. For example, `{"b":1,"a":[{"d":2,"c":3}]}` becomes
// `{"a":[{"c":3,"d":2}],"b":1}`.
json::Value SortKeys(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(SortKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const auto& k : keys) out[k] = SortKeys(v.at(k));
  return out;
}

// An empty token sends no Authorization field. Extra headers are applied after it through
// SetHeader, so an Authorization entry among them replaces the token's, and of two entries with
// one name the later wins.
platform::http::Headers Client::RequestHeaders(bool extra) const {
  platform::http::Headers headers;
  if (!Token.empty()) headers.emplace_back("Authorization", "Bearer " + Token);
  if (extra) {
    for (const auto& [name, value] : Headers) SetHeader(headers, name, value);
  }
  return headers;
}

// A null body sends none, and a null target means that the content of a successful reply is not
// looked at.
Status Client::Do(std::string_view method, std::string_view path, const json::Value* body,
                  json::Value* target) const {
  platform::http::Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.timeout = Timeout;
  if (body != nullptr) {
    req.body = json::Marshal(*body) + "\n";
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Applied after Content-Type is set, so a configured header of that name replaces the default
  // instead of being sent beside it.
  for (auto& [name, value] : RequestHeaders(/*extra=*/true)) SetHeader(req.headers, name, value);

  // The trace shows method, path and status but leaves out headers and bodies, which keeps the
  // bearer token out of it.
  if (Debug) fmt::print(Trace, "> {} {}\n", method, path);
  auto res = HTTP->Do(Context::Background(), req);
  if (!res) return TransportError(res.error(), method, path, Timeout);
  if (Debug) fmt::print(Trace, "< {} {} {}\n", res->status, method, path);
  if (!IsSuccess(res->status)) return DecodeAPIError(res->status, res->body);
  // Without a target an empty successful reply is fine; with one, the same reply fails in
  // DecodeFirst.
  if (target != nullptr) {
    TAMBLO_ASSIGN_OR_RETURN(*target, DecodeFirst(res->body));
  }
  return OkStatus();
}

// Returns the reply as trimmed text instead of JSON. The client's extra headers are left out here,
// as they are for streams and uploads.
Result<std::string> Client::DoText(std::string_view method, std::string_view path) const {
  platform::http::Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.timeout = Timeout;
  req.headers = RequestHeaders(/*extra=*/false);

  if (Debug) fmt::print(Trace, "> {} {}\n", method, path);
  auto res = HTTP->Do(Context::Background(), req);
  if (!res) return TransportError(res.error(), method, path, Timeout);
  if (Debug) fmt::print(Trace, "< {} {} {}\n", res->status, method, path);
  std::string trimmed(text::TrimSpace(res->body));
  if (IsSuccess(res->status)) return trimmed;

  std::string message;
  std::istringstream in{res->body};
  try {
    json::Value v;
    in >> v;
    // The first non-empty string wins, so `{"message":"","error":"busy"}` gives "busy".
    for (const char* key : {"message", "error"}) {
      if (message.empty() && v.is_object() && v.contains(key) && v[key].is_string()) {
        message = v[key].get<std::string>();
      }
    }
  } catch (const json::Value::exception&) {
  }
  // Unlike DecodeAPIError, this falls back to the body itself, so a plain-text error reaches the
  // user as written.
  if (message.empty()) message = trimmed;
  return NewAPIError(res->status, std::move(message));
}

// Reads a reply line by line and passes those that look like JSON objects to fn. An error from fn
// ends the stream and is what the caller gets back.
Status Client::DoStream(const Context& ctx, std::string_view path, const LineFunc& fn) const {
  StreamRequest req{.method = "GET",
                    .url = BaseURL + std::string(path),
                    .headers = RequestHeaders(/*extra=*/false),
                    .timeout = Timeout};
  // Zero means that no reply head has arrived; on_body relies on on_reply having set this first.
  int status = 0;
  std::string error_body;       // the body of an error reply
  std::string pending;          // the line being received
  std::optional<Error> failed;  // the callback's error
  bool too_long = false;

  auto handle_line = [&](std::string_view line) -> Status {
    // The carriage return goes first, so that a record separator in front of it is then at the end
    // and can be removed as well. A line of `\x1e{"a":1}\r` reaches fn as `{"a":1}`.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.front() == '\x1e') line.remove_prefix(1);
    while (!line.empty() && line.back() == '\x1e') line.remove_suffix(1);
    line = text::TrimSpace(line);
    // Blank lines and anything that does not open an object are skipped without ending the stream.
    if (line.empty() || line.front() != '{') return OkStatus();
    return fn(std::string(line));
  };
  auto on_body = [&](std::string_view piece) -> Status {
    // An error reply is not split into lines; it is collected whole for DecodeAPIError.
    if (!IsSuccess(status)) {
      error_body.append(piece);
      return OkStatus();
    }
    // Pieces may break anywhere. After `{"a":` and then `1}\n{"b"`, the line `{"a":1}` has been
    // handled and `{"b"` waits in pending.
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      pending.append(nl == std::string_view::npos ? piece : piece.substr(0, nl));
      // Checked before looking at whether the line has ended, so a line that never gets its
      // newline cannot grow pending without bound.
      if (pending.size() > kMaxStreamLine) {
        too_long = true;
        return errors::New("stream line longer than 1 MiB");
      }
      if (nl == std::string_view::npos) break;
      piece.remove_prefix(nl + 1);
      auto s = handle_line(pending);
      pending.clear();
      if (!s) {
        failed = s.error();
        return s;
      }
    }
    return OkStatus();
  };
  auto on_reply = [&](const StreamReply& r) -> Status {
    status = r.status;
    return OkStatus();
  };

  Status result = Streams->Do(ctx, req, on_reply, on_body);
  // The callback's error comes first, ahead of the context check, so it is not lost when the
  // context has ended as well.
  if (failed) return *failed;
  if (!result) {
    // A stream the caller ended (its deadline, an interrupt) is complete.
    if (ctx.Done()) return OkStatus();
    if (too_long) return result.error();
    if (status == 0) return TransportError(result.error(), "GET", path, Timeout);
    // A broken error reply is not returned here; it falls through, and what arrived of its body is
    // decoded below.
    if (IsSuccess(status)) return result.error();  // the reply broke off
  }
  if (!IsSuccess(status)) return DecodeAPIError(status, error_body);
  // The last line may lack its newline. This is reached on a completed stream; one ended by the
  // caller returns earlier and drops its partial line.
  if (!pending.empty()) return handle_line(pending);
  return OkStatus();
}

// Sends one file as a multipart form. A writer thread puts the form into one end of a socket pair
// while the request's body callback reads the other, so the pair's buffer sets the pace between
// disk and network.
Status Client::DoUpload(std::string_view method, std::string_view path, std::string_view field_name,
                        const std::string& file_path, json::Value* target,
                        const UploadProgress& progress) const {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::SysError("open", file_path, errno);
  struct stat info {};
  // The size serves progress reporting alone; if it cannot be read, progress reports 0 of 0 and
  // the upload still goes ahead.
  const int64_t file_size = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;

  // The form is written by a task of its own into a pipe that the request reads from, so the
  // file is never held in memory.
  // A socket pair rather than a pipe: a write after the request side has closed its end fails
  // with EPIPE instead of raising SIGPIPE.
  int pipe_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_fds) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fs::SysError("pipe", file_path, e);
  }
  const std::string boundary = random::Hex(30);
  std::string file_name = file_path;
  // The form carries the last path component: "/tmp/a.mp4" is sent as "a.mp4".
  if (size_t slash = file_name.find_last_of('/'); slash != std::string::npos) {
    file_name.erase(0, slash + 1);
  }
  // Quotes and backslashes get a backslash, and line breaks are dropped, because either could end
  // the quoted value or the header line early: `a"b` becomes `a\"b`.
  auto escape = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\r' || c == '\n') continue;
      out += c;
    }
    return out;
  };
  std::string head = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"" +
                     escape(std::string(field_name)) + "\"; filename=\"" + escape(file_name) +
                     "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the file's content.
  std::string tail = "\r\n--" + boundary + "--\r\n";

  std::mutex mu;
  std::optional<Error> writer_error;  // guarded by mu
  auto writer_failed = [&]() -> std::optional<Error> {
    std::lock_guard lock(mu);
    return writer_error;
  };
  // The thread owns fd and wfd and closes both. It uses other locals by reference, so it must be
  // joined before they go; being declared after them, it is also destroyed before them.
  std::jthread writer([&, fd, wfd = pipe_fds[1]] {
    auto fail = [&](Error err) {
      std::lock_guard lock(mu);
      if (!writer_error) writer_error = std::move(err);
    };
    auto write_all = [&](std::string_view data) -> bool {
      while (!data.empty()) {
        // A send may take part of the data, so the loop goes on with the rest.
        ssize_t n = ::send(wfd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fail(fs::SysError("write", "upload body", errno));
          return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    if (write_all(head)) {
      char buf[64 * 1024];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Recorded before wfd is closed, so the reader finds the error once it sees the end of
          // the data. The closing boundary is left out on this path.
          fail(fs::SysError("read", file_path, errno));
          break;
        }
        if (n == 0) {
          (void)write_all(tail);
          break;
        }
        if (!write_all(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    ::close(fd);
    ::close(wfd);
  });

  const int rfd = pipe_fds[0];
  // Set when the writer's error cut the request short. writer_error alone cannot tell, since
  // closing rfd after an early reply may also make the writer fail.
  bool body_broken = false;
  int64_t body_sent = 0;  // bytes of the form handed to the request so far
  StreamRequest req{.method = std::string(method),
                    .url = BaseURL + std::string(path),
                    .headers = RequestHeaders(/*extra=*/false),
                    .body = [&](char* buf, size_t size) -> Result<size_t> {
                      for (;;) {
                        ssize_t n = ::read(rfd, buf, size);
                        if (n < 0 && errno == EINTR) continue;
                        if (n < 0) return fs::SysError("read", "upload body", errno);
                        // The writer's failure ends the request instead of a short form.
                        if (n == 0) {
                          if (auto err = writer_failed()) {
                            body_broken = true;
                            return *err;
                          }
                        }
                        if (progress && n > 0) {
                          // With a head of 200 bytes and a file of 1000, 700 bytes handed over
                          // report 500; the closing boundary would push the figure past 1000, so
                          // it is clamped there.
                          body_sent += n;
                          // The form's own lines before and after the file are not counted.
                          int64_t file_sent = std::clamp<int64_t>(
                              body_sent - static_cast<int64_t>(head.size()), 0, file_size);
                          progress(file_sent, file_size);
                        }
                        return static_cast<size_t>(n);
                      }
                    }};
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // Uploads take long: a limit below kUploadTimeout is raised to it; no limit stays none.
  req.timeout = Timeout.count() != 0 && Timeout < kUploadTimeout ? kUploadTimeout : Timeout;

  int status = 0;
  std::string body;
  Status result = Streams->Do(
      Context::Background(), req,
      [&](const StreamReply& r) -> Status {
        status = r.status;
        return OkStatus();
      },
      [&](std::string_view piece) -> Status {
        body.append(piece);
        return OkStatus();
      });
  // Unblock a writer still waiting on a full pipe, then wait for it.
  ::close(rfd);
  // Must follow the close above: a writer blocked in send would otherwise keep the join waiting.
  writer.join();

  if (!result) {
    if (body_broken) return *writer_failed();
    // Reports the limit actually used for the upload, which may be higher than the client's own.
    if (status == 0) return TransportError(result.error(), method, path, req.timeout);
    return result.error();
  }
  if (!IsSuccess(status)) return DecodeAPIError(status, body);
  if (target != nullptr) {
    TAMBLO_ASSIGN_OR_RETURN(*target, DecodeFirst(body));
  }
  return OkStatus();
}

// Fetches the list once and goes over it twice, so that an exact id wins even when another item
// bears the same text as its name.
Result<std::string> Client::ResolveID(std::string_view list_path, std::string_view text,
                                      std::string_view name_key, std::string_view list_hint) const {
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(Do("GET", list_path, nullptr, &list));
  if (!list.is_array()) return errors::Errorf("invalid JSON reply: {} is not a list", list_path);
  for (const auto& item : list) {
    if (item.is_object() && item.contains("id") && item["id"].is_string() &&
        item["id"].get<std::string>() == text) {
      return std::string(text);
    }
  }
  std::vector<std::string> ids, candidates;
  const std::string key(name_key);
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    std::string name;
    if (item.contains(key) && item[key].is_string()) name = item[key].get<std::string>();
    // Names match without regard to case, so "front door" finds "Front Door". A missing name
    // counts as empty and matches nothing but empty text.
    if (!text::EqualsIgnoreCaseUnicode(name, text)) continue;
    std::string id =
        item.contains("id") && item["id"].is_string() ? item["id"].get<std::string>() : "";
    ids.push_back(id);
    candidates.push_back(fmt::format("{} ({})", id, name));
  }
  if (ids.size() == 1) return ids.front();
  // Several matches are an error listing candidates in the form "id (name)", rather than a silent
  // pick of the first.
  if (ids.size() > 1) {
    return errors::Make(AmbiguousNameError{.Name = std::string(text), .Candidates = candidates});
  }
  return errors::Make(
      NameNotFoundError{.Name = std::string(text), .ListHint = std::string(list_hint)});
}

// Needs a readable lock record with a nonzero port that is not stale; otherwise the daemon counts
// as not running. No request is sent to check.
Result<Client> New(const utils::FileManager& files, const TokenLoader& token_loader) {
  TAMBLO_ASSIGN_OR_RETURN(std::string dir, lockfile::DaemonDir(files));
  lockfile::ReadResult record = lockfile::Read(dir);
  if (!record.ok() || record.info.Port == 0 || lockfile::IsStale(dir)) {
    return ErrDaemonNotRunning;
  }
  Client c;
  c.Token = utils::GetenvFallback("TAMBLO_TOKEN", "WKX_HUB_TOKEN");
  // The loader is asked when the environment gives no token. Its failure is not an error here: the
  // token stays empty and requests go out without Authorization.
  if (c.Token.empty() && token_loader) {
    if (auto token = token_loader()) c.Token = *token;
  }
  c.BaseURL = fmt::format("http://127.0.0.1:{}", record.info.Port);
  c.HTTP = platform::http::NewClient();
  c.Streams = NewStreamClient();
  c.Timeout = kRequestTimeout;
  return c;
}

}  // namespace tamblo::cli::client
