#include "platform/http/multipart.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "platform/http/internal.h"

namespace tamblo::platform::http {

namespace {

// How much of a body in a file is scanned at once.
constexpr size_t kScanChunk = 1 << 20;
// The longest boundary RFC 2046 allows.
constexpr size_t kMaxBoundary = 70;

Error Malformed(std::string_view why) {
  return errors::WithCause(fmt::format("multipart: {}", why), ErrMalformedMultipart);
}

// Reads a body in order, in pieces, for the scan of one form.
class Scanner {
 public:
  explicit Scanner(const RequestBody& body) : body_(body) {}

  uint64_t size() const { return body_.size(); }

  // The offset of the first needle at or after from, or nullopt when there is none.
  Result<std::optional<uint64_t>> Find(std::string_view needle, uint64_t from) {
    if (!body_.in_file()) {
      std::string_view all = body_.memory();
      if (from > all.size()) return std::optional<uint64_t>();
      size_t at = all.find(needle, static_cast<size_t>(from));
      if (at == std::string_view::npos) return std::optional<uint64_t>();
      return std::optional<uint64_t>(at);
    }
    // Each window overlaps the one before by needle.size() - 1 bytes, so a needle across the
    // seam is found.
    while (from + needle.size() <= size()) {
      TAMBLO_ASSIGN_OR_RETURN(std::string_view window, Window(from, kScanChunk));
      size_t at = window.find(needle);
      if (at != std::string_view::npos) return std::optional<uint64_t>(from + at);
      if (window.size() < needle.size() || from + window.size() >= size()) break;
      from += window.size() - needle.size() + 1;
    }
    return std::optional<uint64_t>();
  }

  // Up to n bytes from offset (fewer at the end); valid until the next call.
  Result<std::string_view> Window(uint64_t offset, size_t n) {
    if (!body_.in_file()) {
      std::string_view all = body_.memory();
      if (offset >= all.size()) return std::string_view();
      return all.substr(static_cast<size_t>(offset), n);
    }
    buffer_.resize(n);
    TAMBLO_ASSIGN_OR_RETURN(size_t got, body_.ReadAt(offset, buffer_));
    return std::string_view(buffer_.data(), got);
  }

 private:
  const RequestBody& body_;
  std::string buffer_;
};

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

// One "; name=value" list of a header value (Content-Type, Content-Disposition) after its
// leading word: the parameters with lower-case names, values unquoted.
Result<std::vector<std::pair<std::string, std::string>>> ParseParams(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    s = text::TrimSpace(s);
    if (s.empty()) return out;
    if (s.front() != ';') return errors::New("expected \";\" between parameters");
    s = text::TrimSpace(s.substr(1));
    if (s.empty()) return out;  // a trailing ";" is tolerated
    size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    if (n == 0) return errors::New("parameter without a name");
    std::string name = text::ToLower(s.substr(0, n));
    s = text::TrimSpace(s.substr(n));
    if (!s.starts_with('=')) return errors::Errorf("parameter {} without a value", name);
    s = text::TrimSpace(s.substr(1));
    std::string value;
    if (s.starts_with('"')) {
      size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          value += s[i];
        }
      }
      if (!closed) return errors::Errorf("parameter {}: unterminated quoted value", name);
      s = s.substr(i + 1);
    } else {
      size_t v = 0;
      while (v < s.size() && IsTokenChar(s[v])) ++v;
      if (v == 0) return errors::Errorf("parameter {} without a value", name);
      value = std::string(s.substr(0, v));
      s = s.substr(v);
    }
    for (const auto& [seen, unused] : out) {
      if (seen == name) return errors::Errorf("parameter {} given twice", name);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

// The leading word of a header value with parameters, lower-cased, and the rest.
std::pair<std::string, std::string_view> SplitWord(std::string_view value) {
  value = text::TrimSpace(value);
  size_t semi = value.find(';');
  std::string word = text::ToLower(text::TrimSpace(value.substr(0, semi)));
  return {word, semi == std::string_view::npos ? std::string_view() : value.substr(semi)};
}

// The header block of one part (without its final empty line) into part.
Status ParsePartHeader(std::string_view block, MultipartPart& part) {
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      return Malformed("folded part header line");
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !internal::IsValidHeaderName(line.substr(0, colon))) {
      return Malformed(fmt::format("malformed part header line {}", text::Quote(line)));
    }
    part.headers.Add(line.substr(0, colon), text::TrimSpace(line.substr(colon + 1)));
  }
  auto disposition = part.headers.Find("Content-Disposition");
  if (!disposition) return OkStatus();
  auto [word, rest] = SplitWord(*disposition);
  auto params = ParseParams(rest);
  if (!params) return Malformed(fmt::format("Content-Disposition: {}", params.error().message()));
  if (word != "form-data") return OkStatus();  // not a form field: no name
  for (const auto& [name, value] : *params) {
    if (name == "name") part.name = value;
    if (name == "filename") part.file_name = value;
  }
  part.is_file = !part.file_name.empty();
  return OkStatus();
}

}  // namespace

const MultipartPart* MultipartForm::File(std::string_view name) const {
  for (const MultipartPart& part : parts_) {
    if (part.is_file && part.name == name) return &part;
  }
  return nullptr;
}

Result<std::optional<std::string>> MultipartForm::Value(std::string_view name) const {
  for (const MultipartPart& part : parts_) {
    if (part.is_file || part.name != name) continue;
    std::string value(static_cast<size_t>(part.size), '\0');
    TAMBLO_ASSIGN_OR_RETURN(size_t got, body_.ReadAt(part.offset, value));
    value.resize(got);
    return std::optional<std::string>(std::move(value));
  }
  return std::optional<std::string>();
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto [word, rest] = SplitWord(content_type);
  if (word != "multipart/form-data") return ErrNotMultipart;
  auto params = ParseParams(rest);
  if (!params) {
    return errors::WithCause(
        fmt::format("{}: {}", ErrNotMultipart.message(), params.error().message()),
        ErrNotMultipart);
  }
  for (const auto& [name, value] : *params) {
    if (name != "boundary") continue;
    if (value.empty() || value.size() > kMaxBoundary) {
      return errors::WithCause(
          fmt::format("{}: boundary of {} bytes", ErrNotMultipart.message(), value.size()),
          ErrNotMultipart);
    }
    return value;
  }
  return errors::WithCause(fmt::format("{}: no boundary", ErrNotMultipart.message()),
                           ErrNotMultipart);
}

namespace {

// A boundary line found in a body.
struct Boundary {
  uint64_t at = 0;     // where its delimiter begins (the end of the part before it)
  bool close = false;  // the closing "--boundary--"
  uint64_t next = 0;   // after a boundary that opens a part: the first byte of its header
};

// What follows "--boundary" at after: "--" closes the body, optional white space and the line's
// end open a part; anything else means the text was not a boundary (nullopt).
Result<std::optional<Boundary>> Classify(Scanner& scan, uint64_t at, uint64_t after) {
  TAMBLO_ASSIGN_OR_RETURN(std::string_view tail, scan.Window(after, 2 + 256));
  if (tail.starts_with("--")) return std::optional<Boundary>(Boundary{.at = at, .close = true});
  size_t blank = 0;
  while (blank < tail.size() && (tail[blank] == ' ' || tail[blank] == '\t')) ++blank;
  std::string_view rest = tail.substr(blank);
  if (rest.starts_with("\r\n")) {
    return std::optional<Boundary>(Boundary{.at = at, .next = after + blank + 2});
  }
  if (after + tail.size() >= scan.size() && std::string_view("\r\n").starts_with(rest)) {
    return Malformed("body ends after a boundary");
  }
  return std::optional<Boundary>();
}

// The first boundary whose delimiter ("\r\n--boundary") begins at or after from.
Result<std::optional<Boundary>> NextBoundary(Scanner& scan, std::string_view delimiter,
                                             uint64_t from) {
  for (;;) {
    TAMBLO_ASSIGN_OR_RETURN(std::optional<uint64_t> found, scan.Find(delimiter, from));
    if (!found) return std::optional<Boundary>();
    TAMBLO_ASSIGN_OR_RETURN(std::optional<Boundary> boundary,
                            Classify(scan, *found, *found + delimiter.size()));
    if (boundary) return boundary;
    from = *found + 1;
  }
}

}  // namespace

Result<MultipartForm> ParseMultipart(RequestBody body, std::string_view boundary_text) {
  Scanner scan(body);
  const std::string dash = "--" + std::string(boundary_text);
  const std::string delimiter = "\r\n" + dash;

  // The first boundary opens the body or follows a preamble on a line of its own.
  std::optional<Boundary> boundary;
  {
    TAMBLO_ASSIGN_OR_RETURN(std::string_view head, scan.Window(0, dash.size()));
    if (head == dash) {
      TAMBLO_ASSIGN_OR_RETURN(boundary, Classify(scan, 0, dash.size()));
    }
    if (!boundary) {
      TAMBLO_ASSIGN_OR_RETURN(boundary, NextBoundary(scan, delimiter, 0));
    }
    if (!boundary) return Malformed("no boundary in the body");
  }

  std::vector<MultipartPart> parts;
  while (!boundary->close) {
    if (parts.size() == kMaxParts) return Malformed(fmt::format("more than {} parts", kMaxParts));
    const uint64_t header_start = boundary->next;
    MultipartPart part;
    TAMBLO_ASSIGN_OR_RETURN(std::string_view header,
                            scan.Window(header_start, kMaxPartHeaderBytes + 4));
    uint64_t content_start = 0;
    if (header.starts_with("\r\n")) {
      content_start = header_start + 2;  // a part without header fields
    } else {
      size_t end = header.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (header_start + header.size() >= scan.size()) {
          return Malformed("body ends in a part header");
        }
        return Malformed(fmt::format("part header longer than {} bytes", kMaxPartHeaderBytes));
      }
      TAMBLO_RETURN_IF_ERROR(ParsePartHeader(header.substr(0, end), part));
      content_start = header_start + end + 4;
    }

    TAMBLO_ASSIGN_OR_RETURN(boundary, NextBoundary(scan, delimiter, content_start));
    if (!boundary) return Malformed("body ends before the closing boundary");
    part.offset = content_start;
    part.size = boundary->at - content_start;
    parts.push_back(std::move(part));
  }
  return MultipartForm(std::move(body), std::move(parts));
}

Result<MultipartForm> ParseMultipartForm(const ServerRequest& req) {
  TAMBLO_ASSIGN_OR_RETURN(std::string boundary, MultipartBoundary(req.Header("Content-Type")));
  TAMBLO_ASSIGN_OR_RETURN(RequestBody body, req.LargeBody());
  return ParseMultipart(std::move(body), boundary);
}

}  // namespace tamblo::platform::http
