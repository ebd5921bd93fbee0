#include "platform/netloop/netloop.h"

#include <string>

#include "base/task.h"

namespace tamblo::platform::netloop {

NetworkLoop::NetworkLoop(int threads, const char* name) : work_(boost::asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = std::string(name)] {
      SetThreadName(name);
      io_.run();
    });
  }
}

NetworkLoop::~NetworkLoop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

NetworkLoop& NetworkLoop::Shared() {
  static NetworkLoop loop(2, "net-loop");
  return loop;
}

}  // namespace tamblo::platform::netloop
