/*
 * Tests the token digest function on its own, then the repository on a test store. The repository
 * tests build records through Token, which hashes a readable secret, and look them up by hashing
 * the same secret again. They cover storing and finding, the refusal of text that is not a digest,
 * and deletion by digest or of the whole table.
 */
#include "hub/repositories/cli_token_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/database/sqlite.h"
#include "hub/repositories/store_fixture_test_util.h"

namespace tamblo::repositories {
namespace {

// The digests of "abc" and of the empty string are well-known SHA-256 results, so they check the
// function against the standard and not against itself.
TEST(HashCliTokenTest, IsTheLowerCaseHexSHA256OfTheWholeToken) {
  EXPECT_EQ(HashCliToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashCliToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length 4 keeps the zero byte and the "c" in the string. A function that stopped
  // at the zero byte would give both inputs the same digest.
  EXPECT_NE(HashCliToken(std::string("ab\0c", 4)), HashCliToken("ab"));
}

class CliTokenRepositoryTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = NewCliTokenRepository(db_);
  }

  // Gives an unsaved record with a valid digest; the ID stays empty for Create to fill in.
  models::CliToken Token(const std::string& secret, const std::string& name) {
    models::CliToken token;
    token.TokenHash = HashCliToken(secret);
    token.UserID = "user-1";
    token.Name = name;
    return token;
  }

  std::shared_ptr<CliTokenRepository> repo_;
  const Context ctx_ = Context::Background();
};

TEST_F(CliTokenRepositoryTest, StoresAndFindsTokensByDigest) {
  models::CliToken laptop = Token("tmb_secret_1", "laptop");
  ASSERT_TRUE(repo_->Create(ctx_, laptop));
  EXPECT_EQ(laptop.ID.size(), 36u);

  auto found = repo_->FindByHash(ctx_, HashCliToken("tmb_secret_1"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, laptop.ID);
  EXPECT_EQ((*found)->Name, "laptop");
  EXPECT_EQ((*found)->UserID, "user-1");

  // A digest that is not stored gives a successful result holding no token, so success and
  // presence are checked apart.
  auto missing = repo_->FindByHash(ctx_, HashCliToken("tmb_other"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // The name differs but the secret is the same, so the digest alone causes the constraint
  // violation.
  models::CliToken again = Token("tmb_secret_1", "again");
  auto st = repo_->Create(ctx_, again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(database::IsConstraintViolation(st.error())) << st.error();
}

TEST_F(CliTokenRepositoryTest, RefusesAnythingButADigest) {
  const std::string not_digests[] = {
      "tmb_secret_1",                                                      // a token in the clear
      "",                                                                  //
      HashCliToken("x").substr(1),                                         // one digit short
      HashCliToken("x") + "0",                                             // one digit long
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",  // upper case
      "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",  // not hex
  };
  for (const std::string& hash : not_digests) {
    models::CliToken token = Token("unused", "bad");
    // Replaces the valid digest that Token set, leaving the hash as the one thing wrong with the
    // record.
    token.TokenHash = hash;
    EXPECT_FALSE(repo_->Create(ctx_, token)) << hash;
  }
  EXPECT_EQ(Rows<models::CliToken>(), 0);
}

TEST_F(CliTokenRepositoryTest, DeletesByDigestOrAll) {
  for (const char* secret : {"one", "two", "three"}) {
    models::CliToken token = Token(secret, secret);
    ASSERT_TRUE(repo_->Create(ctx_, token));
  }
  ASSERT_TRUE(repo_->DeleteByHash(ctx_, HashCliToken("two")));
  ASSERT_TRUE(repo_->DeleteByHash(ctx_, HashCliToken("two")));  // gone already: no error
  // Three tokens less "two" leaves two; the repeated deletion took nothing more.
  EXPECT_EQ(Rows<models::CliToken>(), 2);
  auto two = repo_->FindByHash(ctx_, HashCliToken("two"));
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->has_value());
  auto one = repo_->FindByHash(ctx_, HashCliToken("one"));
  ASSERT_TRUE(one && one->has_value());

  ASSERT_TRUE(repo_->DeleteAll(ctx_));
  EXPECT_EQ(Rows<models::CliToken>(), 0);
  ASSERT_TRUE(repo_->DeleteAll(ctx_));  // empty: no error
}

}  // namespace
}  // namespace tamblo::repositories
