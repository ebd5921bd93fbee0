// Files as replies: from a folder on disk, from a tree built into the executable, and the
// fallback of a single-page application.
//
//   http::FileServerOptions opts{.not_found = [&router](auto& req, auto& resp) {
//     router.ServeNoRouteHandler(req, resp);
//   }};
//   router.Files("/snapshots", http::FileServer(snapshots_dir, opts));  // GET, HEAD
//   router.Files("/assets", http::EmbeddedFileServer(kDashboard, "assets"));
//   router.NoRoute(http::SinglePageApp(kDashboard));
//
// Every file reply follows the standard rules: "Content-Type" from the name's extension (or,
// for unknown extensions, from the first bytes), "Accept-Ranges: bytes", a single byte range
// ("Range: bytes=0-99", "bytes=100-", "bytes=-100") answered 206 with "Content-Range" or 416
// when it lies past the end (a request for several ranges gets the whole content), and for
// files with a modification time "Last-Modified", "If-Modified-Since" (304) and "If-Range".
// HEAD gets the headers of GET, "Content-Length" included, without the body.
//
// A request names a file only below its folder or tree: the path is split on "/", empty and "."
// segments are skipped, and a ".." segment (also one sent encoded as "%2e%2e") or a NUL byte
// makes the file missing. Folders are missing too: nothing lists a folder.
//
// Handlers built here keep no state between requests and may serve requests concurrently.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/http/message.h"
#include "platform/http/router.h"

namespace tamblo::platform::http {

// The media type of an extension with its dot (".css" -> "text/css; charset=utf-8"), ignoring
// ASCII case; empty when the extension is not known.
std::string_view ContentTypeByExtension(std::string_view ext);
// The extension of a file name: from the last "." after the last "/", the dot included; empty
// when there is none.
std::string_view Extension(std::string_view name);
// The media type that the first bytes of data suggest: a few binary signatures (images, PDF,
// archives, video, fonts), HTML and XML texts, "text/plain; charset=utf-8" for text and
// "application/octet-stream" otherwise.
std::string_view DetectContentType(std::string_view data);

// Replies to req with content under the rules above; name gives the media type when
// "Content-Type" is not set yet, modified the time for "Last-Modified" and the conditional
// headers. Sets the status (200, 206, 304 or 416) in every case.
void ServeContent(const ServerRequest& req, ServerResponse& resp, std::string_view name,
                  std::string_view content, std::optional<Time> modified = std::nullopt);

// Replies to req with the regular file at path (read when the request is answered, only the
// range asked for). Returns false, leaving the response untouched, when path names no regular
// file that can be opened. The caller decides which paths may be served.
bool ServeFile(const ServerRequest& req, ServerResponse& resp, const std::filesystem::path& path);

struct FileServerOptions {
  // The catch-all parameter that holds the file's path below the folder.
  std::string param = std::string(kFilePathParam);
  // Runs for a missing file with the status already set to 404; without one the reply is 404
  // with an empty body.
  Handler not_found;
};

// A handler serving the files below root, the file named by the route's catch-all parameter
// (register it with Files(prefix, ...)).
Handler FileServer(std::filesystem::path root, FileServerOptions options = {});

// One file of a tree built into the executable. The bytes are not copied and must outlive every
// router that serves them (generated tables are static data).
struct EmbeddedFile {
  std::string_view data;
  // The media type; empty: from the extension, else from the first bytes.
  std::string_view content_type;
};
// A tree of files by relative path without a leading "/" ("index.html", "assets/app.js").
using EmbeddedFiles = std::map<std::string, EmbeddedFile, std::less<>>;

// The file called name in files, or nullptr also when name is no clean relative path (empty,
// an empty, "." or ".." segment, a leading or trailing "/").
const EmbeddedFile* FindEmbeddedFile(const EmbeddedFiles& files, std::string_view name);
// Replies to req with the file called name (no "Last-Modified": the tree has no times); false,
// leaving the response untouched, when FindEmbeddedFile finds nothing.
bool ServeEmbeddedFile(const EmbeddedFiles& files, std::string_view name, const ServerRequest& req,
                       ServerResponse& resp);
// A handler serving dir + "/" + the catch-all parameter from files (dir "" for the top of the
// tree). The same path rules as FileServer apply.
Handler EmbeddedFileServer(const EmbeddedFiles& files, std::string dir,
                           FileServerOptions options = {});

struct SinglePageAppOptions {
  // The page that every path without a file of its own gets.
  std::string index = "index.html";
  // The plain-text body of the 404 sent when the tree has no index page.
  std::string missing_index_text = "404 page not found";
};

// The fallback of a single-page application (its no-route handler, and the handler of "/"):
// GET and HEAD of a path naming a file of the tree (one leading "/" removed) send that file;
// every other request gets the index page with status 200 and "text/html; charset=utf-8",
// so that the application's own paths load it.
Handler SinglePageApp(const EmbeddedFiles& files, SinglePageAppOptions options = {});

}  // namespace tamblo::platform::http
