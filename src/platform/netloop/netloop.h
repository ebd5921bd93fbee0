// NetworkLoop: an Asio event loop run by a small, fixed pool of threads, on which the sockets and
// timers of many connections wait together. A connection costs no thread of its own: it keeps
// its handlers in order with a strand of the loop's context.
//
//   auto& io = NetworkLoop::Shared().context();
//   auto strand = boost::asio::make_strand(io);
//   tcp::socket socket(strand);  // its handlers run one at a time, on a loop thread
//
// The loop runs from construction until destruction, which stops it and joins its threads; the
// program's shared loop is made on first use and joined when the program exits. Handlers must not
// block for long: they hold a thread that every other connection shares.
//
// Thread safety: context() may be used from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace tamblo::platform::netloop {

class NetworkLoop {
 public:
  // Runs the loop on threads threads, named name.
  NetworkLoop(int threads, const char* name);
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;
  // Stops the loop (handlers not yet run are dropped) and joins its threads.
  ~NetworkLoop();

  // The program's shared loop, with two threads.
  static NetworkLoop& Shared();

  // The context whose handlers the loop runs.
  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tamblo::platform::netloop
