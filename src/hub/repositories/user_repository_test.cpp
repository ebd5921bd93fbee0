/*
 * Exercises the user repository against the store supplied by StoreTest, and the two bcrypt
 * functions on their own. Repository tests call repo_, then check three things: the returned
 * status or record, the row read back through Stored or Rows, and the change events from Events.
 * Events hands out what was published since its previous call, so a bare call discards the events
 * of the preparation steps. Hash, ForeignHash and Tampered build the password hashes, made
 * directly with crypt_r so that checking does not depend on HashBcryptPassword.
 */
#include "hub/repositories/user_repository.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hub/models/errors.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

using session::ChangeEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A hash of password made by libxcrypt with the given prefix ("$2b$", "$1$", ...), at the
// lowest cost bcrypt allows so the tests stay fast.
std::string Hash(const std::string& prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // For bcrypt 4 means 2^4 = 16 rounds; for other schemes 0 asks libxcrypt for its default cost.
  const unsigned long cost = prefix.starts_with("$2") ? 4 : 0;
  // With a null salt source and length 0, libxcrypt draws the random bytes itself, so two calls
  // with the same password give different hashes.
  if (crypt_gensalt_rn(prefix.c_str(), cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    ADD_FAILURE() << "no salt for " << prefix;
    return "";
  }
  // out points into this buffer, which must live until the return statement has copied the text
  // into a string.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*') {
    ADD_FAILURE() << "crypt failed for " << prefix;
    return "";
  }
  return out;
}

// What crypt_r makes of password with a setting of another scheme ("$1$salt", "ab"); a failure
// token when the scheme is not available. Never a bcrypt hash.
std::string ForeignHash(const char* setting, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  return out != nullptr ? out : "";
}

// hash with one character of its digest changed.
std::string Tampered(std::string hash) {
  // A bcrypt hash has 60 characters: 7 for variant and cost, 22 for the salt, 31 for the digest.
  // Index 60 - 10 = 50 lies in the digest, so the setting stays readable and only the comparison
  // can fail. The hash must have at least 10 characters.
  char& c = hash[hash.size() - 10];
  // Swapping in 'b' when the character is already 'a' guarantees a real change.
  c = c == 'a' ? 'b' : 'a';
  return hash;
}

// Adds a repository and user helpers to the store fixture. The repository shares the fixture's
// database, session and notifier, so tests can inspect rows and events without going through it.
class UserRepositoryTest : public store_testing::StoreTest {
 protected:
  // The base set-up runs first because the repository is built from the fixture's members.
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = NewUserRepository(db_, session_, notifier_);
  }

  static models::User MakeUser(const std::string& email) {
    models::User user;
    user.Email = email;
    user.Name = "Ada";
    user.City = "Basel";
    return user;
  }

  // The one stored user, read directly.
  models::User Stored() {
    auto users = All<models::User>();
    EXPECT_EQ(users.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty table must not reach front(), which is
    // undefined on an empty vector.
    return users.empty() ? models::User() : users.front();
  }

  // The origin defaults to the one in user_ctx_; a test that writes with another context has to
  // pass its origin.
  ChangeEvent UserEvent(const std::string& id, const session::OperationType& op,
                        const session::Origin& origin = session::OriginUser) {
    return ChangeEvent{id, models::ObjectTypeUser, op, origin};
  }

  std::shared_ptr<UserRepository> repo_;
  // Carries the user origin, which the change events registered by writes with this context are
  // expected to show.
  const Context user_ctx_ = session::WithOrigin(Context::Background(), session::OriginUser);
};

// Follows one row through three Create calls: an insert, a replacement without an ID and a
// replacement with the stored ID. The row count must still be 1 at the end.
TEST_F(UserRepositoryTest, CreateKeepsOneUserAndReplacesItsFields) {
  models::User first = MakeUser("ada@example.com");
  first.Password = Hash("$2b$", "secret");
  ASSERT_TRUE(repo_->Create(user_ctx_, first));
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens. The ID was
  // empty before the call, so this also shows that Create fills it in.
  ASSERT_EQ(first.ID.size(), 36u);
  EXPECT_THAT(Events(), ElementsAre(UserEvent(first.ID, session::OperationCreate)));

  // A second sign-up without an ID takes the stored user's place: same ID, every field
  // replaced, the absent password included.
  models::User second;
  second.Email = "grace@example.com";
  second.CreatedAt = first.CreatedAt;
  ASSERT_TRUE(repo_->Create(user_ctx_, second));
  EXPECT_EQ(second.ID, first.ID);
  // Only the second event is listed, since the first was taken by the earlier Events call. A
  // replacement is also published as a create, not as an update.
  EXPECT_THAT(Events(), ElementsAre(UserEvent(first.ID, session::OperationCreate)));

  models::User stored = Stored();
  EXPECT_EQ(stored.ID, first.ID);
  EXPECT_EQ(stored.Email, "grace@example.com");
  EXPECT_FALSE(stored.Name.has_value());
  EXPECT_FALSE(stored.City.has_value());
  EXPECT_FALSE(stored.Password.has_value());

  // Giving the stored ID explicitly is the same replacement.
  models::User same_id = MakeUser("ada@example.com");
  same_id.ID = first.ID;
  ASSERT_TRUE(repo_->Create(user_ctx_, same_id));
  EXPECT_EQ(Stored().Email, "ada@example.com");
  EXPECT_EQ(Rows<models::User>(), 1);
}

// Covers the refusal branch: the ID is set and differs from the stored one, so neither the row nor
// the list of events may change.
TEST_F(UserRepositoryTest, CreateWithAnotherIDIsRefused) {
  models::User first = MakeUser("ada@example.com");
  ASSERT_TRUE(repo_->Create(user_ctx_, first));
  Events();

  models::User other = MakeUser("grace@example.com");
  // Any well-formed ID other than the generated one would do.
  other.ID = "00000000-0000-4000-8000-000000000001";
  auto st = repo_->Create(user_ctx_, other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrOnlyOneUser));
  EXPECT_EQ(st.error().message(),
            "cannot create new user: only one user is allowed in the database");
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Stored().Email, "ada@example.com");
}

// Runs Create inside a transaction opened by the test, once committed and once abandoned. The
// outer transaction must decide both the row and the event.
TEST_F(UserRepositoryTest, CreateJoinsTheCallersUnitOfWork) {
  models::User user = MakeUser("ada@example.com");
  Status st = session_->Transaction(user_ctx_, [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(repo_->Create(tx, user));
    EXPECT_THAT(Events(), IsEmpty());  // published only after the commit
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error();
  EXPECT_THAT(Events(), ElementsAre(UserEvent(user.ID, session::OperationCreate)));

  models::User replaced = MakeUser("grace@example.com");
  st = session_->Transaction(user_ctx_, [&](const Context& tx) -> Status {
    TAMBLO_RETURN_IF_ERROR(repo_->Create(tx, replaced));
    // Create has succeeded by now; the error returned afterwards must undo its write and drop its
    // event.
    return errors::New("abandon");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "abandon");
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Stored().Email, "ada@example.com");
}

// Walks through the branches of CreateOrUpdate: empty ID, unknown ID, and a stored row with a
// password. The single Events check at the end covers all the calls before it.
TEST_F(UserRepositoryTest, CreateOrUpdateKeepsAStoredPasswordAndPublishesNothing) {
  models::User empty_id = MakeUser("ada@example.com");
  auto st = repo_->CreateOrUpdate(user_ctx_, empty_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "user ID is required for create or update operation");
  EXPECT_EQ(Rows<models::User>(), 0);

  // Unknown ID: inserted as given.
  models::User from_cloud = MakeUser("ada@example.com");
  from_cloud.ID = "6f1c1a1e-1111-4a4a-9b9b-000000000001";
  from_cloud.Password = Hash("$2b$", "secret");
  ASSERT_TRUE(repo_->CreateOrUpdate(user_ctx_, from_cloud));
  EXPECT_EQ(Stored().ID, from_cloud.ID);

  // Stored with a password: the record without one keeps it, every other field is replaced.
  models::User changed;
  changed.ID = from_cloud.ID;
  changed.Email = "ada@example.org";
  changed.Country = "CH";
  ASSERT_TRUE(repo_->CreateOrUpdate(user_ctx_, changed));
  // The kept hash is also written into the caller's record, not just left in the row.
  EXPECT_EQ(changed.Password, from_cloud.Password);
  models::User stored = Stored();
  EXPECT_EQ(stored.Email, "ada@example.org");
  EXPECT_EQ(stored.Password, from_cloud.Password);
  EXPECT_EQ(stored.Country, "CH");
  EXPECT_FALSE(stored.Name.has_value());

  // Nor is a stored password replaced by another one.
  changed.Password = Hash("$2b$", "other");
  // changed now holds a valid but different hash, and the stored one must still win.
  ASSERT_TRUE(repo_->CreateOrUpdate(user_ctx_, changed));
  EXPECT_EQ(Stored().Password, from_cloud.Password);
  EXPECT_THAT(Events(), IsEmpty());
}

// The counterpart of the test above: with no stored hash there is nothing to keep, so the second
// call writes the incoming one.
TEST_F(UserRepositoryTest, CreateOrUpdateSetsAPasswordWhereNoneIsStored) {
  models::User user = MakeUser("ada@example.com");
  user.ID = "6f1c1a1e-1111-4a4a-9b9b-000000000001";
  ASSERT_TRUE(repo_->CreateOrUpdate(user_ctx_, user));
  user.Password = Hash("$2b$", "secret");
  ASSERT_TRUE(repo_->CreateOrUpdate(user_ctx_, user));
  EXPECT_EQ(Stored().Password, user.Password);
}

// Checks the two refusals first, then a successful write. Fields inside and outside the column
// list are changed together to show which of them reach the row.
TEST_F(UserRepositoryTest, UpdateWritesItsColumnsAndPublishes) {
  models::User user = MakeUser("ada@example.com");
  ASSERT_TRUE(repo_->Create(user_ctx_, user));
  Events();

  models::User no_id = MakeUser("x@example.com");
  auto st = repo_->Update(user_ctx_, no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "user ID is required for updates");

  models::User unknown = MakeUser("x@example.com");
  unknown.ID = "00000000-0000-4000-8000-000000000001";
  // The ID is set but matches no row, so the update touches 0 rows, which must come back as an
  // error and publish nothing.
  st = repo_->Update(user_ctx_, unknown);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), models::ErrRecordNotFound));
  EXPECT_THAT(Events(), IsEmpty());

  // Moves the store's clock before the write. UpdatedAt is expected to follow this clock, while
  // ModifiedAt must keep the value the caller gives.
  clock_.Advance(std::chrono::seconds(30));
  user.Email = "ada@example.org";
  user.City.reset();  // absent: written as NULL
  user.PhoneNumber = "+41 00 000 00 00";
  user.ModifiedAt = models::Timestamp::FromUnix(store_testing::kStartSeconds + 10, 0);
  user.Deleted = true;  // not a column Update writes
  // A different origin from the one used for Create shows that the event takes its origin from the
  // context of the call.
  const Context sync_ctx = session::WithOrigin(Context::Background(), session::OriginSync);
  ASSERT_TRUE(repo_->Update(sync_ctx, user));
  EXPECT_THAT(Events(),
              ElementsAre(UserEvent(user.ID, session::OperationUpdate, session::OriginSync)));

  models::User stored = Stored();
  EXPECT_EQ(stored.Email, "ada@example.org");
  EXPECT_FALSE(stored.City.has_value());
  EXPECT_EQ(stored.Name, "Ada");
  EXPECT_EQ(stored.PhoneNumber, "+41 00 000 00 00");
  EXPECT_EQ(stored.ModifiedAt, user.ModifiedAt);
  EXPECT_EQ(stored.UpdatedAt, H().Now());
  EXPECT_FALSE(stored.Deleted);
}

// Deletes first an unknown ID and then a row flagged as deleted; the flag must not hide the row
// from Delete.
TEST_F(UserRepositoryTest, DeleteRemovesTheRowEvenWhenSoftDeleted) {
  auto st = repo_->Delete(user_ctx_, "00000000-0000-4000-8000-000000000001");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrUserNotFound));
  // The store's not-found error is replaced, not wrapped, so callers must test for
  // ErrUserNotFound.
  EXPECT_FALSE(errors::Is(st.error(), models::ErrRecordNotFound));
  EXPECT_EQ(st.error().message(), "user not found");

  models::User user = MakeUser("ada@example.com");
  ASSERT_TRUE(repo_->Create(user_ctx_, user));
  // Plain SQL sets the flag without going through the repository.
  ASSERT_TRUE(H().Exec("UPDATE users SET deleted = 1"));
  Events();
  ASSERT_TRUE(repo_->Delete(user_ctx_, user.ID));
  EXPECT_EQ(Rows<models::User>(), 0);
  EXPECT_THAT(Events(), ElementsAre(UserEvent(user.ID, session::OperationDelete)));
}

// Runs both reads on an empty table and then on a row flagged as deleted. The two report a missing
// user differently: ErrRecordNotFound from GetCurrentUser, ErrUserNotFound from FindByEmail.
TEST_F(UserRepositoryTest, ReadsFindTheFirstUser) {
  auto none = repo_->GetCurrentUser(user_ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), models::ErrRecordNotFound));
  auto by_email = repo_->FindByEmail(user_ctx_, "ada@example.com");
  ASSERT_FALSE(by_email);
  EXPECT_TRUE(errors::Is(by_email.error(), ErrUserNotFound));

  models::User user = MakeUser("ada@example.com");
  ASSERT_TRUE(repo_->Create(user_ctx_, user));
  ASSERT_TRUE(H().Exec("UPDATE users SET deleted = 1"));
  auto current = repo_->GetCurrentUser(user_ctx_);  // deleted or not
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->ID, user.ID);
  EXPECT_TRUE(current->Deleted);

  by_email = repo_->FindByEmail(user_ctx_, "ada@example.com");
  ASSERT_TRUE(by_email) << by_email.error();
  EXPECT_EQ(by_email->ID, user.ID);
  EXPECT_FALSE(repo_->FindByEmail(user_ctx_, "Ada@example.com"));  // exact match only
}

// Separates the failures that are errors (no user, no password) from those that are a plain false
// (wrong password, unreadable hash).
TEST_F(UserRepositoryTest, VerifyPasswordChecksTheStoredHash) {
  auto unknown = repo_->VerifyPassword(user_ctx_, "ada@example.com", "secret");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "user not found");

  models::User user = MakeUser("ada@example.com");
  ASSERT_TRUE(repo_->Create(user_ctx_, user));
  auto no_password = repo_->VerifyPassword(user_ctx_, "ada@example.com", "secret");
  ASSERT_FALSE(no_password);
  EXPECT_TRUE(errors::Is(no_password.error(), ErrUserHasNoPassword));
  EXPECT_EQ(no_password.error().message(), "user has no password set");

  user.Password = Hash("$2b$", "secret");
  // Update stores the password field as given, so the caller has to put a finished hash there, not
  // the clear password.
  ASSERT_TRUE(repo_->Update(user_ctx_, user));
  auto right = repo_->VerifyPassword(user_ctx_, "ada@example.com", "secret");
  ASSERT_TRUE(right) << right.error();
  EXPECT_TRUE(*right);
  auto wrong = repo_->VerifyPassword(user_ctx_, "ada@example.com", "Secret");
  // The call itself succeeds; the mismatch is only in the value, so both levels are checked.
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_FALSE(*wrong);

  // A hash that cannot be read is a mismatch, not an error.
  ASSERT_TRUE(H().Exec("UPDATE users SET password = 'not-a-hash'"));
  auto unreadable = repo_->VerifyPassword(user_ctx_, "ada@example.com", "secret");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_FALSE(*unreadable);
}

// Each row of the table stops at a different point of the check. The password with a NUL is built
// with its length, 6 + 1 + 4 = 11, since a plain literal would end at "secret". The hash cut by 5
// characters fails because a full one is 60 long, not 55. "$2b$04$" passes the prefix test but has
// no salt to hash with.
TEST(CheckBcryptPasswordTest, AcceptsOnlyAMatchingBcryptHash) {
  const std::string b = Hash("$2b$", "secret");
  const std::string a = Hash("$2a$", "secret");
  const std::string y = Hash("$2y$", "secret");
  const std::string md5 = ForeignHash("$1$saltsalt", "secret");
  const std::string des = ForeignHash("ab", "secret");  // traditional DES
  struct Case {
    const char* name;
    std::string password;
    std::string hash;
    bool match;
  } cases[] = {
      {"2b match", "secret", b, true},
      {"2a match (as other bcrypt libraries write)", "secret", a, true},
      {"2y match", "secret", y, true},
      {"wrong password", "secreT", b, false},
      {"empty password", "", b, false},
      {"password with a NUL before the tail", std::string("secret\0tail", 11), b, false},
      {"truncated hash", "secret", b.substr(0, b.size() - 5), false},
      {"hash with a changed digit", "secret", Tampered(b), false},
      {"md5-crypt hash", "secret", md5, false},
      {"DES hash", "secret", des, false},
      {"the password in the clear", "secret", "secret", false},
      {"empty hash", "secret", "", false},
      {"bcrypt prefix without salt", "secret", "$2b$04$", false},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, and EXPECT lets the remaining cases run.
    EXPECT_EQ(CheckBcryptPassword(c.password, c.hash), c.match) << c.name;
  }
}

// Takes hashes from HashBcryptPassword through CheckBcryptPassword, at cost 4 to keep it quick.
// The non-ASCII letter checks that bytes above 127 count.
TEST(BcryptTest, HashesVerifyAndAreSalted) {
  auto a = HashBcryptPassword("pässword", 4);
  auto b = HashBcryptPassword("pässword", 4);
  ASSERT_TRUE(a && b);
  // Same password and cost, so only the random salts can make the two hashes differ.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckBcryptPassword("pässword", *a));
  EXPECT_FALSE(CheckBcryptPassword("password", *a));
  // The length 3 keeps the NUL and the "b" in the string; without it the password would be just
  // "a" and be accepted.
  EXPECT_FALSE(HashBcryptPassword(std::string("a\0b", 3), 4));
}

}  // namespace
}  // namespace tamblo::repositories
