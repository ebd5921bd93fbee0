// The `cameras` command group (alias `camera`): the cameras the daemon knows (it calls them
// devices), their channels and their stream profiles, all through the daemon's local API.
//
//   tamblo cameras list | get <id|name> | update <id|name> [--name] [--url]
//   tamblo cameras delete <id|name> [--yes] | assign <id|name>
//   tamblo cameras add stream --name N --url U
//   tamblo cameras add onvif (--host H [--port P] | --from-discovery N|URN) --username U
//                            (--password-stdin | --password P) [--name N]
//   tamblo cameras discover [--timeout 5s]
//   tamblo cameras channels list | get <id|name>
//   tamblo cameras profiles list | get <id|name> | update <id|name> [--name] [--url] [--transport]
//
// A camera, channel or profile argument is an ID or a name (resolved against the list of its
// kind: an exact ID wins, else one name ignoring letter case). Lists print tables, `get` prints
// aligned label/value lines, a change prints "<Verb> camera <name> (<id>)"; with JSON output
// every command prints the daemon's record or list instead. A camera password is sent to the
// daemon only; it is never printed, traced or stored by these commands.
//
// `cameras discover` keeps what it found in discovery_cache.json (client/files.h) for
// `cameras add onvif --from-discovery`, and at a console offers to add the cameras at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/cli/client/client.h"
#include "hub/cli/command.h"
#include "hub/cli/helpers.h"
#include "hub/utils/file_manager.h"

namespace tamblo::cli {

// Adds `cameras` with all its subcommands to the root of tree.
void RegisterCamerasCommand(CommandTree& tree);

// Adds `cameras channels` and `cameras profiles` under cameras (called by
// RegisterCamerasCommand).
void RegisterCameraChannelsCommands(CommandTree& tree, CLI::App& cameras);

// The cameras chosen at the discovery prompt out of count: "" none, "a"/"A" all in order, else
// numbers 1..count separated by commas (blanks around them allowed), each taken once in the
// order first named. Anything else fails with "invalid selection token <quoted piece>".
Result<std::vector<int>> ParseSelection(std::string_view text, int count);

// The steps every record command (cameras, channels, profiles, hubs and their hub records)
// takes against the daemon. Each step returns its error, which the handler returns at once
// (TAMBLO_RETURN_IF_ERROR) for the command tree to report.
class ApiSession {
 public:
  // The client of the running daemon (token from the environment or the stored credentials),
  // or the error of NewClient.
  static Result<ApiSession> Open(const GlobalOptions& opts);

  // Sets *id to the ID of the item of list_path named by text (an ID, or a name ignoring case).
  Status Resolve(std::string_view list_path, std::string_view text, std::string_view list_hint,
                 std::string* id) const;
  // GETs path into *object, which must be a JSON object.
  Status GetObject(const std::string& path, json::Value* object) const;
  // GETs path into *list, which must be a JSON list of objects (or null, for none).
  Status GetList(const std::string& path, json::Value* list) const;
  // Sends method path with body (none when null); the reply is decoded into *reply when given.
  Status Send(std::string_view method, const std::string& path, const json::Value* body,
              json::Value* reply) const;
  // Read-modify-write of the record at path; the PUT reply, when reply is given, must be a
  // JSON object.
  Status Update(const std::string& path, const std::function<void(json::Value&)>& edit,
                json::Value* reply) const;

  const client::Client& client() const { return client_; }
  // Replaces the limit of every later request (client::Client::Timeout).
  void SetTimeout(std::chrono::milliseconds limit) { client_.Timeout = limit; }
  const GlobalOptions& opts() const { return opts_; }

 private:
  ApiSession(GlobalOptions opts, client::Client c)
      : opts_(std::move(opts)), client_(std::move(c)) {}

  GlobalOptions opts_;
  client::Client client_;
};

// The value of a flag bound to var, as given on cmd's command line, else fallback. Flag
// variables outlive one command line, so a value is only trusted when the flag was given.
template <class T>
T FlagValue(const CLI::App& cmd, std::string_view name, const T& var, T fallback = T{}) {
  return FlagChanged(cmd, name) ? var : fallback;
}

}  // namespace tamblo::cli
