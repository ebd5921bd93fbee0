/*
 * Registers the auth commands and runs them against the daemon through a client built per command.
 * Login gathers its input, exchanges it for a token, stores the token and only then looks at the
 * hub, so trouble with the hub cannot cost the user the login. Logout goes the other way: it
 * revokes the token at the daemon first and then deletes the stored credentials, whatever the
 * daemon answered. Results go to standard output, prompts and warnings to the error stream.
 */
#include "hub/cli/auth_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/api/dtos/dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/errors.h"
#include "hub/cli/client/files.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"

namespace tamblo::cli {
namespace {

// The name every token issued to the command line is stored under at the daemon.
constexpr char kTokenName[] = "cli";

// Shared by login, which POSTs here to obtain a token, and logout, which sends DELETE to revoke
// it.
std::string CliTokenPath() { return client::APIPath({"auth", "cli-token"}); }

// An unset is_console counts as no console and is not called.
bool StdinIsConsole(const Terminal& term) { return term.is_console && term.is_console(); }

// Shows prompt on the terminal and reads the answer line.
Result<std::string> AskLine(std::string_view prompt) {
  Terminal& term = ProcessTerminal();
  // The prompt goes to the error stream so that redirected standard output holds only the result.
  // It has no newline, hence the flush before waiting for input.
  fmt::print(term.err, "{}", prompt);
  std::fflush(term.err);
  return ReadInputLine(term.in);
}

// The e-mail of a login: the flag, else at a console (not with JSON output) the line the user
// types, else empty.
Result<std::string> ResolveEmail(const std::string& flag, const GlobalOptions& opts) {
  if (!flag.empty()) return flag;
  // The empty result becomes "--email is required" in RunAuthLogin, so a script fails at once
  // instead of waiting for an answer.
  if (opts.output == "json" || !StdinIsConsole(ProcessTerminal())) return std::string();
  auto line = AskLine("Email: ");
  if (!line) return errors::Errorf("read email: {}", line.error());
  return line;
}

// A warning of a step whose failure does not fail the command.
template <class... Args>
void Warn(const GlobalOptions& opts, fmt::format_string<Args...> format, Args&&... args) {
  // Formats must bring their own newline. Arguments are evaluated by the caller even when quiet
  // drops the text.
  if (opts.quiet) return;
  fmt::print(stderr, format, std::forward<Args>(args)...);
}

// What the hub check after a login found.
struct HubCheck {
  bool needs_hub = false;  // no hub, and none was created
  std::string created;     // the name of the hub created; empty when none was
};

// Looks for the installation's hub with the new token and, when there is none, creates one
// named hub_name (asked for at a console when empty). Every problem is a warning.
HubCheck CheckAndMaybeCreateHub(const std::string& token, const std::string& hub_name,
                                const GlobalOptions& opts) {
  auto files = utils::NewFileManager();
  // The loader returns the token just issued, captured by value, instead of reading
  // credentials.json back.
  auto c = NewClient(
      *files, [token]() -> Result<std::string> { return token; }, opts);
  if (!c) {
    Warn(opts, "Warning: hub check skipped: {}\n", c.error().message());
    return {};
  }
  json::Value hub;
  Status current = c->Do("GET", client::APIPath({"hubs", "current"}), nullptr, &hub);
  if (current) {
    // A hub that exists is left as it is. With --hub-name "Attic" and an existing hub "Home", the
    // warning names "Home" and nothing is renamed. Without a requested name this path is silent.
    if (!hub_name.empty())
      Warn(opts, "Hub {} already configured.\n",
           text::Quote(ReadReply<api::dtos::HubDTO>(hub).Name));
    return {};
  }
  // Only a 404 from the daemon means there is no hub. An error that is not an APIError, or one
  // with another status such as 500, leaves the question open, so no hub is created on the
  // strength of it.
  const auto* api = errors::As<client::APIError>(current.error());
  if (api == nullptr || api->Status != 404) {
    Warn(opts, "Warning: hub check failed: {}\n", current.error().message());
    return {};
  }

  std::string name = hub_name;
  if (name.empty() && opts.output != "json" && StdinIsConsole(ProcessTerminal())) {
    // A failed read counts as an empty name and ends in the hint below, not in an error.
    name = AskLine("Name your hub: ").value_or("");
  }
  if (name.empty()) {
    Warn(opts, "No hub configured — run: tamblo hub create --name <name>\n");
    return {.needs_hub = true};
  }
  json::Value body = {{"name", name}};
  if (Status s = c->Do("POST", client::APIPath({"hubs"}), &body); !s) {
    Warn(opts, "Warning: could not create hub: {}\n", s.error().message());
    return {};
  }
  return {.created = name};
}

struct LoginFlags {
  std::string email;
  std::string password;
  bool password_stdin = false;
  std::string hub_name;
};

Status RunAuthLogin(CLI::App& cmd, const std::vector<std::string>&, const LoginFlags& f) {
  GlobalOptions opts = GlobalOpts();
  auto email = ResolveEmail(FlagValue(cmd, "email", f.email), opts);
  // Missing or unreadable input exits with status 2; failures after this stage are returned as
  // ordinary errors.
  if (!email) return ExitError(email.error(), 2);
  if (email->empty()) return ExitError(errors::New("--email is required"), 2);
  auto password =
      ReadSecret(FlagValue(cmd, "password", f.password),
                 FlagValue(cmd, "password-stdin", f.password_stdin), "password", "Password");
  if (!password) return ExitError(password.error(), 2);

  // The token request needs none: only a token of the environment is sent, never the stored
  // one this login replaces.
  auto files = utils::NewFileManager();
  auto c = NewClient(*files, client::TokenLoader(), opts);
  if (!c) return c.error();
  const std::string path = CliTokenPath();
  json::Value body = {{"email", *email}, {"name", kTokenName}, {"password", *password}};
  json::Value reply;
  if (Status s = c->Do("POST", path, &body, &reply); !s) return s.error();
  std::string token = ReadReply<api::dtos::CliTokenResponseDTO>(reply).Token;
  // Checked before saving, so a reply without a token does not overwrite credentials already
  // stored.
  if (token.empty()) {
    return errors::Errorf("unexpected reply to POST {}: no token", path);
  }
  // Without a stored token the login fails here, before any hub is looked for or created.
  if (Status s = client::SaveCredentials(*files, token, *email); !s) {
    return s.error();
  }

  HubCheck hub = CheckAndMaybeCreateHub(token, FlagValue(cmd, "hub-name", f.hub_name), opts);
  json::Value result = {{"status", "logged in"}, {"email", *email}, {"needsHub", hub.needs_hub}};
  // The "hub" key appears only when this login created the hub, while "needsHub" is present in
  // every result.
  if (!hub.created.empty()) result["hub"] = hub.created;
  return RenderResult(opts, client::SortKeys(result), [&] {
    fmt::print(stdout, "Logged in as {}. Token stored.\n", *email);
    if (!hub.created.empty()) fmt::print(stdout, "Created hub {}.\n", text::Quote(hub.created));
  });
}

Status RunAuthLogout(CLI::App&, const std::vector<std::string>&) {
  GlobalOptions opts = GlobalOpts();
  auto files = utils::NewFileManager();
  // The macro returns from this lambda, not from RunAuthLogout. A client that cannot be built and
  // a refused DELETE thus both end up in revoked, and the command carries on to the local removal.
  // This must run before DeleteCredentials, because the token is loaded from those files.
  Status revoked = [&]() -> Status {
    TAMBLO_ASSIGN_OR_RETURN(client::Client c, NewClient(*files, client::LoadToken(*files), opts));
    return c.Do("DELETE", CliTokenPath());
  }();
  if (!revoked) {
    Warn(opts, "Warning: could not revoke token server-side: {}\n", revoked.error().message());
  }
  // Unlike a failed revocation, this fails the command: reporting "logged out" would be untrue if
  // the credentials could not be removed.
  if (Status s = client::DeleteCredentials(*files); !s) return s.error();
  json::Value result = {{"status", "logged out"}};
  return RenderResult(opts, result,
                      [] { fmt::print(stdout, "Logged out. Stored CLI token removed.\n"); });
}

Status RunAuthWhoami(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value profile;
  // A failed request ends the command with its error; no account is shown from local data.
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({"users", "profile"}), &profile));
  return RenderReply<api::dtos::UserDTO>(api->opts(), profile, [](const api::dtos::UserDTO& user) {
    fmt::print(stdout, "Logged in as {}\n", user.Email);
  });
}

}  // namespace

void RegisterAuthCommand(CommandTree& tree) {
  CLI::App& auth =
      tree.Add(tree.Root(), {.name = "auth", .short_text = "Manage CLI authentication"});

  // The options below bind to these fields by reference, and parsing fills them after this
  // function has returned. They therefore live on the heap, kept alive by the copy of the pointer
  // in the run closure; a local LoginFlags would dangle.
  auto login_flags = std::make_shared<LoginFlags>();
  CLI::App& login = tree.Add(
      auth,
      {.name = "login",
       .short_text = "Log in and store a long-lived CLI token",
       .example = "  tamblo auth login --email you@example.com\n"
                  "  printf '%s\\n' \"$PASSWORD\" | tamblo auth login --email you@example.com "
                  "--password-stdin --hub-name \"Home Hub\"",
       .run = [login_flags](CLI::App& cmd, const std::vector<std::string>& args) {
         return RunAuthLogin(cmd, args, *login_flags);
       }});
  login.add_option("--email", login_flags->email,
                   "Account email (prompted if omitted on a terminal)");
  login.add_option("--password", login_flags->password,
                   "Account password (WARNING: visible in shell history; prefer "
                   "--password-stdin)");
  login.add_flag("--password-stdin", login_flags->password_stdin, "Read the password from stdin");
  login.add_option("--hub-name", login_flags->hub_name,
                   "Name for the hub to create if none exists");

  tree.Add(auth,
           {.name = "logout", .short_text = "Forget the stored CLI token", .run = RunAuthLogout});
  tree.Add(auth,
           {.name = "whoami", .short_text = "Show the authenticated user", .run = RunAuthWhoami});
}

}  // namespace tamblo::cli
