/*
 * Stores the local user account in the database and checks its password against a bcrypt hash.
 * Create, Update and Delete go through InUnitOfWork, which joins the caller's transaction or opens
 * one, so the row change and its registered change event succeed or fail together. CreateOrUpdate
 * and the reads run straight on the handle for ctx. VerifyPassword finds the user by e-mail and
 * hands the stored hash to CheckBcryptPassword; HashBcryptPassword produces hashes which that
 * check accepts.
 */
#include "hub/repositories/user_repository.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "hub/database/records.h"
#include "hub/models/errors.h"

namespace tamblo::repositories {

namespace {

// The columns Update writes.
const std::vector<std::string_view> kUpdateColumns = {
    "email",   "password", "name",    "first_name",   "last_name",  "profile_image",
    "country", "city",     "address", "phone_number", "created_at", "modified_at",
};

// An empty string counts as no password, just like an absent one. CreateOrUpdate then lets the
// incoming hash through, and VerifyPassword reports ErrUserHasNoPassword instead of a mismatch.
bool HasPassword(const std::optional<std::string>& hash) { return hash && !hash->empty(); }

class userRepository final : public UserRepository {
 public:
  userRepository(database::DB db, std::shared_ptr<session::Session> session,
                 std::shared_ptr<session::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(std::move(session)), notifier_(std::move(notifier)) {}

  Status Create(const Context& ctx, models::User& user) override {
    // The count and the write run in one unit of work, so that two callers cannot both find the
    // table empty and insert a user each.
    return InUnitOfWork(ctx, [&](const Context& tx_ctx) -> Status {
      // The handle must come from tx_ctx, not ctx: only tx_ctx is sure to carry the unit of work
      // opened by InUnitOfWork.
      database::Handle h = session::DB(tx_ctx, db_);
      TAMBLO_ASSIGN_OR_RETURN(int64_t users, database::Count<models::User>(h));
      if (users > 0) {
        TAMBLO_ASSIGN_OR_RETURN(models::User stored, database::First<models::User>(h));
        if (!user.ID.empty() && user.ID != stored.ID) return ErrOnlyOneUser;
        // Taking over the stored ID makes Save overwrite the existing row, and gives the caller
        // and the change event the ID that is really in the table.
        user.ID = stored.ID;
        TAMBLO_RETURN_IF_ERROR(database::Save(h, user));
      } else {
        TAMBLO_RETURN_IF_ERROR(database::Insert(h, user));
      }
      return session::RegisterChange(tx_ctx, notifier_, user.ID, models::ObjectTypeUser,
                                     session::OperationCreate);
    });
  }

  Status CreateOrUpdate(const Context& ctx, models::User& user) override {
    if (user.ID.empty()) return errors::New("user ID is required for create or update operation");
    database::Handle h = session::DB(ctx, db_);
    Result<models::User> stored = database::First<models::User>(h, "id = ?", {user.ID});
    if (!stored) {
      // Only a missing row leads to an insert. Any other read error is returned, so a failed
      // lookup is not mistaken for a new user.
      if (errors::Is(stored.error(), models::ErrRecordNotFound)) return database::Insert(h, user);
      return stored.error();
    }
    // The stored hash wins even over a different hash in user. A password can therefore be set
    // here only while none is stored; changing one goes through Create or Update.
    if (HasPassword(stored->Password)) user.Password = stored->Password;
    return database::Save(h, user);
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return InUnitOfWork(ctx, [&](const Context& tx_ctx) -> Status {
      database::Handle h = session::DB(tx_ctx, db_);
      Result<models::User> stored = database::First<models::User>(h, "id = ?", {id});
      if (!stored) {
        if (errors::Is(stored.error(), models::ErrRecordNotFound)) return ErrUserNotFound;
        return stored.error();
      }
      // A real DELETE, not a change of the deleted flag, so the row is gone after the commit.
      TAMBLO_RETURN_IF_ERROR(h.Exec("DELETE FROM `users` WHERE `id` = ?", {stored->ID}));
      return session::RegisterChange(tx_ctx, notifier_, id, models::ObjectTypeUser,
                                     session::OperationDelete);
    });
  }

  Result<models::User> FindByEmail(const Context& ctx, const std::string& email) override {
    Result<models::User> user =
        database::First<models::User>(session::DB(ctx, db_), "email = ?", {email});
    // Callers get this repository's own error here, whereas GetCurrentUser passes
    // ErrRecordNotFound on unchanged.
    if (!user && errors::Is(user.error(), models::ErrRecordNotFound)) return ErrUserNotFound;
    return user;
  }

  Result<models::User> GetCurrentUser(const Context& ctx) override {
    return database::First<models::User>(session::DB(ctx, db_));
  }

  Status Update(const Context& ctx, models::User& user) override {
    if (user.ID.empty()) return errors::New("user ID is required for updates");
    return InUnitOfWork(ctx, [&](const Context& tx_ctx) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(
          int64_t n, database::UpdateColumns(session::DB(tx_ctx, db_), user, kUpdateColumns));
      // No row matched the ID. Returning an error here also keeps the change event from being
      // registered.
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(tx_ctx, notifier_, user.ID, models::ObjectTypeUser,
                                     session::OperationUpdate);
    });
  }

  Result<bool> VerifyPassword(const Context& ctx, const std::string& email,
                              const std::string& password) override {
    TAMBLO_ASSIGN_OR_RETURN(models::User user, FindByEmail(ctx, email));
    if (!HasPassword(user.Password)) return ErrUserHasNoPassword;
    return CheckBcryptPassword(password, *user.Password);
  }

 private:
  // Runs fn with ctx when it belongs to a unit of work already, else inside a new one.
  Status InUnitOfWork(const Context& ctx, const std::function<Status(const Context&)>& fn) {
    // A ctx already in a transaction is used as it is, leaving commit and rollback to the outer
    // caller. Without a session no unit of work can be opened, so fn runs directly.
    if (session_ == nullptr || session::DB(ctx, db_).InTransaction()) return fn(ctx);
    return session_->Transaction(ctx, fn);
  }

  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
};

}  // namespace

std::shared_ptr<UserRepository> NewUserRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<userRepository>(std::move(db), std::move(session), std::move(notifier));
}

// Hashes password again with the stored hash as the setting, from which crypt_r reads the variant,
// cost and salt. The same password then reproduces the whole stored text.
bool CheckBcryptPassword(const std::string& password, const std::string& hash) {
  if (password.find('\0') != std::string::npos) return false;
  const std::string_view h = hash;
  // crypt_r also understands other schemes, so without this test a matching MD5 or DES hash would
  // be accepted.
  if (!h.starts_with("$2a$") && !h.starts_with("$2b$") && !h.starts_with("$2y$")) return false;
  // crypt_data is large (tens of kilobytes): keep it off the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  // A failure gives NULL or a text starting with '*', which never equals a bcrypt hash.
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  // The length test comes first because CRYPTO_memcmp reads n bytes from both sides. Its running
  // time does not depend on where the first difference lies.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

Result<std::string> HashBcryptPassword(const std::string& password, int cost) {
  if (password.find('\0') != std::string::npos) {
    return errors::New("password must not contain a NUL byte");
  }
  constexpr size_t kSaltBytes = 16;
  const std::string salt = random::Bytes(kSaltBytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The cost is the base-2 logarithm of the rounds: 4 gives a setting starting "$2b$04$" and 16
  // rounds. A cost outside bcrypt's range makes this call fail.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt.data(),
                       static_cast<int>(salt.size()), setting, sizeof setting) == nullptr) {
    return errors::Errorf("bcrypt salt: {}", std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*') return errors::New("bcrypt hashing failed");
  // out points into data, so the text must be copied before data is freed on return.
  return std::string(out);
}

}  // namespace tamblo::repositories
