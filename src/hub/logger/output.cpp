#include "hub/logger/output.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace tamblo::logger {
namespace {

class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}

  Status Write(std::string_view data) override {
    errno = 0;
    size_t n = std::fwrite(data.data(), 1, data.size(), stream_);
    bool flushed = std::fflush(stream_) == 0;
    if (n == data.size() && flushed) return OkStatus();
    int err = errno;
    std::clearerr(stream_);
    return errors::New(fmt::format(
        "write console: {}", err != 0 ? std::generic_category().message(err) : "short write"));
  }

 private:
  std::FILE* stream_;
};

class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return OkStatus(); }
};

class FanoutWriter final : public Writer {
 public:
  explicit FanoutWriter(std::vector<std::shared_ptr<Writer>> writers)
      : writers_(std::move(writers)) {}

  Status Write(std::string_view data) override {
    Status first = OkStatus();
    for (const auto& w : writers_) {
      Status s = w->Write(data);
      if (!s && first) first = std::move(s);
    }
    return first;
  }

 private:
  const std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace

std::shared_ptr<Writer> NewStreamWriter(std::FILE* stream) {
  return std::make_shared<StreamWriter>(stream);
}

std::shared_ptr<Writer> NewDiscardWriter() { return std::make_shared<DiscardWriter>(); }

std::shared_ptr<Writer> NewFanoutWriter(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<FanoutWriter>(std::move(writers));
}

}  // namespace tamblo::logger
