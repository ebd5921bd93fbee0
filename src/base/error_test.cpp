/*
 * Tests that identity, kind and payload survive each way of wrapping an error, and that the kind
 * table gives the expected answers in both directions. Lookup and Chain form a small call path
 * that sends a sentinel through Errorf and the two macros. The last two tests run over tables of
 * cases, and each check there streams a label that tells which row failed.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamblo {
namespace {

// Made without a kind, so KindOf reports kUnknown for it despite its name; the kind tests rely on
// this.
const Error kNotFound = errors::New("record not found");

// Declares kKind, which Make picks up when no kind is passed; an explicit kind argument overrides
// it.
struct Busy {
  static constexpr errors::Kind kKind = errors::Kind::kResourceExhausted;
  std::string Message() const { return "busy"; }
};

// Has no kKind, so Make gives its errors kUnknown unless a kind is passed.
struct AlreadyRunning {
  int pid;
  std::string Message() const { return fmt::format("another instance is running (pid {})", pid); }
};

Result<int> Lookup(bool found) {
  // Errorf both formats the sentinel into the text and keeps it as a cause, because the argument's
  // type is Error.
  if (!found) return errors::Errorf("lookup user: {}", kNotFound);
  return 7;
}

Status Chain(bool found) {
  // On failure this returns Lookup's error itself, not a new wrapper, so Chain(false) keeps the
  // text "lookup user: record not found".
  TAMBLO_ASSIGN_OR_RETURN(int v, Lookup(found));
  EXPECT_EQ(v, 7);
  TAMBLO_RETURN_IF_ERROR(OkStatus());
  return OkStatus();
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  // Two levels deep: Wrap's node holds the Errorf node, which holds the sentinel, so Is has to
  // recurse twice.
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
  // Has to be an ASSERT, which leaves the test on failure: calling error() on a result that holds
  // a value is undefined.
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
  // As returns a pointer into the payload, which the nodes share and own; it stays valid here
  // because `typed` and `wrapped` outlive its use.
  const AlreadyRunning* found = errors::As<AlreadyRunning>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pid, 42);
  EXPECT_EQ(errors::As<AlreadyRunning>(kNotFound), nullptr);
}

TEST(Error, JoinKeepsEveryCause) {
  EXPECT_TRUE(errors::Join({}));
  errors::ErrorList list;
  // A successful Status adds nothing, so the joined text below has three lines, not four.
  list.Add(OkStatus());
  list.Add(errors::New("first"));
  list.Add(errors::Make(AlreadyRunning{1}));
  list.Add(kNotFound);
  Status joined = list.ToStatus();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(),
            "first\nanother instance is running (pid 1)\nrecord not found");
  EXPECT_TRUE(errors::Is(joined, kNotFound));
  // The payload sits in the second cause, so As has to go past the first, which has none.
  EXPECT_NE(errors::As<AlreadyRunning>(joined.error()), nullptr);
}

TEST(Error, AKindIsKeptThroughEveryWrapping) {
  using errors::Kind;
  const Error missing = errors::New(Kind::kNotFound, "record not found");
  const Error refused = errors::New(Kind::kInvalidArgument, "invalid input");
  struct Case {
    const char* what;
    Error err;
    Kind want;
  };
  // In the joined case the first error is the file's sentinel without a kind, so KindOf passes
  // over it and takes kInvalidArgument from `refused`, before it gets to `missing`.
  for (const Case& c : std::vector<Case>{
           {"the sentinel", missing, Kind::kNotFound},
           {"wrapped", errors::Wrap(errors::Wrap(missing, "find"), "app"), Kind::kNotFound},
           {"formatted", errors::Errorf("user {}: {}", 7, missing), Kind::kNotFound},
           {"own words", errors::WithCause("user 7 is not there", missing), Kind::kNotFound},
           {"joined, first kind first", errors::Join({kNotFound, refused, missing}).error(),
            Kind::kInvalidArgument},
           {"the outer kind over the inner",
            errors::WithCause("no such user", errors::Wrap(refused, "read")),
            Kind::kInvalidArgument},
           {"typed", errors::Make(Kind::kConflict, AlreadyRunning{3}), Kind::kConflict},
           {"typed, its type's kind", errors::Wrap(errors::Make(Busy{}), "poll"),
            Kind::kResourceExhausted},
           {"typed, another kind than its type's",
            errors::Make(Kind::kUnavailable, Busy{}, "busy upstream"), Kind::kUnavailable},
           {"typed without a kind", errors::Make(AlreadyRunning{5}), Kind::kUnknown},
           {"without a kind", errors::Wrap(kNotFound, "app"), Kind::kUnknown},
           {"from a text", errors::New("record not found"), Kind::kUnknown},
       }) {
    EXPECT_EQ(errors::KindOf(c.err), c.want) << c.what;
  }
  // A kinded error wrapped inside one of another kind keeps its identity, too.
  Error outer = errors::Make(Kind::kUnavailable, AlreadyRunning{4}, "cloud: busy");
  EXPECT_EQ(outer.message(), "cloud: busy");
  // The wrapper is a temporary, but it lives to the end of the full expression, and `outer` holds
  // the payload as well.
  EXPECT_EQ(errors::As<AlreadyRunning>(errors::Wrap(outer, "sync"))->pid, 4);
  EXPECT_EQ(errors::KindOf(errors::Wrap(outer, "sync")), Kind::kUnavailable);
}

TEST(Error, TheKindTableNamesEachBoundarysAnswer) {
  using errors::Kind;
  struct Row {
    Kind kind;
    int http_status;
    int exit_code;
    bool shown;
  };
  for (const Row& r : std::vector<Row>{
           {Kind::kUnknown, 500, 1, false},
           {Kind::kInvalidArgument, 400, 6, true},
           {Kind::kMalformedArgument, 400, 6, false},
           {Kind::kUnauthenticated, 401, 4, true},
           {Kind::kPermissionDenied, 403, 1, false},
           {Kind::kNotFound, 404, 5, false},
           {Kind::kConflict, 409, 6, false},
           {Kind::kResourceExhausted, 429, 1, false},
           {Kind::kUnavailable, 503, 7, false},
           {Kind::kUnreachable, 503, 3, true},
           {Kind::kInternal, 500, 1, false},
       }) {
    const errors::KindInfo& info = errors::InfoOf(r.kind);
    EXPECT_EQ(info.kind, r.kind) << info.name;
    EXPECT_EQ(info.http_status, r.http_status) << info.name;
    EXPECT_EQ(info.exit_code, r.exit_code) << info.name;
    EXPECT_EQ(info.shown, r.shown) << info.name;
  }
  // Hides the library's Status alias for the rest of this test.
  struct Status {
    int status;
    Kind kind;
  };
  // Covers statuses found only in `also` (422, 502, 504), codes with no row (410, 501), and 500,
  // which has to give kInternal although the kUnknown row holds it too.
  for (const Status& s : std::vector<Status>{
           {0, Kind::kUnknown},
           {200, Kind::kUnknown},
           {204, Kind::kUnknown},
           {400, Kind::kInvalidArgument},
           {422, Kind::kInvalidArgument},
           {401, Kind::kUnauthenticated},
           {403, Kind::kPermissionDenied},
           {404, Kind::kNotFound},
           {409, Kind::kConflict},
           {410, Kind::kUnknown},
           {429, Kind::kResourceExhausted},
           {500, Kind::kInternal},
           {501, Kind::kUnknown},
           {502, Kind::kUnavailable},
           {503, Kind::kUnavailable},
           {504, Kind::kUnavailable},
       }) {
    EXPECT_EQ(errors::KindOfStatus(s.status), s.kind) << s.status;
  }
}

}  // namespace
}  // namespace tamblo
