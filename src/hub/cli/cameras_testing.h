// Test support for the record commands (cameras, hub): a fake daemon on 127.0.0.1 answering
// canned replies, found by the commands the way they find the real one (a held lock record
// naming its port in a temporary data folder, a CLI token in TAMBLO_TOKEN), and a command tree
// that runs one command line with captured standard streams and the exit code recorded.
// Test code only.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "hub/cli/cameras.h"
#include "hub/cli/command.h"
#include "hub/cli/helpers.h"
#include "hub/cli/helpers_test_util.h"
#include "hub/cli/hub_commands.h"
#include "hub/lockfile/lockfile.h"
#include "platform/httpclient/test_server.h"
#include "testing/testing.h"

namespace tamblo::cli::testing {

using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;

// Replies and request bodies are compared as JSON values without regard to member order.
using Json = nlohmann::json;

inline constexpr char kTestToken[] = "zuvi_0123456789abcdef";
inline constexpr char kAnalyticsPath[] = "/api/v1/analytics/events";

// A JSON reply.
inline Reply JSONReply(int status, const std::string& body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json; charset=utf-8"}},
          .body = body};
}

// The daemon's local API as a table of canned replies by "METHOD path"; anything else answers
// 404. The usage event every command sends is answered and left out of Requests().
class FakeDaemon {
 public:
  FakeDaemon()
      : server_([this](const ReceivedRequest& req) {
          if (req.target == kAnalyticsPath) return JSONReply(200, R"({"status":"ok"})");
          std::function<Reply(const ReceivedRequest&)> handler;
          {
            std::lock_guard lock(mu_);
            log_.push_back(req);
            auto it = routes_.find(req.method + " " + req.target);
            if (it != routes_.end()) handler = it->second;
          }
          // Outside the lock: a handler may hold the reply back.
          if (!handler) return JSONReply(404, R"({"error":"Not Found"})");
          return handler(req);
        }) {}

  void On(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = [reply](const ReceivedRequest&) { return reply; };
  }
  void On(const std::string& method, const std::string& path,
          std::function<Reply(const ReceivedRequest&)> handler) {
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = std::move(handler);
  }
  // A 200 JSON reply.
  void OnJSON(const std::string& method, const std::string& path, const std::string& body) {
    On(method, path, JSONReply(200, body));
  }

  // The requests received since the last Clear, the usage event left out.
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // "GET /api/v1/devices" for each request.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The body of the one request method path (fails the test when there is not exactly one).
  Json BodyOf(const std::string& method, const std::string& path) const {
    std::vector<ReceivedRequest> found;
    for (const auto& r : Requests()) {
      if (r.method == method && r.target == path) found.push_back(r);
    }
    EXPECT_EQ(found.size(), 1u) << method << " " << path;
    if (found.size() != 1) return nullptr;
    return Json::parse(found[0].body, nullptr, /*allow_exceptions=*/false);
  }

  platform::http::testing::TestServer& server() { return server_; }
  uint16_t port() const { return server_.port(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<Reply(const ReceivedRequest&)>> routes_;
  std::vector<ReceivedRequest> log_;
  platform::http::testing::TestServer server_;
};

// The camera and hub commands in a tree of their own, run against a FakeDaemon found through a
// held lock record in a temporary data folder.
class RecordCommandsTest : public ::testing::Test {
 protected:
  struct Run {
    int code;
    std::string out;
    std::string err;
  };

  void SetUp() override {
    previous_exit_ = SetExitFunc([this](int code) { exits_.push_back(code); });
    previous_terminal_ = ProcessTerminal();
    Terminal& term = ProcessTerminal();
    term.is_console = [this] { return console_; };
    term.read_no_echo = [this]() -> Result<std::string> {
      if (!no_echo_input_) return errors::New("no console");
      return *no_echo_input_;
    };
    auto lock = lockfile::Acquire(data_.path().string(), "0.9.1");
    ASSERT_TRUE(lock) << lock.error();
    lock_ = std::move(*lock);
    ASSERT_TRUE(lock_->SetPort(daemon_.port()));
    RegisterCamerasCommand(tree_);
    RegisterHubCommand(tree_);
  }
  void TearDown() override {
    if (stdin_file_ != nullptr) std::fclose(stdin_file_);
    ProcessTerminal() = previous_terminal_;
    SetExitFunc(previous_exit_);
    Flags() = FlagValues{};
  }

  // Makes the daemon look gone: the lock record is released (port 0, lock dropped).
  void StopDaemon() { ASSERT_TRUE(lock_->Release()); }

  // What the commands read from standard input, and whether it is a console.
  void SetStdin(const std::string& content, bool console = false) {
    if (stdin_file_ != nullptr) std::fclose(stdin_file_);
    stdin_file_ = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), stdin_file_);
    std::rewind(stdin_file_);
    ProcessTerminal().in = stdin_file_;
    console_ = console;
  }

  // Runs "tamblo <args...>".
  Run Execute(std::vector<std::string> args) {
    args.insert(args.begin(), "tamblo");
    exits_.clear();
    CapturedStdio stdio;
    int code = tree_.Execute(args);
    std::string out = stdio.Text(1);
    return {code, out, stdio.Text(2)};
  }

  // An error reply of the daemon and how a command ends on it: the exit code and a piece of
  // what it prints on standard error.
  struct Refusal {
    int status;
    std::string body;
    int code;
    std::string err;
  };
  // Runs args once per refusal, the daemon answering method path with it; the command prints
  // nothing on standard output.
  void ExpectRefusals(const std::string& method, const std::string& path,
                      const std::vector<std::string>& args, const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.status);
      daemon_.On(method, path, JSONReply(r.status, r.body));
      Run run = Execute(args);
      EXPECT_EQ(run.code, r.code);
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, ::testing::HasSubstr(r.err));
    }
  }

  tamblo::testing::TempDir data_{"record_commands"};
  tamblo::testing::ScopedEnv data_dir_{"TAMBLO_DATA_DIR", data_.path().string()};
  tamblo::testing::ScopedEnv legacy_data_dir_{"WKX_HUB_DATA_DIR", std::nullopt};
  tamblo::testing::ScopedEnv daemon_dir_{"TAMBLO_DAEMON_DIR", std::nullopt};
  tamblo::testing::ScopedEnv token_{"TAMBLO_TOKEN", kTestToken};
  tamblo::testing::ScopedEnv legacy_token_{"WKX_HUB_TOKEN", std::nullopt};
  FakeDaemon daemon_;
  std::unique_ptr<lockfile::Lock> lock_;
  CommandTree tree_{{.short_text = "Tamblo Hub"}};
  ExitFunc previous_exit_;
  Terminal previous_terminal_;
  std::vector<int> exits_;
  bool console_ = false;
  std::optional<std::string> no_echo_input_;
  std::FILE* stdin_file_ = nullptr;
};

}  // namespace tamblo::cli::testing
