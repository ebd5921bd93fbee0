// The headers a cloud request carries when it arrives, through the editors of the real stack.
#include "hub/clients/middleware/standard_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/clients/middleware/middleware_test_util.h"
#include "testing/testing.h"

namespace tamblo::clients::middleware {
namespace {

using ::testing::MatchesRegex;
using ::testing::Optional;

// The third group must start with 4 and the fourth with 8, 9, a or b, the version and variant
// digits of a random UUID; upper-case digits do not match.
constexpr char kRequestIDPattern[] =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class StandardHeadersTest : public testing::StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // The reply is scripted without a count because a test sends several requests on this one
    // script, six of them in the case loop below.
    Script({{.method = "GET", .path = "/api/users/profile", .body = "{}", .times = std::nullopt}});
  }

  // Sends one request through the stack and returns it as it was recorded on arrival. When the
  // call failed, the status check compares 0 and does not touch the missing reply.
  RecordedRequest Call() {
    auto reply = api_->GetApiUsersProfileWithResponse(ctx_);
    EXPECT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply ? reply->StatusCode() : 0, 200);
    return Received();
  }
};

models::Installation Installation(std::optional<std::string> user_id) {
  models::Installation installation;
  installation.ID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  installation.UserID = std::move(user_id);
  return installation;
}

TEST_F(StandardHeadersTest, ArriveWithTheTokenAndTheStoredInstallation) {
  struct Case {
    std::string name;
    std::string token;
    // Tells three states apart: a stored record, a successful read that finds none, and a failed
    // read. The last two must lead to the same headers.
    Result<std::optional<models::Installation>> installation;
    // Here and in user_id, no value means that the header must be absent, not that it is empty.
    std::optional<std::string> installation_id;
    std::optional<std::string> user_id;
  };
  const std::string id = Installation(std::nullopt).ID;
  std::vector<Case> cases = {
      {"token and installation with user", "tok", Installation("u-1"), id, "u-1"},
      {"no token", "", Installation("u-1"), id, "u-1"},
      {"installation without user", "tok", Installation(std::nullopt), id, std::nullopt},
      {"installation with empty user", "tok", Installation(""), id, std::nullopt},
      {"no installation", "tok", std::optional<models::Installation>(), std::nullopt, std::nullopt},
      {"installation unreadable", "tok", errors::New("disk I/O error"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Token and record change between requests while the client stays the same, so the loop also
    // shows that both are read afresh each time.
    tokens_->Set(c.token);
    installations_->stored = c.installation;
    RecordedRequest got = Call();
    if (c.token.empty()) {
      EXPECT_FALSE(got.Header("Authorization"));
      EXPECT_FALSE(got.Header("X-Wkx-Access-Token"));
    } else {
      EXPECT_EQ(got.Header("Authorization"), "Bearer " + c.token);
      EXPECT_EQ(got.Header("X-Wkx-Access-Token"), c.token);
    }
    // Version, platform and request ID depend on neither the token nor the record, so they are
    // expected in every case, the unreadable record included.
    EXPECT_EQ(got.Header("X-Wkx-App-Version"), "0.9.1");
    // The system the hub runs on, as uname names it.
    EXPECT_EQ(got.Header("X-Wkx-Platform"), tamblo::testing::ThisPlatform().os);
    EXPECT_THAT(got.Header("X-Wkx-Request-Id"), Optional(MatchesRegex(kRequestIDPattern)));
    EXPECT_EQ(got.Header("X-Wkx-Installation-Id"), c.installation_id);
    EXPECT_EQ(got.Header("X-Wkx-User-Id"), c.user_id);
  }
}

// An ID made once, together with the editor, would match the pattern in the test above but fail
// here.
TEST_F(StandardHeadersTest, EveryRequestGetsItsOwnRequestID) {
  auto first = Call().Header("X-Wkx-Request-Id");
  auto second = Call().Header("X-Wkx-Request-Id");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(StandardHeadersApplyTest, ReplacesValuesAlreadyThereWhateverTheirCase) {
  auto installations = std::make_shared<testing::FakeInstallations>();
  installations->stored = Installation("u-1");
  auto headers = NewStandardHeaders(installations, NewTokenStore("tok"));
  // Three standard names in another case with old values, and one name that is not a standard
  // header and must survive.
  runtime::Headers dial = {{"x-wkx-platform", "stale-os"},
                           {"X-WKX-ACCESS-TOKEN", "stale"},
                           {"x-wkx-request-id", "old"},
                           {"Origin", "https://example.test"}};
  headers->ApplyToHeader(Context(), dial);
  // The list must hold exactly these seven pairs in whatever order, so an old entry left beside
  // its replacement fails the test.
  EXPECT_THAT(dial, ::testing::UnorderedElementsAre(
                        ::testing::Pair("Origin", "https://example.test"),
                        ::testing::Pair("X-Wkx-App-Version", "0.9.1"),
                        ::testing::Pair("X-Wkx-Request-Id", MatchesRegex(kRequestIDPattern)),
                        ::testing::Pair("X-Wkx-Access-Token", "tok"),
                        ::testing::Pair("X-Wkx-Platform", tamblo::testing::ThisPlatform().os),
                        ::testing::Pair("X-Wkx-Installation-Id", Installation("").ID),
                        ::testing::Pair("X-Wkx-User-Id", "u-1")));
}

}  // namespace
}  // namespace tamblo::clients::middleware
