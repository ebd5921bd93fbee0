// Captures what the process log receives while it lives, so tests can check fixed log texts.
// Lines logged by other threads during the capture are caught too. One capture at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hub/logger/handler.h"
#include "hub/logger/logger.h"

namespace tamblo::testing {

class LogCapture {
 public:
  struct Line {
    logger::Level level;
    std::string tag;
    std::string message;
  };

  // Starts capturing every level, debug included.
  LogCapture();
  // Restores the previous handler and minimum level.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const;
  // True when a line with this tag and exactly this message was logged.
  bool Has(std::string_view tag, std::string_view message) const;
  // True when a line with this tag contains text.
  bool HasSubstring(std::string_view tag, std::string_view text) const;
  // Every captured line as "[LEVEL][tag]: message", one per line, for failure messages.
  std::string Dump() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<logger::Handler> previous_;
  int previous_level_;
};

}  // namespace tamblo::testing
