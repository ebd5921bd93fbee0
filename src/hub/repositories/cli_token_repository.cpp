/*
 * Keeps command-line tokens by digest, so a lookup hashes the presented token with HashCliToken
 * and searches for the result. The repository takes the digest as given and does no hashing
 * itself; Create checks its form before inserting. Each statement asks the session for its handle
 * with the caller's context, which is how it joins a unit of work already under way.
 */
#include "hub/repositories/cli_token_repository.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <vector>

#include "hub/database/records.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

// A SHA-256 digest has 32 bytes, so the text must have 64 characters. Upper case is refused
// because HashCliToken writes lower case.
bool IsDigestText(std::string_view text) {
  return text.size() == 2 * SHA256_DIGEST_LENGTH &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class cliTokenRepository final : public CliTokenRepository {
 public:
  explicit cliTokenRepository(database::DB db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, models::CliToken& token) override {
    // This checks the form alone: it stops a raw token passed by mistake, but cannot tell which
    // token a digest came from.
    if (!IsDigestText(token.TokenHash)) {
      return errors::New("token hash must be the 64 lower-case hex digits of a SHA-256 digest");
    }
    return database::Insert(session::DB(ctx, db_), token);
  }

  Status DeleteAll(const Context& ctx) override {
    TAMBLO_RETURN_IF_ERROR(session::DB(ctx, db_).Exec("DELETE FROM `cli_tokens`"));
    return OkStatus();
  }

  Status DeleteByHash(const Context& ctx, const std::string& hash) override {
    TAMBLO_RETURN_IF_ERROR(
        session::DB(ctx, db_).Exec("DELETE FROM `cli_tokens` WHERE `token_hash` = ?", {hash}));
    return OkStatus();
  }

  Result<std::optional<models::CliToken>> FindByHash(const Context& ctx,
                                                     const std::string& hash) override {
    // A lookup that finds nothing is an answer, not a failure: it is not logged as one.
    TAMBLO_ASSIGN_OR_RETURN(
        std::vector<models::CliToken> rows,
        database::Find<models::CliToken>(session::DB(ctx, db_),
                                         "WHERE `token_hash` = ? ORDER BY `id` LIMIT 1", {hash}));
    if (rows.empty()) return std::optional<models::CliToken>();
    return std::optional<models::CliToken>(std::move(rows.front()));
  }

 private:
  database::DB db_;
};

}  // namespace

std::string HashCliToken(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The length is passed along, so zero bytes inside the token are hashed like the rest.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (unsigned char b : digest) {
    // The high four bits come first: the byte 0xba becomes "b", then "a".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::shared_ptr<CliTokenRepository> NewCliTokenRepository(database::DB db) {
  return std::make_shared<cliTokenRepository>(std::move(db));
}

}  // namespace tamblo::repositories
