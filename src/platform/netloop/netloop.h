// NetworkLoop: Asio event loops run by a small, fixed pool of threads, on which the sockets and
// timers of many connections wait together. A connection costs no thread of its own: it takes
// one of the loop's contexts, each run by one thread of the pool, and keeps its handlers in order
// with a strand of it.
//
//   auto& io = NetworkLoop::Shared().context();
//   auto strand = boost::asio::make_strand(io);
//   tcp::socket socket(strand);  // its handlers run one at a time, on that context's thread
//
// Each thread runs a context of its own, not one context shared by every thread: a shared one
// hands each ready socket from the thread that waited on epoll to another, waking it through a
// futex for every event. context() hands the contexts out in turn, so that connections spread
// over the threads.
//
// The loop runs from construction until destruction, which stops it and joins its threads; the
// program's shared loop is made on first use and joined when the program exits. Handlers must not
// block for long: they hold a thread that other connections share. Each thread has an alternate
// signal stack (base/signal_stack.h), so that a stack overflow in a handler is still reported.
//
// Thread safety: context() may be used from any thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tamblo::platform::netloop {

class NetworkLoop {
 public:
  // Runs the loop on threads threads (at least one), named name.
  NetworkLoop(int threads, const char* name);
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;
  // Stops the loop (handlers not yet run are dropped) and joins its threads.
  ~NetworkLoop();

  // The program's shared loop, with two threads.
  static NetworkLoop& Shared();

  // A context whose handlers one thread of the loop runs: the next one in turn at each call.
  boost::asio::io_context& context();

 private:
  struct Worker {
    boost::asio::io_context io{1};  // run by one thread
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

}  // namespace tamblo::platform::netloop
