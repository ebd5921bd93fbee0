/*
 * Turns log records into text or JSON lines and passes each to a shared writer. A caller gets one
 * of the two handlers from a factory and sees only the Handler interface; both take the level's
 * name from the same function, and the writer's status goes back to the caller unchanged.
 */
#include "hub/logger/handler.h"

#include <mutex>

#include "base/json.h"

namespace tamblo::logger {
namespace {

using platform::logfile::Writer;

class TextHandler final : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  Status Handle(const Record& r) override {
    std::string line;
    // 48 covers the 23-byte time, the 9 bytes of punctuation and newline, and a level name of up
    // to 16 bytes, so the appends need no regrowth.
    line.reserve(48 + r.tag.size() + r.message.size());
    line += '[';
    line += text::FormatLocalMillis(r.time);
    line += "][";
    line += LevelName(r.level);
    line += "][";
    line += r.tag;
    line += "]: ";
    line += r.message;
    line += '\n';
    // Taken only once the line is complete, so threads format in parallel and wait only for the
    // write. The lock belongs to this handler: another handler over the same writer is not held
    // back by it.
    std::lock_guard lock(mu_);
    return out_->Write(line);
  }

 private:
  std::mutex mu_;  // one line at a time on out_
  std::shared_ptr<Writer> out_;
};

class JSONHandler final : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  Status Handle(const Record& r) override {
    json::Value record = json::Value::object();
    record["time"] = text::FormatRFC3339Local(r.time);
    record["level"] = LevelName(r.level);
    json::Value source = json::Value::object();
    source["function"] = r.location.function_name();
    source["file"] = r.location.file_name();
    source["line"] = r.location.line();
    record["source"] = std::move(source);
    record["msg"] = std::string(r.message);
    record["tag"] = std::string(r.tag);
    std::string line = json::MarshalNoEscapeHTML(record);
    line += '\n';
    std::lock_guard lock(mu_);
    return out_->Write(line);
  }

 private:
  std::mutex mu_;  // one record at a time on out_
  std::shared_ptr<Writer> out_;
};

}  // namespace

std::string LevelName(Level level) {
  auto name = [](std::string_view base, Level offset) {
    // Without this an exact level would read "INFO+0", since the format always prints a sign.
    if (offset == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, offset);
  };
  // Each test relies on the ones before it having failed, so the order matters: 6 passes the first
  // two and gives "WARN+2", while -2 gives "DEBUG+2".
  if (level < 0) return name("DEBUG", level + 4);
  if (level < 4) return name("INFO", level);
  if (level < 8) return name("WARN", level - 4);
  return name("ERROR", level - 8);
}

// The handler shares ownership of out, which must not be null because Handle dereferences it
// unchecked.
std::unique_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> out) {
  return std::make_unique<TextHandler>(std::move(out));
}

std::unique_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out) {
  return std::make_unique<JSONHandler>(std::move(out));
}

}  // namespace tamblo::logger
