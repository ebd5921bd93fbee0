/*
 * Runs submitted jobs on a fixed group of tasks that read from one bounded channel. Submit places
 * a job in the channel, and a Worker loop takes it out and calls it with the pool's context. Stop
 * closes both ends in order: it bars new jobs under mu_, cancels the context, then joins the
 * tasks.
 */
#include "hub/eventmanager/transcoding_pool.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::eventmanager {
namespace {

constexpr std::string_view kTag = "transcoding_pool";

}  // namespace

TranscodingPool::TranscodingPool(int workers, int capacity)
    : workers_(workers), jobs_(capacity > 0 ? static_cast<size_t>(capacity) : 1) {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
  for (int i = 0; i < workers_; ++i) {
    group_.Go(fmt::format("render_{}", i), [this, i] { Worker(i); });
  }
}

TranscodingPool::~TranscodingPool() { Stop(); }

bool TranscodingPool::Submit(events::Job job) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  return jobs_.TrySend(std::move(job));
}

void TranscodingPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (size_t queued = jobs_.Size(); queued > 0) {
        logger::Warning(kTag, "Stopping with {} queued render jobs; they are dropped", queued);
      }
    }
  }
  // Must come before the wait: idle workers sit in Receive with this context and would otherwise
  // not return.
  cancel_();
  std::lock_guard wait_lock(wait_mu_);
  group_.Wait();
  // The dropped jobs are never run; release what they hold now rather than with the pool.
  while (jobs_.TryReceive()) {
  }
}

void TranscodingPool::Worker(int number) {
  logger::Info(kTag, "Worker {} started", number);
  for (;;) {
    events::Job job;
    // Receive may still hand over a job after the cancel; the second test drops it unrun.
    if (jobs_.Receive(&job, ctx_) != RecvStatus::kOk || ctx_.Done()) {
      logger::Info(kTag, "Worker {} stopped", number);
      return;
    }
    try {
      if (job) job(ctx_);
    } catch (const std::exception& e) {
      logger::Error(kTag, "Worker {} panic: {}", number, e.what());
    } catch (...) {
      logger::Error(kTag, "Worker {} panic: {}", number, "unknown exception");
    }
  }
}

std::shared_ptr<TranscodingPool> NewTranscodingPool(int workers, int capacity) {
  return std::make_shared<TranscodingPool>(workers, capacity);
}

}  // namespace tamblo::eventmanager
