/*
 * Keeps a unit of work in the context: the origin, the open transaction and a list of functions to
 * run later are context values that the free functions look up. BeginUnit opens the transaction
 * and derives the context that carries it; work done with that context gets the transaction from
 * DB and queues its notifications with DeferPostCommit. Commit ends the transaction first and then
 * runs the queue, while Rollback leaves the queue unrun.
 */
#include "hub/session/session.h"

#include <algorithm>
#include <vector>

namespace tamblo::session {

const Error ErrInvalidTransaction = errors::New("invalid transaction");

namespace {

// Contexts hold this by shared_ptr, so a function added through a derived context is seen by the
// unit that commits. Keys are compared by address and never dereferenced.
struct PendingList {
  std::vector<PostCommitFunction> fns;
  std::vector<const void*> keys;  // of DeferPostCommitOnce since the list last ran
};

// Context keys; private to this file, so no other module's values can collide with them.
struct OriginKey {
  using type = Origin;
};
struct PendingPostCommitKey {
  using type = std::shared_ptr<PendingList>;
};
struct TransactionKey {
  using type = std::shared_ptr<database::Tx>;
};

// Returns null both when ctx has no list value and when the stored pointer is empty. The result
// does not own the list, so it is good only while a context still holds it.
PendingList* ListOf(const Context& ctx) {
  const auto* list = ctx.Value<PendingPostCommitKey>();
  return list != nullptr ? list->get() : nullptr;
}

// Serves as root and as unit. A null tx_ marks the root, which can begin units but not commit or
// roll back; with tx_ set it is the other way round.
class StoreSession final : public Session {
 public:
  StoreSession(database::DB db, std::shared_ptr<database::Tx> tx, tamblo::Context ctx)
      : db_(std::move(db)), tx_(std::move(tx)), ctx_(std::move(ctx)) {}

  Result<std::shared_ptr<Session>> Begin(const tamblo::Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(auto unit, BeginUnit(ctx));
    return std::shared_ptr<Session>(std::move(unit));
  }

  Status Commit() override {
    if (!tx_) return ErrInvalidTransaction;
    // A failed commit returns here, before the post-commit functions, so no change is announced
    // that was not stored.
    TAMBLO_RETURN_IF_ERROR(tx_->Commit());
    ExecutePostCommit(ctx_);
    return OkStatus();
  }

  tamblo::Context Context() const override { return ctx_; }

  Status Rollback() override {
    if (!tx_) return ErrInvalidTransaction;
    return tx_->Rollback();
  }

  Status Transaction(const tamblo::Context& ctx,
                     const std::function<Status(const tamblo::Context&)>& fn) override {
    TAMBLO_ASSIGN_OR_RETURN(auto unit, BeginUnit(ctx));
    Status result = OkStatus();
    try {
      result = fn(unit->ctx_);
    } catch (...) {
      // Never leave the write lock held by a transaction nobody will end.
      (void)unit->tx_->Rollback();
      throw;
    }
    if (!result) {
      (void)unit->tx_->Rollback();
      // The rollback's own error is dropped, so the caller learns why fn failed.
      return result;
    }
    return unit->Commit();
  }

  tamblo::Context WithOrigin(const tamblo::Context& ctx, const Origin& origin) const override {
    return session::WithOrigin(ctx, origin);
  }

 private:
  Result<std::shared_ptr<StoreSession>> BeginUnit(const tamblo::Context& ctx) {
    // Nesting can be tried in two ways, and both are refused: on a unit that has its own
    // transaction, or on the root with a context taken from a unit.
    if (tx_ || ctx.Value<TransactionKey>() != nullptr) return ErrInvalidTransaction;
    TAMBLO_ASSIGN_OR_RETURN(std::shared_ptr<database::Tx> tx, db_.Begin(ctx));
    // A list already on ctx is reused, so functions deferred there before the unit began run with
    // its commit.
    tamblo::Context unit_ctx =
        HasPostCommitFunctions(ctx) ? ctx : WithPendingPostCommitFunctions(ctx);
    // Has to come before tx is moved away below: with a null transaction in the context, DB would
    // fall back to the base handle.
    unit_ctx = unit_ctx.WithValue<TransactionKey>(tx);
    return std::make_shared<StoreSession>(db_, std::move(tx), std::move(unit_ctx));
  }

  database::DB db_;
  std::shared_ptr<database::Tx> tx_;  // null for the root unit
  tamblo::Context ctx_;
};

}  // namespace

Origin GetOrigin(const Context& ctx) {
  const Origin* origin = ctx.Value<OriginKey>();
  return origin != nullptr ? *origin : OriginBackground;
}

Context WithOrigin(const Context& ctx, const Origin& origin) {
  return ctx.WithValue<OriginKey>(origin);
}

database::Handle DB(const Context& ctx, const database::DB& base) {
  if (const auto* tx = ctx.Value<TransactionKey>(); tx != nullptr && *tx != nullptr) {
    return (*tx)->WithContext(ctx);
  }
  return base.WithContext(ctx);
}

Context WithPendingPostCommitFunctions(const Context& ctx) {
  return ctx.WithValue<PendingPostCommitKey>(std::make_shared<PendingList>());
}

bool HasPostCommitFunctions(const Context& ctx) { return ListOf(ctx) != nullptr; }

void AddPostCommitFunction(const Context& ctx, PostCommitFunction fn) {
  if (PendingList* list = ListOf(ctx)) list->fns.push_back(std::move(fn));
}

void ExecutePostCommit(const Context& ctx) {
  PendingList* list = ListOf(ctx);
  if (list == nullptr) return;
  // By index: a function may add another, which then runs too.
  for (size_t i = 0; i < list->fns.size(); ++i) {
    // A copy, not a reference: the function may append to fns, and the growing vector would move
    // the element being called.
    PostCommitFunction fn = list->fns[i];
    if (fn) fn();
  }
  list->fns.clear();
  // Keys last until the whole list has run, so a function that defers again under a used key
  // during the run adds nothing.
  list->keys.clear();
}

void DeferPostCommit(const Context& ctx, PostCommitFunction fn) {
  if (PendingList* list = ListOf(ctx)) {
    list->fns.push_back(std::move(fn));
    return;
  }
  if (fn) fn();
}

void DeferPostCommitOnce(const Context& ctx, const void* key, PostCommitFunction fn) {
  if (PendingList* list = ListOf(ctx)) {
    // The first function under a key wins; a later one is discarded, even if it would do something
    // else.
    if (std::find(list->keys.begin(), list->keys.end(), key) != list->keys.end()) return;
    list->keys.push_back(key);
    list->fns.push_back(std::move(fn));
    return;
  }
  if (fn) fn();
}

std::shared_ptr<Session> NewStoreSession(database::DB db) {
  // The root context has no post-commit list, so functions deferred on it run at once.
  return std::make_shared<StoreSession>(std::move(db), nullptr,
                                        WithOrigin(Context::Background(), OriginBackground));
}

}  // namespace tamblo::session
