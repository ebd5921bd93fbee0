#include "hub/logger/logger.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "hub/logger/output.h"
#include "platform/logfile/rotating_file.h"

namespace tamblo::logger {
namespace internal {
std::atomic<int> g_min_level{kInfo};
}  // namespace internal

namespace {

// The process log's state. It is created on first use and never destroyed, so that threads
// still logging while the process exits never meet a destroyed logger.
struct ProcessLog {
  std::atomic<std::shared_ptr<Handler>> handler;  // nullptr until Initialize

  std::mutex path_mu;
  std::string log_file_path;  // guarded by path_mu
};

ProcessLog& Process() {
  static ProcessLog* log = new ProcessLog();
  return *log;
}

// The form of lines before Initialize: time, level, message and the tag as key=value, on
// standard error in one write.
void WriteDefault(const Record& r) {
  std::string line = fmt::format("{} {} {} tag={}\n", text::FormatLocalMillis(r.time),
                                 LevelName(r.level), r.message, r.tag);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

namespace internal {

void Write(Level level, std::string_view tag, std::string&& message,
           const std::source_location& location) {
  Record record{std::chrono::system_clock::now(), level, message, tag, location};
  std::shared_ptr<Handler> handler = Process().handler.load(std::memory_order_acquire);
  if (handler == nullptr) {
    WriteDefault(record);
    return;
  }
  (void)handler->Handle(record);  // a line that cannot be written is dropped
}

std::shared_ptr<Handler> ReplaceHandler(std::shared_ptr<Handler> handler) {
  return Process().handler.exchange(std::move(handler), std::memory_order_acq_rel);
}

}  // namespace internal

Status Initialize(const LogOptions& options) {
  const std::string path = (std::filesystem::path(options.Dir) / "app.log").string();
  if (options.File) {
    if (Status made = fs::MakeDirs(options.Dir, 0755); !made) {
      return errors::Errorf("failed to create log directory: {}", made.error());
    }
    fmt::print(stdout, "Log file: {}\n", path);
    std::fflush(stdout);
  }

  std::shared_ptr<Writer> out;
  std::shared_ptr<Writer> file;
  if (options.File) {
    file = std::make_shared<platform::logfile::RotatingFile>(platform::logfile::Options{
        .Filename = path,
        .MaxSizeMB = options.MaxSizeMB,
        .MaxBackups = options.MaxBackups,
        .MaxAgeDays = options.MaxAgeDays,
        .LocalTime = options.LocalTime,
        .Compress = options.Compress,
    });
  }
  if (options.Console && options.File) {
    out = NewFanoutWriter({NewStreamWriter(stdout), file});
  } else if (options.Console) {
    out = NewStreamWriter(stdout);
  } else if (options.File) {
    out = file;
  } else {
    out = NewDiscardWriter();
  }

  internal::g_min_level.store(options.Level);
  std::shared_ptr<Handler> handler = options.JSON ? NewJSONHandler(out) : NewTextHandler(out);
  internal::ReplaceHandler(std::move(handler));

  std::lock_guard lock(Process().path_mu);
  Process().log_file_path = options.File ? path : std::string();
  return OkStatus();
}

Level ParseLevel(std::string_view name) {
  std::string lower = text::ToLower(name);
  if (lower == "debug") return kDebug;
  if (lower == "info") return kInfo;
  if (lower == "warning") return kWarning;
  if (lower == "error") return kError;
  return kInfo;
}

std::string LogFilePath() {
  std::lock_guard lock(Process().path_mu);
  return Process().log_file_path;
}

}  // namespace tamblo::logger
