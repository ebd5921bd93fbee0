// CliTokenRepository: the command-line access tokens, kept in `cli_tokens`.
//
// Only the lower-case hex SHA-256 digest of a token is stored (HashCliToken), never the token
// itself; a token is looked up by its digest. Writes publish no change events. Statements run
// on session::DB(ctx, db), joining the caller's unit of work when there is one.
//
// Records are passed by reference: Create fills in the ID and times. No state of its own beyond
// the database handle; safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

// The stored form of a command-line token: the lower-case hex SHA-256 of the whole token.
std::string HashCliToken(std::string_view token);

class CliTokenRepository {
 public:
  virtual ~CliTokenRepository() = default;

  // Inserts the token record. Its TokenHash must be a digest as HashCliToken gives (64
  // lower-case hex digits), so that a token in the clear is never stored; a second record with
  // the same digest fails on the unique index.
  virtual Status Create(const Context& ctx, models::CliToken& token) = 0;
  // Removes every token; removing nothing is no error.
  virtual Status DeleteAll(const Context& ctx) = 0;
  // Removes the tokens with that digest; removing nothing is no error.
  virtual Status DeleteByHash(const Context& ctx, const std::string& hash) = 0;
  // The token with that digest, or none.
  virtual Result<std::optional<models::CliToken>> FindByHash(const Context& ctx,
                                                             const std::string& hash) = 0;
};

std::shared_ptr<CliTokenRepository> NewCliTokenRepository(database::DB db);

}  // namespace tamblo::repositories
