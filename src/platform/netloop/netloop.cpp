/*
 * Starts one thread per Asio context, deals the contexts out in turn and shuts them all down
 * together.
 */
#include "platform/netloop/netloop.h"

#include <algorithm>
#include <string>

#include "base/signal_stack.h"
#include "base/task.h"

namespace tamblo::platform::netloop {

NetworkLoop::NetworkLoop(int threads, const char* name) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    auto worker = std::make_unique<Worker>();
    // The thread keeps this reference while the Worker's pointer moves into workers_; the Worker
    // itself stays in place on the heap.
    boost::asio::io_context& io = worker->io;
    worker->thread = std::thread([&io, name = std::string(name)] {
      ThreadSignalStack signal_stack;
      SetThreadName(name);
      io.run();
    });
    workers_.push_back(std::move(worker));
  }
}

NetworkLoop::~NetworkLoop() {
  // Every context is stopped before the first join, so the threads wind down at the same time.
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : workers_) w->thread.join();
}

NetworkLoop& NetworkLoop::Shared() {
  static NetworkLoop loop(2, "net-loop");
  return loop;
}

boost::asio::io_context& NetworkLoop::context() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

}  // namespace tamblo::platform::netloop
