// The result client against the cloud stand-in over HTTPS: the query it sends, the reply body
// handed on unchanged, and its error texts.
#include "hub/clients/result_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

using testing::kID;
using testing::kOtherID;

// Sets the process's time zone for the life of the value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so without tzset the client could go on
    // formatting in the old zone.
    tzset();
  }
  // An unset TZ is kept apart from an empty one: it is removed again rather than set to "", which
  // the C library may read as a different zone.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr int64_t kMillis = 1704153603500;  // 2024-01-02T00:00:03.5Z

using ResultClientTest = testing::ClientTestOf<NewResultClient>;

// Runs each set of parameters through both operations. The two expected queries differ only in
// orderAsc, which the workflow query leaves out.
TEST_F(ResultClientTest, QueriesCarryTheGivenFilters) {
  // The workflow gets kOtherID while the asset filter uses kID, so a mix-up of the two IDs would
  // show in the path or the query.
  const std::string workflow_path = std::string("/v1/api/workflows/") + kOtherID + "/results";
  struct Case {
    const char* tz;
    ResultPagedParams params;
    std::string account_query;
    std::string workflow_query;
  };
  // Expected queries list names in byte order and are percent-encoded: ":" becomes %3A and the "+"
  // of an offset %2B. The asset ID is given undashed in upper case and expected back as kID.
  // Adding 500 ms to kMillis turns 3.5 seconds into exactly 4, so that bound is written without a
  // fraction.
  const Case cases[] = {
      {"UTC", {}, "orderAsc=false&page=0&pageSize=0", "page=0&pageSize=0"},
      {"UTC",
       {.PageNumber = 2,
        .PageSize = 50,
        .OrderAsc = true,
        .AssetID = "0F8FAD5BD9CB469FA16570867728950E"},
       std::string("assetId=") + kID + "&orderAsc=true&page=2&pageSize=50",
       std::string("assetId=") + kID + "&page=2&pageSize=50"},
      // Wider than 32 bits: the low 32 bits go out.
      {"UTC",
       {.PageNumber = (int64_t{1} << 32) + 3, .PageSize = -1},
       "orderAsc=false&page=3&pageSize=-1",
       "page=3&pageSize=-1"},
      {"UTC",
       {.DateFrom = kMillis, .DateTo = kMillis + 500, .Status = "Completed"},
       "dateFrom=2024-01-02T00%3A00%3A03.5Z&dateTo=2024-01-02T00%3A00%3A04Z&orderAsc=false&"
       "page=0&pageSize=0&status=Completed",
       "dateFrom=2024-01-02T00%3A00%3A03.5Z&dateTo=2024-01-02T00%3A00%3A04Z&page=0&pageSize=0&"
       "status=Completed"},
      // Two hours east of UTC: the same instant in local time with its offset.
      {"UTC-2",
       {.DateFrom = kMillis},
       "dateFrom=2024-01-02T02%3A00%3A03.5%2B02%3A00&orderAsc=false&page=0&pageSize=0",
       "dateFrom=2024-01-02T02%3A00%3A03.5%2B02%3A00&page=0&pageSize=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account_query);
    // Must outlive both calls below, since the client reads the zone while it builds each query.
    ScopedTimeZone tz(c.tz);
    Answer("GET", "/v1/api/results", 200, R"({"items":[]})");
    auto page = client_->GetResultsPaged(ctx_, c.params);
    ASSERT_TRUE(page) << page.error();
    auto req = Received();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query, c.account_query);

    Answer("GET", workflow_path, 200, R"({"items":[]})");
    auto by_workflow = client_->GetResultsByWorkflowPaged(ctx_, kOtherID, c.params);
    ASSERT_TRUE(by_workflow) << by_workflow.error();
    EXPECT_EQ(Received().query, c.workflow_query);
  }
}

TEST_F(ResultClientTest, ASuccessfulPageIsTheReplyBodyAsItCame) {
  struct Case {
    std::string body;
    std::string type;
  };
  // Unknown members and the space in [1, 2] would be lost if the page were decoded and written out
  // again. The other two replies do not have "json" in their type, so they are never decoded and
  // any bytes pass.
  const Case cases[] = {
      {R"({"items":[{"id":"x","time":1,"duration":2}],"totalCount":1,"unknown":[1, 2]})",
       "application/json; charset=utf-8"},
      {"not a page at all", "text/plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer("GET", "/v1/api/results", 200, c.body, c.type);
    auto page = client_->GetResultsPaged(ctx_, {});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, c.body);
  }

  // A JSON reply that is not the page record fails the call.
  Answer("GET", "/v1/api/results", 200, R"({"items":"no"})");
  auto bad = client_->GetResultsPaged(ctx_, {});
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest is the decoder's own wording.
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("get results paged request failed: "));
}

TEST_F(ResultClientTest, FailuresAndBadIDs) {
  // A refused status is reported with its number and the raw body, whether that is JSON as here or
  // plain text as in the 500 below.
  Answer("GET", "/v1/api/results", 401, R"({"errorMessage":"expired"})");
  EXPECT_EQ(testing::ErrorText(client_->GetResultsPaged(ctx_, {})),
            R"(get results paged failed with status 401: {"errorMessage":"expired"})");

  const std::string path = std::string("/v1/api/workflows/") + kID + "/results";
  Answer("GET", path, 500, "down", "text/plain");
  EXPECT_EQ(testing::ErrorText(client_->GetResultsByWorkflowPaged(ctx_, kID, {})),
            "get results by workflow paged failed with status 500: down");
  // Drops the two requests sent above, so that NothingSent at the end speaks only for the calls
  // with bad IDs.
  ASSERT_TRUE(cloud_->ClearRequests());

  struct Case {
    std::string workflow_id;
    std::string asset_id;
    std::string error;
  };
  const Case cases[] = {
      {kID, "abc", R"(invalid asset ID "abc")"},
      {"", "", R"(invalid workflow ID "")"},
      {"w\"1", "", R"(invalid workflow ID "w\"1")"},
      // The workflow ID is checked first.
      {"bad", "worse", R"(invalid workflow ID "bad")"},
  };
  // The message quotes the ID as the caller gave it, with an inner quote escaped; an empty
  // workflow ID is an error, while an empty asset ID means no filter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(testing::ErrorText(
                  client_->GetResultsByWorkflowPaged(ctx_, c.workflow_id, {.AssetID = c.asset_id})),
              c.error);
  }
  EXPECT_EQ(testing::ErrorText(client_->GetResultsPaged(ctx_, {.AssetID = "abc"})),
            R"(invalid asset ID "abc")");
  // One check covers every rejected call since the log was cleared.
  EXPECT_TRUE(NothingSent());
}

TEST(ResultClientSendTest, ASendFailureIsWrappedInEachOperationsWords) {
  ResultClient results(testing::UnreachablePlatform());
  Context ctx;
  testing::ExpectRequestErrors({
      {"get results paged", testing::ErrorOf(results.GetResultsPaged(ctx, {}))},
      {"get results by workflow paged",
       testing::ErrorOf(results.GetResultsByWorkflowPaged(ctx, kID, {}))},
  });
}

}  // namespace
}  // namespace tamblo::clients
