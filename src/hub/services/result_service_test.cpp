/*
 * Runs the service with a real result client against a local HTTP server, with hub channels kept
 * in the entity store. The server answers each request with the same page, so the tests tell the
 * routes apart by the request targets it recorded. Lookups that fail must leave that record empty.
 */
#include "hub/services/result_service.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/clients/runtime/client.h"
#include "hub/repositories/entity_test_util.h"
#include "platform/httpclient/test_server.h"

namespace tamblo::services {
namespace {

namespace http = platform::http;
using repositories::entity_testing::MakeHubChannel;

// Belongs to hub channel hc-1, while kOtherWorkflow is named only in a query; they differ so that
// the request path shows which of the two was used.
constexpr char kWorkflow[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherWorkflow[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Handed on as it came, members the hub does not know included.
constexpr char kPage[] = R"({"items":[],"page":1,"pageSize":20,"somethingNew":true})";

class ResultServiceTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    // The store holds hc-1 with a workflow and hc-2 without one; hc-missing is deliberately never
    // stored.
    auto with_workflow = MakeHubChannel("hc-1", "ch-1");
    with_workflow.ExternalWorkflowId = kWorkflow;
    Put(with_workflow);
    Put(MakeHubChannel("hc-2", "ch-2"));
    auto api = clients::platform_api::NewClientWithResponses(
        server_.URL(), {clients::runtime::WithHTTPClient(clients::runtime::NewHTTPSender({}))});
    ASSERT_TRUE(api) << api.error();
    service_ = NewResultService(std::make_shared<clients::ResultClient>(*api), hub_channels_);
  }

  // As a member it is constructed before SetUp runs, so its URL is ready when the client is built.
  http::testing::TestServer server_{[](const http::testing::ReceivedRequest&) {
    return http::testing::Reply{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = kPage};
  }};
  std::shared_ptr<ResultServiceInterface> service_;
};

TEST_F(ResultServiceTest, TheWorkflowIDWinsThenTheHubChannelsWorkflowThenAll) {
  struct Case {
    const char* name;
    std::string hub_channel;
    std::string workflow;
    std::string path;
  } cases[] = {
      // The hub channel is not even read: it does not exist.
      {"workflow wins", "hc-missing", kOtherWorkflow,
       std::string("/v1/api/workflows/") + kOtherWorkflow + "/results"},
      {"hub channel's workflow", "hc-1", "",
       std::string("/v1/api/workflows/") + kWorkflow + "/results"},
      {"everything", "", "", "/v1/api/results"},
  };
  // The index also selects the recorded request, so each case must send exactly one; an extra
  // request would shift the later cases onto the wrong record.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto page =
        service_->GetResultsPaged(Context::Background(), {.PageNumber = 1,
                                                          .PageSize = 20,
                                                          .HubChannelID = cases[i].hub_channel,
                                                          .WorkflowID = cases[i].workflow,
                                                          .Status = "Completed"});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, kPage);
    auto got = server_.Requests().at(i);
    // Drops the query string. Without a '?', find returns npos and substr keeps the whole target.
    EXPECT_EQ(got.target.substr(0, got.target.find('?')), cases[i].path);
    EXPECT_NE(got.target.find("status=Completed"), std::string::npos) << got.target;
    // Passes whether the order is sent as false or left out; only an ascending request fails.
    EXPECT_EQ(got.target.find("orderAsc=true"), std::string::npos) << got.target;
  }
}

TEST_F(ResultServiceTest, AHubChannelWithoutWorkflowOrRecordAsksNothing) {
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"hc-2", R"(hub channel "hc-2" has no associated workflow)"},
      {"hc-missing", R"(getting hub channel "hc-missing": record not found)"},
  };
  for (const auto& c : cases) {
    auto page = service_->GetResultsPaged(Context::Background(), {.HubChannelID = c.id});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.error);
  }
  // Checked once after both cases, since the server's record covers the whole test.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace tamblo::services
