#include "testing/peers/cloud.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/fs.h"
#include "platform/url/url.h"
#include "testing/peers/peers.h"

namespace tamblo::testing::peers {
namespace {

namespace http = platform::http;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kReadyTimeout = std::chrono::seconds(15);
constexpr auto kAdminTimeout = std::chrono::seconds(10);
// Publishing a release copies its file into the stand-in's folder and hashes it there: for a
// build of hundreds of megabytes, on a disk that other work shares, that may take far longer
// than any other administration request.
constexpr auto kPublishTimeout = std::chrono::seconds(180);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr size_t kStderrKeep = 64 * 1024;
// The longest a single wait for a signalling peer is held by the stand-in.
constexpr auto kSignalingPeerPoll = std::chrono::milliseconds(5000);

std::string Base64Encode(std::string_view bytes) { return base64::Encode(bytes); }

Result<std::string> Base64Decode(std::string_view text) {
  auto bytes = base64::Decode(text);
  if (!bytes) return errors::New("invalid base64 text");
  return *std::move(bytes);
}

// The administration API carries the texts of the wire (path, query, headers, reason) as
// Latin-1: one character U+0000 to U+00FF a byte. These turn bytes into that JSON text and back.
std::string Latin1ToUTF8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Result<std::string> UTF8ToLatin1(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
    } else {
      return errors::Errorf("text {} is not Latin-1", text::Quote(text));
    }
  }
  return out;
}

json ToJSON(const ScriptedReply& r) {
  json headers = json::array();
  for (const auto& [name, value] : r.headers) {
    headers.push_back({Latin1ToUTF8(name), Latin1ToUTF8(value)});
  }
  json j = {{"method", Latin1ToUTF8(r.method)},
            {"path", Latin1ToUTF8(r.path)},
            {"status", r.status},
            {"headers", std::move(headers)},
            {"body_base64", Base64Encode(r.body)},
            {"delay_ms", r.delay.count()}};
  if (!r.api.empty()) j["api"] = Latin1ToUTF8(r.api);
  if (r.query) j["query"] = Latin1ToUTF8(*r.query);
  if (r.reason) j["reason"] = Latin1ToUTF8(*r.reason);
  j["times"] = r.times ? json(*r.times) : json(nullptr);
  return j;
}

Result<RecordedRequest> FromJSON(const json& j) {
  try {
    auto bytes = [](const json& v) { return UTF8ToLatin1(v.get<std::string>()); };
    RecordedRequest r;
    TAMBLO_ASSIGN_OR_RETURN(r.api, bytes(j.at("api")));
    TAMBLO_ASSIGN_OR_RETURN(r.method, bytes(j.at("method")));
    TAMBLO_ASSIGN_OR_RETURN(r.path, bytes(j.at("path")));
    TAMBLO_ASSIGN_OR_RETURN(r.query, bytes(j.at("query")));
    for (const auto& h : j.at("headers")) {
      TAMBLO_ASSIGN_OR_RETURN(auto name, bytes(h.at(0)));
      TAMBLO_ASSIGN_OR_RETURN(auto value, bytes(h.at(1)));
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    TAMBLO_ASSIGN_OR_RETURN(r.body, Base64Decode(j.at("body").get<std::string>()));
    return r;
  } catch (const json::exception& e) {
    return errors::Errorf("recorded request: {}", e.what());
  }
}

Result<std::vector<RecordedRequest>> ParseRequests(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("requests") || !doc["requests"].is_array()) {
    return errors::Errorf("cloud stand-in: unexpected /requests answer {}", text::Quote(body));
  }
  std::vector<RecordedRequest> out;
  for (const auto& j : doc["requests"]) {
    TAMBLO_ASSIGN_OR_RETURN(auto r, FromJSON(j));
    out.push_back(std::move(r));
  }
  return out;
}

// The administration path of an account: "/accounts/<e-mail>" + tail.
std::string AccountPath(std::string_view email, std::string_view tail = "") {
  return fmt::format("/accounts/{}{}", platform::url::PathEscape(email), tail);
}

// {"email","password"?,"userId","name"} of the administration API.
Result<CloudAccount> ParseAccount(const json& j) {
  if (!j.is_object() || !j.contains("email") || !j["email"].is_string() || !j.contains("userId") ||
      !j["userId"].is_string()) {
    return errors::Errorf("cloud stand-in: unexpected account {}", text::Quote(j.dump()));
  }
  return CloudAccount{.email = j["email"].get<std::string>(),
                      .password = j.value("password", ""),
                      .user_id = j["userId"].get<std::string>(),
                      .name = j.value("name", "")};
}

Result<json> ParseObject(const std::string& body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return errors::Errorf("cloud stand-in: answer {} is not a JSON object", text::Quote(body));
  }
  return j;
}

Result<CloudAccountState> ParseAccountState(const json& j) {
  TAMBLO_ASSIGN_OR_RETURN(auto account, ParseAccount(j));
  CloudAccountState state{.account = std::move(account)};
  try {
    for (const auto& t : j.at("accessTokens")) {
      state.access_tokens.push_back(
          {.token = t.at("token").get<std::string>(), .valid = !t.at("expired").get<bool>()});
    }
    for (const auto& t : j.at("refreshTokens")) {
      state.refresh_tokens.push_back(
          {.token = t.at("token").get<std::string>(), .valid = !t.at("revoked").get<bool>()});
    }
    for (const auto& i : j.at("installations")) {
      state.installations.push_back(
          {.id = i.at("installationId").get<std::string>(), .json = i.dump()});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: account state: {}", e.what());
  }
  return state;
}

// The administration path of an account's records of kind: "/accounts/<e-mail>/records/<kind>".
std::string RecordsPath(std::string_view email, std::string_view kind) {
  return AccountPath(email, fmt::format("/records/{}", platform::url::PathEscape(kind)));
}

// The administration path of the refusal of one record.
std::string RefusalPath(std::string_view email, std::string_view kind, std::string_view id) {
  return AccountPath(email, fmt::format("/refusals/{}/{}", platform::url::PathEscape(kind),
                                        platform::url::PathEscape(id)));
}

// {"records":[record, ...]} of the administration API.
Result<std::vector<StoredRecord>> ParseRecords(const std::string& body) {
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(body));
  std::vector<StoredRecord> out;
  try {
    for (const auto& r : j.at("records")) {
      out.push_back({.id = text::ToLower(r.at("id").get<std::string>()), .json = r.dump()});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: records: {}", e.what());
  }
  return out;
}

// The count in member key of an administration answer ({"expired":N}).
Result<int> ParseCount(const std::string& body, const char* key) {
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(body));
  if (!j.contains(key) || !j[key].is_number_integer()) {
    return errors::Errorf("cloud stand-in: answer {} has no count {}", text::Quote(body), key);
  }
  return j[key].get<int>();
}

// {"iceServers":[...]} of the administration API around a JSON list of IceServer records.
Result<std::string> ICEServersBody(std::string_view ice_servers_json) {
  json servers = json::parse(ice_servers_json, nullptr, /*allow_exceptions=*/false);
  if (!servers.is_array()) {
    return errors::Errorf("cloud stand-in: ICE servers {} are no JSON list",
                          text::Quote(ice_servers_json));
  }
  return json{{"iceServers", std::move(servers)}}.dump();
}

// {"peerId","account","connection"} of the administration API; throws json::exception.
SignalingPeer ParseSignalingPeer(const json& j) {
  return {.peer_id = j.at("peerId").get<std::string>(),
          .account = j.at("account").get<std::string>(),
          .connection = j.at("connection").get<int>()};
}

// The ports, CA and demo account of a ready.json written by the program with process ID pid,
// or nullopt while there is none (or not yet one of this process).
struct Ready {
  int core_port = 0;
  int platform_port = 0;
  int admin_port = 0;
  int storage_port = 0;
  int update_port = 0;
  std::string ca;
  CloudAccount demo;
};
std::optional<Ready> ReadReady(const std::string& path, pid_t pid) {
  auto content = fs::ReadFile(path);
  if (!content) return std::nullopt;
  json j = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.value("pid", 0) != pid) return std::nullopt;
  Ready r{.core_port = j.value("core_port", 0),
          .platform_port = j.value("platform_port", 0),
          .admin_port = j.value("admin_port", 0),
          .storage_port = j.value("storage_port", 0),
          .update_port = j.value("update_port", 0),
          .ca = j.value("ca", "")};
  auto demo = ParseAccount(j.value("demo_account", json::object()));
  if (r.core_port <= 0 || r.platform_port <= 0 || r.admin_port <= 0 || r.update_port <= 0 ||
      r.ca.empty() || !demo) {
    return std::nullopt;
  }
  r.demo = *std::move(demo);
  return r;
}

}  // namespace

// What the program wrote to its stderr, its last kStderrKeep bytes.
struct CloudStandIn::Output {
  mutable Mutex mu;
  std::string text GUARDED_BY(mu);

  void Append(std::string_view chunk) {
    MutexLock lock(mu);
    text.append(chunk);
    if (text.size() > kStderrKeep) text.erase(0, text.size() - kStderrKeep);
  }
  std::string Get() const {
    MutexLock lock(mu);
    return text;
  }
};

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  return http::Response{.headers = headers}.Header(name);
}

Result<std::unique_ptr<CloudStandIn>> CloudStandIn::Start(CloudOptions options) {
  const bool temporary = options.state_dir.empty();
  std::string dir = options.state_dir;
  if (temporary) {
    dir = (std::filesystem::temp_directory_path() / "tamblo_cloud.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return fs::SysError("mkdtemp", dir, errno);
  }
  auto remove_dir = [&] {
    std::error_code ec;
    if (temporary) std::filesystem::remove_all(dir, ec);
  };

  process::Options po;
  po.argv = {kPython,           PeerProgram("cloud"),
             "--state-dir",     dir,
             "--core-port",     std::to_string(options.core_port),
             "--admin-port",    std::to_string(options.admin_port),
             "--platform-port", std::to_string(options.platform_port),
             "--update-port",   std::to_string(options.update_port)};
  // Keeps the source tree free of compiled files.
  po.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  po.stderr_mode = process::Stdio::kPipe;
  auto child = process::Start(std::move(po));
  if (!child) {
    remove_dir();
    return errors::Wrap(child.error(), "start cloud stand-in");
  }
  auto output = std::make_shared<Output>();
  std::jthread drain([output, fd = child->stderr_fd()] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the program ended (or closed its stderr)
      output->Append(std::string_view(buf, static_cast<size_t>(n)));
    }
  });

  const std::string ready_path = (std::filesystem::path(dir) / "ready.json").string();
  const auto deadline = Clock::now() + kReadyTimeout;
  std::optional<Ready> ready;
  std::optional<std::string> failure;
  while (!(ready = ReadReady(ready_path, child->pid()))) {
    auto ended = child->WaitFor(kPollInterval);
    if (ended && ended->has_value()) {
      failure = fmt::format("exited ({}) before it was ready", (*ended)->String());
      break;
    }
    if (Clock::now() >= deadline) {
      failure = fmt::format("not ready within {}", text::FormatDuration(kReadyTimeout));
      break;
    }
  }
  std::unique_ptr<CloudStandIn> cloud(
      new CloudStandIn(dir, temporary, std::move(*child), output, std::move(drain)));
  if (failure) {
    cloud->Stop();  // also joins the drain, so that the whole stderr is in
    return errors::Errorf("cloud stand-in {}; its stderr: {}", *failure,
                          text::Quote(output->Get()));
  }
  cloud->ca_file_ = ready->ca;
  cloud->demo_ = std::move(ready->demo);
  cloud->core_port_ = ready->core_port;
  cloud->platform_port_ = ready->platform_port;
  cloud->admin_port_ = ready->admin_port;
  cloud->storage_port_ = ready->storage_port;
  cloud->update_port_ = ready->update_port;
  return cloud;
}

CloudStandIn::CloudStandIn(std::string state_dir, bool remove_state_dir, process::Child child,
                           std::shared_ptr<Output> output, std::jthread drain)
    : state_dir_(std::move(state_dir)),
      remove_state_dir_(remove_state_dir),
      client_(http::NewClient()),
      output_(std::move(output)),
      child_(std::move(child)),
      drain_(std::move(drain)) {}

CloudStandIn::~CloudStandIn() { Stop(); }

CloudOptions CloudStandIn::Restarting() const {
  return {.state_dir = state_dir_,
          .core_port = core_port_,
          .platform_port = platform_port_,
          .admin_port = admin_port_,
          .update_port = update_port_};
}

std::string CloudStandIn::update_url() const {
  return fmt::format("https://127.0.0.1:{}", update_port_);
}

std::string CloudStandIn::core_url() const {
  return fmt::format("https://localhost:{}", core_port_);
}

std::string CloudStandIn::platform_url() const {
  return fmt::format("https://localhost:{}", platform_port_);
}

std::string CloudStandIn::admin_url() const {
  return fmt::format("http://127.0.0.1:{}", admin_port_);
}

std::string CloudStandIn::signaling_url() const {
  return fmt::format("wss://localhost:{}/api/hub/connect", core_port_);
}

pid_t CloudStandIn::pid() const {
  MutexLock lock(mu_);
  return child_.pid();
}

std::string CloudStandIn::Stderr() const { return output_->Get(); }

Result<http::Response> CloudStandIn::AdminResponse(const std::string& method,
                                                   const std::string& target, std::string body,
                                                   Duration timeout) const {
  http::Request req{.method = method,
                    .url = admin_url() + target,
                    .body = std::move(body),
                    .timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout)};
  if (!req.body.empty()) req.headers = {{"Content-Type", "application/json"}};
  return client_->Do(Context(), req);
}

Result<std::string> CloudStandIn::Admin(const std::string& method, const std::string& target,
                                        std::string body) const {
  return Admin(method, target, std::move(body), kAdminTimeout);
}

Result<std::string> CloudStandIn::Admin(const std::string& method, const std::string& target,
                                        std::string body, Duration timeout) const {
  TAMBLO_ASSIGN_OR_RETURN(auto res, AdminResponse(method, target, std::move(body), timeout));
  if (res.status < 200 || res.status > 299) {
    return errors::Errorf("cloud stand-in: {} {}: status {}: {}", method, target, res.status,
                          res.body);
  }
  return std::move(res.body);
}

Status CloudStandIn::Script(const ScriptedReply& reply) {
  return Script(std::vector<ScriptedReply>{reply});
}

Status CloudStandIn::Script(const std::vector<ScriptedReply>& replies) {
  json list = json::array();
  for (const auto& r : replies) list.push_back(ToJSON(r));
  TAMBLO_RETURN_IF_ERROR(Admin("POST", "/script", list.dump()));
  return OkStatus();
}

Status CloudStandIn::ClearScript() {
  TAMBLO_RETURN_IF_ERROR(Admin("DELETE", "/script"));
  return OkStatus();
}

Result<std::vector<RecordedRequest>> CloudStandIn::Requests(std::string_view api) const {
  std::string target = "/requests";
  if (!api.empty()) target += "?api=" + std::string(api);
  TAMBLO_ASSIGN_OR_RETURN(auto body, Admin("GET", target));
  return ParseRequests(body);
}

Status CloudStandIn::ClearRequests() {
  TAMBLO_RETURN_IF_ERROR(Admin("DELETE", "/requests"));
  return OkStatus();
}

Result<std::vector<RecordedRequest>> CloudStandIn::WaitForRequests(size_t n, Duration timeout,
                                                                   std::string_view api) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    TAMBLO_ASSIGN_OR_RETURN(auto got, Requests(api));
    if (got.size() >= n) return got;
    if (Clock::now() >= deadline) {
      return errors::Errorf("cloud stand-in: {} of {} requests arrived within {}", got.size(), n,
                            text::FormatDuration(timeout));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<CloudAccount> CloudStandIn::AddAccount(const CloudAccount& account) {
  json body = {{"email", account.email}, {"name", account.name}};
  if (!account.password.empty()) body["password"] = account.password;
  if (!account.user_id.empty()) body["userId"] = account.user_id;
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("POST", "/accounts", body.dump()));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  return ParseAccount(j);
}

Result<int> CloudStandIn::ExpireAccessTokens(std::string_view email) {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("POST", AccountPath(email, "/expire-access-tokens")));
  return ParseCount(answer, "expired");
}

Result<int> CloudStandIn::RevokeRefreshTokens(std::string_view email) {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("POST", AccountPath(email, "/revoke-refresh-tokens")));
  return ParseCount(answer, "revoked");
}

Status CloudStandIn::SetPassword(std::string_view email, std::string_view password) {
  TAMBLO_RETURN_IF_ERROR(
      Admin("PUT", AccountPath(email, "/password"), json{{"password", password}}.dump()));
  return OkStatus();
}

Result<CloudAccountState> CloudStandIn::AccountState(std::string_view email) const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", AccountPath(email)));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  return ParseAccountState(j);
}

Result<std::string> CloudStandIn::IssueAccessToken(std::string_view email) {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("POST", AccountPath(email, "/tokens")));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  if (!j.contains("accessToken") || !j["accessToken"].is_string()) {
    return errors::Errorf("cloud stand-in: answer {} has no access token", text::Quote(answer));
  }
  return j["accessToken"].get<std::string>();
}

Status CloudStandIn::SetICEServers(std::string_view email, std::string_view ice_servers_json) {
  TAMBLO_ASSIGN_OR_RETURN(auto body, ICEServersBody(ice_servers_json));
  TAMBLO_RETURN_IF_ERROR(Admin("PUT", AccountPath(email, "/ice-servers"), std::move(body)));
  return OkStatus();
}

Status CloudStandIn::PutRecord(std::string_view email, std::string_view kind,
                               std::string_view record_json) {
  TAMBLO_RETURN_IF_ERROR(Admin("PUT", RecordsPath(email, kind), std::string(record_json)));
  return OkStatus();
}

Status CloudStandIn::DeleteRecord(std::string_view email, std::string_view kind,
                                  std::string_view id) {
  TAMBLO_RETURN_IF_ERROR(
      Admin("DELETE", RecordsPath(email, kind) + "/" + platform::url::PathEscape(id)));
  return OkStatus();
}

Result<std::vector<StoredRecord>> CloudStandIn::Records(std::string_view email,
                                                        std::string_view kind) const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", RecordsPath(email, kind)));
  return ParseRecords(answer);
}

Result<std::vector<LogUpload>> CloudStandIn::LogUploads() const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", "/log-uploads"));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  std::vector<LogUpload> out;
  try {
    for (const auto& u : j.at("uploads")) {
      out.push_back({.key = u.at("key").get<std::string>(),
                     .account = u.at("account").get<std::string>(),
                     .installation_id = u.at("installationId").get<std::string>(),
                     .content_type = u.at("contentType").is_string()
                                         ? u.at("contentType").get<std::string>()
                                         : std::string(),
                     .size = u.at("size").get<int64_t>()});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: log uploads: {}", e.what());
  }
  return out;
}

Result<std::string> CloudStandIn::LogUploadBytes(std::string_view key) const {
  return Admin("GET", "/" + std::string(key));
}

Result<std::string> CloudStandIn::ThumbnailBytes(std::string_view device_id,
                                                 std::string_view channel_id,
                                                 std::string_view file_name) const {
  return Admin("GET", fmt::format("/thumbnail-uploads/{}/{}/{}", device_id, channel_id, file_name));
}

Status CloudStandIn::RefuseRecord(std::string_view email, std::string_view kind,
                                  std::string_view id, int code, std::string_view message) {
  TAMBLO_RETURN_IF_ERROR(Admin("PUT", RefusalPath(email, kind, id),
                               json{{"errorCode", code}, {"errorMessage", message}}.dump()));
  return OkStatus();
}

Status CloudStandIn::ClearRefusal(std::string_view email, std::string_view kind,
                                  std::string_view id) {
  TAMBLO_RETURN_IF_ERROR(Admin("DELETE", RefusalPath(email, kind, id)));
  return OkStatus();
}

Result<int> CloudStandIn::SendCommand(std::string_view email, std::string_view target,
                                      std::string_view arguments_json) {
  json arguments = json::parse(arguments_json, nullptr, /*allow_exceptions=*/false);
  if (!arguments.is_array()) {
    return errors::Errorf("cloud stand-in: arguments {} are no JSON array",
                          text::Quote(arguments_json));
  }
  TAMBLO_ASSIGN_OR_RETURN(
      auto answer, Admin("POST", AccountPath(email, "/commands"),
                         json{{"target", target}, {"arguments", std::move(arguments)}}.dump()));
  return ParseCount(answer, "sent");
}

Result<std::vector<CommandConnection>> CloudStandIn::CommandConnections(
    std::string_view email) const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", AccountPath(email, "/commands")));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  std::vector<CommandConnection> out;
  try {
    for (const auto& c : j.at("connections")) {
      out.push_back({.id = c.at("id").get<int>(),
                     .open = c.at("open").get<bool>(),
                     .records = c.at("records").get<std::vector<std::string>>()});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: command connections: {}", e.what());
  }
  return out;
}

Result<std::vector<std::string>> CloudStandIn::CommandChannelRecords(std::string_view email) const {
  TAMBLO_ASSIGN_OR_RETURN(auto connections, CommandConnections(email));
  std::vector<std::string> out;
  for (auto& c : connections) {
    out.insert(out.end(), std::make_move_iterator(c.records.begin()),
               std::make_move_iterator(c.records.end()));
  }
  return out;
}

Status CloudStandIn::WaitForCommandConnection(std::string_view email, Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    TAMBLO_ASSIGN_OR_RETURN(auto connections, CommandConnections(email));
    for (const auto& c : connections) {
      if (c.open && !c.records.empty()) return OkStatus();
    }
    if (Clock::now() >= deadline) {
      return errors::Errorf(
          "cloud stand-in: no hub of {} connected to the command channel "
          "within {} ({} connections before)",
          email, text::FormatDuration(timeout), connections.size());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<int> CloudStandIn::CloseCommandConnections(std::string_view email) {
  TAMBLO_ASSIGN_OR_RETURN(auto answer,
                          Admin("DELETE", AccountPath(email, "/commands/connections")));
  return ParseCount(answer, "closed");
}

Result<std::vector<SignalingPeer>> CloudStandIn::SignalingPeers() const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", "/signaling/peers"));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  std::vector<SignalingPeer> out;
  try {
    for (const auto& p : j.at("peers")) out.push_back(ParseSignalingPeer(p));
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: signalling peers: {}", e.what());
  }
  return out;
}

Result<SignalingPeer> CloudStandIn::WaitForSignalingPeer(std::string_view peer_id,
                                                         Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  const std::string target = "/signaling/peers/" + platform::url::PathEscape(peer_id);
  for (;;) {
    // The stand-in holds the answer back until the peer registers or wait_ms has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::clamp(left, std::chrono::milliseconds(0), kSignalingPeerPoll);
    TAMBLO_ASSIGN_OR_RETURN(
        auto res, AdminResponse("GET", fmt::format("{}?wait_ms={}", target, wait.count()), "",
                                wait + kAdminTimeout));
    if (res.status == 200) {
      try {
        return ParseSignalingPeer(json::parse(res.body));
      } catch (const json::exception& e) {
        return errors::Errorf("cloud stand-in: signalling peer: {}", e.what());
      }
    }
    if (res.status != 404) {
      return errors::Errorf("cloud stand-in: GET {}: status {}: {}", target, res.status, res.body);
    }
    if (Clock::now() >= deadline) {
      return errors::Errorf("cloud stand-in: no signalling peer {} registered within {}",
                            text::Quote(peer_id), text::FormatDuration(timeout));
    }
  }
}

Status CloudStandIn::PushWebRTCConfig(std::string_view peer_id, std::string_view ice_servers_json) {
  TAMBLO_ASSIGN_OR_RETURN(auto body, ICEServersBody(ice_servers_json));
  TAMBLO_RETURN_IF_ERROR(Admin(
      "POST", fmt::format("/signaling/peers/{}/webrtc-config", platform::url::PathEscape(peer_id)),
      std::move(body)));
  return OkStatus();
}

Status CloudStandIn::CloseSignalingPeer(std::string_view peer_id) {
  TAMBLO_RETURN_IF_ERROR(Admin(
      "DELETE", fmt::format("/signaling/peers/{}/connection", platform::url::PathEscape(peer_id))));
  return OkStatus();
}

Result<std::vector<SignalingConnection>> CloudStandIn::SignalingConnections() const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", "/signaling/connections"));
  TAMBLO_ASSIGN_OR_RETURN(auto j, ParseObject(answer));
  std::vector<SignalingConnection> out;
  try {
    for (const auto& c : j.at("connections")) {
      const auto& peer_id = c.at("peerId");
      out.push_back({.id = c.at("id").get<int>(),
                     .account = c.at("account").get<std::string>(),
                     .peer_id = peer_id.is_null() ? "" : peer_id.get<std::string>(),
                     .open = c.at("open").get<bool>(),
                     .records = c.at("records").get<std::vector<std::string>>()});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: signalling connections: {}", e.what());
  }
  return out;
}

Result<std::vector<std::string>> CloudStandIn::SignalingRecords(std::string_view peer_id) const {
  TAMBLO_ASSIGN_OR_RETURN(auto connections, SignalingConnections());
  std::vector<std::string> out;
  for (auto& c : connections) {
    if (c.peer_id != peer_id) continue;
    out.insert(out.end(), std::make_move_iterator(c.records.begin()),
               std::make_move_iterator(c.records.end()));
  }
  return out;
}

Status CloudStandIn::SetIngestPort(int port) {
  const std::string body = port > 0 ? fmt::format(R"({{"port":{}}})", port) : R"({"port":null})";
  TAMBLO_RETURN_IF_ERROR(Admin("PUT", "/ingest", body));
  return OkStatus();
}

void CloudStandIn::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    StopPeer(child_);
  }
  // The program and with it the write end of its stderr are gone: the drain reads to the end.
  if (drain_.joinable()) drain_.join();
  std::error_code ec;
  if (remove_state_dir_) std::filesystem::remove_all(state_dir_, ec);
}

// --- assets, workflow runs and the object store ------------------------------------------------

std::string CloudStandIn::storage_url() const {
  return fmt::format("https://localhost:{}", storage_port_);
}

Result<std::string> CloudStandIn::AddWorkflow(std::string_view email, std::string_view name) {
  TAMBLO_ASSIGN_OR_RETURN(
      auto answer, Admin("POST", AccountPath(email, "/workflows"), json{{"name", name}}.dump()));
  TAMBLO_ASSIGN_OR_RETURN(json j, ParseObject(answer));
  if (!j.contains("id") || !j["id"].is_string()) {
    return errors::Errorf("cloud stand-in: unexpected workflow {}", text::Quote(answer));
  }
  return j["id"].get<std::string>();
}

Status CloudStandIn::ScriptWorkflow(std::string_view email, std::string_view workflow_id,
                                    const WorkflowScript& script) {
  json body{{"status", script.failed ? "failed" : "completed"},
            {"afterMs", std::chrono::duration_cast<std::chrono::milliseconds>(script.after).count()}};
  if (!script.analysis_result_json.empty()) body["analysisResultJSON"] = script.analysis_result_json;
  if (!script.error_message.empty()) body["errorMessage"] = script.error_message;
  const std::string path =
      AccountPath(email, "/workflows/" + platform::url::PathEscape(workflow_id) + "/script");
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("POST", path, body.dump()));
  (void)answer;
  return {};
}

Result<std::vector<StoredAsset>> CloudStandIn::Assets(std::string_view email) const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", AccountPath(email, "/assets")));
  TAMBLO_ASSIGN_OR_RETURN(json j, ParseObject(answer));
  std::vector<StoredAsset> out;
  try {
    for (const auto& a : j.at("assets")) {
      auto text = [&](const char* key) {
        return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : "";
      };
      auto number = [&](const char* key) {
        return a.contains(key) && a[key].is_number() ? a[key].get<int64_t>() : int64_t{0};
      };
      out.push_back(StoredAsset{.asset_id = text("assetId"),
                                .file_name = text("fileName"),
                                .metadata = text("metadata"),
                                .type = text("type"),
                                .expected_size = number("expectedSizeBytes"),
                                .deleted = a.at("deleted").get<bool>(),
                                .stored = a.at("stored").get<bool>(),
                                .puts = static_cast<int>(number("puts")),
                                .size = number("size"),
                                .sha256 = text("sha256"),
                                .content_type = text("contentType"),
                                .path = text("path")});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: unexpected assets {}: {}", text::Quote(answer),
                          e.what());
  }
  return out;
}

Result<std::vector<WorkflowRun>> CloudStandIn::WorkflowRuns(std::string_view email) const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", AccountPath(email, "/workflow-runs")));
  TAMBLO_ASSIGN_OR_RETURN(json j, ParseObject(answer));
  std::vector<WorkflowRun> out;
  try {
    for (const auto& r : j.at("runs")) {
      out.push_back(WorkflowRun{.workflow_id = r.at("workflowId").get<std::string>(),
                                .asset_ids = r.at("assetIds").get<std::vector<std::string>>(),
                                .session_id = r.at("sessionId").get<std::string>()});
    }
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: unexpected runs {}: {}", text::Quote(answer), e.what());
  }
  return out;
}

Status CloudStandIn::SetStorageFaults(const StorageFaults& faults) {
  json body = json::object();
  if (faults.fail_next) {
    body["failNext"] = *faults.fail_next;
    body["status"] = faults.status;
    if (faults.then_down_for) {
      body["thenDownForMs"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(*faults.then_down_for).count();
    }
  }
  if (faults.down_for) {
    body["downForMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(*faults.down_for).count();
  }
  TAMBLO_RETURN_IF_ERROR(Admin("POST", "/storage/faults", body.dump()));
  return OkStatus();
}

Result<StorageStats> CloudStandIn::GetStorageStats() const {
  TAMBLO_ASSIGN_OR_RETURN(auto answer, Admin("GET", "/storage/stats"));
  TAMBLO_ASSIGN_OR_RETURN(json j, ParseObject(answer));
  return StorageStats{.accepted = j.value("accepted", 0),
                      .refused = j.value("refused", 0),
                      .dropped = j.value("dropped", 0)};
}

// --- the update server ------------------------------------------------------------------------

Result<PublishedUpdate> CloudStandIn::PublishUpdate(const UpdateRelease& release) {
  json body = {{"version", release.version},
               {"platform", release.platform},
               {"path", std::filesystem::absolute(release.file).string()},
               {"commitSha", release.commit_sha},
               {"releasedAt", release.released_at},
               {"absoluteUrl", release.absolute_url},
               {"wrongSha256", release.wrong_sha256},
               {"manifestStatus", release.manifest_status},
               {"contentLength", release.content_length}};
  if (!release.filename.empty()) body["filename"] = release.filename;
  TAMBLO_ASSIGN_OR_RETURN(
      auto answer,
      Admin("POST", fmt::format("/updates/{}", platform::url::PathEscape(release.channel)),
            body.dump(), kPublishTimeout));
  TAMBLO_ASSIGN_OR_RETURN(json j, ParseObject(answer));
  try {
    const json& manifest = j.at("manifest");
    const json& artifact = manifest.at("platforms").at(release.platform);
    return PublishedUpdate{.manifest_json = manifest.dump(),
                           .url = artifact.at("url").get<std::string>(),
                           .announced_sha256 = artifact.at("sha256").get<std::string>(),
                           .sha256 = j.at("sha256").get<std::string>()};
  } catch (const json::exception& e) {
    return errors::Errorf("cloud stand-in: unexpected release {}: {}", text::Quote(answer),
                          e.what());
  }
}

Status CloudStandIn::ClearUpdates() {
  TAMBLO_RETURN_IF_ERROR(Admin("DELETE", "/updates"));
  return OkStatus();
}

}  // namespace tamblo::testing::peers
