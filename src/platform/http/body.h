// Request bodies larger than memory should hold: a route may allow a body of up to
// BodyLimit::max_bytes, which the server keeps in memory up to BodyLimit::memory_bytes and beyond
// that in a temporary file.
//
//   router.Post("/upload", HandleUpload);
//   router.LimitBody("POST", "/upload", {.max_bytes = 512 << 20, .memory_bytes = 32 << 20});
//   ...
//   void HandleUpload(http::ServerRequest& req, http::ServerResponse& resp) {
//     Result<http::RequestBody> body = req.LargeBody();  // ErrBodyTooLarge beyond max_bytes
//     std::unique_ptr<std::istream> in = body->Open(0, body->size());
//
// The temporary file never has a name on disk (O_TMPFILE, or created and unlinked at once where
// the file system cannot do that), so nothing is left behind by any way out, a crash included:
// its space is freed when the last RequestBody (or stream opened on it) that shares it is gone.
//
// A RequestBody does not change once built; copies share the bytes, and any number of threads
// may read one at once. A RequestBodyWriter belongs to the one task that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::platform::http {

// The body was larger than its route allows; wrapped with the limit.
inline const Error ErrBodyTooLarge = errors::New("request body too large");

struct BodyLimit {
  // Larger bodies are not read: the handler sees ErrBodyTooLarge.
  uint64_t max_bytes = 0;
  // Bodies larger than this are kept in a temporary file instead of in memory.
  uint64_t memory_bytes = 32 << 20;
  // The folder of the temporary files; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
};

class RequestBody {
 public:
  // An empty body in memory.
  RequestBody();
  // data, in memory.
  static RequestBody FromString(std::string data);

  uint64_t size() const;
  // True when the bytes are in a temporary file rather than in memory.
  bool in_file() const;
  // The bytes when they are in memory; empty for a body in a file.
  std::string_view memory() const;

  // Copies up to out.size() bytes from offset into out; the number copied (0 at or past the end).
  Result<size_t> ReadAt(uint64_t offset, std::span<char> out) const;
  // A stream of the length bytes from offset (cut at the end of the body), read from memory or
  // the file as it is consumed, never whole. The stream keeps the body's bytes alive; it sets
  // badbit when the file cannot be read.
  std::unique_ptr<std::istream> Open(uint64_t offset, uint64_t length) const;

 private:
  friend class RequestBodyWriter;
  struct State;
  explicit RequestBody(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Builds a RequestBody from pieces as they arrive, moving to a temporary file once the body
// grows past limit.memory_bytes.
class RequestBodyWriter {
 public:
  explicit RequestBodyWriter(BodyLimit limit);
  ~RequestBodyWriter();
  RequestBodyWriter(RequestBodyWriter&&) noexcept;
  RequestBodyWriter& operator=(RequestBodyWriter&&) noexcept;

  // Appends data. Fails with ErrBodyTooLarge (wrapped) when the body would pass
  // limit.max_bytes, or when the temporary file cannot be made or written; after a failure
  // every call fails the same way.
  Status Append(std::string_view data);
  // The bytes appended so far.
  uint64_t size() const;
  // The body; the writer is empty afterwards.
  Result<RequestBody> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tamblo::platform::http
