// Test support for the controllers: in-memory fakes of the services they call, and a way to run
// one handler on a hand-built request. Each fake answers from fields the test sets (or,
// with `fail` set, fails every call with it) and records what it was given. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/api/collaborators.h"
#include "hub/clients/models_client.h"
#include "hub/clients/tools_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/clients/workflow_configuration_client.h"
#include "hub/models/errors.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/services/ai_workflow_service.h"
#include "hub/services/app_config_service.h"
#include "hub/services/auth_service.h"
#include "hub/services/device_service.h"
#include "hub/services/entity_services.h"
#include "hub/services/hub_service.h"
#include "hub/services/hub_services.h"
#include "hub/services/result_service.h"
#include "hub/services/workflow_asset_service.h"
#include "platform/http/message.h"
#include "platform/http/router.h"

namespace tamblo::api::api_testing {

namespace http = platform::http;

// What a handler answered.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Runs handler as the one route (method, pattern) of a router on a request for target with
// body, so that path parameters are set as in the server.
inline Reply Run(http::Handler handler, const std::string& method, const std::string& pattern,
                 const std::string& target, const std::string& body = "") {
  http::Router router;
  router.Handle(method, pattern, std::move(handler));
  EXPECT_TRUE(router.Err()) << router.Err().error();
  auto req = http::ServerRequest::Make(method, target);
  EXPECT_TRUE(req) << req.error();
  req->SetBody(body);
  http::ServerResponse resp;
  router.Serve(*req, resp);
  return {resp.status(), std::string(resp.headers().Get("Content-Type")), resp.body()};
}

// A fake's answer for one record: the record, or the store's not-found error.
template <class T>
Result<T> Found(const std::vector<T>& records, const std::string& id) {
  for (const T& r : records) {
    if (r.ID == id) return r;
  }
  return models::ErrRecordNotFound;
}

class FakeHubService : public services::HubServiceInterface {
 public:
  std::optional<Error> fail;
  std::optional<models::Hub> current;  // the current hub; none: no hub
  std::vector<models::Hub> hubs;
  std::vector<std::pair<std::string, std::string>> added;  // (hub ID, device ID)
  std::vector<std::string> renamed_to;

  Result<std::optional<models::Hub>> GetCurrentHub(const Context&) override {
    if (fail) return *fail;
    return current;
  }
  Status AddDeviceToHub(const Context&, models::Hub& hub, models::Device& device) override {
    if (fail) return *fail;
    added.emplace_back(hub.ID, device.ID);
    return OkStatus();
  }
  Result<models::Hub> CreateHub(const Context&, const std::string& name) override {
    if (fail) return *fail;
    if (!current) {
      current.emplace();
      current->ID = "installation-1";
    }
    current->Name = name;
    return *current;
  }
  Result<models::Hub> GetHub(const Context&, const std::string& id) override {
    if (fail) return *fail;
    return Found(hubs, id);
  }
  Result<std::vector<models::Hub>> GetHubs(const Context&) override {
    if (fail) return *fail;
    return hubs;
  }
  Result<models::Hub> UpdateHub(const Context&, const models::Hub& hub) override {
    if (fail) return *fail;
    if (!current) return services::ErrNoCurrentHub;
    renamed_to.push_back(hub.Name);
    current->Name = hub.Name;
    return *current;
  }
};

class FakeDeviceService : public services::DeviceServiceInterface {
 public:
  std::optional<Error> fail;
  std::optional<Error> fail_create;
  std::vector<models::Device> devices;
  std::vector<models::Device> created;  // as handed to CreateDeviceAndAddToHub
  std::vector<std::string> created_on_hub;
  std::vector<models::Device> updated;
  std::vector<std::string> deleted;

  Result<models::Device> CreateDeviceAndAddToHub(const Context&, models::Device device,
                                                 models::Hub hub) override {
    if (fail) return *fail;
    if (fail_create) return *fail_create;
    created.push_back(device);
    created_on_hub.push_back(hub.ID);
    device.ID = "new-device-" + std::to_string(created.size());
    return device;
  }
  Status DeleteDevice(const Context&, const std::string& id) override {
    if (fail) return *fail;
    TAMBLO_RETURN_IF_ERROR(Found(devices, id));
    deleted.push_back(id);
    return OkStatus();
  }
  Result<models::Device> GetDevice(const Context&, const std::string& id) override {
    if (fail) return *fail;
    return Found(devices, id);
  }
  Result<std::vector<models::Device>> GetDevices(const Context&) override {
    if (fail) return *fail;
    return devices;
  }
  Result<models::Device> UpdateDevice(const Context&, models::Device device) override {
    if (fail) return *fail;
    if (device.ID.empty()) return errors::New("device ID is required for updates");
    TAMBLO_RETURN_IF_ERROR(Found(devices, device.ID));
    updated.push_back(device);
    return device;
  }
  Result<models::Device> CreateDevice(const Context&, models::Device device) override {
    return device;
  }
};

// The read and update operations shared by the four single-record services.
template <class Record>
class FakeRecords {
 public:
  std::optional<Error> fail;
  std::vector<Record> records;
  std::vector<Record> updated;

 protected:
  Result<Record> Get(const std::string& id) {
    if (fail) return *fail;
    return Found(records, id);
  }
  Result<std::vector<Record>> List() {
    if (fail) return *fail;
    return records;
  }
  Result<Record> Update(Record record) {
    if (fail) return *fail;
    TAMBLO_RETURN_IF_ERROR(Found(records, record.ID));
    updated.push_back(record);
    return record;
  }
};

class FakeChannelService : public services::ChannelServiceInterface,
                           public FakeRecords<models::Channel> {
 public:
  Result<models::Channel> GetChannel(const Context&, const std::string& id) override {
    return Get(id);
  }
  Result<std::vector<models::Channel>> GetChannels(const Context&) override { return List(); }
  Result<models::Channel> UpdateChannel(const Context&, models::Channel c) override {
    return Update(std::move(c));
  }
  Status DeleteChannel(const Context&, const std::string&) override { return OkStatus(); }
};

class FakeProfileService : public services::ProfileServiceInterface,
                           public FakeRecords<models::Profile> {
 public:
  Result<models::Profile> GetProfile(const Context&, const std::string& id) override {
    return Get(id);
  }
  Result<std::vector<models::Profile>> GetProfiles(const Context&) override { return List(); }
  Result<models::Profile> UpdateProfile(const Context&, models::Profile p) override {
    return Update(std::move(p));
  }
  Status DeleteProfile(const Context&, const std::string&) override { return OkStatus(); }
};

class FakeHubChannelService : public services::HubChannelServiceInterface,
                              public FakeRecords<models::HubChannel> {
 public:
  Result<models::HubChannel> GetHubChannel(const Context&, const std::string& id) override {
    return Get(id);
  }
  Result<std::vector<models::HubChannel>> GetHubChannels(const Context&) override { return List(); }
  Result<models::HubChannel> UpdateHubChannel(const Context&, models::HubChannel hc) override {
    return Update(std::move(hc));
  }
  Status DeleteHubChannel(const Context&, const std::string&) override { return OkStatus(); }
};

class FakeHubProfileService : public services::HubProfileServiceInterface,
                              public FakeRecords<models::HubProfile> {
 public:
  Result<models::HubProfile> GetHubProfile(const Context&, const std::string& id) override {
    return Get(id);
  }
  Result<std::vector<models::HubProfile>> GetHubProfiles(const Context&) override { return List(); }
  Result<models::HubProfile> UpdateHubProfile(const Context&, models::HubProfile hp) override {
    return Update(std::move(hp));
  }
  Status DeleteHubProfile(const Context&, const std::string&) override { return OkStatus(); }
};

class FakeUserService : public UserServiceInterface {
 public:
  std::optional<Error> fail;
  std::optional<Error> fail_update;
  models::User user;
  std::vector<models::User> updated;

  Result<models::User> GetUserProfile(const Context&) override {
    if (fail) return *fail;
    return user;
  }
  Result<models::User> UpdateUserProfile(const Context&, const models::User& u) override {
    if (fail_update) return *fail_update;
    updated.push_back(u);
    models::User stored = user;
    stored.Name = u.Name;
    stored.Country = u.Country;
    stored.City = u.City;
    stored.Address = u.Address;
    stored.PhoneNumber = u.PhoneNumber;
    return stored;
  }
};

class FakeOnvifService : public OnvifServiceInterface {
 public:
  std::optional<Error> fail;
  models::Device camera;  // what the camera reads as
  std::vector<services::OnvifCameraInput> asked;

  bool CheckDeviceStatus(const Context&, const models::Device&) override { return false; }
  Result<models::Device> GetDevice(const Context&, const services::OnvifCameraInput& d) override {
    asked.push_back(d);
    if (fail) return *fail;
    return camera;
  }
};

// The hub's account as the auth service sees it: one e-mail address and password. A sign-in
// with them returns the token that issue_token makes ("local-token" without it); wrong ones fail
// with login_error (a sign-in failure of the service, or any error), wrapped as the service
// wraps a refusal: its text, recognisable by it and by ErrCredentialsRefused. The password change
// keeps the service's rules (the current password, at least 6 bytes, not the same). Counts the
// calls of the three operations the API makes. Safe to call from the server's tasks while the test
// reads it.
class FakeAuthService : public services::AuthService {
 public:
  FakeAuthService(std::string email, std::string password)
      : email_(std::move(email)), password_(std::move(password)) {}

  // Set before the server starts.
  Error login_error = services::ErrWrongCredentials;
  std::function<Result<std::string>()> issue_token;
  // Makes every later sign-in fail with failure whatever the credentials (a failure of the
  // cloud); none: sign-ins are checked again.
  void FailSignIns(std::optional<Error> failure) {
    std::lock_guard lock(mu_);
    sign_in_failure_ = std::move(failure);
  }

  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string password() const {
    std::lock_guard lock(mu_);
    return password_;
  }

  Result<std::string> LocalLogin(const Context& ctx, const std::string& email,
                                 const std::string& password) override {
    if (auto verified = VerifyCredentials(ctx, email, password); !verified) {
      if (!errors::Is(verified.error(), services::ErrCredentialsRefused)) return verified.error();
      return errors::WithCause(
          login_error.message(),
          errors::Join({login_error, services::ErrCredentialsRefused}).error());
    }
    if (issue_token) return issue_token();
    return std::string("local-token");
  }
  Status VerifyCredentials(const Context&, const std::string& email,
                           const std::string& password) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (sign_in_failure_) return *sign_in_failure_;
    if (email != email_ || password != password_) {
      return errors::WithCause(
          services::ErrWrongCredentials.message(),
          errors::Join({services::ErrWrongCredentials, services::ErrCredentialsRefused}).error());
    }
    return OkStatus();
  }
  Status ChangePassword(const Context&, const std::string& current_password,
                        const std::string& new_password) override {
    std::lock_guard lock(mu_);
    ++calls_;
    // Refusals of the caller's input, as the service makes them.
    auto refused = [](const char* text) { return errors::WithCause(text, models::ErrInvalidInput); };
    if (current_password != password_) return refused("current password is incorrect");
    if (new_password == current_password) {
      return refused("new password cannot be the same as the current password");
    }
    if (new_password.size() < 6) return refused("new password must be at least 6 characters long");
    password_ = new_password;
    return OkStatus();
  }

  Result<models::Auth> Login(const Context&, const std::string&, const std::string&) override {
    return errors::New("not used by the API");
  }
  Status Logout(const Context&) override { return errors::New("not used by the API"); }
  void SetBeforeLogout(std::function<void()>) override {}
  Result<models::Auth> RefreshToken(const Context&) override {
    return errors::New("not used by the API");
  }

 private:
  mutable std::mutex mu_;
  const std::string email_;
  std::string password_;
  int calls_ = 0;
  std::optional<Error> sign_in_failure_;
};

// A CLI token store whose every call fails with err.
class FailingCliTokens : public repositories::CliTokenRepository {
 public:
  explicit FailingCliTokens(Error err) : err_(std::move(err)) {}
  Status Create(const Context&, models::CliToken&) override { return err_; }
  Status DeleteAll(const Context&) override { return err_; }
  Status DeleteByHash(const Context&, const std::string&) override { return err_; }
  Result<std::optional<models::CliToken>> FindByHash(const Context&, const std::string&) override {
    return err_;
  }

 private:
  const Error err_;
};

// Online when the host is in the set; records each question as "host|urn|mac".
// Records each sync and answers with result.
class FakeSyncService : public services::SyncService {
 public:
  Status result = OkStatus();
  std::vector<bool> synced;  // the force flag of each call

  Status Sync(const Context&, bool force) override {
    std::lock_guard lock(mu_);
    synced.push_back(force);
    return result;
  }
  void StartListeners(const Context&) override {}

 private:
  std::mutex mu_;
};

// Answers each report with result after running hold (when set) with the report's context.
class FakeLogReports : public LogReportServiceInterface {
 public:
  struct Call {
    std::string trigger;
    std::string note;
    bool ended;  // the report's context had ended when it was called
    std::optional<Context::Clock::time_point> deadline;
  };
  Result<LogReport> result = LogReport{"logs/hub-1/report.zip", 1234};
  std::function<void(const Context&)> hold;

  Result<LogReport> Report(const Context& ctx, std::string_view trigger,
                           const std::string& note) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(trigger), note, ctx.Done(), ctx.Deadline()});
    }
    if (hold) hold(ctx);
    return result;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class FakeDiscovery : public DeviceOnlineChecker {
 public:
  std::vector<std::string> online_hosts;
  mutable std::vector<std::string> asked;

  bool IsDeviceOnline(const std::string& host, const std::optional<std::string>& urn,
                      const std::optional<std::string>& mac) const override {
    asked.push_back(host + "|" + urn.value_or("-") + "|" + mac.value_or("-"));
    for (const std::string& h : online_hosts) {
      if (h == host) return true;
    }
    return false;
  }
};

// Answers page (or fail) and records each query.
class FakeResults : public services::ResultServiceInterface {
 public:
  std::optional<Error> fail;
  std::string page = R"({"items":[],"page":1,"pageSize":20,"totalItems":0,"totalPages":0})";
  std::vector<services::ResultPageQuery> asked;

  Result<std::string> GetResultsPaged(const Context&,
                                      const services::ResultPageQuery& query) override {
    asked.push_back(query);
    if (fail) return *fail;
    return page;
  }
};

// The settings row and the update operations; fail fails every call but GetUpdateStatus, and
// each fail_* fails its own operation alone.
class FakeAppConfig : public services::AppConfigServiceInterface {
 public:
  std::optional<Error> fail;
  std::optional<Error> fail_update;     // UpdateConfig
  std::optional<Error> fail_analytics;  // SetAnalyticsEnabled
  std::optional<Error> fail_update_op;  // CheckForUpdates, DownloadUpdate, InstallUpdate
  models::Config config;
  std::optional<updater::UpdateInfo> info;  // CheckForUpdates and GetUpdateStatus; none: idle
  std::vector<models::Config> saved;
  std::vector<bool> analytics;       // SetAnalyticsEnabled calls
  std::vector<std::string> checked;  // CheckForUpdates channels
  std::vector<std::string> calls;    // names of the update and reset operations called

  Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const Context&,
                                                             const std::string& channel) override {
    checked.push_back(channel);
    if (auto e = Failure(fail_update_op)) return *e;
    return info;
  }
  Status DownloadUpdate(const Context&) override { return Call("DownloadUpdate", fail_update_op); }
  Result<models::Config> GetConfig(const Context&) override {
    if (fail) return *fail;
    return config;
  }
  Result<std::vector<std::string>> GetUpdateChannels(const Context&) override {
    if (fail) return *fail;
    return std::vector<std::string>{"stable"};
  }
  updater::UpdateInfo GetUpdateStatus(const Context&) override {
    return info.value_or(updater::UpdateInfo{.Status = std::string(updater::kStatusIdle)});
  }
  Status InstallUpdate(const Context&) override { return Call("InstallUpdate", fail_update_op); }
  Status ResetHub(const Context&) override { return Call("ResetHub", std::nullopt); }
  Status SetAnalyticsEnabled(const Context&, bool enabled) override {
    analytics.push_back(enabled);
    if (auto e = Failure(fail_analytics)) return *e;
    config.AnalyticsOptOut = !enabled;
    return OkStatus();
  }
  Result<models::Config> UpdateConfig(const Context&, models::Config c) override {
    if (auto e = Failure(fail_update)) return *e;
    saved.push_back(c);
    config = c;
    return c;
  }

 private:
  std::optional<Error> Failure(const std::optional<Error>& own) const { return fail ? fail : own; }
  Status Call(const char* name, const std::optional<Error>& own) {
    calls.emplace_back(name);
    if (auto e = Failure(own)) return *e;
    return OkStatus();
  }
};

// The download-URL and delete operations of the asset service; the rest fail.
class FakeAssets : public services::WorkflowAssetServiceInterface {
 public:
  std::optional<Error> fail;
  std::vector<std::string> asked;  // the asset IDs of both calls

  Result<services::AnalyzeResult> AnalyzeUpload(const Context&, std::string_view, std::string_view,
                                                std::string_view, std::string_view, std::istream&,
                                                uint64_t) override {
    return errors::New("not used by the controller");
  }
  Status DeleteAsset(const Context&, std::string_view asset_id) override {
    asked.emplace_back(asset_id);
    if (fail) return *fail;
    return OkStatus();
  }
  Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteWorkflow(
      const Context&, std::string_view, const std::vector<std::string>&) override {
    return errors::New("not used by the controller");
  }
  Result<std::string> GetDownloadURL(const Context&, std::string_view asset_id) override {
    asked.emplace_back(asset_id);
    if (fail) return *fail;
    return "https://storage.test/a?X-Sig=1&b=\"2\"";
  }
  Result<clients::AssetUploadInfo> GetUploadURL(const Context&, std::string_view, std::string_view,
                                                std::string_view, int64_t) override {
    return errors::New("not used by the controller");
  }
};

class FakeModels : public clients::ModelsClientInterface {
 public:
  std::optional<Error> fail;
  std::vector<clients::AIModel> models;

  Result<std::vector<clients::AIModel>> GetModels(const Context&) override {
    if (fail) return *fail;
    return models;
  }
};

// Drafts fixed texts and records each call with the tool's name.
class FakeTools : public clients::ToolsClientInterface {
 public:
  struct Call {
    std::string tool, description;
    std::optional<std::string> user_prompt, system_prompt;
  };
  std::optional<Error> fail;
  std::vector<Call> calls;

  Result<clients::GeneratePromptAndSchemaResult> GeneratePromptAndSchema(
      const Context&, std::string_view d, const std::optional<std::string>& u,
      const std::optional<std::string>& s) override {
    calls.push_back({"prompt and schema", std::string(d), u, s});
    if (fail) return *fail;
    return clients::GeneratePromptAndSchemaResult{"Parcels", "Is there a parcel?", "{}", "parcel",
                                                  "Parcel",  "A parcel came"};
  }
  Result<std::string> GenerateSchema(const Context&, std::string_view d,
                                     const std::optional<std::string>& u,
                                     const std::optional<std::string>& s) override {
    calls.push_back({"schema", std::string(d), u, s});
    if (fail) return *fail;
    return std::string(R"({"type":"object"})");
  }
  Result<clients::GenerateUserPromptResult> GenerateUserPrompt(
      const Context&, std::string_view d, const std::optional<std::string>& u,
      const std::optional<std::string>& s) override {
    calls.push_back({"user prompt", std::string(d), u, s});
    if (fail) return *fail;
    return clients::GenerateUserPromptResult{"Parcels", "Is there a parcel?", "parcel", "Parcel",
                                             "A parcel came"};
  }
};

// Drafts result for every prompt (or fails with fail) and records what it was asked.
class FakeAIWorkflows : public services::AIWorkflowService {
 public:
  struct Call {
    std::string prompt;
    std::optional<std::string> hub_channel_id;
    bool ended;  // the call's context had ended
  };
  std::optional<Error> fail;
  services::AIWorkflowResult result;
  std::vector<Call> calls;

  void SetAnalytics(std::shared_ptr<analytics::AnalyticsServiceInterface>) override {}
  Result<services::AIWorkflowResult> CreateWorkflowFromPrompt(
      const Context& ctx, std::string_view prompt,
      const std::optional<std::string>& hub_channel_id) override {
    calls.push_back({std::string(prompt), hub_channel_id, ctx.Done()});
    if (fail) return *fail;
    return result;
  }
};

// The platform's workflows: answers from workflows (found by exact ID) and rewritten, or fails
// the operations whose error is set. Each call is appended to journal as "<operation> <ID>"
// (when journal is set) and every record handed to UpdateWorkflow is kept; ended holds, per
// call, whether its context had ended.
class FakeWorkflowPlatform : public clients::WorkflowCRUDClientInterface {
 public:
  std::optional<Error> fail_list, fail_get, fail_regenerate, fail_update, fail_delete;
  std::vector<clients::Workflow> workflows;
  clients::GeneratedWorkflow rewritten;
  std::vector<clients::Workflow> updated;
  std::vector<std::string> prompts;  // of UpdateGeneratedWorkflow
  std::vector<std::string>* journal = nullptr;
  std::vector<bool> ended;

  Result<std::vector<clients::Workflow>> GetWorkflows(const Context& ctx) override {
    Note(ctx, "list", "");
    if (fail_list) return *fail_list;
    return workflows;
  }
  Result<std::optional<clients::Workflow>> GetWorkflow(const Context& ctx,
                                                       std::string_view id) override {
    Note(ctx, "get", id);
    if (fail_get) return *fail_get;
    for (const clients::Workflow& w : workflows) {
      if (w.ID == id) return std::optional<clients::Workflow>(w);
    }
    return std::optional<clients::Workflow>();
  }
  Result<clients::GeneratedWorkflow> UpdateGeneratedWorkflow(const Context& ctx,
                                                             std::string_view id,
                                                             std::string_view prompt) override {
    Note(ctx, "regenerate", id);
    prompts.emplace_back(prompt);
    if (fail_regenerate) return *fail_regenerate;
    return rewritten;
  }
  Status UpdateWorkflow(const Context& ctx, const clients::Workflow& workflow) override {
    Note(ctx, "update", workflow.ID);
    if (fail_update) return *fail_update;
    updated.push_back(workflow);
    return OkStatus();
  }
  Status DeleteWorkflow(const Context& ctx, std::string_view id) override {
    Note(ctx, "delete", id);
    if (fail_delete) return *fail_delete;
    return OkStatus();
  }

  // Every call so far, in order.
  std::vector<std::string> calls;

 private:
  void Note(const Context& ctx, std::string_view op, std::string_view id) {
    ended.push_back(ctx.Done());
    std::string line = std::string(op) + (id.empty() ? "" : " ") + std::string(id);
    calls.push_back(line);
    if (journal != nullptr) journal->push_back("platform " + line);
  }
};

// The account's workflow configurations, or fail.
// Lists its configurations; the writes are not used by the tests that take it.
class FakeWorkflowConfigs : public clients::WorkflowConfigurationClientInterface {
 public:
  std::optional<Error> fail;
  std::vector<clients::WorkflowConfiguration> configs;
  int listed = 0;

  Result<std::vector<clients::WorkflowConfiguration>> List(const Context&) override {
    ++listed;
    if (fail) return *fail;
    return configs;
  }
  Result<std::string> Create(const Context&, const clients::WorkflowConfiguration&) override {
    return errors::New("not used");
  }
  Result<std::optional<clients::WorkflowConfiguration>> Get(const Context&,
                                                            std::string_view) override {
    return errors::New("not used");
  }
  Status Update(const Context&, const clients::WorkflowConfiguration&) override {
    return errors::New("not used");
  }
  Status Delete(const Context&, std::string_view) override { return errors::New("not used"); }
};

}  // namespace tamblo::api::api_testing
