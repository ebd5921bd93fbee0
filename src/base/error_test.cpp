#include "base/error.h"

#include <gtest/gtest.h>

namespace tamblo {
namespace {

const Error kNotFound = errors::New("record not found");

struct AlreadyRunning {
  int pid;
  std::string Message() const { return fmt::format("another instance is running (pid {})", pid); }
};

Result<int> Lookup(bool found) {
  if (!found) return errors::Errorf("lookup user: {}", kNotFound);
  return 7;
}

Status Chain(bool found) {
  TAMBLO_ASSIGN_OR_RETURN(int v, Lookup(found));
  EXPECT_EQ(v, 7);
  TAMBLO_RETURN_IF_ERROR(OkStatus());
  return OkStatus();
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error wrapped = errors::Wrap(errors::Errorf("database.InitDB failed: {}", kNotFound), "app");
  EXPECT_EQ(wrapped.message(), "app: database.InitDB failed: record not found");
  EXPECT_TRUE(errors::Is(wrapped, kNotFound));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(errors::Is(errors::New("record not found"), kNotFound));
  // A text of its own that wraps the sentinel keeps the identity and only its own words.
  Error own = errors::WithCause("user 7 is not there", kNotFound);
  EXPECT_EQ(own.message(), "user 7 is not there");
  EXPECT_TRUE(errors::Is(errors::Wrap(own, "login"), kNotFound));
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(*Lookup(true), 7);
  Result<int> r = Lookup(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r, kNotFound));
  Status s = Chain(false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "lookup user: record not found");
  EXPECT_TRUE(Chain(true));
}

TEST(Error, TypedPayloadFoundThroughWrapping) {
  Error typed = errors::Make(AlreadyRunning{42});
  EXPECT_EQ(typed.message(), "another instance is running (pid 42)");
  Error wrapped = errors::Errorf("start: {}", typed);
  const AlreadyRunning* found = errors::As<AlreadyRunning>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pid, 42);
  EXPECT_EQ(errors::As<AlreadyRunning>(kNotFound), nullptr);
}

TEST(Error, JoinKeepsEveryCause) {
  EXPECT_TRUE(errors::Join({}));
  errors::ErrorList list;
  list.Add(OkStatus());
  list.Add(errors::New("first"));
  list.Add(errors::Make(AlreadyRunning{1}));
  list.Add(kNotFound);
  Status joined = list.ToStatus();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(),
            "first\nanother instance is running (pid 1)\nrecord not found");
  EXPECT_TRUE(errors::Is(joined, kNotFound));
  EXPECT_NE(errors::As<AlreadyRunning>(joined.error()), nullptr);
}

}  // namespace
}  // namespace tamblo
