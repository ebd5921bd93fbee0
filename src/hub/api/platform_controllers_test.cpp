/*
 * Runs the handlers on made-up requests with fakes in place of the backends, then checks the reply
 * and what the fake was asked. The fakes record calls in asked or calls, and a fake whose fail is
 * set gives that error as its outcome. GoogleTest builds a new fixture for each TEST_F, so nothing
 * carries over between tests; within a loop the fake is shared, and loops that expect exactly one
 * recorded call clear the record first. Replies are mostly compared as whole strings, so an added,
 * missing or reordered JSON member shows up.
 */
#include "hub/api/platform_controllers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/api/controller_test_util.h"
#include "platform/url/url.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;

// Two different IDs, so that a workflow ID passed on as an asset ID, or the reverse, would be
// noticed.
constexpr char kWorkflow[] = "0b5c9a7e-3f4d-4a2b-9c1e-8d7f6a5b4c3d";
constexpr char kAsset[] = "1c6d0b8f-4a5e-4b3c-8d2f-9e8a7b6c5d4e";

// The exact body of an error reply. Comparing against it also proves that no code and no internal
// cause is sent along.
std::string Message(const std::string& message) {
  return R"({"message":)" + json::Marshal(message) + R"(,"status":"error"})";
}

// Makes a handler from a controller and a pointer to one of its methods. The lambda holds its own
// shared_ptr, so the controller lives as long as the handler even when the caller's pointer is a
// local one, as in Get.
template <class C, class Op>
http::Handler H(std::shared_ptr<C> c, Op op) {
  return [c, op](http::ServerRequest& req, http::ServerResponse& resp) { ((*c).*op)(req, resp); };
}

// Milliseconds since the epoch of a UTC date and time.
int64_t Millis(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
  namespace chr = std::chrono;
  // Takes the date as numbers, so expected values never pass through the text parsing under test.
  // The date isn't checked and has to be a real one.
  auto days = chr::sys_days(chr::year(y) / chr::month(m) / chr::day(d));
  return chr::duration_cast<chr::milliseconds>(days.time_since_epoch()).count() +
         ((hh * 60 + mm) * 60 + ss) * int64_t{1000} + ms;
}

class ResultControllerTest : public ::testing::Test {
 protected:
  // The controller is built on each call, so a test can replace or reset config_ first and the
  // change takes effect. The query is appended as it is; callers must percent-encode it
  // themselves.
  Reply Get(const std::string& query) {
    auto c = std::make_shared<ResultController>(results_, config_);
    return api_testing::Run(H(c, &ResultController::HandleGetRecordingsPaged), "GET",
                            "/api/v1/results/paged", "/api/v1/results/paged?" + query);
  }

  // Shared with the controller, so a test can set up the fake before the call and read its record
  // afterwards.
  std::shared_ptr<api_testing::FakeResults> results_ = std::make_shared<api_testing::FakeResults>();
  std::shared_ptr<api_testing::FakeAppConfig> config_ =
      std::make_shared<api_testing::FakeAppConfig>();
};

TEST_F(ResultControllerTest, PassesThePlatformsPageByteForByte) {
  // Not re-encoded: spacing, member order and unknown members stay.
  results_->page = R"({ "totalPages":1, "items":[{"id":"r1","extra":true}], "page":1 })";
  // The page size of 100000 shows that the controller sets no upper limit of its own.
  Reply r = Get("pageNumber=2&pageSize=100000&status=Success&hubChannelId=not-a-uuid");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, results_->page);
  // An ASSERT, because reading asked[0] below is only valid when a call was recorded.
  ASSERT_EQ(results_->asked.size(), 1u);
  const services::ResultPageQuery& q = results_->asked[0];
  EXPECT_EQ(q.PageNumber, 2);
  EXPECT_EQ(q.PageSize, 100000);
  EXPECT_EQ(q.Status, "Success");
  EXPECT_EQ(q.HubChannelID, "not-a-uuid");  // no form check for the hub channel
  // An absent ID filter arrives as an empty string, while an absent date bound arrives as no value
  // at all.
  EXPECT_EQ(q.WorkflowID, "");
  EXPECT_FALSE(q.StartTime.has_value());
  EXPECT_FALSE(q.EndTime.has_value());
}

TEST_F(ResultControllerTest, RefusesBadInputBeforeAskingTheService) {
  const std::string page = "pageNumber=1&pageSize=20";
  struct Case {
    std::string query, message;
  };
  // In a query "%2B" stands for a plus and "%20" for a space. "+-1" covers the check for a digit
  // after the plus, and the twenty nines overflow 64 bits. Rows with two bad values fix which one
  // is reported: pageNumber before pageSize, workflowId before assetId.
  for (const Case& c : std::vector<Case>{
           {"pageSize=20", "Missing required query parameters: pageNumber, pageSize"},
           {"pageNumber=&pageSize=20", "Missing required query parameters: pageNumber, pageSize"},
           {"pageNumber=1", "Missing required query parameters: pageNumber, pageSize"},
           {"pageNumber=0&pageSize=20", "Invalid pageNumber parameter"},
           {"pageNumber=-1&pageSize=20", "Invalid pageNumber parameter"},
           {"pageNumber=1x&pageSize=20", "Invalid pageNumber parameter"},
           {"pageNumber=%2B-1&pageSize=20", "Invalid pageNumber parameter"},
           {"pageNumber=%201&pageSize=20", "Invalid pageNumber parameter"},
           {"pageNumber=99999999999999999999&pageSize=20", "Invalid pageNumber parameter"},
           {"pageNumber=1x&pageSize=0", "Invalid pageNumber parameter"},  // number first
           {"pageNumber=1&pageSize=0", "Invalid pageSize parameter"},
           {"pageNumber=1&pageSize=2.5", "Invalid pageSize parameter"},
           {page + "&workflowId=wf-1", "Invalid workflowId format"},
           {page + "&assetId=" + kWorkflow + "x", "Invalid assetId format"},
           {page + "&workflowId=x&assetId=y", "Invalid workflowId format"},
       }) {
    Reply r = Get(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, Message(c.message)) << c.query;
  }
  // Checked once after the loop: a single request that got through in any of the rows would leave
  // an entry.
  EXPECT_TRUE(results_->asked.empty());
}

TEST_F(ResultControllerTest, AcceptsSignedPageNumbersAndEveryUUIDForm) {
  // "%7B" and "%7D" are the braces around the workflow ID, and "%2B3" is "+3", which has to arrive
  // as the number 3.
  Reply r = Get(std::string("pageNumber=%2B3&pageSize=20&workflowId=%7B") + kWorkflow +
                "%7D&assetId=urn:uuid:" + kAsset + "&hubChannelId=hc-1");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(results_->asked.size(), 1u);
  EXPECT_EQ(results_->asked[0].PageNumber, 3);
  // Passed on as received, not rewritten.
  EXPECT_EQ(results_->asked[0].WorkflowID, std::string("{") + kWorkflow + "}");
  EXPECT_EQ(results_->asked[0].AssetID, std::string("urn:uuid:") + kAsset);
  EXPECT_EQ(results_->asked[0].HubChannelID, "hc-1");
}

TEST_F(ResultControllerTest, ReadsDateBoundsInTheConfiguredTimeFormat) {
  struct Case {
    std::string format;  // the stored setting; "fail": the settings read fails
    std::string from, to;
    // No value means that the bound was empty or was dropped as unusable.
    std::optional<int64_t> start, end;
  };
  const int64_t day = Millis(2024, 3, 1);
  // Each row sends two bounds that are judged apart, so one may be dropped while the other holds,
  // as in the "fail" row. The 12-hour rows pin noon, midnight, the upper-case marker and the
  // refusal of hour 0. ".1234" has to be cut to 123 ms and ",5" read as 500 ms. An empty setting
  // and "12H" both count as 24-hour.
  for (const Case& c : std::vector<Case>{
           {"24h", "2024-03-01 13:05:00", "", Millis(2024, 3, 1, 13, 5), std::nullopt},
           {"12h", "2024-03-01 13:05:00", "", std::nullopt, std::nullopt},
           {"12h", "2024-03-01 1:05:00 PM", "2024-03-01 01:05:00 PM", Millis(2024, 3, 1, 13, 5),
            Millis(2024, 3, 1, 13, 5)},
           {"12h", "2024-03-01 12:00:00 AM", "2024-03-01 12:00:00 PM", day, Millis(2024, 3, 1, 12)},
           {"12h", "2024-03-01 1:05:00 pm", "2024-03-01 0:05:00 AM", std::nullopt, std::nullopt},
           {"24h", "2024-03-01", "2024-03-01", day, Millis(2024, 3, 1, 23, 59, 59, 999)},
           {"12h", "2024-03-01", "2024-03-01", day, Millis(2024, 3, 1, 23, 59, 59, 999)},
           {"24h", "2024-02-30", "2023-02-29", std::nullopt, std::nullopt},
           {"24h", "2024-02-29 9:07:08.1234", "2024-02-29 23:59:59,5",
            Millis(2024, 2, 29, 9, 7, 8, 123), Millis(2024, 2, 29, 23, 59, 59, 500)},
           {"24h", "2024-03-01 24:00:00", "2024-03-01 10:60:00", std::nullopt, std::nullopt},
           {"24h", "2024-03-01T13:05:00", "2024-03-01 13:05", std::nullopt, std::nullopt},
           {"24h", "2024-3-1", "2024-03-01 13:05:00 PM", std::nullopt, std::nullopt},
           {"24h", "2024-03-01 13:05:00.", " 2024-03-01", std::nullopt, std::nullopt},
           {"", "2024-03-01 13:05:00", "", Millis(2024, 3, 1, 13, 5), std::nullopt},
           {"12H", "2024-03-01 13:05:00", "", Millis(2024, 3, 1, 13, 5), std::nullopt},
           {"fail", "2024-03-01 13:05:00", "2024-03-01 1:05:00 PM", Millis(2024, 3, 1, 13, 5),
            std::nullopt},
       }) {
    const std::string label = c.format + " " + c.from + " / " + c.to;
    // config_ lives through the whole loop, so an error set by an earlier row has to be cleared
    // before this row decides on its own.
    config_->fail.reset();
    if (c.format == "fail") config_->fail = errors::New("database is locked");
    config_->config.TimeFormat = c.format;
    results_->asked.clear();
    // The bounds contain spaces, which can't stand raw in a request target. An empty c.to yields
    // "dateTo=", which counts as not given.
    Reply r = Get("pageNumber=1&pageSize=20&dateFrom=" + platform::url::QueryEscape(c.from) +
                  "&dateTo=" + platform::url::QueryEscape(c.to));
    ASSERT_EQ(r.status, 200) << label << ": " << r.body;  // a bad bound never fails
    ASSERT_EQ(results_->asked.size(), 1u) << label;
    EXPECT_EQ(results_->asked[0].StartTime, c.start) << label;
    EXPECT_EQ(results_->asked[0].EndTime, c.end) << label;
  }
}

TEST_F(ResultControllerTest, AServiceFailureAnswers500) {
  results_->fail = errors::New("hub channel \"hc-1\" has no associated workflow");
  Reply r = Get("pageNumber=1&pageSize=20&hubChannelId=hc-1");
  EXPECT_EQ(r.status, 500);
  // The cause set above names a hub channel; the whole-body match shows that none of it leaks into
  // the reply.
  EXPECT_EQ(r.body, Message("Failed to get recordings"));
}

TEST_F(ResultControllerTest, WorksWithoutTheSettingsService) {
  // Get now passes a null settings service, so the 24-hour form must apply without any settings
  // read.
  config_.reset();
  Reply r = Get("pageNumber=1&pageSize=20&dateFrom=2024-03-01%2013:05:00");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(results_->asked.at(0).StartTime, Millis(2024, 3, 1, 13, 5));
}

class AssetControllerTest : public ::testing::Test {
 protected:
  // query brings its own "?", so that an empty string can stand for a request with no query at
  // all.
  Reply DownloadURL(const std::string& query) {
    return api_testing::Run(H(controller_, &AssetController::HandleGetDownloadURL), "GET",
                            "/api/v1/assets/download-url", "/api/v1/assets/download-url" + query);
  }
  Reply Delete(const std::string& id) {
    return api_testing::Run(H(controller_, &AssetController::HandleDeleteAsset), "DELETE",
                            "/api/v1/assets/:assetId", "/api/v1/assets/" + id);
  }

  std::shared_ptr<api_testing::FakeAssets> assets_ = std::make_shared<api_testing::FakeAssets>();
  // Has to stay below assets_: members are initialized in the order of declaration, and the
  // controller takes the pointer at once.
  std::shared_ptr<AssetController> controller_ = std::make_shared<AssetController>(assets_);
};

TEST_F(AssetControllerTest, DownloadURLIsTheBareURL) {
  Reply r = DownloadURL(std::string("?assetId=") + kAsset);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The quotes and the ampersand come through unescaped; a JSON-encoded reply would have altered
  // them.
  EXPECT_EQ(r.body, "https://storage.test/a?X-Sig=1&b=\"2\"");
  EXPECT_EQ(assets_->asked, std::vector<std::string>{kAsset});
}

TEST_F(AssetControllerTest, DeleteAnswersSuccess) {
  // The form without dashes is valid and has to reach the service without dashes being added.
  const std::string bare = "1c6d0b8f4a5e4b3c8d2f9e8a7b6c5d4e";
  Reply r = Delete(bare);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Asset deleted successfully","status":"success"})");
  EXPECT_EQ(assets_->asked, std::vector<std::string>{bare});
}

TEST_F(AssetControllerTest, RefusesBadIDsBeforeAskingTheService) {
  struct Case {
    std::string query, message;
  };
  // "%3Fx" decodes to "?x", which then belongs to the ID and makes a good UUID invalid. Missing
  // and malformed IDs have messages of their own.
  for (const Case& c : std::vector<Case>{
           {"", "Missing required query parameter: assetId"},
           {"?assetId=", "Missing required query parameter: assetId"},
           {"?assetId=asset-1", "Invalid asset ID format"},
           {std::string("?assetId=") + kAsset + "%3Fx", "Invalid asset ID format"},
       }) {
    Reply r = DownloadURL(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, Message(c.message)) << c.query;
  }
  Reply r = Delete("asset-1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Message("Invalid asset ID format"));
  EXPECT_TRUE(assets_->asked.empty());
}

TEST_F(AssetControllerTest, MapsFailures) {
  struct Case {
    Error err;
    int status;
    std::string download_message, delete_message;
  };
  // The first row wraps the sentinel to show that added context doesn't hide it. Each error goes
  // through both handlers, which share the 404 text but keep their own 500 message.
  for (const Case& c : std::vector<Case>{
           {errors::Wrap(services::ErrWorkflowAssetNotFound, "getting asset"), 404,
            "Asset not found", "Asset not found"},
           {clients::ErrNotSignedIn, 500, "Failed to get download URL", "Failed to delete asset"},
           {errors::New("asset not found"), 500, "Failed to get download URL",
            "Failed to delete asset"},  // only the sentinel counts, not its text
       }) {
    assets_->fail = c.err;
    Reply r = DownloadURL(std::string("?assetId=") + kAsset);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.body, Message(c.download_message)) << c.err;
    r = Delete(kAsset);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.body, Message(c.delete_message)) << c.err;
  }
}

TEST(ModelsControllerTest, ListsTheModelsInThePlatformsOrder) {
  auto models = std::make_shared<api_testing::FakeModels>();
  auto controller = std::make_shared<ModelsController>(models);
  // Captures by reference and sends a new request each time, so the changes made to the fake
  // between calls have to show in the next reply.
  auto get = [&] {
    return api_testing::Run(H(controller, &ModelsController::HandleGetModels), "GET",
                            "/api/v1/models", "/api/v1/models");
  };
  Reply r = get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");

  // "m2" stands before "m1", so sorting by ID or by name would break the expected order. The
  // second model has no capabilities, which has to come out as null and not as [].
  models->models = {{"m2", "Vision", "acme", "sees", std::vector<std::string>{"image", "video"},
                     true, false, true, 128000},
                    {"m1", "Text", "acme", "", std::nullopt, false, true, false, 0}};
  r = get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"id":"m2","name":"Vision","provider":"acme","description":"sees",)"
            R"("capabilities":["image","video"],"supportsImage":true,"supportsStream":false,)"
            R"("supportsVideo":true,"maxContextLength":128000},)"
            R"({"id":"m1","name":"Text","provider":"acme","description":"",)"
            R"("capabilities":null,"supportsImage":false,"supportsStream":true,)"
            R"("supportsVideo":false,"maxContextLength":0}])");

  // The models set above are still there, so the 500 also shows that no partial list is sent on
  // failure.
  models->fail = clients::ErrNotSignedIn;
  r = get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Message("Failed to get models"));
}

class ToolsControllerTest : public ::testing::Test {
 protected:
  struct Tool {
    std::string name, path;
    // The pointer to the method lets one loop run the same checks on all the tools.
    void (ToolsController::*op)(http::ServerRequest&, http::ServerResponse&) const;
    std::string reply, failed;
  };
  static std::vector<Tool> Tools() {
    using T = ToolsController;
    return {
        {"prompt and schema", "/generate-prompt-and-schema", &T::HandleGeneratePromptAndSchema,
         R"({"workflowName":"Parcels","userPrompt":"Is there a parcel?","outputSchema":"{}"})",
         "Failed to generate prompt and schema"},
        {"schema", "/generate-schema", &T::HandleGenerateSchema,
         R"({"outputSchema":"{\"type\":\"object\"}"})", "Failed to generate schema"},
        {"user prompt", "/generate-user-prompt", &T::HandleGenerateUserPrompt,
         R"({"workflowName":"Parcels","prompt":"Is there a parcel?"})",
         "Failed to generate user prompt"},
    };
  }
  Reply Post(const Tool& t, const std::string& body) {
    // These routes have no path parameters, so the same text serves as route pattern and as
    // request URL.
    const std::string path = "/api/v1/tools" + t.path;
    return api_testing::Run(H(controller_, t.op), "POST", path, path, body);
  }

  std::shared_ptr<api_testing::FakeTools> tools_ = std::make_shared<api_testing::FakeTools>();
  std::shared_ptr<ToolsController> controller_ = std::make_shared<ToolsController>(tools_);
};

TEST_F(ToolsControllerTest, EachToolAnswersItsDraft) {
  for (const Tool& t : Tools()) {
    tools_->calls.clear();
    // The member "x" is unknown to the DTO and has to be ignored, not refused.
    Reply r = Post(t, R"({"description":"  ","userPrompt":"","systemPrompt":"Be brief","x":1})");
    ASSERT_EQ(r.status, 200) << t.name << ": " << r.body;
    EXPECT_EQ(r.body, t.reply) << t.name;  // no trigger or notification texts
    ASSERT_EQ(tools_->calls.size(), 1u) << t.name;
    const api_testing::FakeTools::Call& call = tools_->calls[0];
    EXPECT_EQ(call.tool, t.name);
    EXPECT_EQ(call.description, "  ") << t.name;  // only spaces still passes
    EXPECT_EQ(call.user_prompt, "") << t.name;
    EXPECT_EQ(call.system_prompt, "Be brief") << t.name;

    tools_->calls.clear();
    r = Post(t, R"({"description":"a parcel","userPrompt":"Parcel?","systemPrompt":null})");
    ASSERT_EQ(r.status, 200) << t.name;
    ASSERT_EQ(tools_->calls.size(), 1u) << t.name;
    EXPECT_EQ(tools_->calls[0].user_prompt, "Parcel?") << t.name;
    // A null prompt arrives as no value, unlike the empty user prompt of the first request, which
    // arrives as an empty string.
    EXPECT_EQ(tools_->calls[0].system_prompt, std::nullopt) << t.name;
  }
}

TEST_F(ToolsControllerTest, RefusesUnusableBodies) {
  for (const Tool& t : Tools()) {
    // In order: no body, broken JSON, a wrong top-level type, then a description that is absent,
    // empty, null or of the wrong type.
    for (const std::string body : {"", "{", "[]", R"({"userPrompt":"x"})", R"({"description":""})",
                                   R"({"description":null})", R"({"description":7})"}) {
      Reply r = Post(t, body);
      EXPECT_EQ(r.status, 400) << t.name << ": " << body;
      // With the default "", a reply without a message fails the check below instead of throwing.
      std::string message = json::Value::parse(r.body).value("message", "");
      // The wording of the reason is left open, but there has to be one: the message must be
      // longer than its fixed prefix.
      EXPECT_TRUE(message.starts_with("Invalid request body: ") &&
                  message.size() > std::string_view("Invalid request body: ").size())
          << t.name << ": " << body << " -> " << r.body;
    }
  }
  EXPECT_TRUE(tools_->calls.empty());
}

TEST_F(ToolsControllerTest, APlatformFailureAnswersTheToolsMessage) {
  // The same error, which speaks of a schema, is used for every tool, so the reply has to take its
  // text from the handler and not from the cause.
  tools_->fail = errors::New("generate schema failed with status 502: bad gateway");
  for (const Tool& t : Tools()) {
    Reply r = Post(t, R"({"description":"a parcel"})");
    EXPECT_EQ(r.status, 500) << t.name;
    EXPECT_EQ(r.body, Message(t.failed)) << t.name;
  }
}

}  // namespace
}  // namespace tamblo::api
