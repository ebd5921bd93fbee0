// The models client against the cloud stand-in over HTTPS.
#include "hub/clients/models_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

using testing::kID;

using ModelsClientTest = testing::ClientTestOf<NewModelsClient>;

TEST_F(ModelsClientTest, MapsEveryModelInTheReplysOrder) {
  // The first ID is sent in upper case although the hub's record holds canonical text, and apiKey
  // and url are members that the record does not carry.
  Answer("GET", "/v1/api/models", 200,
         R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Vision","provider":"p",)"
         R"("description":"d","capabilities":["image","video"],"supportsImage":true,)"
         R"("supportsStream":false,"supportsVideo":true,"maxContextLength":2147483647,)"
         R"("apiKey":"secret","url":"https://model"},)"
         R"({"name":"Bare","capabilities":[]},{}])");
  auto got = client_->GetModels(ctx_);
  ASSERT_TRUE(got) << got.error();
  // Fields not named here must have their defaults. The second model sent an empty capabilities
  // list and the third sent none, which the comparison tells apart.
  const AIModel want[] = {
      {.ID = kID,
       .Name = "Vision",
       .Provider = "p",
       .Description = "d",
       .Capabilities = std::vector<std::string>{"image", "video"},
       .SupportsImage = true,
       .SupportsVideo = true,
       .MaxContextLength = 2147483647},
      {.Name = "Bare", .Capabilities = std::vector<std::string>{}},
      {},
  };
  EXPECT_THAT(*got, ::testing::ElementsAreArray(want));
  auto req = Received();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body, "");
}

TEST_F(ModelsClientTest, ReplyCases) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string error;  // empty: an empty list and no error
  };
  // A list in a text/plain reply is not decoded, and null counts as an empty list, so both succeed
  // with nothing. An object where a list is due fails the decoding, and 204 is refused because
  // only 200 is accepted.
  const Case cases[] = {
      {200, "[{\"name\":\"x\"}]", "text/plain", ""},
      {200, "null", "application/json", ""},
      {200, "{\"name\":\"x\"}", "application/json", "get models request failed: "},
      {204, "", "", "get models failed with status 204: "},
      {500, R"({"errorMessage":"db"})", "application/json",
       R"(get models failed with status 500: {"errorMessage":"db"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Answer("GET", "/v1/api/models", c.status, c.body, c.type);
    auto got = client_->GetModels(ctx_);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
      // With status 200 the message ends in the decoder's own words, so only its start is
      // compared; for the other statuses the full text, with the reply's body, is fixed.
      if (c.status != 200) {
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }

  // A request that gets no reply at all must still be reported under the operation's name.
  auto unreachable = NewModelsClient(testing::UnreachablePlatform());
  testing::ExpectRequestErrors({{"get models", testing::ErrorOf(unreachable->GetModels(ctx_))}});
}

}  // namespace
}  // namespace tamblo::clients
