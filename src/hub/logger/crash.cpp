#include "hub/logger/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/signal_stack.h"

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

// ---- The fatal-signal handlers ----
//
// Everything below the handler uses is set up by InstallFatalSignalHandlers before the handlers
// are installed, and only read afterwards. The handler itself calls async-signal-safe functions
// only, and backtrace() once it has been primed.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int g_crash_fd = -1;                // crash.log, opened for appending; -1: no report file
int g_stack_fd = -1;                // a memory file that takes the symbolised frames; -1: none
int64_t g_utc_offset = 0;           // seconds east of UTC at install time
struct sigaction g_previous[NSIG];  // each fatal signal's action before ours
// The thread writing the report (its kernel thread ID), 0 until a fatal signal came.
std::atomic<pid_t> g_crashing{0};
// The crash block is put together here and written at once; only the thread that set
// g_crashing touches it.
char g_block[kCrashStackLimit + 1024];

// Text put together in a fixed buffer without allocating; what does not fit is dropped.
class FixedText {
 public:
  FixedText(char* buf, size_t capacity) : buf_(buf), capacity_(capacity) {}

  void Add(std::string_view s) {
    size_t take = std::min(s.size(), capacity_ - used_);
    std::memcpy(buf_ + used_, s.data(), take);
    used_ += take;
  }
  // v in base 10 or 16, at least width digits (padded with zeros in front).
  void AddNumber(uint64_t v, unsigned base = 10, size_t width = 0) {
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < sizeof digits);
    for (; n < width && n < sizeof digits; ++n) digits[n] = '0';
    while (n > 0) Add(std::string_view(&digits[--n], 1));
  }
  // Reads at most limit bytes of fd from its current offset.
  void AddFrom(int fd, size_t limit) {
    limit = std::min(limit, capacity_ - used_);
    while (limit > 0) {
      ssize_t n = ::read(fd, buf_ + used_, limit);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      used_ += static_cast<size_t>(n);
      limit -= static_cast<size_t>(n);
    }
  }

  std::string_view view() const { return {buf_, used_}; }
  void Clear() { used_ = 0; }

 private:
  char* buf_;
  size_t capacity_;
  size_t used_ = 0;
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: aborted";
    default:
      return "unknown";
  }
}

// The panic value of a fatal signal: "signal SIGSEGV: segmentation violation at address 0x10 in
// thread 4242 (net-loop)". A fault of the processor names the address it concerned; a signal
// that another process sent names that process.
void DescribeSignal(int sig, const siginfo_t* info, FixedText& out) {
  out.Add("signal ");
  out.Add(SignalName(sig));
  if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
    out.Add(" at address 0x");
    out.AddNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16);
  } else if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
    out.Add(", sent by process ");
    out.AddNumber(static_cast<uint64_t>(info->si_pid));
  }
  out.Add(" in thread ");
  out.AddNumber(static_cast<uint64_t>(::syscall(SYS_gettid)));
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0) {
    out.Add(" (");
    out.Add(std::string_view(name, ::strnlen(name, 16)));
    out.Add(")");
  }
}

// The program counter where the signal interrupted the thread, or null.
void* InterruptedPC(const void* context) {
  if (context == nullptr) return nullptr;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// The frames of the crashing thread, one a line ("#0   binary(function+0x1c) [0x5566]"),
// written to fd: from the frame the signal interrupted when the unwinder found it, else from
// the handler's caller.
[[gnu::noinline]] void WriteFrames(int fd, const void* context) {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  int first = 1;  // frame 0 is this function
  if (void* pc = InterruptedPC(context); pc != nullptr) {
    for (int i = 1; i < n; ++i) {
      if (frames[i] == pc) {
        first = i;
        break;
      }
    }
  }
  for (int i = first; i < n; ++i) {
    char prefix[16];
    FixedText line(prefix, sizeof prefix);
    line.Add("#");
    line.AddNumber(static_cast<uint64_t>(i - first));
    for (size_t w = line.view().size(); w < 5; ++w) line.Add(" ");
    WriteAll(fd, line.view());
    ::backtrace_symbols_fd(&frames[i], 1, fd);
  }
}

void WriteSignalReport(int sig, const siginfo_t* info, const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char time[23];
  internal::FormatCrashTime(int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000, g_utc_offset,
                            std::span<char, 23>(time));
  // The stack is taken before anything is written.
  const bool captured =
      g_stack_fd >= 0 && ::ftruncate(g_stack_fd, 0) == 0 && ::lseek(g_stack_fd, 0, SEEK_SET) == 0;
  if (captured) WriteFrames(g_stack_fd, context);
  char panic_buf[256];
  FixedText panic(panic_buf, sizeof panic_buf);
  DescribeSignal(sig, info, panic);

  if (g_crash_fd >= 0) {
    FixedText block(g_block, sizeof g_block);
    block.Add(kCrashReportMarker);
    block.Add("\nTime:  ");
    block.Add(std::string_view(time, sizeof time));
    block.Add("\nPanic: ");
    block.Add(panic.view());
    block.Add("\n\n--- stack trace of the crashing thread ---\n");
    if (captured) {
      if (::lseek(g_stack_fd, 0, SEEK_SET) == 0) block.AddFrom(g_stack_fd, kCrashStackLimit);
    } else {
      WriteAll(g_crash_fd, block.view());
      block.Clear();
      WriteFrames(g_crash_fd, context);
    }
    block.Add("\n=== END CRASH REPORT ===\n\n");
    WriteAll(g_crash_fd, block.view());
  }
  char line_buf[300];
  FixedText line(line_buf, sizeof line_buf);
  line.Add("panic: ");
  line.Add(panic.view());
  line.Add("\n");
  WriteAll(STDERR_FILENO, line.view());
}

// Gives sig the action act and raises it again for when the handler returns (the signal stays
// blocked until then); a fault of the processor would also come again by itself.
void RaiseAgain(int sig, const struct sigaction& act) {
  ::sigaction(sig, &act, nullptr);
  ::raise(sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t owner = 0;
  if (!g_crashing.compare_exchange_strong(owner, self)) {
    // Another thread writes its report and then ends the process; give it 10 s. A fault inside
    // this handler (owner == self) ends the process at once.
    for (int i = 0; owner != self && i < 100; ++i) {
      timespec tick{0, 100 * 1000 * 1000};
      ::nanosleep(&tick, nullptr);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    RaiseAgain(sig, dfl);
    errno = saved_errno;
    return;
  }
  WriteSignalReport(sig, info, context);
  if (info == nullptr || info->si_code <= 0) {
    RaiseAgain(sig, g_previous[sig]);
  } else {
    ::sigaction(sig, &g_previous[sig], nullptr);
  }
  errno = saved_errno;
}

}  // namespace

namespace internal {

size_t FormatCrashTime(int64_t unix_millis, int64_t utc_offset_seconds, std::span<char, 23> out) {
  int64_t millis = unix_millis + utc_offset_seconds * 1000;
  int64_t days = millis / 86400000;
  int64_t in_day = millis % 86400000;
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  FixedText text(out.data(), out.size());
  auto two = [&](int64_t v) { text.AddNumber(static_cast<uint64_t>(v), 10, 2); };
  text.AddNumber(static_cast<uint64_t>(std::clamp<int64_t>(year, 0, 9999)), 10, 4);
  text.Add("-");
  two(month);
  text.Add("-");
  two(day);
  text.Add(" ");
  two(in_day / 3600000);
  text.Add(":");
  two(in_day / 60000 % 60);
  text.Add(":");
  two(in_day / 1000 % 60);
  text.Add(".");
  text.AddNumber(static_cast<uint64_t>(in_day % 1000), 10, 3);
  return text.view().size();
}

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

Status InstallFatalSignalHandlers(std::string_view folder) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return OkStatus();
  Status result = OkStatus();
  if (!folder.empty()) {
    const std::string path = (std::filesystem::path(folder) / "crash.log").string();
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      result = errors::Errorf("open {}: {}", path, std::strerror(errno));
    } else {
      g_crash_fd = fd;
    }
  }
  // Without the memory file the frames go straight to crash.log, uncut.
  g_stack_fd = ::memfd_create("crash-stack", MFD_CLOEXEC);
  // The first backtrace() loads the unwinder, which allocates: never in the handler.
  void* prime[4];
  (void)::backtrace(prime, 4);
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) g_utc_offset = local.tm_gmtoff;
  // The main thread's signal stack lasts as long as the process.
  static ThreadSignalStack* const main_signal_stack = new ThreadSignalStack();
  (void)main_signal_stack;

  struct sigaction act {};
  act.sa_sigaction = OnFatalSignal;
  act.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &act, &g_previous[sig]) != 0 && result) {
      result = errors::Errorf("install the handler of SIG{}: {}", ::sigabbrev_np(sig),
                              std::strerror(errno));
    }
  }
  return result;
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
