// The rules every entity repository shares, checked once per repository: CreateOrUpdate inserts
// or updates, soft-deleted rows are skipped by the plain reads, reads and writes by an unknown ID
// fail with the one shared models::ErrRecordNotFound (which the API answers with 404), and change
// events follow the unit of work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::EntityStoreTest;
using entity_testing::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What the shared tests need to see of a record.
struct View {
  std::string id;
  std::string name;
  bool deleted = false;
  // Compares id, name and the deleted flag together, so the matchers below fail on a row with the
  // right name but the wrong deletion state.
  friend bool operator==(const View&, const View&) = default;
};

// Works for a record type with ID, Name and Deleted members; a type lacking one of them fails to
// compile here.
template <class R>
View ViewOf(const R& r) {
  return {r.ID, r.Name, r.Deleted};
}

// One repository seen through the operations every entity repository has.
struct EntityCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold only
  // characters googletest accepts there.
  std::string name;
  models::ObjectType type;
  // The operation a soft delete publishes. It differs by repository: HubChannels and HubProfiles
  // expect OperationDelete, the other five OperationUpdate.
  session::OperationType soft_delete_op;
  // std::function hides the record and repository types, so one non-template struct fits all
  // cases. The fixture is an argument because each test gets a new one, with new repositories.
  std::function<Status(EntityStoreTest&, const Context&, const std::string& id,
                       const std::string& name)>
      create_or_update;
  std::function<Status(EntityStoreTest&, const Context&, const std::string& id)> soft_delete;
  std::function<Status(EntityStoreTest&, const Context&, const std::string& id)> hard_delete;
  std::function<Result<View>(EntityStoreTest&, const Context&, const std::string& id)> get_by_id;
  std::function<Result<View>(EntityStoreTest&, const Context&, const std::string& id)>
      get_by_id_include_deleted;
  std::function<Result<std::vector<View>>(EntityStoreTest&, const Context&)> get_all;
  std::function<Result<std::vector<View>>(EntityStoreTest&, const Context&)>
      get_all_include_deleted;
};

// Passes an error through unchanged and keeps the row order. No rows gives an empty vector, not an
// error.
template <class R>
Result<std::vector<View>> Views(Result<std::vector<R>> rows) {
  if (!rows) return rows.error();
  std::vector<View> out;
  for (const R& r : *rows) out.push_back(ViewOf(r));
  return out;
}

// The single-row counterpart of Views: the error is handed on as it is, so errors::Is can still
// match it in the tests.
template <class R>
Result<View> ViewResult(Result<R> row) {
  if (!row) return row.error();
  return ViewOf(*row);
}

// Builds the case of a repository from the member of the fixture that holds it.
template <class R, class Repo>
EntityCase Case(std::string name, models::ObjectType type, session::OperationType soft_delete_op,
                std::shared_ptr<Repo> EntityStoreTest::*repo) {
  EntityCase c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.soft_delete_op = std::move(soft_delete_op);
  // The lambdas capture the pointer to member, not a repository: cases are built before a fixture
  // exists, and f.*repo is looked up only when a test calls them, after SetUp has filled the
  // member.
  c.create_or_update = [repo](EntityStoreTest& f, const Context& ctx, const std::string& id,
                              const std::string& record_name) {
    // Only ID and Name are set; the other fields keep the record's defaults, so the write must
    // succeed without them.
    R record;
    record.ID = id;
    record.Name = record_name;
    return (f.*repo)->CreateOrUpdate(ctx, record);
  };
  c.soft_delete = [repo](EntityStoreTest& f, const Context& ctx, const std::string& id) {
    return (f.*repo)->SoftDelete(ctx, id);
  };
  c.hard_delete = [repo](EntityStoreTest& f, const Context& ctx, const std::string& id) {
    return (f.*repo)->Delete(ctx, id);
  };
  c.get_by_id = [repo](EntityStoreTest& f, const Context& ctx, const std::string& id) {
    return ViewResult((f.*repo)->GetByID(ctx, id));
  };
  c.get_by_id_include_deleted = [repo](EntityStoreTest& f, const Context& ctx,
                                       const std::string& id) {
    return ViewResult((f.*repo)->GetByIDIncludeDeleted(ctx, id));
  };
  c.get_all = [repo](EntityStoreTest& f, const Context& ctx) {
    return Views((f.*repo)->GetAll(ctx));
  };
  c.get_all_include_deleted = [repo](EntityStoreTest& f, const Context& ctx) {
    return Views((f.*repo)->GetAllIncludeDeleted(ctx));
  };
  return c;
}

// The fixture's members are protected; a derived class may name them.
class EntityRepositoryTest : public EntityStoreTest,
                             public ::testing::WithParamInterface<EntityCase> {
 public:
  // R has to be spelled out because no argument mentions it, while Repo is deduced from the member
  // pointer. &EntityRepositoryTest::devices_ still has the type "member of EntityStoreTest", since
  // the base declares it, and so matches Case's parameter. A new repository joins all tests below
  // by one more entry here.
  static std::vector<EntityCase> Cases() {
    return {
        Case<models::Device>("Devices", models::ObjectTypeDevice, session::OperationUpdate,
                             &EntityRepositoryTest::devices_),
        Case<models::Channel>("Channels", models::ObjectTypeChannel, session::OperationUpdate,
                              &EntityRepositoryTest::channels_),
        Case<models::Profile>("Profiles", models::ObjectTypeProfile, session::OperationUpdate,
                              &EntityRepositoryTest::profiles_),
        Case<models::Layout>("Layouts", models::ObjectTypeLayout, session::OperationUpdate,
                             &EntityRepositoryTest::layouts_),
        Case<models::Hub>("Hubs", models::ObjectTypeHub, session::OperationUpdate,
                          &EntityRepositoryTest::hubs_),
        Case<models::HubChannel>("HubChannels", models::ObjectTypeHubChannel,
                                 session::OperationDelete, &EntityRepositoryTest::hub_channels_),
        Case<models::HubProfile>("HubProfiles", models::ObjectTypeHubProfile,
                                 session::OperationDelete, &EntityRepositoryTest::hub_profiles_),
    };
  }

 protected:
  const EntityCase& C() const { return GetParam(); }
};

TEST_P(EntityRepositoryTest, CreateOrUpdateInsertsUnknownIDAndUpdatesStoredOne) {
  ASSERT_TRUE(C().create_or_update(*this, User(), "a", "first"));
  // Events() hands back what arrived since the last call: the check after the second write lists
  // the update alone, without this creation.
  EXPECT_THAT(Events(), ElementsAre(Event("a", C().type, session::OperationCreate)));

  // Puts the second write five seconds after the first on the fake clock; no check in this test
  // reads the times.
  Advance(std::chrono::seconds(5));
  ASSERT_TRUE(C().create_or_update(*this, User(), "a", "second"));
  EXPECT_THAT(Events(), ElementsAre(Event("a", C().type, session::OperationUpdate)));

  auto got = C().get_by_id(*this, User(), "a");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (View{"a", "second", false}));
  // Counting deleted rows as well shows that the second write changed the row in place, rather
  // than adding one or replacing a soft-deleted one.
  auto all = C().get_all_include_deleted(*this, User());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 1u);
}

TEST_P(EntityRepositoryTest, SoftDeletedRowsAreSkippedUnlessIncludeDeleted) {
  ASSERT_TRUE(C().create_or_update(*this, User(), "kept", "kept"));
  ASSERT_TRUE(C().create_or_update(*this, User(), "gone", "gone"));
  // Throws away the two creation events, so that the next check sees the soft delete alone.
  Events();

  ASSERT_TRUE(C().soft_delete(*this, User(), "gone"));
  EXPECT_THAT(Events(), ElementsAre(Event("gone", C().type, C().soft_delete_op)));

  auto missing = C().get_by_id(*this, User(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), models::ErrRecordNotFound)) << missing.error();

  auto included = C().get_by_id_include_deleted(*this, User(), "gone");
  ASSERT_TRUE(included) << included.error();
  EXPECT_TRUE(included->deleted);

  auto live = C().get_all(*this, User());
  ASSERT_TRUE(live) << live.error();
  EXPECT_THAT(*live, ElementsAre(View{"kept", "kept", false}));
  auto every = C().get_all_include_deleted(*this, User());
  ASSERT_TRUE(every) << every.error();
  // Unordered, because this test does not fix the order in which live and deleted rows come back.
  EXPECT_THAT(*every,
              UnorderedElementsAre(View{"kept", "kept", false}, View{"gone", "gone", true}));

  // A row deleted already is reached again and published again.
  ASSERT_TRUE(C().soft_delete(
      *this, session::WithOrigin(Context::Background(), session::OriginSync), "gone"));
  // The origin in the event comes from the context of the call: OriginSync here, where Event()
  // would otherwise expect OriginUser.
  EXPECT_THAT(Events(),
              ElementsAre(Event("gone", C().type, C().soft_delete_op, session::OriginSync)));
}

TEST_P(EntityRepositoryTest, DeleteRemovesTheRowForGood) {
  ASSERT_TRUE(C().create_or_update(*this, User(), "a", "a"));
  ASSERT_TRUE(C().soft_delete(*this, User(), "a"));
  Events();

  // A hard delete reaches soft-deleted rows too.
  ASSERT_TRUE(C().hard_delete(*this, User(), "a"));
  // A hard delete publishes OperationDelete for every repository, unlike the soft delete, whose
  // operation depends on the case.
  EXPECT_THAT(Events(), ElementsAre(Event("a", C().type, session::OperationDelete)));
  // Read with deleted rows included, since a plain read would also miss a row that is merely
  // flagged.
  auto got = C().get_by_id_include_deleted(*this, User(), "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), models::ErrRecordNotFound)) << got.error();
}

TEST_P(EntityRepositoryTest, WritesAndReadsOfAnUnknownIDAreNotFound) {
  // With one row stored, the failures below come from the ID and not from an empty table.
  ASSERT_TRUE(C().create_or_update(*this, User(), "a", "a"));
  Events();

  EXPECT_TRUE(errors::Is(C().soft_delete(*this, User(), "nope"), models::ErrRecordNotFound));
  EXPECT_TRUE(errors::Is(C().hard_delete(*this, User(), "nope"), models::ErrRecordNotFound));
  EXPECT_TRUE(errors::Is(C().get_by_id(*this, User(), "nope"), models::ErrRecordNotFound));
  EXPECT_TRUE(
      errors::Is(C().get_by_id_include_deleted(*this, User(), "nope"), models::ErrRecordNotFound));
  // The two failed writes published nothing, and the read after this shows they left the other row
  // alone.
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_TRUE(C().get_by_id(*this, User(), "a"));
}

TEST_P(EntityRepositoryTest, EventsOfAUnitOfWorkWaitForItsCommit) {
  // Every call inside passes tx rather than User(), because the context is what carries the
  // transaction to the repositories.
  Status st = session_->Transaction(User(), [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(C().create_or_update(*this, tx, "a", "a"));
    TAMBLO_RETURN_IF_ERROR(C().create_or_update(*this, tx, "b", "b"));
    TAMBLO_RETURN_IF_ERROR(C().soft_delete(*this, tx, "a"));
    // The statements joined the transaction: the unit sees its own rows, nobody hears of them.
    EXPECT_TRUE(C().get_by_id(*this, tx, "b"));
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // lambda that returns Status.
    EXPECT_THAT(Events(), IsEmpty());
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error();
  // Events come out in the order of the writes and are not merged: "a" appears twice, once for its
  // creation and once for its soft delete, with "b" between them.
  EXPECT_THAT(Events(), ElementsAre(Event("a", C().type, session::OperationCreate),
                                    Event("b", C().type, session::OperationCreate),
                                    Event("a", C().type, C().soft_delete_op)));
}

// Returning an error from the unit undoes a write that had itself succeeded, and Transaction hands
// that error back to the caller.
TEST_P(EntityRepositoryTest, RolledBackWritesLeaveNoRowAndNoEvent) {
  const Error failed = errors::New("later step failed");
  Status st = session_->Transaction(User(), [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(C().create_or_update(*this, tx, "a", "a"));
    return failed;
  });
  EXPECT_TRUE(errors::Is(st, failed));
  EXPECT_THAT(Events(), IsEmpty());
  // Includes deleted rows, so an empty list means the insert left nothing behind, not even a
  // flagged row.
  auto every = C().get_all_include_deleted(*this, User());
  ASSERT_TRUE(every) << every.error();
  EXPECT_THAT(*every, IsEmpty());
}

// Runs the six tests for each of the seven cases, 42 in all, named like
// All/EntityRepositoryTest.DeleteRemovesTheRowForGood/Devices.
INSTANTIATE_TEST_SUITE_P(All, EntityRepositoryTest,
                         ::testing::ValuesIn(EntityRepositoryTest::Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamblo::repositories
