// The GLib main loop that live view's GStreamer objects live on.
//
// GstLoop owns one thread that runs a GLib main loop on a context of its own. Every call into a
// peer's pipeline (building it, emitting webrtcbin's action signals, reading its properties,
// tearing it down) is made on that thread: other threads hand work to it with Post (never
// waits) or Run (waits for the work with a time limit). A webrtcbin operation that answers
// through a GstPromise is started on the loop and awaited off it with AwaitPromise, so the loop
// never waits for webrtcbin's own threads.
//
// Thread safety: Post, Run and IsLoopThread may be called from any thread, the loop's own
// included (Run then runs the work at once). The destructor must not run on the loop thread; it
// stops the loop and drops the work not yet run.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/text.h"

namespace tamblo::webrtc {

// The error of a hand-off whose time limit passed.
inline const Error ErrLoopTimeout = errors::New("timed out waiting for the GStreamer loop");

class GstLoop {
 public:
  // Initialises GStreamer (once per process) and starts the loop thread. Fails when GStreamer
  // cannot be initialised.
  static Result<std::unique_ptr<GstLoop>> Start();
  ~GstLoop();
  GstLoop(const GstLoop&) = delete;
  GstLoop& operator=(const GstLoop&) = delete;

  // The loop's context, for sources that must run on the loop.
  GMainContext* context() const { return context_; }
  bool IsLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread later, in the order posted.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it at most timeout; ErrLoopTimeout when the time
  // passed (fn may still run later, so it must own what it uses).
  Status Run(std::function<void()> fn, Duration timeout);

 private:
  GstLoop(GMainContext* context, GMainLoop* loop) : context_(context), loop_(loop) {}

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// The reply of a GstPromise started with a PromiseWaiter's promise.
class PromiseWaiter {
 public:
  PromiseWaiter();
  ~PromiseWaiter();
  PromiseWaiter(const PromiseWaiter&) = delete;
  PromiseWaiter& operator=(const PromiseWaiter&) = delete;

  // The promise to pass to the operation (borrowed: the operation takes its own reference).
  GstPromise* promise() const;
  // Waits at most timeout for the operation to answer. Returns the reply (owned by the promise,
  // valid while the waiter lives; may be nullptr for an operation that answers with nothing),
  // ErrLoopTimeout, or an error with the text of an "error" field of the reply or "interrupted".
  Result<const GstStructure*> Wait(Duration timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  GstPromise* promise_;
};

// A GStreamer object reference released on destruction.
template <class T>
struct GstUnref {
  void operator()(T* p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};
template <class T>
using GstRef = std::unique_ptr<T, GstUnref<T>>;

}  // namespace tamblo::webrtc
