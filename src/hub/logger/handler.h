// Handlers turn one log record into the bytes of one line and write it.
//
// The process log (logger.h) owns one handler, chosen by Initialize: the text handler, which
// writes
//
//   [2025-03-07 14:05:09.042][INFO][config]: message
//
// or the JSON handler, which writes one object per line with the members time, level,
// source {function, file, line}, msg and tag, in that order. Each handler builds its line in one
// buffer and writes it with one Write call under its own lock, so lines never interleave; a
// handler may be shared by any number of threads.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "platform/logfile/writer.h"

namespace tamblo::logger {

using Level = int;

// One formatted log call.
struct Record {
  Time time;  // when the call was made
  Level level = 0;
  std::string_view message;       // already formatted
  std::string_view tag;           // component tag; may be empty
  std::source_location location;  // the logging call (JSON records only)
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes one line for record; returns the output's error.
  virtual Status Handle(const Record& record) = 0;
};

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two of them is named after the one below it
// with the distance added ("INFO+2"), one below debug after debug ("DEBUG-1").
std::string LevelName(Level level);

// The text-line handler over out.
std::unique_ptr<Handler> NewTextHandler(std::shared_ptr<platform::logfile::Writer> out);

// The JSON-record handler over out.
std::unique_ptr<Handler> NewJSONHandler(std::shared_ptr<platform::logfile::Writer> out);

}  // namespace tamblo::logger
