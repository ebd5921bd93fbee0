// The unit of work and the change origin, both carried by the request context.
//
// A context may carry three things defined here, each under a key private to this module:
//   - the change origin: who caused a write ("user", "sync", or "background" when none is set);
//   - the open transaction of the caller's unit of work;
//   - the list of functions to run after that transaction commits.
// Repositories take their statement handle from DB(ctx, db), which joins the caller's
// transaction when there is one, and hand their change notifications to DeferPostCommit, which
// runs them at once outside a unit of work and after a successful commit inside one.
//
//   Status st = session->Transaction(session->WithOrigin(ctx, session::OriginUser),
//                                    [&](const Context& tx_ctx) -> Status {
//     TAMBLO_RETURN_IF_ERROR(devices->Create(tx_ctx, device));
//     return channels->SoftDelete(tx_ctx, channel_id);
//   });
//
// Units of work do not nest: Begin or Transaction with a context that already carries a
// transaction fails with ErrInvalidTransaction. A unit of work and its post-commit list belong to
// the task that began it; the list is not locked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"

namespace tamblo::session {

// Who caused a change.
using Origin = std::string;
// A change the services make for the user (local API, dashboard, command line).
inline const Origin OriginUser = "user";
// Data applied from the cloud.
inline const Origin OriginSync = "sync";
// Everything else; the origin of a context that carries none.
inline const Origin OriginBackground = "background";

// "invalid transaction": a unit of work was begun inside another, or Commit/Rollback was called
// on a unit that has no transaction.
extern const Error ErrInvalidTransaction;

// The origin carried by ctx, or OriginBackground.
Origin GetOrigin(const Context& ctx);
// A context derived from ctx that carries origin.
Context WithOrigin(const Context& ctx, const Origin& origin);

// The handle a repository must use for ctx: the caller's transaction when ctx carries one,
// otherwise the shared handle; either way bound to ctx.
database::Handle DB(const Context& ctx, const database::DB& base);

using PostCommitFunction = std::function<void()>;

// A context derived from ctx with a new, empty post-commit list, shared by every context
// derived from the result.
Context WithPendingPostCommitFunctions(const Context& ctx);
// True when ctx carries a post-commit list.
bool HasPostCommitFunctions(const Context& ctx);
// Appends fn to ctx's post-commit list; does nothing without a list.
void AddPostCommitFunction(const Context& ctx, PostCommitFunction fn);
// Runs the functions of ctx's list in the order they were added, on the calling thread, then
// empties the list; does nothing without a list.
void ExecutePostCommit(const Context& ctx);
// Appends fn to ctx's post-commit list when there is one; otherwise runs it at once.
void DeferPostCommit(const Context& ctx, PostCommitFunction fn);
// As DeferPostCommit, but once per key and unit of work: fn is not appended when a function was
// appended under the same key since ctx's list last ran. Outside a unit of work fn runs at once,
// every time. For a signal that one commit should give once, however many writes it holds.
void DeferPostCommitOnce(const Context& ctx, const void* key, PostCommitFunction fn);

// A unit of work.
class Session {
 public:
  virtual ~Session() = default;

  // A new unit of work bound to a new transaction (BEGIN IMMEDIATE on the writer). Its context
  // carries the transaction and a post-commit list (ctx's own list when it has one).
  virtual Result<std::shared_ptr<Session>> Begin(const tamblo::Context& ctx) = 0;
  // Commits; after a successful commit runs the post-commit list. Returns the commit's error.
  virtual Status Commit() = 0;
  // The unit's context; repository calls made with it join its transaction.
  virtual tamblo::Context Context() const = 0;
  // Rolls back; the post-commit functions never run.
  virtual Status Rollback() = 0;
  // Runs fn inside a new transaction: rolled back when fn fails (fn's error is returned) or
  // throws (the exception travels on after the rollback); otherwise committed, then the
  // post-commit list runs, and the commit's error is returned.
  virtual Status Transaction(const tamblo::Context& ctx,
                             const std::function<Status(const tamblo::Context&)>& fn) = 0;
  // As the free function WithOrigin.
  virtual tamblo::Context WithOrigin(const tamblo::Context& ctx, const Origin& origin) const = 0;
};

// The application's root unit of work over db: no transaction, origin "background".
std::shared_ptr<Session> NewStoreSession(database::DB db);

}  // namespace tamblo::session
