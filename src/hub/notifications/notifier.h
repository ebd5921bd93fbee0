// The notification bus: a small in-process publish/subscribe bus for application events that
// several services react to without knowing each other ("app_started", "user_logged_in").
//
//   auto bus = notifications::NewNotifier();
//   bus->Subscribe({notifications::EventAppStarted}, [](const notifications::Event& e) { ... });
//   bus->Publish({notifications::EventAppStarted, {}});
//
// Publish runs every handler subscribed to the event's type in a task of its own and returns at
// once; handlers of one event run concurrently with each other and with the publisher, in no
// fixed order. An exception escaping a handler is caught in its task and logged; the publisher
// and the other handlers are not affected. Nothing is stored or replayed: a handler subscribed
// after a publish does not see that event.
//
// The bus owns its handler tasks. Close waits a bounded time for the running ones; the
// destructor joins whatever is left, so a handler must return eventually.
//
// All operations are safe from any thread. The bus is independent of the store's record-change
// notifications (hub/session/notifier.h).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tamblo::notifications {

// The name of an event.
using EventType = std::string;

// Published once per process start by the start-up tasks; no payload.
inline const EventType EventAppStarted = "app_started";
// Published after each successful sign-in; payload UserLoggedInPayload.
inline const EventType EventUserLoggedIn = "user_logged_in";

// One published event. Payload holds any value, or none (an empty std::any).
struct Event {
  EventType Type;
  std::any Payload;
};

// The payload of "user_logged_in".
struct UserLoggedInPayload {
  std::string UserID;
  std::string Email;
};

// Receives one event; runs on a task of the bus.
using Handler = std::function<void(const Event&)>;

// How long the destructor lets running handlers finish before it joins them.
inline constexpr Duration kDefaultCloseTimeout = std::chrono::seconds(5);

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Starts one task per handler subscribed to event.Type, each calling the handler with the
  // event, and returns without waiting for them. After Close nothing is started.
  virtual void Publish(const Event& event) = 0;
  // Appends handler to the list of every type given, in that order. Nothing is ever removed;
  // a handler subscribed twice runs twice.
  virtual void Subscribe(const std::vector<EventType>& types, Handler handler) = 0;
  // Stops starting handlers, lets go of every subscribed handler (and what it holds), and waits
  // at most timeout for the running ones. A task lets go of its handler and event before its
  // handler counts as returned, so once Close succeeds no task of the bus holds any of them.
  // Fails with
  // "%d notification handler(s) still running after %v" when some have not returned; they are
  // still owned by the bus and joined by its destructor.
  virtual Status Close(Duration timeout) = 0;
};

// An empty bus.
std::unique_ptr<Notifier> NewNotifier();

}  // namespace tamblo::notifications
