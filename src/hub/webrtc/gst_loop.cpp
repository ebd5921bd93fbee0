/*
 * Runs queued functions on a dedicated GLib thread and turns promise answers into results with a
 * time limit. Start returns once the loop is turning; Post wraps each function in a one-shot
 * source, and Run adds an event for the caller to wait on. PromiseWaiter needs no loop: the
 * promise's change callback sets an event in shared state.
 */
#include "hub/webrtc/gst_loop.h"

#include <mutex>
#include <utility>

#include "base/channel.h"
#include "base/task.h"

namespace tamblo::webrtc {

namespace {

using Work = std::function<void()>;

gboolean RunWork(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// Called by GLib when the source is destroyed, whether or not its work ran.
void DeleteWork(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

Result<std::unique_ptr<GstLoop>> GstLoop::Start() {
  static std::once_flag once;
  static GError* init_error = nullptr;
  static bool init_ok = false;
  // A failed initialisation is remembered: later calls return the same error without trying again.
  std::call_once(once, [] { init_ok = gst_init_check(nullptr, nullptr, &init_error); });
  if (!init_ok) {
    return errors::New("initialize GStreamer: " +
                       std::string(init_error != nullptr ? init_error->message : "failed"));
  }
  GMainContext* context = g_main_context_new();
  std::unique_ptr<GstLoop> loop(new GstLoop(context, g_main_loop_new(context, FALSE)));
  Event running;
  loop->thread_ = std::thread([self = loop.get(), &running] {
    SetThreadName("gst-loop");
    g_main_context_push_thread_default(self->context_);
    GSource* started = g_idle_source_new();
    g_source_set_callback(
        started,
        [](gpointer data) -> gboolean {
          static_cast<Event*>(data)->Set();
          return G_SOURCE_REMOVE;
        },
        &running, nullptr);
    g_source_attach(started, self->context_);
    g_source_unref(started);
    g_main_loop_run(self->loop_);
    g_main_context_pop_thread_default(self->context_);
  });
  // GLib loses a quit made before the loop runs, so Start waits for a source that the loop itself
  // dispatches.
  running.Wait();
  return loop;
}

GstLoop::~GstLoop() {
  // Quit lets the current dispatch round finish. The join must precede the unrefs, since the
  // thread uses both objects until it ends.
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  // Work not yet run is dropped with its sources.
  g_main_context_unref(context_);
}

void GstLoop::Post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, which busier sources could starve.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunWork, new Work(std::move(fn)), DeleteWork);
  g_source_attach(source, context_);
  g_source_unref(source);
}

Status GstLoop::Run(std::function<void()> fn, Duration timeout) {
  if (IsLoopThread()) {
    fn();
    return OkStatus();
  }
  // Shared with the work, which may set it after a timeout has ended this call.
  auto done = std::make_shared<Event>();
  Post([fn = std::move(fn), done] {
    fn();
    done->Set();
  });
  if (!done->WaitFor(timeout)) return ErrLoopTimeout;
  return OkStatus();
}

struct PromiseWaiter::State {
  Event done;
};

PromiseWaiter::PromiseWaiter() : state_(std::make_shared<State>()) {
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) { (*static_cast<std::shared_ptr<State>*>(data))->done.Set(); },
      new std::shared_ptr<State>(state_) /* keeps the state for a late answer */,
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

PromiseWaiter::~PromiseWaiter() { gst_promise_unref(promise_); }

GstPromise* PromiseWaiter::promise() const { return promise_; }

Result<const GstStructure*> PromiseWaiter::Wait(Duration timeout) {
  if (!state_->done.WaitFor(timeout)) {
    // A reply arriving after this is discarded.
    gst_promise_interrupt(promise_);
    return ErrLoopTimeout;
  }
  // An interruption sets the event too, so the result is checked; the promise is already settled
  // and this does not block.
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
    return errors::New("interrupted");
  }
  const GstStructure* reply = gst_promise_get_reply(promise_);
  if (reply != nullptr && gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
    GError* err = nullptr;
    // Yields a copy of the error, freed below once its text is taken.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err != nullptr ? err->message : "error";
    g_clear_error(&err);
    return errors::New(text);
  }
  return reply;
}

}  // namespace tamblo::webrtc
