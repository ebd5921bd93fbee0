// multipart/form-data request bodies (RFC 7578), read in place: each part's headers, its field
// name and file name, and where its bytes lie in the body, so that a file part of a body held
// in a temporary file (body.h) is read as a stream without being copied.
//
//   Result<http::MultipartForm> form = http::ParseMultipartForm(req);
//   if (!form) return Fail(form.error());            // not multipart, malformed, body too large
//   const http::MultipartPart* file = form->File("file");
//   std::unique_ptr<std::istream> in = form->Open(*file);  // file->size bytes
//
// The parser scans the body once in pieces and keeps only the parts' headers: at most
// kMaxPartHeaderBytes of header per part and kMaxParts parts, so a form's size in memory is
// bounded whatever the body. A preamble before the first boundary and an epilogue after the
// last are ignored, as RFC 2046 asks; a body that ends before its closing boundary is malformed.
//
// A MultipartForm does not change once made and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/body.h"
#include "platform/http/message.h"

namespace tamblo::platform::http {

// The body is not a well-formed multipart body (the message says where it fails).
inline const Error ErrMalformedMultipart = errors::New("malformed multipart body");
// The request's Content-Type is not multipart/form-data with a boundary.
inline const Error ErrNotMultipart = errors::New("request Content-Type is not multipart/form-data");

inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxParts = 1000;

struct MultipartPart {
  HeaderMap headers;
  // The "name" parameter of its Content-Disposition; empty without one.
  std::string name;
  // The "filename" parameter as sent (directories included); empty without one.
  std::string file_name;
  // True when the part carries a non-empty "filename": a file rather than a plain value.
  bool is_file = false;
  // Where the part's content lies in the body.
  uint64_t offset = 0;
  uint64_t size = 0;

  // The part's own Content-Type; empty when it has none.
  std::string_view content_type() const { return headers.Get("Content-Type"); }
};

class MultipartForm {
 public:
  MultipartForm(RequestBody body, std::vector<MultipartPart> parts)
      : body_(std::move(body)), parts_(std::move(parts)) {}

  // Every part, in body order.
  const std::vector<MultipartPart>& parts() const { return parts_; }
  // The first file part named name, or null.
  const MultipartPart* File(std::string_view name) const;
  // The content of the first plain (non-file) part named name, or nullopt. Reads it whole:
  // for small fields only.
  Result<std::optional<std::string>> Value(std::string_view name) const;
  // A stream of part's content (part must be one of parts()); it keeps the body alive.
  std::unique_ptr<std::istream> Open(const MultipartPart& part) const {
    return body_.Open(part.offset, part.size);
  }
  const RequestBody& body() const { return body_; }

 private:
  RequestBody body_;
  std::vector<MultipartPart> parts_;
};

// The boundary of a multipart/form-data Content-Type value; fails with ErrNotMultipart.
Result<std::string> MultipartBoundary(std::string_view content_type);
// Parses body as a multipart/form-data body with boundary. Fails with ErrMalformedMultipart.
Result<MultipartForm> ParseMultipart(RequestBody body, std::string_view boundary);
// The request's body (ServerRequest::LargeBody) parsed with the boundary of its Content-Type.
// Fails with ErrNotMultipart, ErrMalformedMultipart, or the error that kept the body from being
// read (ErrBodyTooLarge).
Result<MultipartForm> ParseMultipartForm(const ServerRequest& req);

}  // namespace tamblo::platform::http
