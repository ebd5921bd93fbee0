#include "hub/utils/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace tamblo::utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using tamblo::testing::ListDir;
using tamblo::testing::ReadFile;
using tamblo::testing::ScopedEnv;
using tamblo::testing::TempDir;

// Each test gets an empty key folder, JWT_SECRET unset and a clock at a known second.
class JwtTest : public ::testing::Test {
 protected:
  fs::path key_file() const { return dir_ / kSigningKeyFileName; }

  ScopedEnv secret_{"JWT_SECRET", std::nullopt};
  TempDir tmp_{"jwt_test"};
  fs::path dir_ = tmp_.path();
  FakeClock clock_{Time(seconds(1700000000))};
};

TEST_F(JwtTest, KnownToken) {
  // Made independently: HS256 over the base64url header and claims with the key "test-secret".
  secret_.Set("test-secret");
  clock_.Advance(std::chrono::milliseconds(999));  // fractions of a second are cut off
  auto token = GenerateLocalJWT("user-1", dir_, clock_);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJzdWIiOiJ1c2VyLTEiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMzYwMH0."
            "RjaUUZ2WEEePlbu_dQbIUMvRbImd4UD_2k8qJadXqvY");
  EXPECT_FALSE(fs::exists(key_file()));  // JWT_SECRET set: no key file is made
}

TEST_F(JwtTest, SameSecondSameToken) {
  auto a = GenerateLocalJWT("user-1", dir_, clock_);
  clock_.Advance(std::chrono::milliseconds(500));
  auto b = GenerateLocalJWT("user-1", dir_, clock_);
  clock_.Advance(std::chrono::milliseconds(500));
  auto c = GenerateLocalJWT("user-1", dir_, clock_);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*b, *c);
  EXPECT_NE(*a, *GenerateLocalJWT("user-2", dir_, clock_));
}

TEST_F(JwtTest, InstallationKeyIsMadeOnceAndKeptPrivate) {
  auto first = LocalSigningKey(dir_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->from_environment);
  EXPECT_THAT(first->secret, ::testing::MatchesRegex("[0-9a-f]{64}"));

  struct stat st {};
  ASSERT_EQ(stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(key_file()), first->secret + "\n");

  auto again = LocalSigningKey(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->secret, first->secret);
  // Only the key file is left behind.
  EXPECT_EQ(ListDir(dir_).size(), 1u);

  // Another installation gets another key.
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  EXPECT_NE(LocalSigningKey(other)->secret, first->secret);
}

TEST_F(JwtTest, KeyRule) {
  std::ofstream(key_file()) << "  stored-key\n";
  struct Case {
    std::optional<std::string> env;
    std::string secret;
    bool from_environment;
  };
  const Case cases[] = {
      {std::nullopt, "stored-key", false},
      {"", "stored-key", false},  // set but empty counts as unset
      {"from-env", "from-env", true},
  };
  for (const Case& c : cases) {
    secret_.Set(c.env);
    auto key = LocalSigningKey(dir_);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->secret, c.secret);
    EXPECT_EQ(key->from_environment, c.from_environment);
  }
}

TEST_F(JwtTest, KeyFileFailures) {
  std::ofstream(key_file()) << " \n";
  auto empty = LocalSigningKey(dir_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "signing key file " + key_file().string() + " is empty");
  EXPECT_FALSE(GenerateLocalJWT("user-1", dir_, clock_).has_value());

  auto no_dir = LocalSigningKey(dir_ / "missing");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_THAT(no_dir.error().message(),
              ::testing::StartsWith("failed to create signing key file " + dir_.string()));
}

TEST_F(JwtTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 16;
  std::vector<std::string> keys(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto key = LocalSigningKey(dir_);
        keys[i] = key ? key->secret : "error: " + key.error().message();
      });
    }
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
  EXPECT_EQ(keys[0] + "\n", ReadFile(key_file()));
  EXPECT_EQ(ListDir(dir_).size(), 1u);
}

TEST_F(JwtTest, VerifyRoundTripAndExpiry) {
  auto token = GenerateLocalJWT("user-42", dir_, clock_);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(VerifyLocalJWT(*token, dir_, clock_).value(), "user-42");

  clock_.Advance(seconds(3599));
  EXPECT_EQ(VerifyLocalJWT(*token, dir_, clock_).value(), "user-42");
  clock_.Advance(seconds(1));  // exp itself is past the end
  auto expired = VerifyLocalJWT(*token, dir_, clock_);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(errors::Is(expired.error(), ErrTokenExpired));
}

TEST_F(JwtTest, VerifyUsesTheSameKeyRule) {
  auto with_file_key = GenerateLocalJWT("user-1", dir_, clock_).value();
  secret_.Set("from-env");
  auto with_env_key = GenerateLocalJWT("user-1", dir_, clock_).value();
  EXPECT_EQ(VerifyLocalJWT(with_env_key, dir_, clock_).value(), "user-1");
  EXPECT_TRUE(
      errors::Is(VerifyLocalJWT(with_file_key, dir_, clock_).error(), ErrTokenSignatureInvalid));
  secret_.Set(std::nullopt);
  EXPECT_EQ(VerifyLocalJWT(with_file_key, dir_, clock_).value(), "user-1");
  EXPECT_TRUE(
      errors::Is(VerifyLocalJWT(with_env_key, dir_, clock_).error(), ErrTokenSignatureInvalid));
}

TEST_F(JwtTest, VerifyRejects) {
  secret_.Set("test-secret");
  const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string claims = "eyJzdWIiOiJ1c2VyLTEiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMzYwMH0";
  const std::string signature = "RjaUUZ2WEEePlbu_dQbIUMvRbImd4UD_2k8qJadXqvY";
  ASSERT_EQ(VerifyLocalJWT(header + "." + claims + "." + signature, dir_, clock_).value(),
            "user-1");

  // {"sub":"admin","iat":1700000000,"exp":1700003600}
  const std::string other_claims =
      "eyJzdWIiOiJhZG1pbiIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDAzNjAwfQ";
  // {"alg":"none","typ":"JWT"} and {"alg":"HS512","typ":"JWT"}
  const std::string none_header = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0";
  const std::string hs512_header = "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9";

  struct Case {
    std::string name, token;
    const Error* want;
  };
  const Case cases[] = {
      {"two segments", header + "." + claims, &ErrTokenMalformed},
      {"four segments", header + "." + claims + "." + signature + ".", &ErrTokenMalformed},
      {"padded signature", header + "." + claims + "." + signature + "=", &ErrTokenMalformed},
      {"header not JSON", "bm90IGpzb24." + claims + "." + signature, &ErrTokenMalformed},
      {"claims not base64url", header + ".e+J9." + signature, &ErrTokenMalformed},
      {"other claims", header + "." + other_claims + "." + signature, &ErrTokenSignatureInvalid},
      {"truncated signature", header + "." + claims + "." + signature.substr(0, 40),
       &ErrTokenSignatureInvalid},
      {"empty signature", header + "." + claims + ".", &ErrTokenSignatureInvalid},
      {"alg none", none_header + "." + claims + ".", &ErrTokenUnverifiable},
      {"alg HS512", hs512_header + "." + claims + "." + signature, &ErrTokenUnverifiable},
  };
  for (const Case& c : cases) {
    auto result = VerifyLocalJWT(c.token, dir_, clock_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(result.error(), *c.want)) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace tamblo::utils
