// The change notifier: tells interested services that a stored record was created, updated or
// deleted.
//
// Subscribers register their own queues under a record kind and a change origin ("*" for every
// origin). Publish delivers an event to the queues of its exact kind and origin, then to those of
// its kind and "*", each in the order they subscribed, and never waits: a queue that is full or
// closed misses the event, and a warning says so. Repositories publish through RegisterChange,
// so that events of a unit of work go out only after its commit (session.h).
//
// A change that must not be lost is not left to a queue: the notifier's journal (SetJournal)
// records every change RegisterChange is given, synchronously and in the unit of work of the
// write, before the event is published. The journal's failure fails the write.
//
//   auto queue = std::make_shared<session::ChangeQueue>(50);
//   notifier->Subscribe(models::ObjectTypeHubChannel, session::OriginAny, queue);
//
// One notifier exists per process; all operations are safe from any thread (publishers share a
// reader lock, Subscribe and Unsubscribe take it exclusively). A subscriber must unsubscribe
// before it closes or drops its queue.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "hub/models/object_type.h"
#include "hub/session/session.h"

namespace tamblo::session {

// What happened to a record.
using OperationType = std::string;
inline const OperationType OperationCreate = "CREATE";
inline const OperationType OperationUpdate = "UPDATE";
inline const OperationType OperationDelete = "DELETE";

// The origin that subscribes to every origin.
inline const Origin OriginAny = "*";

// One changed record.
struct ChangeEvent {
  std::string ObjectID;
  models::ObjectType ObjectType;
  OperationType Operation;
  session::Origin Origin;  // the origin of the context the write was made in

  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// The event with its field names: {ObjectID:x ObjectType:device Operation:CREATE Origin:user}.
std::string FormatChangeEvent(const ChangeEvent& event);

using ChangeQueue = Channel<ChangeEvent>;

// Records changes as they are made, in the unit of work that makes them (the sync journal of
// the user's edits, say). Implementations are safe to call from any thread.
class ChangeJournal {
 public:
  virtual ~ChangeJournal() = default;
  // Records event, made in ctx: statements run with ctx join the caller's unit of work, so the
  // change and its record are committed together or not at all. An error fails the write that
  // made the change.
  virtual Status Record(const Context& ctx, const ChangeEvent& event) = 0;
};

class ChangeNotifier {
 public:
  // Adds queue at the end of the list for (type, origin). A queue added twice gets each event
  // twice.
  void Subscribe(const models::ObjectType& type, const Origin& origin,
                 std::shared_ptr<ChangeQueue> queue);
  // Removes the first occurrence of queue from the list for (type, origin); does nothing when it
  // is not there. Does not close the queue.
  void Unsubscribe(const models::ObjectType& type, const Origin& origin,
                   const std::shared_ptr<ChangeQueue>& queue);
  // Offers event to the subscribers of its type and origin, then of its type and "*".
  void Publish(const ChangeEvent& event) const;

  // From now on RegisterChange records every change in journal first (none: in no journal).
  void SetJournal(std::shared_ptr<ChangeJournal> journal);
  // The journal of SetJournal, or null.
  std::shared_ptr<ChangeJournal> Journal() const;

 private:
  mutable Mutex journal_mu_;
  std::shared_ptr<ChangeJournal> journal_ GUARDED_BY(journal_mu_);
  mutable std::shared_mutex mu_;
  // "type:origin" -> queues in subscription order.
  std::unordered_map<std::string, std::vector<std::shared_ptr<ChangeQueue>>> subscribers_;
};

std::shared_ptr<ChangeNotifier> NewChangeNotifier();

// What a repository does after a successful write: records {id, type, operation, origin of ctx}
// in the notifier's journal with ctx, then publishes it right away outside a unit of work, or
// after the commit of the unit ctx belongs to. The journal's error is returned (and nothing is
// published): the caller fails its write with it, so that the unit of work rolls back. A write
// of one statement therefore runs in a unit of work of its own, with its journal entry.
Status RegisterChange(const Context& ctx, const std::shared_ptr<ChangeNotifier>& notifier,
                      std::string id, models::ObjectType type, OperationType operation);

}  // namespace tamblo::session
