// The render pool: a fixed set of worker tasks over a bounded queue of render jobs, shared by
// the event clip recorders of every stream.
//
//   auto pool = eventmanager::NewTranscodingPool(2, 100);
//   if (!pool->Submit([](const Context& ctx) { ... render with ctx ... })) { ... refused ... }
//   pool->Stop();
//
// Submit never blocks: a job is refused when the queue is full or the pool has stopped. Every
// job runs with the pool's context, which Stop cancels, so a running render is killed when the
// pool stops; queued jobs are dropped then and never run. A job that throws costs only itself:
// the exception is logged and the worker goes on. The pool is not restarted once stopped.
//
// Submit and Stop may be called from any thread at the same time. Jobs must not call Stop.
#pragma once

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "hub/recording/events/types.h"

namespace tamblo::eventmanager {

class TranscodingPool : public events::JobSubmitter {
 public:
  // Use NewTranscodingPool.
  TranscodingPool(int workers, int capacity);
  // Stops the pool.
  ~TranscodingPool() override;
  TranscodingPool(const TranscodingPool&) = delete;
  TranscodingPool& operator=(const TranscodingPool&) = delete;

  // Queues job without waiting; false when the pool has stopped or the queue is full.
  bool Submit(events::Job job) override;

  // Refuses further jobs, drops the queued ones (warning "Stopping with N queued render jobs;
  // they are dropped" on the first call), cancels the running ones and waits, without a time
  // limit, until every worker has ended. Later calls only wait.
  void Stop();

 private:
  void Worker(int number);

  const int workers_;
  Channel<events::Job> jobs_;
  Context ctx_;  // every job runs with it; cancelled by Stop
  CancelFunc cancel_;
  TaskGroup group_;  // the workers

  std::mutex mu_;         // makes the stopped check and the enqueue one step against Stop
  bool stopped_ = false;  // guarded by mu_
  std::mutex wait_mu_;    // held while Stop joins the workers, so that every Stop waits
};

// A pool with workers worker tasks (numbered from 0, started at once) and room for capacity
// queued jobs (at least 1).
std::shared_ptr<TranscodingPool> NewTranscodingPool(int workers, int capacity);

}  // namespace tamblo::eventmanager
