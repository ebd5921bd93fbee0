// The change notifier: tells interested services that a stored record was created, updated or
// deleted.
//
// Subscribers register their own queues under a record kind and a change origin ("*" for every
// origin). Publish delivers an event to the queues of its exact kind and origin, then to those of
// its kind and "*", each in the order they subscribed, and never waits: a queue that is full or
// closed misses the event, and a warning says so. Repositories publish through RegisterChange,
// so that events of a unit of work go out only after its commit (session.h).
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

 private:
  mutable std::shared_mutex mu_;
  // "type:origin" -> queues in subscription order.
  std::unordered_map<std::string, std::vector<std::shared_ptr<ChangeQueue>>> subscribers_;
};

std::shared_ptr<ChangeNotifier> NewChangeNotifier();

// What a repository does after a successful write: publish {id, type, operation, origin of ctx}
// right away outside a unit of work, or after the commit of the unit ctx belongs to.
void RegisterChange(const Context& ctx, const std::shared_ptr<ChangeNotifier>& notifier,
                    std::string id, models::ObjectType type, OperationType operation);

}  // namespace tamblo::session
