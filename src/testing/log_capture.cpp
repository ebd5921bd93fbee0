#include "testing/log_capture.h"

#include <fmt/format.h>

namespace tamblo::testing {

class LogCapture::Sink : public logger::Handler {
 public:
  Status Handle(const logger::Record& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back({record.level, std::string(record.tag), std::string(record.message)});
    return OkStatus();
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()),
      previous_(logger::internal::ReplaceHandler(sink_)),
      previous_level_(logger::internal::g_min_level.exchange(logger::kDebug)) {}

LogCapture::~LogCapture() {
  logger::internal::ReplaceHandler(previous_);
  logger::internal::g_min_level.store(previous_level_);
}

std::vector<LogCapture::Line> LogCapture::Lines() const { return sink_->Lines(); }

bool LogCapture::Has(std::string_view tag, std::string_view message) const {
  for (const Line& line : sink_->Lines()) {
    if (line.tag == tag && line.message == message) return true;
  }
  return false;
}

bool LogCapture::HasSubstring(std::string_view tag, std::string_view text) const {
  for (const Line& line : sink_->Lines()) {
    if (line.tag == tag && line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::Dump() const {
  std::string out;
  for (const Line& line : sink_->Lines()) {
    out += fmt::format("[{}][{}]: {}\n", logger::LevelName(line.level), line.tag, line.message);
  }
  return out;
}

}  // namespace tamblo::testing
