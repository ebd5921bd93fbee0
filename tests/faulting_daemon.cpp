// The daemon run of the executable with one fault on purpose, taken once its API server has
// started. End-to-end tests follow the crash paths with it (the crash report in crash.log, the
// way the process ends, the lock gone with the process, the report found and uploaded at the
// next start). Built for tests only; the shipped executable has no such fault.
//
//   faulting_daemon <fault> [launch arguments recorded in the lock record...]
//
// <fault> is one of
//   segv                 a write through a null pointer (SIGSEGV)
//   abort                std::abort (SIGABRT)
//   stack-overflow       recursion without end on the main thread
//   task-stack-overflow  the same on a task's thread
//   upload-crash-report  no fault: runs the crash-report job at once and goes on serving, so
//                        that a pending report is uploaded without waiting for the job's period
// or any other text, which is thrown and caught by nothing.
//
// The functions that fault have external linkage, so that a crash report's stack names them. The
// process leaves no core file.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "hub/app/app.h"
#include "hub/app/daemon.h"

namespace tamblo::faults {

[[gnu::noinline]] void WriteThroughNullPointer() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

// Each call keeps a frame of its own: the buffer is used after the call returns.
[[gnu::noinline]] int RecurseWithoutEnd(int depth) {
  volatile char frame[1024];
  volatile int never = -1;  // an end the compiler cannot see is never reached
  if (depth == never) return 0;
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return RecurseWithoutEnd(depth + 1) + frame[(depth + 1) % sizeof frame];
}

void OverflowOnATask() {
  Task task = Task::Start("overflow", Context::Background(),
                          [](const Context&) { (void)RecurseWithoutEnd(0); });
  task.Join();
}

}  // namespace tamblo::faults

int main(int argc, char** argv) {
  using namespace tamblo;
  if (argc < 2) {
    std::fprintf(stderr, "usage: faulting_daemon <fault> [arguments...]\n");
    return 2;
  }
  const std::string fault = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  app::DaemonHooks hooks;
  hooks.serving = [fault](app::App& app) {
    if (fault == "segv") {
      faults::WriteThroughNullPointer();
    } else if (fault == "abort") {
      std::abort();
    } else if (fault == "stack-overflow") {
      (void)faults::RecurseWithoutEnd(0);
    } else if (fault == "task-stack-overflow") {
      faults::OverflowOnATask();
    } else if (fault == "upload-crash-report") {
      auto job = app.SchedulerManager->GetScheduler("crash-report-1");
      if (!job || !(*job)->RunNow(app.Ctx)) {
        std::fprintf(stderr, "faulting_daemon: the crash-report job did not run\n");
        std::exit(3);
      }
    } else {
      throw std::runtime_error(fault);
    }
    if (fault != "upload-crash-report") {
      std::fprintf(stderr, "faulting_daemon: the fault %s did not happen\n", fault.c_str());
      std::exit(4);
    }
  };
  return app::RunDaemon({.env = "local"}, args, hooks);
}
