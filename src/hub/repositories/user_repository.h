// UserRepository: the one local user account, with its local password check.
//
// The store keeps one user: Create replaces the stored user's fields instead of adding a second
// one. Writes follow the entity rules of the other repositories (device_repository.h): statements
// run on session::DB(ctx, db), joining the caller's unit of work; Create, Update and Delete
// register a "user" change event with the origin of ctx (published after the statement outside
// a unit of work, after a successful commit inside one); CreateOrUpdate registers none.
//
// The password is kept only as a bcrypt hash ($2a$, $2b$ or $2y$); VerifyPassword compares a
// clear password with it and never logs or returns either.
//
// Records are passed by reference: a write fills in what the store gives (ID, times, the kept
// password). No state of its own beyond its collaborators; safe to call from any thread. The
// one-user rule is checked and applied in two statements, so two concurrent Create calls outside
// a unit of work on an empty table can both insert.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

// FindByEmail, VerifyPassword or Delete found no such user.
inline const Error ErrUserNotFound = errors::New("user not found");
// Create was given a user whose ID differs from the stored user's.
inline const Error ErrOnlyOneUser =
    errors::New("cannot create new user: only one user is allowed in the database");
// VerifyPassword found a user without a password hash.
inline const Error ErrUserHasNoPassword = errors::New("user has no password set");

class UserRepository {
 public:
  virtual ~UserRepository() = default;

  // Stores user as the one user. Without a stored user it is inserted. With one, user takes the
  // stored user's ID and every column is written over the stored row (an absent password
  // clears the stored one); a user whose ID is set and differs fails with ErrOnlyOneUser.
  // Registers "CREATE".
  virtual Status Create(const Context& ctx, models::User& user) = 0;
  // Inserts user when no row has its ID; otherwise writes every column over the stored row,
  // except that a stored password is kept (user takes it). Registers no event. Fails with
  // "user ID is required for create or update operation" when the ID is empty.
  virtual Status CreateOrUpdate(const Context& ctx, models::User& user) = 0;
  // Removes the user with that ID (deleted or not) for good; ErrUserNotFound when there is none.
  // Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The first user (lowest id) whose e-mail address is exactly email; ErrUserNotFound.
  virtual Result<models::User> FindByEmail(const Context& ctx, const std::string& email) = 0;
  // The first user (lowest id), deleted or not; models::ErrRecordNotFound when there is none.
  virtual Result<models::User> GetCurrentUser(const Context& ctx) = 0;
  // Writes email, password, name, first_name, last_name, profile_image, country, city, address,
  // phone_number, created_at and modified_at (absent values as NULL) to the row with the user's
  // ID. Errors: "user ID is required for updates", models::ErrRecordNotFound. Registers "UPDATE".
  virtual Status Update(const Context& ctx, models::User& user) = 0;
  // Whether password matches the bcrypt hash of the user with that e-mail address. A mismatch,
  // or a stored hash that is not a readable bcrypt hash, gives false without error. Errors: those
  // of FindByEmail, ErrUserHasNoPassword.
  virtual Result<bool> VerifyPassword(const Context& ctx, const std::string& email,
                                      const std::string& password) = 0;
};

// The repository over db. session is the application's root unit of work; notifier receives the
// change events.
std::shared_ptr<UserRepository> NewUserRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

// Whether password matches a bcrypt hash ($2a$, $2b$ or $2y$). False for any other kind of hash,
// for a hash that cannot be read, and for a password holding a NUL byte (bcrypt would ignore
// everything after it).
bool CheckBcryptPassword(const std::string& password, const std::string& hash);
// A bcrypt hash ("$2b$", cost as given, 4 to 31) of password with a fresh random salt. Fails for
// a password holding a NUL byte, which CheckBcryptPassword would never accept, and when the
// system's hashing fails. Only the first 72 bytes of a password count (bcrypt's limit).
Result<std::string> HashBcryptPassword(const std::string& password, int cost);

}  // namespace tamblo::repositories
