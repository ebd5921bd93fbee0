/*
 * Stores a request body in memory or in a nameless temporary file and reads it back. The writer
 * fills one shared state piece by piece, spilling it to the file when it outgrows the memory
 * limit, and Finish hands that state to a RequestBody. From then on the state is read-only and
 * shared by the body's copies and open streams; the last of them closes the descriptor. Reads go
 * through pread with explicit offsets, so concurrent readers do not disturb each other's position.
 */
#include "platform/http/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <streambuf>
#include <vector>

namespace tamblo::platform::http {

namespace {

// The most one refill takes from the file, so a stream over a large body holds 64 KiB of it at a
// time.
constexpr size_t kStreamBuffer = 64 * 1024;

Error SystemError(std::string_view what) {
  return errors::Errorf("{}: {}", what, std::strerror(errno));
}

// An unlinked temporary file in dir: O_TMPFILE where the file system has it, else a file made
// and unlinked at once.
Result<int> OpenTemporaryFile(std::string dir) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors can mean that O_TMPFILE is not supported here, which the named file below gets
  // round. Others, such as a missing folder or no permission, are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return SystemError(fmt::format("temporary file in {}", dir));
  }
  std::string pattern = dir + "/tamblo-body-XXXXXX";
  // mkostemp replaces the X's in place, so pattern then holds the real name that unlink needs.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return SystemError(fmt::format("temporary file in {}", dir));
  if (::unlink(pattern.c_str()) != 0) {
    // Built before close, which may overwrite errno.
    Error err = SystemError(fmt::format("unlink temporary file {}", pattern));
    ::close(fd);
    return err;
  }
  return fd;
}

// Loops because write may take only part of the data or be interrupted by a signal; on an error,
// part of data may already be in the file.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write temporary file");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

// Owns the descriptor, hence no copies: two owners would close it twice. size is kept apart from
// memory because memory is empty once the bytes are in the file.
struct RequestBody::State {
  std::string memory;
  int fd = -1;  // the temporary file, when the body is in one
  uint64_t size = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Reads [begin, end) of a body on demand, keeping the body alive.
class BodyStreamBuf final : public std::streambuf {
 public:
  BodyStreamBuf(std::shared_ptr<const void> keep, const std::string* memory, int fd, uint64_t begin,
                uint64_t end)
      : keep_(std::move(keep)), memory_(memory), fd_(fd), begin_(begin), end_(end), pos_(begin) {}

 protected:
  // Refills the get area when it is used up. pos_ is moved past what was just handed over, so it
  // runs ahead of the reader until the area is drained.
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pos_ >= end_) return traits_type::eof();
    if (memory_ != nullptr) {
      // The whole range at once: the bytes are already in memory.
      char* base = const_cast<char*>(memory_->data());
      setg(base + begin_, base + pos_, base + end_);
      // Nothing is left to fetch after this, so the next refill reports the end.
      pos_ = end_;
      return traits_type::to_int_type(*gptr());
    }
    buffer_.resize(kStreamBuffer);
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), end_ - pos_));
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(pos_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();  // the istream sets eofbit; a short file is a fault
    buffer_start_ = pos_;
    pos_ += static_cast<uint64_t>(n);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

  // Bytes of the range that are not yet in the get area. With 1000 bytes left, 300 of them
  // buffered, the result is 700.
  std::streamsize showmanyc() override {
    return static_cast<std::streamsize>(end_ - Position()) - (egptr() - gptr());
  }

  // Turns a relative seek into an offset from begin_. For the range 100 to 300, a seek of -50 from
  // the end gives 200 - 50 = 150, which seekpos maps to body offset 250. tellg arrives here too
  // and so drops the buffer; the next read refills from the same place.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
    int64_t base = 0;
    if (dir == std::ios_base::cur) base = static_cast<int64_t>(Position() - begin_);
    if (dir == std::ios_base::end) base = static_cast<int64_t>(end_ - begin_);
    return seekpos(pos_type(base + off), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    off_type at = pos;
    // Seeking exactly to the length is allowed and leaves the stream at its end.
    if ((which & std::ios_base::in) == 0 || at < 0 || static_cast<uint64_t>(at) > end_ - begin_) {
      return pos_type(off_type(-1));
    }
    pos_ = begin_ + static_cast<uint64_t>(at);
    // With no get area, the next read has to refill from pos_, and Position falls back to pos_ as
    // well.
    setg(nullptr, nullptr, nullptr);
    return pos;
  }

 private:
  // The body offset of the next byte the reader gets.
  uint64_t Position() const {
    // Needed because pos_ is the reader's place only while nothing is buffered; otherwise the
    // place is counted from the start of the get area, which is begin_ in memory and buffer_start_
    // for a file.
    if (gptr() == nullptr) return pos_;
    if (memory_ != nullptr) return begin_ + static_cast<uint64_t>(gptr() - eback());
    return buffer_start_ + static_cast<uint64_t>(gptr() - eback());
  }

  std::shared_ptr<const void> keep_;
  const std::string* memory_;  // the body's bytes when in memory, else null
  int fd_;
  uint64_t begin_;
  uint64_t end_;
  uint64_t pos_;               // the body offset where the next fill starts
  uint64_t buffer_start_ = 0;  // the body offset of buffer_[0]
  std::vector<char> buffer_;
};

// An istream that owns its buffer.
class BodyStream final : public std::istream {
 public:
  // The base is initialised before buf_, so buf.get() is read while buf still owns the buffer.
  explicit BodyStream(std::unique_ptr<BodyStreamBuf> buf)
      : std::istream(buf.get()), buf_(std::move(buf)) {}

 private:
  std::unique_ptr<BodyStreamBuf> buf_;
};

}  // namespace

RequestBody::RequestBody() : state_(std::make_shared<State>()) {}

RequestBody RequestBody::FromString(std::string data) {
  auto state = std::make_shared<State>();
  state->size = data.size();
  state->memory = std::move(data);
  return RequestBody(std::move(state));
}

uint64_t RequestBody::size() const { return state_->size; }
bool RequestBody::in_file() const { return state_->fd >= 0; }
std::string_view RequestBody::memory() const { return state_->memory; }

Result<size_t> RequestBody::ReadAt(uint64_t offset, std::span<char> out) const {
  if (offset >= state_->size || out.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), state_->size - offset));
  if (!in_file()) {
    std::memcpy(out.data(), state_->memory.data() + offset, want);
    return want;
  }
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop runs until want is met. An early end of
  // file is an error because size counts only bytes that were written.
  while (done < want) {
    ssize_t n =
        ::pread(state_->fd, out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read temporary file");
    if (n == 0) return errors::New("read temporary file: shorter than the body");
    done += static_cast<size_t>(n);
  }
  return done;
}

std::unique_ptr<std::istream> RequestBody::Open(uint64_t offset, uint64_t length) const {
  uint64_t begin = std::min(offset, state_->size);
  // Limits length by what remains instead of adding it to offset, which could overflow. With size
  // 100, offset 90 and length 50 give 90 to 100; an offset of 200 gives an empty stream.
  uint64_t end = begin + std::min(length, state_->size - begin);
  const std::string* memory = in_file() ? nullptr : &state_->memory;
  return std::make_unique<BodyStream>(
      std::make_unique<BodyStreamBuf>(state_, memory, state_->fd, begin, end));
}

struct RequestBodyWriter::State {
  BodyLimit limit;
  std::shared_ptr<RequestBody::State> body = std::make_shared<RequestBody::State>();
  std::optional<Error> failed;
};

RequestBodyWriter::RequestBodyWriter(BodyLimit limit) : state_(std::make_unique<State>()) {
  state_->limit = std::move(limit);
}
RequestBodyWriter::~RequestBodyWriter() = default;
RequestBodyWriter::RequestBodyWriter(RequestBodyWriter&&) noexcept = default;
RequestBodyWriter& RequestBodyWriter::operator=(RequestBodyWriter&&) noexcept = default;

uint64_t RequestBodyWriter::size() const { return state_->body->size; }

Status RequestBodyWriter::Append(std::string_view data) {
  State& s = *state_;
  // Failures stick: a write that broke off may have left bytes in the file that size does not
  // count, so appending more would misplace them.
  if (s.failed) return *s.failed;
  RequestBody::State& body = *s.body;
  // Compares with the room left, as body.size + data.size() could overflow. With a limit of 100
  // and 90 stored, 10 bytes pass and 11 fail.
  if (data.size() > s.limit.max_bytes - std::min(body.size, s.limit.max_bytes)) {
    s.failed = errors::WithCause(
        fmt::format("{} (more than {} bytes)", ErrBodyTooLarge.message(), s.limit.max_bytes),
        ErrBodyTooLarge);
    return *s.failed;
  }
  // A body of exactly memory_bytes stays in memory. Once fd is set this is skipped, so the move
  // happens once.
  if (body.fd < 0 && body.size + data.size() > s.limit.memory_bytes) {
    auto fd = OpenTemporaryFile(s.limit.temp_dir);
    if (!fd) {
      s.failed = fd.error();
      return *s.failed;
    }
    // Stored before the write, so that the state's destructor closes the file if the write fails.
    body.fd = *fd;
    if (Status moved = WriteAll(body.fd, body.memory); !moved) {
      s.failed = moved.error();
      return *s.failed;
    }
    // Swapping with an empty string releases the allocation, which clear() would normally keep.
    std::string().swap(body.memory);
  }
  if (body.fd >= 0) {
    if (Status written = WriteAll(body.fd, data); !written) {
      s.failed = written.error();
      return *s.failed;
    }
  } else {
    body.memory.append(data);
  }
  body.size += data.size();
  return OkStatus();
}

Result<RequestBody> RequestBodyWriter::Finish() {
  if (state_->failed) return *state_->failed;
  RequestBody out(std::move(state_->body));
  // The body was moved out, so size() and Append need a new one. The new state has a default
  // BodyLimit, whose max_bytes is 0.
  state_ = std::make_unique<State>();
  return out;
}

}  // namespace tamblo::platform::http
