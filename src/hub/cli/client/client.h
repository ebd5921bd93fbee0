// The client of the daemon's local REST API, as every management command uses it.
//
//   TAMBLO_ASSIGN_OR_RETURN(Client c, client::New(*file_manager, client::LoadToken(*fm)));
//   json::Value devices;
//   TAMBLO_RETURN_IF_ERROR(c.Do("GET", client::APIPath({"devices"}), nullptr, &devices));
//   TAMBLO_ASSIGN_OR_RETURN(std::string id, c.ResolveID(client::APIPath({"devices"}),
//                                                       "Front door", "name",
//                                                       "tamblo cameras list"));
//   TAMBLO_RETURN_IF_ERROR(c.Do("DELETE", client::APIPath({"devices", id})));
//
// New finds the daemon through the lock record in the daemon folder (lockfile::DaemonDir): the
// record's port, bound by a daemon that still holds the lock, gives the base URL
// "http://127.0.0.1:<port>". The CLI token comes from TAMBLO_TOKEN, else WKX_HUB_TOKEN, else the
// token loader (the stored credentials); it is sent as "Authorization: Bearer <token>".
//
// Failures come back as the error kinds of errors.h: ErrDaemonNotRunning when there is no
// daemon to talk to (no record, port 0, lock not held, connection refused or reset),
// ErrDaemonNoAnswer when a daemon took the request but did not answer within the time limit,
// APIError for a reply outside 200..299, AmbiguousNameError / NameNotFoundError from
// ResolveID; anything else (a reply that does not decode, a file that cannot be opened) is a
// plain error. Nothing is retried.
//
// Request paths come from APIPath (path.h), which keeps every ID one segment of the path.
//
// A Client is built once per command and used by that command's thread; DoUpload runs one
// background task of its own for the length of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hub/cli/client/errors.h"
#include "hub/utils/file_manager.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/stream.h"

namespace tamblo::cli::client {

// The streaming transfers of the command line (downloads and uploads of any size).
using platform::http::BodySource;
using platform::http::NewStreamClient;
using platform::http::StreamClient;
using platform::http::StreamReply;
using platform::http::StreamRequest;

// The limit of one request, reply body included.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);
// The least limit of an upload (a shorter client limit is raised to this).
inline constexpr std::chrono::milliseconds kUploadTimeout = std::chrono::seconds(600);
// The longest line DoStream accepts.
inline constexpr size_t kMaxStreamLine = 1 << 20;

// Gives the stored CLI token; an error means "no token" (New does not report it).
using TokenLoader = std::function<Result<std::string>()>;

// Called with the bytes of one JSON object of a line stream; an error ends the stream.
using LineFunc = std::function<Status(std::string_view line)>;

// Called on the calling thread as an upload's file goes out: bytes of the file sent so far and
// the file's size.
using UploadProgress = std::function<void(int64_t sent, int64_t total)>;

class Client {
 public:
  // "http://127.0.0.1:<port>"; request paths ("/api/v1/devices") are appended to it.
  std::string BaseURL;
  // Buffered exchanges (Do, DoText, the analytics event).
  std::shared_ptr<platform::http::Client> HTTP;
  // Streamed exchanges (DoStream, DoUpload, downloads).
  std::shared_ptr<StreamClient> Streams;
  // The limit of a whole request on HTTP and Streams; zero means no limit.
  std::chrono::milliseconds Timeout = kRequestTimeout;
  // The CLI token; empty sends no Authorization header.
  std::string Token;
  // Print "> METHOD path" and "< status METHOD path" for every Do on Trace.
  bool Debug = false;
  std::FILE* Trace = stderr;
  // Extra request headers of Do, replacing same-named ones (X-Tamblo-Client: cli).
  std::map<std::string, std::string> Headers;

  // Sends method path with body as JSON (HTML characters escaped, a line feed after it; no body
  // when null) and decodes the first JSON value of a 2xx reply into target (when not null), as
  // a free-form value: object members in ascending byte order of their keys.
  Status Do(std::string_view method, std::string_view path, const json::Value* body = nullptr,
            json::Value* target = nullptr) const;

  // Sends method path without a body and gives the 2xx reply's text with surrounding white
  // space removed. An error reply's message is its "message", else "error", else its text.
  Result<std::string> DoText(std::string_view method, std::string_view path) const;

  // GETs path under ctx and hands every line of the reply that is a JSON object (record
  // separators 0x1E and white space around it removed) to fn, as it arrives. Lines other than
  // objects are skipped; a line over kMaxStreamLine fails. The end of ctx ends the stream without
  // an error.
  Status DoStream(const Context& ctx, std::string_view path, const LineFunc& fn) const;

  // Sends the file at file_path as the one part field_name of a multipart form (its file name
  // the last element of the path, type application/octet-stream), streamed from disk, with a
  // limit of at least kUploadTimeout; decodes a 2xx reply into target (when not null). A file
  // that cannot be opened fails before anything is sent. progress, when given, is told how much
  // of the file has been sent after every piece.
  Status DoUpload(std::string_view method, std::string_view path, std::string_view field_name,
                  const std::string& file_path, json::Value* target = nullptr,
                  const UploadProgress& progress = {}) const;

  // The ID of the item of the list at list_path named by text: an item whose "id" equals text
  // exactly, else the one item whose name_key value equals text ignoring letter case. More than
  // one: AmbiguousNameError; none: NameNotFoundError naming list_hint.
  Result<std::string> ResolveID(std::string_view list_path, std::string_view text,
                                std::string_view name_key, std::string_view list_hint) const;

  // The headers Do sends besides Content-Type: the bearer token, then Headers.
  platform::http::Headers RequestHeaders(bool extra) const;
};

// Finds the daemon and builds its client: the lock record of lockfile::DaemonDir(files) must name a
// non-zero port and its lock must be held, else ErrDaemonNotRunning (the folder's own error is
// returned unchanged). token_loader may be empty.
Result<Client> New(const utils::FileManager& files, const TokenLoader& token_loader);

// Writes rows under header, aligned in columns two blanks apart (the last cell of a line
// unpadded), one line each.
void RenderTable(std::FILE* out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows);

// Writes value as JSON with two-blank indentation, "<", ">" and "&" escaped, and a final line
// feed. Fails only when the stream cannot be written.
Status RenderJSON(std::FILE* out, const json::Value& value);
// The text RenderJSON writes.
std::string IndentJSON(const json::Value& value);

// value with the members of every object in ascending byte order of their keys, the order of a
// free-form object (replies decoded by Do come in this order already).
json::Value SortKeys(const json::Value& value);

}  // namespace tamblo::cli::client
