// The outputs a log can be written to: standard output, nothing, or several outputs at once.
// (The rotating app.log is platform/logfile/rotating_file.h.) Every writer here may be shared
// between threads.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/logfile/writer.h"

namespace tamblo::logger {

using platform::logfile::Writer;

// Writes to a stdio stream (standard output for the console) and flushes after every write,
// so log lines keep their place among the program's other output on that stream.
std::shared_ptr<Writer> NewStreamWriter(std::FILE* stream);

// Accepts and drops everything.
std::shared_ptr<Writer> NewDiscardWriter();

// Writes every chunk to each writer in order. A writer that fails does not keep the chunk from
// the writers after it (a console that cannot be written must not cost app.log its lines); the
// result is the first failure, or success.
std::shared_ptr<Writer> NewFanoutWriter(std::vector<std::shared_ptr<Writer>> writers);

}  // namespace tamblo::logger
