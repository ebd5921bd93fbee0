#include "hub/logger/crash.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tamblo::logger {
namespace {

constexpr int kMaxFrames = 256;

// "binary(_ZN6tamblo3FooEv+0x1c) [0x5566]" -> "binary(tamblo::Foo()+0x1c) [0x5566]"
std::string Demangled(std::string_view symbol) {
  size_t open = symbol.find('(');
  size_t plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    std::free(name);
    return std::string(symbol);
  }
  std::string out =
      std::string(symbol.substr(0, open + 1)) + name + std::string(symbol.substr(plus));
  std::free(name);
  return out;
}

}  // namespace

namespace internal {

size_t CaptureStack(std::span<char> buf) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, n);
  size_t used = 0;
  auto put = [&](std::string_view s) {
    size_t take = std::min(s.size(), buf.size() - used);
    std::copy_n(s.data(), take, buf.data() + used);
    used += take;
  };
  // Frame 0 is this function.
  for (int i = 1; i < n && used < buf.size(); ++i) {
    std::string line = symbols != nullptr ? Demangled(symbols[i]) : fmt::format("{}", frames[i]);
    put(fmt::format("#{:<3} {}\n", i - 1, line));
  }
  std::free(symbols);
  return used;
}

std::string CrashBlock(std::string_view panic_value, Time now, const StackCapture& capture) {
  std::string stack(kCrashStackLimit, '\0');
  size_t n = capture(std::span<char>(stack.data(), stack.size()));
  stack.resize(std::min(n, stack.size()));

  std::string block;
  block.reserve(stack.size() + panic_value.size() + 160);
  block += kCrashReportMarker;
  block += '\n';
  block += "Time:  ";
  block += text::FormatLocalMillis(now);
  block += '\n';
  block += "Panic: ";
  block += panic_value;
  block += "\n\n";
  block += "--- stack trace of the crashing thread ---\n";
  block += stack;
  block += "\n=== END CRASH REPORT ===\n\n";
  return block;
}

}  // namespace internal

void WriteCrashReport(platform::logfile::Writer& out, std::string_view panic_value) {
  std::string block =
      internal::CrashBlock(panic_value, std::chrono::system_clock::now(), internal::CaptureStack);
  (void)out.Write(block);
}

void WriteCrashReport(std::ostream& out, std::string_view panic_value) {
  std::string block =
      internal::CrashBlock(panic_value, std::chrono::system_clock::now(), internal::CaptureStack);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.flush();
  out.clear();  // write errors are ignored
}

std::unique_ptr<platform::logfile::RotatingFile> NewCrashLogWriter(std::string_view folder) {
  return std::make_unique<platform::logfile::RotatingFile>(platform::logfile::Options{
      .Filename = (std::filesystem::path(folder) / "crash.log").string(),
      .MaxSizeMB = 100,
      .MaxBackups = 30,
      .MaxAgeDays = 90,
      .LocalTime = true,
      .Compress = true,
  });
}

}  // namespace tamblo::logger
