/*
 * Checks both controllers by the status and body they answer and by what reached the fakes behind
 * them. Most tests call a handler in process with a fake client or service, which records what it
 * was given before it returns a preset error. One test puts the real configuration client over a
 * sender with canned answers, to see how each kind of cloud failure is told to the caller. The
 * last one sends raw bytes to a real server with the full route table, to see the body limit at
 * work.
 */
#include "hub/api/workflow_config_controllers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/api/controller_test_util.h"
#include "hub/api/routes.h"
#include "hub/clients/platform_clients_testing.h"
#include "platform/http/server.h"
#include "platform/http/test_clients.h"
#include "testing/testing.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;

// Also the ID that FakeConfigurations::Create hands out, so it is expected in the replies to a
// create.
constexpr char kConfig[] = "2d7e1c9f-5b6a-4c4d-9e3f-0a9b8c7d6e5f";
constexpr char kModel[] = "3e8f2d0a-6c7b-4d5e-8f4a-1b0c9d8e7f6a";
constexpr char kWorkflow[] = "0b5c9a7e-3f4d-4a2b-9c1e-8d7f6a5b4c3d";

// The error reply expected from a handler. Bodies are compared as text, so the order of the keys
// counts; Marshal escapes the quotes in messages such as the one naming the part "file".
std::string Message(const std::string& message) {
  return R"({"message":)" + json::Marshal(message) + R"(,"status":"error"})";
}

// Wraps a controller method as a handler. The lambda holds its own shared pointer, so the
// controller lives as long as the handler does; shared_ptr has no ->* operator, hence (*c).*op.
template <class C, class Op>
http::Handler H(std::shared_ptr<C> c, Op op) {
  return [c, op](http::ServerRequest& req, http::ServerResponse& resp) { ((*c).*op)(req, resp); };
}

// Stands in for the cloud. Writes are only recorded and never change configs, so what List and Get
// return is just what the test put there.
class FakeConfigurations : public clients::WorkflowConfigurationClientInterface {
 public:
  // While set, every method returns this error; it stays set until the test clears it.
  std::optional<Error> fail;
  // What List returns and Get searches by ID.
  std::vector<clients::WorkflowConfiguration> configs;
  std::vector<clients::WorkflowConfiguration> written;  // by Create and Update

  Result<std::vector<clients::WorkflowConfiguration>> List(const Context&) override {
    if (fail) return *fail;
    return configs;
  }
  Result<std::string> Create(const Context&, const clients::WorkflowConfiguration& c) override {
    // Recorded before the failure is returned, so an empty written proves that the client's Create
    // was not reached at all.
    written.push_back(c);
    if (fail) return *fail;
    return std::string(kConfig);
  }
  Result<std::optional<clients::WorkflowConfiguration>> Get(const Context&,
                                                            std::string_view id) override {
    if (fail) return *fail;
    for (const auto& c : configs) {
      if (c.ID == id) return std::optional(c);
    }
    // A success that holds no value: the controller must answer 404 to this, not treat it as a
    // failed call.
    return std::optional<clients::WorkflowConfiguration>();
  }
  Status Update(const Context&, const clients::WorkflowConfiguration& c) override {
    written.push_back(c);
    if (fail) return *fail;
    return OkStatus();
  }
  // The ID is ignored and nothing is removed; the tests look only at the reply to a delete.
  Status Delete(const Context&, std::string_view) override {
    if (fail) return *fail;
    return OkStatus();
  }
};

class WorkflowConfigurationControllerTest : public ::testing::Test {
 protected:
  // Runs one request through the handler that fits the method. GET serves two routes, told apart
  // by whether the pattern ends in ":id". pattern is the route, target the path asked for.
  Reply Call(const std::string& method, const std::string& pattern, const std::string& target,
             const std::string& body = "") {
    using W = WorkflowConfigurationController;
    // The controller is new for each call but the fake is the fixture's, so written grows over the
    // calls of one test.
    auto c = std::make_shared<W>(configs_);
    auto op = method == "POST"     ? &W::HandleCreateConfiguration
              : method == "PATCH"  ? &W::HandleUpdateConfiguration
              : method == "DELETE" ? &W::HandleDeleteConfiguration
                                   : (pattern.ends_with(":id") ? &W::HandleGetConfiguration
                                                               : &W::HandleGetConfigurations);
    return api_testing::Run(H(c, op), method, pattern, target, body);
  }

  std::shared_ptr<FakeConfigurations> configs_ = std::make_shared<FakeConfigurations>();
};

// A source prompt in the request must reach neither the client nor the reply, and a limit of 0
// must not be taken for an absent one.
TEST_F(WorkflowConfigurationControllerTest, CreateSendsNoSourcePromptAndKeepsAZeroLimit) {
  Reply r = Call("POST", "/c", "/c",
                 R"({"name":"Parcels","prompt":"p","sourcePrompt":"from a user","jsonSchema":"{}",
                     "aiModelId":")" +
                     std::string(kModel) + R"(","maxTokens":0,"temperature":0.5})");
  EXPECT_EQ(r.status, 201);
  // The whole text is compared, which also proves that sourcePrompt, topK and topP are left out
  // instead of being written empty or null.
  EXPECT_EQ(r.body, std::string(R"({"id":")") + kConfig +
                        R"(","name":"Parcels","prompt":"p","jsonSchema":"{}","aiModelId":")" +
                        kModel + R"(","maxTokens":0,"temperature":0.5})");
  // ASSERT, not EXPECT: the next line indexes the vector and must not run when it is empty.
  ASSERT_EQ(configs_->written.size(), 1u);
  const auto& sent = configs_->written[0];
  // The client gets no ID; the one in the reply is what Create returned.
  EXPECT_EQ(sent.ID, "");
  EXPECT_EQ(sent.SourcePrompt, "");
  EXPECT_EQ(sent.MaxTokens, std::optional<int64_t>(0));
  EXPECT_EQ(sent.TopK, std::nullopt);
  EXPECT_EQ(sent.TopP, std::nullopt);

  // An explicit null counts as unset, unlike the 0 above. back() is needed below because the first
  // call's configuration is still in the list.
  Reply bare = Call("POST", "/c", "/c", R"({"name":"N","maxTokens":null})");
  EXPECT_EQ(bare.status, 201);
  EXPECT_EQ(configs_->written.back().MaxTokens, std::nullopt);
  EXPECT_EQ(bare.body.find("maxTokens"), std::string::npos) << bare.body;
}

// Bodies that do not parse, have a wrong type or lack the required member are answered 400 before
// the client is called.
TEST_F(WorkflowConfigurationControllerTest, RefusesUnusableBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::string message;
  };
  // Where a message ends after "Invalid request body: ", only that fixed beginning is checked and
  // the parser's own wording is left open. The required member is name for POST but id for PATCH.
  const std::vector<Case> cases = {
      {"POST", R"({"prompt":"p"})", "Invalid request body: name is required"},
      {"POST", R"({"name":""})", "Invalid request body: name is required"},
      {"POST", "", "Invalid request body: "},
      {"POST", R"({"name":"n","temperature":"hot"})",
       "Invalid request body: json: cannot unmarshal string into field "
       "CreateConfigurationRequestDTO.temperature of type float64"},
      {"PATCH", R"({"name":"n"})", "Invalid request body: id is required"},
      {"PATCH", "[1]", "Invalid request body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Reply r = Call(c.method, "/c", "/c", c.body);
    EXPECT_EQ(r.status, 400);
    auto body = json::Value::parse(r.body);
    // A prefix match, so the shortened messages above fit whatever reason follows.
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message)) << r.body;
    EXPECT_EQ(body["status"], "error");
  }
  // Checked once after the loop, as one write by any case would leave an entry.
  EXPECT_TRUE(configs_->written.empty());
}

// Walks through the other four operations with one set of configurations. The steps share the
// fake, so their order matters.
TEST_F(WorkflowConfigurationControllerTest, ListsReadsUpdatesAndDeletes) {
  // The first configuration sets every member and the second only ID and name, so the list shows
  // both the full form and what is left out.
  configs_->configs = {{.ID = kConfig,
                        .Name = "A",
                        .Prompt = "p",
                        .SourcePrompt = "s",
                        .JsonSchema = "{}",
                        .AiModelID = kModel,
                        .MaxTokens = 100,
                        .TopK = 4,
                        .Temperature = 0.25,
                        .TopP = 1},
                       {.ID = "other", .Name = "B"}};
  const std::string full = std::string(R"({"id":")") + kConfig +
                           R"(","name":"A","prompt":"p","sourcePrompt":"s","jsonSchema":"{}",)" +
                           R"("aiModelId":")" + kModel +
                           R"(","maxTokens":100,"topK":4,"temperature":0.25,"topP":1})";
  Reply list = Call("GET", "/c", "/c");
  EXPECT_EQ(list.status, 200);
  // For the second one the source prompt and the limits disappear, while prompt, jsonSchema and
  // aiModelId stay as empty strings.
  EXPECT_EQ(list.body, "[" + full +
                           R"(,{"id":"other","name":"B","prompt":"","jsonSchema":"",)"
                           R"("aiModelId":""}])");
  Reply one = Call("GET", "/c/:id", std::string("/c/") + kConfig);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, full);
  // A well-formed ID that the fake does not hold.
  Reply none = Call("GET", "/c/:id", "/c/f0000000-0000-4000-8000-000000000000");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, Message("Configuration not found"));

  // The controller does not check the form of an ID, so with the fake behind it this one is
  // accepted and passed on.
  Reply updated = Call("PATCH", "/c", "/c", R"({"id":"not-a-uuid","topK":7})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, R"({"message":"Configuration updated","status":"success"})");
  // Only the PATCH has written so far, so exactly one entry is expected.
  ASSERT_EQ(configs_->written.size(), 1u);
  // Comparing whole structs also shows that the members absent from the body were sent with their
  // defaults.
  EXPECT_EQ(configs_->written[0], (clients::WorkflowConfiguration{.ID = "not-a-uuid", .TopK = 7}));

  Reply deleted = Call("DELETE", "/c/:id", std::string("/c/") + kConfig);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"Configuration deleted","status":"success"})");

  // Comes last because it takes away the configurations the steps above rely on.
  configs_->configs.clear();
  EXPECT_EQ(Call("GET", "/c", "/c").body, "[]");
}

// An error that belongs to no known class is answered 500 with the fixed message of the operation.
TEST_F(WorkflowConfigurationControllerTest, CloudFailuresAnswer500WithTheOperationsMessage) {
  // As reply bodies are compared whole below, the test would fail if "boom" showed up in one.
  configs_->fail = errors::New("boom");
  struct Case {
    std::string method, pattern, target, body, message;
  };
  // The bodies and paths are valid, so that each request gets past the handler's own checks and
  // reaches the failing client.
  const std::vector<Case> cases = {
      {"POST", "/c", "/c", R"({"name":"n"})", "Failed to create configuration"},
      {"GET", "/c", "/c", "", "Failed to list configurations"},
      {"GET", "/c/:id", "/c/x", "", "Failed to get configuration"},
      {"PATCH", "/c", "/c", R"({"id":"x"})", "Failed to update configuration"},
      {"DELETE", "/c/:id", "/c/x", "", "Failed to delete configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Reply r = Call(c.method, c.pattern, c.target, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, Message(c.message));
  }
}

// A platform client whose sender answers every request with status and body, or fails with
// error when it is set.
std::shared_ptr<const clients::platform_api::ClientWithResponses> PlatformAnswering(
    int status, std::string body, std::optional<Error> error = std::nullopt) {
  // Replaces the transport beneath the generated client, so no connection is opened and the
  // address given below is never contacted.
  struct Answering : clients::runtime::HttpRequestDoer {
    int status;
    std::string body;
    std::optional<Error> error;
    Result<clients::runtime::HttpResponse> Do(const clients::runtime::Request&) override {
      // The error goes first: the cases that set one pass status 0 and an empty body, which are
      // then never used.
      if (error) return *error;
      clients::runtime::HttpResponse r;
      r.status = status;
      // Sent with every answer, so the HTML body of the 503 case also arrives labelled as JSON.
      r.headers = {{"Content-Type", "application/json"}};
      r.body = body;
      return r;
    }
  };
  auto sender = std::make_shared<Answering>();
  sender->status = status;
  sender->body = std::move(body);
  sender->error = std::move(error);
  auto api = clients::platform_api::NewClientWithResponses("https://127.0.0.1:1/",
                                                  {clients::runtime::WithHTTPClient(sender)});
  EXPECT_TRUE(api) << api.error();
  return *api;
}

// Through the real client: an ID that is not a UUID is refused before sending, which is the
// client's fault (400); what the cloud answered or failed to answer is told by its class.
TEST(WorkflowConfigurationControllerClientTest, FailuresAnswerWithTheStatusOfTheirCause) {
  using W = WorkflowConfigurationController;
  // Wrapping keeps the sentinel as the cause under a message of its own, so the class has to be
  // found through the wrapping.
  const Error refused = errors::Wrap(http::ErrNetwork, "POST https://127.0.0.1:1/: refused");
  const Error timed_out = errors::Wrap(http::ErrTimeout, "GET https://127.0.0.1:1/");
  struct Case {
    std::string name;
    std::shared_ptr<const clients::platform_api::ClientWithResponses> platform;
    std::string id;
    // Get and delete are listed apart since their messages differ; the statuses agree in all the
    // cases below.
    int get_status, delete_status;
    std::string get_message, delete_message, code;
  };
  const std::string unknown = "f0000000-0000-4000-8000-000000000000";
  // A cloud status of 500 becomes 502 and 503 stays 503; a refused connection gives 503 and a
  // timeout 504. For a cloud 404 the get says "Configuration not found", while the delete keeps
  // its own message. The code is empty where the reply must not carry one.
  const std::vector<Case> cases = {
      {"not a UUID", clients::testing::UnreachablePlatform(), "nope", 400, 400,
       "Failed to get configuration", "Failed to delete configuration", ""},
      {"unknown to the cloud", PlatformAnswering(404, "{}"), unknown, 404, 404,
       "Configuration not found", "Failed to delete configuration", ""},
      {"cloud fails", PlatformAnswering(500, "{}"), unknown, 502, 502,
       "Failed to get configuration: the cloud answered with status 500",
       "Failed to delete configuration: the cloud answered with status 500", "cloud_error"},
      {"cloud unavailable", PlatformAnswering(503, "<html></html>"), unknown, 503, 503,
       "Failed to get configuration: the cloud is unavailable",
       "Failed to delete configuration: the cloud is unavailable", "cloud_unavailable"},
      {"no connection", PlatformAnswering(0, "", refused), unknown, 503, 503,
       "Failed to get configuration: the cloud could not be reached",
       "Failed to delete configuration: the cloud could not be reached", "cloud_unreachable"},
      {"no answer in time", PlatformAnswering(0, "", timed_out), unknown, 504, 504,
       "Failed to get configuration: the cloud did not answer in time",
       "Failed to delete configuration: the cloud did not answer in time", "cloud_timeout"},
  };
  // Adds "code" to the plain error reply only when there is one, and marshals it again so that the
  // text can be compared with the body.
  auto reply = [](const std::string& message, const std::string& code) {
    json::Value v = json::Value::parse(Message(message));
    if (!code.empty()) v["code"] = code;
    return json::Marshal(v);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real client is used here, as the refusal of a bad ID and the errors for cloud answers
    // arise beneath the controller.
    auto w = std::make_shared<W>(clients::NewWorkflowConfigurationClient(c.platform));
    Reply get = api_testing::Run(H(w, &W::HandleGetConfiguration), "GET", "/c/:id", "/c/" + c.id);
    EXPECT_EQ(get.status, c.get_status);
    EXPECT_EQ(get.body, reply(c.get_message, c.code));
    Reply del =
        api_testing::Run(H(w, &W::HandleDeleteConfiguration), "DELETE", "/c/:id", "/c/" + c.id);
    EXPECT_EQ(del.status, c.delete_status);
    EXPECT_EQ(del.body, reply(c.delete_message, c.code));
  }
}

// ---- analyze ----

class FakeAnalyze : public services::WorkflowAnalyzeServiceInterface {
 public:
  // Holds copies, because the views and the stream that AnalyzeUpload gets are only lent for the
  // call.
  struct Call {
    std::string workflow_id, file_name, content_type, metadata, bytes;
    uint64_t size = 0;
  };
  std::optional<Error> fail;
  std::vector<Call> calls;

  Result<services::AnalyzeResult> AnalyzeUpload(const Context&, std::string_view workflow_id,
                                                std::string_view file_name,
                                                std::string_view content_type,
                                                std::string_view metadata, std::istream& body,
                                                uint64_t size) override {
    // Reads the stream to its end even when fail is set, so a test of a failing upload can still
    // compare the bytes.
    calls.push_back({std::string(workflow_id), std::string(file_name), std::string(content_type),
                     std::string(metadata), std::string(std::istreambuf_iterator<char>(body), {}),
                     size});
    if (fail) return *fail;
    return services::AnalyzeResult{.AssetID = "asset-1", .SessionID = "s-1", .Status = "Pending"};
  }
};

// A form of one part named name, with file_name and content_type (none when empty).
std::string Form(const std::string& name, const std::string& file_name,
                 const std::string& content_type, const std::string& content) {
  // Written by hand to control exactly which headers the part has. The boundary is B, as in the
  // default content type of Analyze below.
  std::string part = "Content-Disposition: form-data; name=\"" + name + "\"";
  // Without a file name the part is an ordinary form value, which the handler must not accept as a
  // file.
  if (!file_name.empty()) part += "; filename=\"" + file_name + "\"";
  part += "\r\n";
  if (!content_type.empty()) part += "Content-Type: " + content_type + "\r\n";
  // The empty line after the headers starts the content. Content holding a line break followed by
  // --B would end the part early.
  return "--B\r\n" + part + "\r\n" + content + "\r\n--B--\r\n";
}

class WorkflowAnalyzeControllerTest : public ::testing::Test {
 protected:
  // POSTs body (held as the server holds a large one: in a file past its first bytes).
  Reply Analyze(const std::string& id, Result<http::RequestBody> body,
                const std::string& content_type = "multipart/form-data; boundary=B") {
    // A real router is needed for the handler to find the path parameter "id".
    http::Router router;
    auto c = std::make_shared<WorkflowAnalyzeController>(analyze_);
    router.Post("/w/:id/analyze", H(c, &WorkflowAnalyzeController::HandleAnalyze));
    Reply out;
    {
      // The request lives only in this inner block, so its body and the file behind it are
      // released before Analyze returns. The reply is copied out because the response goes too.
      auto req = http::ServerRequest::Make("POST", "/w/" + id + "/analyze");
      EXPECT_TRUE(req) << req.error();
      req->headers().Set("Content-Type", content_type);
      // The body is a Result, so a test can also pass in the error of a body that was refused for
      // its size.
      req->SetLargeBody(std::move(body));
      http::ServerResponse resp;
      router.Serve(*req, resp);
      out = {resp.status(), std::string(resp.headers().Get("Content-Type")), resp.body()};
    }
    return out;
  }
  Reply Analyze(const std::string& id, const std::string& form) {
    // The limit is one byte above the form's size, so the form always fits. Only 16 bytes stay in
    // memory; the rest goes to a file in temp_.
    http::RequestBodyWriter writer(
        {.max_bytes = form.size() + 1, .memory_bytes = 16, .temp_dir = temp_.path()});
    EXPECT_TRUE(writer.Append(form));
    return Analyze(id, writer.Finish());
  }

  // A folder of the test's own, so that whatever is found in it or open from it must come from a
  // request body.
  tamblo::testing::TempDir temp_{"analyze_test"};
  std::shared_ptr<FakeAnalyze> analyze_ = std::make_shared<FakeAnalyze>();
};

// The part's header lines alone are longer than the 16 bytes kept in memory, so the content
// checked here has been through the temporary file.
TEST_F(WorkflowAnalyzeControllerTest, UploadsTheFilePartWithItsTypeAndMetadata) {
  Reply r = Analyze(kWorkflow, Form("file", "clip.mp4", "video/quicktime", "movie bytes"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"assetId":"asset-1","sessionId":"s-1","status":"Pending"})");
  ASSERT_EQ(analyze_->calls.size(), 1u);
  const auto& call = analyze_->calls[0];
  EXPECT_EQ(call.workflow_id, kWorkflow);
  EXPECT_EQ(call.file_name, "clip.mp4");
  EXPECT_EQ(call.content_type, "video/quicktime");  // the part's own type wins
  EXPECT_EQ(call.metadata,
            std::string(R"({"source":"cli-analyze","workflowId":")") + kWorkflow + "\"}");
  EXPECT_EQ(call.bytes, "movie bytes");
  // "movie bytes" is 11 characters: the size is that of the part's content, not of the whole form.
  EXPECT_EQ(call.size, 11u);
}

// The file name decides when the part has no type or only application/octet-stream.
TEST_F(WorkflowAnalyzeControllerTest, TypeOfAPartWithoutASpecificOne) {
  struct Case {
    std::string file_name, part_type, uploaded_as;
  };
  // "photo.JPG" shows that the case of the extension does not matter. In the last two names the
  // dot is in the folder, with either kind of slash, so ".png" must not make them images.
  const std::vector<Case> cases = {
      {"clip.mp4", "application/octet-stream", "video/mp4"},
      {"photo.JPG", "", "image/jpeg"},
      {"noextension", "", "application/octet-stream"},
      {"noextension", "application/octet-stream", "application/octet-stream"},
      {"odd.unknownext", "", "application/octet-stream"},
      {"dir.png/clip", "", "application/octet-stream"},
      {"dir.png\\clip", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name + " " + c.part_type);
    // The fake is shared by all cases; without this the count below would fail from the second one
    // on.
    analyze_->calls.clear();
    Reply r = Analyze(kWorkflow, Form("file", c.file_name, c.part_type, "x"));
    EXPECT_EQ(r.status, 201);
    ASSERT_EQ(analyze_->calls.size(), 1u);
    EXPECT_EQ(analyze_->calls[0].content_type, c.uploaded_as);
  }
}

// Each kind of unusable request gets its own message, and none of them reaches the service.
TEST_F(WorkflowAnalyzeControllerTest, RefusesWhatIsNotAnUploadableFile) {
  const std::string missing = "Missing multipart file field 'file': ";
  // The error carries ErrBodyTooLarge as its cause, which is what the handler looks for when it
  // chooses 413 over 400. The number is 512 times 1048576.
  const Result<http::RequestBody> too_large = errors::WithCause(
      "request body too large (more than 536870912 bytes)", http::ErrBodyTooLarge);
  struct Case {
    std::string name;
    std::string id;
    Result<http::RequestBody> body;
    std::string content_type;
    std::string message;
  };
  // Keeps the body in memory, since where it is held makes no difference to these refusals.
  auto in_memory = [](const std::string& form) { return http::RequestBody::FromString(form); };
  const std::vector<Case> cases = {
      // The ID is refused before the body is looked at, even one too large to be read.
      {"ID not a UUID", "not-a-uuid", too_large, "multipart/form-data; boundary=B",
       "Invalid workflow ID format"},
      {"part named otherwise", kWorkflow, in_memory(Form("upload", "a.mp4", "", "x")),
       "multipart/form-data; boundary=B", missing + "no file part named \"file\""},
      {"a value, not a file", kWorkflow, in_memory(Form("file", "", "", "x")),
       "multipart/form-data; boundary=B", missing + "no file part named \"file\""},
      {"not a form", kWorkflow, in_memory("{}"), "application/json",
       missing + "request Content-Type is not multipart/form-data"},
      {"malformed form", kWorkflow, in_memory("--B\r\n\r\nno end"),
       "multipart/form-data; boundary=B",
       missing + "multipart: body ends before the closing boundary"},
      {"empty file", kWorkflow, in_memory(Form("file", "a.mp4", "video/mp4", "")),
       "multipart/form-data; boundary=B", "Uploaded file must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Analyze(c.id, c.body, c.content_type);
    // All the cases in the table expect 400, which is why the body over the limit is tested apart,
    // after the loop.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Message(c.message));
  }
  // A body the server stopped reading at the route's limit is too large, not malformed.
  Reply r = Analyze(kWorkflow, too_large, "multipart/form-data; boundary=B");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Message(missing + "request body too large (more than 536870912 bytes)"));
  // Covers the whole test, the 413 request included.
  EXPECT_TRUE(analyze_->calls.empty());
}

// A failed analysis must not leak the temporary file, neither as an open descriptor nor as a name
// in the folder.
TEST_F(WorkflowAnalyzeControllerTest, AFailedAnalysisAnswers500AndLeavesNoFileOpen) {
  analyze_->fail = errors::New("upload failed with status 403: denied");
  // Far more than the 16 bytes kept in memory, so nearly all of it is read back from the file.
  const std::string content(4096, 'v');
  Reply r = Analyze(kWorkflow, Form("file", "clip.mp4", "video/mp4", content));
  EXPECT_EQ(r.status, 500);
  // The cause with its status 403 must not appear in the reply.
  EXPECT_EQ(r.body, Message("Failed to analyze upload"));
  ASSERT_EQ(analyze_->calls.size(), 1u);
  EXPECT_EQ(analyze_->calls[0].bytes, content);
  // The body was in an unlinked file of the test's folder; nothing of it is left open.
  std::error_code ec;
  // On Linux this lists the open descriptors of the process as links. With an error code passed, a
  // system without this folder gives an empty loop instead of an exception.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    // The link of an open but unlinked file still begins with its former path, so the prefix test
    // finds it.
    EXPECT_FALSE(target.starts_with(temp_.path().string())) << target;
  }
  // The loop above looks for open files, this for names left behind; either could remain without
  // the other.
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

// Through the route table and a real server: a body declared larger than 512 MiB, as a length
// or as one chunk, is not read and is answered 413 by the handler with the form's error.
TEST(WorkflowAnalyzeRouteTest, ABodyOver512MiBAnswers413FromTheHandler) {
  auto analyze = std::make_shared<FakeAnalyze>();
  RouteControllers c;
  c.analyze = std::make_shared<WorkflowAnalyzeController>(analyze);
  http::Router router;
  // Stands where the request guard goes and lets every request through, so the replies below come
  // from the route itself.
  RegisterRoutes(
      router, [](http::ServerRequest&, http::ServerResponse&, const http::Next& next) { next(); },
      c);
  http::Server server(router);
  // Port 0 lets the system choose a free port; the connections below ask the server which one it
  // got.
  ASSERT_TRUE(server.Listen({"127.0.0.1:0"}));
  ASSERT_TRUE(server.Start());

  // The workflow ID is a valid UUID, so the handler gets past that check and on to the form.
  const std::string head = std::string("POST /api/v1/workflows/") + kWorkflow +
                           "/analyze HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: multipart/form-data; boundary=B\r\n";
  // Both announce 536870913 bytes, one more than the limit: the first in decimal, the second as
  // the hexadecimal chunk size 20000001.
  const std::pair<std::string, std::string> requests[] = {
      {"declared", head + "Expect: 100-continue\r\nContent-Length: 536870913\r\n\r\n"},
      // The chunk says it is one byte over the limit; only its first bytes are sent.
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n20000001\r\n--B\r\n"},
  };
  for (const auto& [name, bytes] : requests) {
    SCOPED_TRACE(name);
    http::testing::RawConnection conn(server.port());
    // Next to nothing of the announced body is ever sent, so a server that waited for all of it
    // could not reply.
    ASSERT_TRUE(conn.Send(bytes));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, Message("Missing multipart file field 'file': request body too large "
                                   "(more than 536870912 bytes)"));
  }
  // Neither request may have started an analysis.
  EXPECT_TRUE(analyze->calls.empty());
}

}  // namespace
}  // namespace tamblo::api
