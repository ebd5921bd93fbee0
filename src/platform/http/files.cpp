/*
 * Answers requests with content from disk, from embedded files or from memory. The handlers turn
 * the request path into a file name, refuse ".." segments, and pass what they find to one routine,
 * ServeRanged, which settles the 304 answer, the content type, the byte range and HEAD before it
 * reads any body bytes. That routine gets its bytes through a callback, so files and memory share
 * the same logic. The file and embedded lookups return false with no body written when there is
 * nothing to serve, which lets the handler choose the fallback. HTTP date formatting and parsing
 * sit at the end.
 */
#include "platform/http/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/text.h"
#include "platform/http/internal.h"

namespace tamblo::platform::http {

namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

// Lower-case extensions; the types of the common web stacks.
constexpr std::array kTypes = {
    TypeEntry{".avif", "image/avif"},
    TypeEntry{".bmp", "image/bmp"},
    TypeEntry{".css", "text/css; charset=utf-8"},
    TypeEntry{".csv", "text/csv; charset=utf-8"},
    TypeEntry{".gif", "image/gif"},
    TypeEntry{".gz", "application/gzip"},
    TypeEntry{".htm", "text/html; charset=utf-8"},
    TypeEntry{".html", "text/html; charset=utf-8"},
    TypeEntry{".ico", "image/x-icon"},
    TypeEntry{".jpeg", "image/jpeg"},
    TypeEntry{".jpg", "image/jpeg"},
    TypeEntry{".js", "text/javascript; charset=utf-8"},
    TypeEntry{".json", "application/json"},
    TypeEntry{".m3u8", "application/vnd.apple.mpegurl"},
    TypeEntry{".m4s", "video/iso.segment"},
    TypeEntry{".map", "application/json"},
    TypeEntry{".md", "text/markdown; charset=utf-8"},
    TypeEntry{".mjs", "text/javascript; charset=utf-8"},
    TypeEntry{".mov", "video/quicktime"},
    TypeEntry{".mp3", "audio/mpeg"},
    TypeEntry{".mp4", "video/mp4"},
    TypeEntry{".oga", "audio/ogg"},
    TypeEntry{".ogg", "audio/ogg"},
    TypeEntry{".otf", "font/otf"},
    TypeEntry{".pdf", "application/pdf"},
    TypeEntry{".png", "image/png"},
    TypeEntry{".svg", "image/svg+xml"},
    TypeEntry{".tif", "image/tiff"},
    TypeEntry{".tiff", "image/tiff"},
    TypeEntry{".ts", "video/mp2t"},
    TypeEntry{".ttf", "font/ttf"},
    TypeEntry{".txt", "text/plain; charset=utf-8"},
    TypeEntry{".wasm", "application/wasm"},
    TypeEntry{".wav", "audio/wav"},
    TypeEntry{".webm", "video/webm"},
    TypeEntry{".webmanifest", "application/manifest+json"},
    TypeEntry{".webp", "image/webp"},
    TypeEntry{".woff", "font/woff"},
    TypeEntry{".woff2", "font/woff2"},
    TypeEntry{".xml", "text/xml; charset=utf-8"},
    TypeEntry{".yaml", "application/yaml"},
    TypeEntry{".yml", "application/yaml"},
    TypeEntry{".zip", "application/zip"},
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The segments of a request's file path, or nullopt when one of them may not be served.
std::optional<std::vector<std::string_view>> SafeSegments(std::string_view rel) {
  // Empty and "." segments are dropped, so "a//./b" gives a and b, while "a/../b" is refused
  // outright instead of being resolved. The views point into rel.
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A NUL would end the name early in the system calls, so the file opened would differ from the
    // name checked.
    if (seg == ".." || seg.find('\0') != std::string_view::npos) return std::nullopt;
    // A segment holds no slash, so appending it with /= cannot replace the root the way an
    // absolute path would.
    out.push_back(seg);
  }
  return out;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeKind { kWhole, kOne, kUnsatisfiable };

// Succeeds only when the whole text is a number that fits: "12x", "" and a value beyond 64 bits
// are refused.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Reads a "Range" header against a content of size bytes. Malformed headers and requests for
// several ranges get the whole content.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = text::TrimSpace(header);
  if (header.empty()) return RangeKind::kWhole;
  if (!StartsWithFold(header, "bytes=")) return RangeKind::kWhole;
  std::string_view spec = text::TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  std::string_view first = text::TrimSpace(spec.substr(0, dash));
  std::string_view last = text::TrimSpace(spec.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    uint64_t n = 0;
    if (!ParseUint(last, n)) return RangeKind::kWhole;
    // No byte can be sent for "bytes=-0" or for empty content, and a range of length 0 could not
    // be written in Content-Range.
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // Asking for more than there is means everything: "-500" of 200 bytes becomes start 0, length
    // 200. For 1000 bytes, "-200" becomes start 800, length 200.
    if (n > size) n = size;
    out = {size - n, n};
    return RangeKind::kOne;
  }
  uint64_t start = 0;
  if (!ParseUint(first, start)) return RangeKind::kWhole;
  uint64_t end = 0;
  if (last.empty()) {
    // Avoids 0 - 1 wrapping round for empty content; the check on start below then rejects the
    // range.
    end = size == 0 ? 0 : size - 1;
  } else {
    // A reversed range such as "9-5" counts as malformed, not as unsatisfiable.
    if (!ParseUint(last, end) || end < start) return RangeKind::kWhole;
    // An end past the content is cut: "900-5000" of 1000 bytes gives 900 to 999, which is 100
    // bytes.
    if (size > 0 && end >= size) end = size - 1;
  }
  // Also covers empty content, where every start is too large. Past this point start <= end <
  // size, so the length cannot underflow.
  if (start >= size) return RangeKind::kUnsatisfiable;
  out = {start, end - start + 1};
  return RangeKind::kOne;
}

// HTTP dates carry whole seconds, so times are compared without their fraction; otherwise a file
// changed at 10.4 s would look newer than the 10 s its client was told.
int64_t Seconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads length bytes from offset; the content's source.
using RangeReader = std::function<Result<std::string>(uint64_t offset, uint64_t length)>;

// The steps depend on their order: a 304 needs neither type nor range, and the range must be
// settled before HEAD can report its length. read is called once at most, and not at all for 304,
// 416 or HEAD.
void ServeRanged(const ServerRequest& req, ServerResponse& resp, std::string_view name,
                 uint64_t size, std::optional<Time> modified, std::string_view head_bytes,
                 const RangeReader& read) {
  HeaderMap& h = resp.headers();
  if (modified) h.Set("Last-Modified", internal::FormatHTTPDate(*modified));

  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  // If-None-Match takes precedence over the date in HTTP, so its presence turns the date check
  // off.
  if (modified && get_or_head && !req.headers().Has("If-None-Match")) {
    if (auto since = internal::ParseHTTPDate(req.Header("If-Modified-Since"))) {
      if (Seconds(*modified) <= Seconds(*since)) {
        // A 304 has no body to describe, so values set earlier by the caller are removed.
        h.Del("Content-Type");
        h.Del("Content-Length");
        resp.SetStatus(304);
        resp.SetBody({});
        return;
      }
    }
  }

  // A type set by the caller wins, then the extension, then the first bytes of the content.
  if (!h.Has("Content-Type")) {
    std::string_view type = ContentTypeByExtension(Extension(name));
    if (type.empty()) type = DetectContentType(head_bytes);
    h.Set("Content-Type", type);
  }
  h.Set("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  RangeKind kind = RangeKind::kWhole;
  std::string_view range_header = req.Header("Range");
  if (get_or_head && !range_header.empty()) {
    bool honour = true;
    if (auto if_range = req.headers().Find("If-Range")) {
      auto date = internal::ParseHTTPDate(*if_range);
      // The range is honoured only when the client's copy has the same date, to the second. An
      // entity tag does not parse as a date, so it gets the whole content, as does content without
      // a modification time.
      honour = date && modified && Seconds(*date) == Seconds(*modified);
    }
    if (honour) kind = ParseRange(range_header, size, range);
  }
  if (kind == RangeKind::kUnsatisfiable) {
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    resp.Text(416, "requested range not satisfiable");
    return;
  }
  if (kind == RangeKind::kOne) {
    // The last position is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
    h.Set("Content-Range",
          fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
    resp.SetStatus(206);
  } else {
    range = {0, size};
    resp.SetStatus(200);
  }

  if (req.method() == "HEAD") {
    // There is no body to count, so the length a GET would send is set by hand.
    h.Set("Content-Length", std::to_string(range.length));
    resp.SetBody({});
    return;
  }
  auto bytes = read(range.start, range.length);
  // The whole range is read before the body is set, so a failure can still become a 500. The
  // headers removed here described the content that is not being sent.
  if (!bytes) {
    h.Del("Content-Range");
    h.Del("Accept-Ranges");
    h.Del("Last-Modified");
    resp.Text(500, "500 internal server error");
    return;
  }
  resp.SetBody(std::move(*bytes));
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number was reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns exactly length bytes or an error. A file that got shorter after its size was taken fails
// here, so the body does not fall short of the Content-Range already set.
Result<std::string> ReadAt(int fd, uint64_t offset, uint64_t length, const std::string& path) {
  std::string out(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("read {}: {}", path, std::strerror(errno));
    if (n == 0) return errors::Errorf("read {}: file shrank while it was read", path);
    done += static_cast<uint64_t>(n);
  }
  return out;
}

void MissingFile(const FileServerOptions& options, ServerRequest& req, ServerResponse& resp) {
  resp.SetStatus(404);
  resp.SetBody({});
  // Runs after the 404 and the empty body are in place, so the callback can add a page or replace
  // the status.
  if (options.not_found) options.not_found(req, resp);
}

}  // namespace

// ext includes the dot, as Extension returns it. The result is empty for an unknown extension,
// which callers take as the sign to look at the bytes.
std::string_view ContentTypeByExtension(std::string_view ext) {
  for (const auto& entry : kTypes) {
    if (text::EqualsIgnoreCase(entry.ext, ext)) return entry.type;
  }
  return {};
}

std::string_view Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

// Tries binary signatures first, then markup, and last decides between text and binary. Only the
// first 512 bytes count, which is also what ServeFile reads for it.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container shared by other formats, WAV among them, so the format name at offset 8
  // has to match too.
  if (starts("RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (starts("PK\x03\x04"sv)) return "application/zip";
  if (starts("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts("OggS")) return "application/ogg";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  // An MP4 file starts with a four-byte box size, so its mark is found at offset 4.
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";

  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\r' ||
                              trimmed[0] == '\n' || trimmed[0] == '\f')) {
    trimmed.remove_prefix(1);
  }
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<IFRAME", "<H1", "<DIV", "<FONT",
        "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BR", "<P", "<!--"}) {
    if (StartsWithFold(trimmed, tag)) {
      std::string_view after = trimmed.substr(tag.size());
      // The character after the tag keeps short names from matching longer ones: "<A" does not
      // match "<ARTICLE>", and "<br>" fails "<B" but matches "<BR". A comment opening needs
      // nothing after it.
      if (tag == "<!--" || (!after.empty() && (after[0] == ' ' || after[0] == '>'))) {
        return "text/html; charset=utf-8";
      }
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    // Control bytes that text does not normally hold mean binary. Tab, line feed, form feed,
    // carriage return and escape are let through, as are bytes from 0x80 up, so UTF-8 passes.
    // Empty data ends up as plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(const ServerRequest& req, ServerResponse& resp, std::string_view name,
                  std::string_view content, std::optional<Time> modified) {
  ServeRanged(req, resp, name, content.size(), modified, content,
              [content](uint64_t offset, uint64_t length) -> Result<std::string> {
                return std::string(content.substr(offset, length));
              });
}

// False means that nothing was set on resp and the caller may answer otherwise. True means that an
// answer is in place, which may be a 304, 416 or 500.
bool ServeFile(const ServerRequest& req, ServerResponse& resp, const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the regular-file check
  // below then turns the pipe away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  Time modified = Time(std::chrono::seconds(st.st_mtim.tv_sec));

  std::string head;
  std::string name = path.filename().string();
  // Reads the start of the file only when ServeRanged will need it for the type. If that read
  // fails, head stays empty and the type becomes plain text.
  if (!resp.headers().Has("Content-Type") && ContentTypeByExtension(Extension(name)).empty()) {
    auto sniff = ReadAt(fd.get(), 0, std::min<uint64_t>(size, 512), path.string());
    if (sniff) head = std::move(*sniff);
  }
  std::string text_path = path.string();
  ServeRanged(req, resp, name, size, modified, head, [&](uint64_t offset, uint64_t length) {
    return ReadAt(fd.get(), offset, length, text_path);
  });
  return true;
}

Handler FileServer(std::filesystem::path root, FileServerOptions options) {
  return [root = std::move(root), options = std::move(options)](ServerRequest& req,
                                                                ServerResponse& resp) {
    auto segs = SafeSegments(req.Param(options.param));
    if (segs) {
      std::filesystem::path path = root;
      // With no segments the path stays root itself, which ServeFile refuses when it is a
      // directory, so the request ends as a 404.
      for (std::string_view seg : *segs) path /= std::filesystem::path(seg);
      if (ServeFile(req, resp, path)) return;
    }
    MissingFile(options, req, resp);
  };
}

// Names are matched as given, not cleaned up: "/a", "a//b" and "a/" contain an empty segment and
// find nothing. The pointer refers into files and lasts as long as that entry.
const EmbeddedFile* FindEmbeddedFile(const EmbeddedFiles& files, std::string_view name) {
  if (name.empty()) return nullptr;
  std::string_view rest = name;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return nullptr;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

bool ServeEmbeddedFile(const EmbeddedFiles& files, std::string_view name, const ServerRequest& req,
                       ServerResponse& resp) {
  const EmbeddedFile* file = FindEmbeddedFile(files, name);
  if (file == nullptr) return false;
  // Set first, because ServeRanged keeps a type that is already there.
  if (!file->content_type.empty()) resp.headers().Set("Content-Type", file->content_type);
  // No modification time is passed, so there is no Last-Modified, no 304, and a request with
  // If-Range gets the whole content.
  ServeContent(req, resp, name, file->data);
  return true;
}

Handler EmbeddedFileServer(const EmbeddedFiles& files, std::string dir, FileServerOptions options) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // files is captured by reference, so it must outlive the handler, while dir and options are
  // owned by it.
  return [&files, dir = std::move(dir), options = std::move(options)](ServerRequest& req,
                                                                      ServerResponse& resp) {
    if (auto segs = SafeSegments(req.Param(options.param)); segs && !segs->empty()) {
      std::string name = dir;
      for (std::string_view seg : *segs) {
        // No slash is put before the first part, as names with a leading slash are not found. With
        // dir "static", a request for "css//a.css" looks up "static/css/a.css".
        if (!name.empty()) name += '/';
        name.append(seg);
      }
      if (ServeEmbeddedFile(files, name, req, resp)) return;
    }
    MissingFile(options, req, resp);
  };
}

// Serves the file a GET or HEAD names and answers everything else with the index page and status
// 200, so that paths known only to the page's own script still load it. files is held by reference
// and must outlive the handler.
Handler SinglePageApp(const EmbeddedFiles& files, SinglePageAppOptions options) {
  return [&files, options = std::move(options)](ServerRequest& req, ServerResponse& resp) {
    if (req.method() == "GET" || req.method() == "HEAD") {
      std::string_view name = req.path();
      if (name.starts_with('/')) name.remove_prefix(1);
      if (!name.empty() && ServeEmbeddedFile(files, name, req, resp)) return;
    }
    // Looked up on each request; a missing index gives a 404 with the configured text.
    const EmbeddedFile* index = FindEmbeddedFile(files, options.index);
    if (index == nullptr) {
      resp.Text(404, options.missing_index_text);
      return;
    }
    resp.Data(200, "text/html; charset=utf-8", std::string(index->data));
  };
}

namespace internal {

namespace {
// Fixed English names, indexed by tm_wday (Sunday is 0) and tm_mon (January is 0); strftime would
// follow the locale instead.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string FormatHTTPDate(Time t) {
  time_t secs = static_cast<time_t>(Seconds(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  // Accepts a field only when the number fills all len characters, so "6 " is refused where "06"
  // is expected.
  auto num = [&](size_t pos, size_t len, int& out) {
    auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && ptr == s.data() + pos + len;
  };
  struct tm tm {};
  int month = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  // Checks the separators at their fixed positions, so that the numbers below are read from the
  // right columns. The weekday name is not compared.
  if (month < 0 || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':') {
    return std::nullopt;
  }
  if (!num(5, 2, tm.tm_mday) || !num(12, 4, tm.tm_year) || !num(17, 2, tm.tm_hour) ||
      !num(20, 2, tm.tm_min) || !num(23, 2, tm.tm_sec)) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  // tm_year counts from 1900, so 1994 becomes 94.
  tm.tm_year -= 1900;
  // timegm takes the fields as UTC, the counterpart of gmtime_r above; mktime would apply the
  // local time zone.
  time_t secs = timegm(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return Time(std::chrono::seconds(secs));
}

}  // namespace internal
}  // namespace tamblo::platform::http
