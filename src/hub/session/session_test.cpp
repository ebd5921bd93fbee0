/*
 * Tests the context helpers by themselves and the unit of work against a real database file.
 * SessionTest gives each test a fresh database, a root session and a notifier whose events for
 * devices and channels land in one queue. Create stands in for a repository: it inserts a record
 * and registers the change with the same context. The tests then compare the rows seen from
 * outside the transaction with the events in the queue, before and after the unit ends, so that
 * storing and publishing are shown to succeed or fail together.
 */
#include "hub/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/database/database.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"

namespace tamblo::session {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Leaves the queue empty without waiting, so a later Drain that returns nothing means no event was
// published since.
std::vector<ChangeEvent> Drain(ChangeQueue& queue) {
  std::vector<ChangeEvent> out;
  while (auto e = queue.TryReceive()) out.push_back(*e);
  return out;
}

// Every test gets its own directory and database file, so counts start at 0 and no rows carry over
// from one test to the next.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/session_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    database::Options options;
    options.busy_timeout = std::chrono::milliseconds(500);
    auto db = database::InitDB(dir_ + "/default.db", options);
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    root_ = NewStoreSession(db_);
    notifier_ = NewChangeNotifier();
    // Two subscriptions feed one queue, so the order of events can be checked across both types.
    for (const auto& type : {models::ObjectTypeDevice, models::ObjectTypeChannel}) {
      notifier_->Subscribe(type, OriginAny, events_);
    }
  }
  void TearDown() override {
    // root_ holds a database handle of its own, so it goes together with db_ before the directory
    // is deleted.
    root_.reset();
    db_ = database::DB();
    fs::remove_all(dir_);
  }

  // A repository write as the repositories make it: the statement on DB(ctx), then the event
  // through the unit of work.
  Status Create(const Context& ctx, const models::ObjectType& type, const std::string& id) {
    // With a unit's context this is the unit's transaction, otherwise the shared handle; the
    // caller's choice of ctx alone decides whether the insert can be rolled back.
    database::Handle h = DB(ctx, db_);
    if (type == models::ObjectTypeDevice) {
      models::Device d;
      d.ID = id;
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, d));
    } else {
      models::Channel c;
      c.ID = id;
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, c));
    }
    // Reached only after a successful insert, so a failed one registers nothing. An error from
    // here becomes the error of Create, which is how a failing journal fails the write.
    return RegisterChange(ctx, notifier_, id, type, OperationCreate);
  }

  // Reads through a background context, which carries no transaction. Even when called inside a
  // unit of work it therefore counts committed rows only. On an error the check fails and -1
  // matches none of the expected counts.
  int64_t StoredDevices() {
    auto n = database::Count<models::Device>(db_.WithContext(Context::Background()));
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  std::string dir_;
  database::DB db_;
  std::shared_ptr<Session> root_;
  std::shared_ptr<ChangeNotifier> notifier_;
  // Holds far more events than any test here publishes, so a missing event is never due to a full
  // queue.
  std::shared_ptr<ChangeQueue> events_ = std::make_shared<ChangeQueue>(50);
};

TEST(OriginTest, TravelsWithDerivedContexts) {
  const Context root = Context::Background();
  EXPECT_EQ(GetOrigin(root), OriginBackground);
  const Context user = WithOrigin(root, OriginUser);
  auto [child, cancel] = user.WithTimeout(std::chrono::seconds(5));
  // A value under an unrelated key, to show that adding one on top does not hide the origin below
  // it.
  struct Other {
    using type = int;
  };
  EXPECT_EQ(GetOrigin(user), OriginUser);
  EXPECT_EQ(GetOrigin(child), OriginUser);
  EXPECT_EQ(GetOrigin(child.WithValue<Other>(1)), OriginUser);
  // The origin set last wins over the inherited one.
  EXPECT_EQ(GetOrigin(WithOrigin(child, OriginSync)), OriginSync);
  EXPECT_EQ(GetOrigin(root), OriginBackground);  // deriving never changes the parent
  cancel();
}

TEST(PostCommitTest, DeferredOnlyWhereAListIsCarried) {
  // The numbers give the order of the calls; 99 marks a function that must not run.
  std::vector<int> ran;
  const Context plain = Context::Background();
  EXPECT_FALSE(HasPostCommitFunctions(plain));
  // Without a list the function runs inside this call, so 1 is recorded before anything is
  // executed.
  DeferPostCommit(plain, [&] { ran.push_back(1); });
  AddPostCommitFunction(plain, [&] { ran.push_back(99); });  // no list: dropped
  ExecutePostCommit(plain);
  EXPECT_THAT(ran, ElementsAre(1));

  const Context pending = WithPendingPostCommitFunctions(plain);
  auto [derived, cancel] = pending.WithCancel();  // shares the one list
  // The three functions are added through three different contexts. All reach the same list, so
  // they run in the order they were added, whichever context was used.
  DeferPostCommit(pending, [&] { ran.push_back(2); });
  AddPostCommitFunction(derived, [&] { ran.push_back(3); });
  DeferPostCommit(WithOrigin(derived, OriginUser), [&] { ran.push_back(4); });
  EXPECT_THAT(ran, ElementsAre(1));
  // Run through the derived context, yet it also runs the function that was added through pending.
  ExecutePostCommit(derived);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 4));
  ExecutePostCommit(pending);  // emptied: nothing runs twice
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 4));
  cancel();
}

TEST(PostCommitTest, OnceAKeyPerUnitOfWork) {
  std::vector<int> ran;
  // Only the addresses serve as keys; the values play no part.
  int a = 0, b = 0;
  const Context plain = Context::Background();
  DeferPostCommitOnce(plain, &a, [&] { ran.push_back(1); });
  DeferPostCommitOnce(plain, &a, [&] { ran.push_back(2); });  // no list: each runs at once
  EXPECT_THAT(ran, ElementsAre(1, 2));

  const Context pending = WithPendingPostCommitFunctions(plain);
  DeferPostCommitOnce(pending, &a, [&] { ran.push_back(3); });
  DeferPostCommit(pending, [&] { ran.push_back(4); });
  // Key a is already waiting, and the derived context shares the list, so 99 is dropped while 3
  // keeps its place ahead of 4.
  DeferPostCommitOnce(WithOrigin(pending, OriginUser), &a, [&] { ran.push_back(99); });
  DeferPostCommitOnce(pending, &b, [&] { ran.push_back(5); });
  ExecutePostCommit(pending);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 4, 5));
  // Once the list ran, the key counts afresh.
  DeferPostCommitOnce(pending, &a, [&] { ran.push_back(6); });
  ExecutePostCommit(pending);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3, 4, 5, 6));
}

// A journal that records what it is given, with the handle the change was made on, and fails
// when told to.
class RecordingJournal final : public ChangeJournal {
 public:
  explicit RecordingJournal(database::DB db) : db_(std::move(db)) {}
  Status Record(const Context& ctx, const ChangeEvent& event) override {
    recorded.push_back(event);
    // Asks for the handle a repository would get with this ctx. True means that a record written
    // here would commit or roll back with the change itself.
    in_transaction.push_back(DB(ctx, db_).InTransaction());
    // The event is noted before the failure is returned, so recorded also holds changes that the
    // journal refused.
    if (fail) return *fail;
    return OkStatus();
  }
  std::vector<ChangeEvent> recorded;
  std::vector<bool> in_transaction;
  std::optional<Error> fail;

 private:
  database::DB db_;
};

TEST_F(SessionTest, TheJournalRecordsEachChangeInItsUnitOfWorkBeforeItIsPublished) {
  auto journal = std::make_shared<RecordingJournal>(db_);
  notifier_->SetJournal(journal);
  const Context ctx = WithOrigin(Context::Background(), OriginUser);
  Status st = root_->Transaction(ctx, [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeDevice, "d1"));
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeChannel, "c1"));
    // Both changes are in the journal while the unit is still open, yet the queue is empty:
    // recording happens with the write, publishing waits for the commit.
    EXPECT_EQ(journal->recorded.size(), 2u) << "recorded as the writes are made";
    EXPECT_TRUE(Drain(*events_).empty());
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error();
  const std::vector<ChangeEvent> made = {
      {"d1", models::ObjectTypeDevice, OperationCreate, OriginUser},
      {"c1", models::ObjectTypeChannel, OperationCreate, OriginUser}};
  EXPECT_EQ(journal->recorded, made);
  EXPECT_THAT(journal->in_transaction, ElementsAre(true, true));
  EXPECT_EQ(Drain(*events_), made);

  // A journal that fails fails the write: the unit of work rolls back and nothing goes out.
  journal->fail = errors::New("journal full");
  // The insert of d2 succeeds before the journal refuses it. The count of 1 below, which is d1
  // from the first unit, shows that the insert was undone.
  st = root_->Transaction(
      ctx, [&](const Context& tx) -> Status { return Create(tx, models::ObjectTypeDevice, "d2"); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), *journal->fail));
  EXPECT_EQ(StoredDevices(), 1);
  EXPECT_TRUE(Drain(*events_).empty());
}

TEST_F(SessionTest, RootSessionHasBackgroundOriginAndNoTransaction) {
  EXPECT_EQ(GetOrigin(root_->Context()), OriginBackground);
  EXPECT_EQ(GetOrigin(root_->WithOrigin(root_->Context(), OriginUser)), OriginUser);
  // The root has no transaction to end, so both calls are refused without touching the database.
  EXPECT_TRUE(errors::Is(root_->Commit().error(), ErrInvalidTransaction));
  EXPECT_TRUE(errors::Is(root_->Rollback().error(), ErrInvalidTransaction));
  EXPECT_FALSE(DB(root_->Context(), db_).InTransaction());
}

TEST_F(SessionTest, OutsideAUnitOfWorkTheEventGoesOutWithTheStatement) {
  // This context carries no post-commit list, so the event is already in the queue when Create
  // returns.
  ASSERT_TRUE(Create(WithOrigin(Context::Background(), OriginUser), models::ObjectTypeDevice, "d"));
  EXPECT_THAT(Drain(*events_),
              ElementsAre(ChangeEvent{"d", models::ObjectTypeDevice, OperationCreate, OriginUser}));
}

TEST_F(SessionTest, TransactionPublishesAfterCommitInWriteOrder) {
  const Context ctx = WithOrigin(Context::Background(), OriginUser);
  Status st = root_->Transaction(ctx, [&](const Context& tx) -> Status {
    EXPECT_TRUE(DB(tx, db_).InTransaction());
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeDevice, "d1"));
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeChannel, "c1"));
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeDevice, "d2"));
    EXPECT_TRUE(Drain(*events_).empty());                         // nothing before the commit
    EXPECT_EQ(*database::Count<models::Device>(DB(tx, db_)), 2);  // own writes visible
    EXPECT_EQ(StoredDevices(), 0);                                // others see the last commit
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(StoredDevices(), 2);
  // The channel event stands between the two device events, as written: the events are not grouped
  // by type.
  EXPECT_THAT(
      Drain(*events_),
      ElementsAre(ChangeEvent{"d1", models::ObjectTypeDevice, OperationCreate, OriginUser},
                  ChangeEvent{"c1", models::ObjectTypeChannel, OperationCreate, OriginUser},
                  ChangeEvent{"d2", models::ObjectTypeDevice, OperationCreate, OriginUser}));
}

TEST_F(SessionTest, AFailedTransactionStoresAndPublishesNothing) {
  const Error failure = errors::New("camera refused");
  bool ran = false;
  Status st = root_->Transaction(Context::Background(), [&](const Context& tx) -> Status {
    // Proves that the function was entered. Had the transaction failed to begin, the table and the
    // queue would be just as empty and the test would show nothing.
    ran = true;
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeDevice, "d1"));
    // The insert itself went well; the returned error alone makes Transaction roll it back.
    return failure;
  });
  ASSERT_TRUE(ran);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), failure));
  EXPECT_EQ(StoredDevices(), 0);
  EXPECT_TRUE(Drain(*events_).empty());
}

TEST_F(SessionTest, AThrowingFunctionIsRolledBackAndFreesTheWriter) {
  EXPECT_THROW(root_->Transaction(Context::Background(),
                                  [&](const Context& tx) -> Status {
                                    // EXPECT and not ASSERT: on failure ASSERT returns without a
                                    // value, which does not compile in a lambda that returns
                                    // Status.
                                    EXPECT_TRUE(Create(tx, models::ObjectTypeDevice, "d1"));
                                    throw std::runtime_error("boom");
                                  }),
               std::runtime_error);
  EXPECT_EQ(StoredDevices(), 0);
  EXPECT_TRUE(Drain(*events_).empty());
  // The write lock is free again at once (not after the busy timeout).
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Create(Context::Background(), models::ObjectTypeDevice, "d2"));
  // The limit lies below the busy timeout of 500 ms set in SetUp, so a write that had to wait out
  // a held lock could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(SessionTest, UnitsOfWorkDoNotNest) {
  bool inner_ran = false;
  Status st = root_->Transaction(Context::Background(), [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(Create(tx, models::ObjectTypeDevice, "outer"));
    // root_ itself has no transaction, so the refusal must come from the one that tx carries.
    Status inner = root_->Transaction(tx, [&](const Context&) -> Status {
      inner_ran = true;
      return OkStatus();
    });
    EXPECT_TRUE(errors::Is(inner.error(), ErrInvalidTransaction));
    EXPECT_EQ(inner.error().message(), "invalid transaction");
    auto begun = root_->Begin(tx);
    EXPECT_TRUE(!begun && errors::Is(begun.error(), ErrInvalidTransaction));
    // The refused inner units leave the outer one intact: it commits, and its device is the one
    // counted below.
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(inner_ran);
  EXPECT_EQ(StoredDevices(), 1);

  auto unit = root_->Begin(Context::Background());
  ASSERT_TRUE(unit) << unit.error();
  // The opposite case: the context is a plain one, and the unit itself holds the transaction.
  auto nested = (*unit)->Begin(Context::Background());
  EXPECT_TRUE(!nested && errors::Is(nested.error(), ErrInvalidTransaction));
  // Ends the open transaction, so the write lock is not still held when the fixture is torn down.
  EXPECT_TRUE((*unit)->Rollback());
}

TEST_F(SessionTest, BeginCommitAndRollback) {
  auto rolled = root_->Begin(WithOrigin(Context::Background(), OriginSync));
  ASSERT_TRUE(rolled) << rolled.error();
  ASSERT_TRUE(Create((*rolled)->Context(), models::ObjectTypeDevice, "d1"));
  ASSERT_TRUE((*rolled)->Rollback());
  EXPECT_EQ(StoredDevices(), 0);
  EXPECT_TRUE(Drain(*events_).empty());
  // The unit keeps its transaction object after the rollback, so the error is the database's
  // ErrTxDone and not ErrInvalidTransaction. Commit returns that error before it reaches the
  // post-commit list, where the event for d1 is still queued, so nothing is published.
  EXPECT_TRUE(errors::Is((*rolled)->Commit().error(), database::ErrTxDone));
  EXPECT_TRUE(Drain(*events_).empty());

  auto unit = root_->Begin(WithOrigin(Context::Background(), OriginSync));
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(GetOrigin((*unit)->Context()), OriginSync);
  ASSERT_TRUE(Create((*unit)->Context(), models::ObjectTypeDevice, "d2"));
  // The row is written but the unit is open, so its event must still be held back.
  EXPECT_TRUE(Drain(*events_).empty());
  ASSERT_TRUE((*unit)->Commit());
  EXPECT_EQ(StoredDevices(), 1);
  EXPECT_THAT(Drain(*events_), ElementsAre(ChangeEvent{"d2", models::ObjectTypeDevice,
                                                       OperationCreate, OriginSync}));
  // A second commit fails in the database in the same way, although the first one succeeded.
  EXPECT_TRUE(errors::Is((*unit)->Commit().error(), database::ErrTxDone));
  // A statement on the ended unit's context is refused rather than run outside it.
  EXPECT_TRUE(errors::Is(Create((*unit)->Context(), models::ObjectTypeDevice, "d3").error(),
                         database::ErrTxDone));
}

}  // namespace
}  // namespace tamblo::session
