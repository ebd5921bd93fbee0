#include "hub/cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"
#include "hub/cli/client/errors.h"

namespace tamblo::cli {
namespace {

constexpr char kGlobalFlagsGroup[] = "Global Flags";

FlagValues g_flags;
std::string g_analytics_path;
ExitFunc g_exit = [](int code) { std::exit(code); };
// The code of the last exit request of the running Execute (seen only when the exit function
// returned).
std::optional<int> g_exit_code;

Error UnknownCommand(std::string_view word, const CLI::App& cmd,
                     std::string_view suggestions = "") {
  return errors::Errorf("unknown command {} for {}{}", text::Quote(word),
                        text::Quote(CommandPath(cmd)), suggestions);
}

// Edit distance of a and b, ignoring ASCII letter case.
size_t Distance(std::string_view a, std::string_view b) {
  std::string x = text::ToLower(a), y = text::ToLower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// "\n\nDid you mean this?\n\t<name>\n..." for the visible subcommands of cmd whose name is within
// two edits of word or starts with it; empty when there is none.
std::string Suggestions(const CLI::App& cmd, std::string_view word) {
  std::vector<std::string> names;
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_group().empty()) continue;  // hidden
    const std::string& name = sub->get_name();
    if (Distance(word, name) <= 2 || text::HasPrefix(text::ToLower(name), text::ToLower(word))) {
      names.push_back(name);
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& name : names) out += "\t" + name + "\n";
  return out;
}

void AddGlobalFlags(CLI::App& cmd, FlagValues& flags, const std::string& group) {
  auto last = CLI::MultiOptionPolicy::TakeLast;
  cmd.add_flag("--console", flags.console, "Attach a console window for debugging (Windows only)")
      ->group(group);
  // A command with a flag of its own named output (a destination file) keeps it in place of
  // the global one, short form included.
  if (cmd.get_option_no_throw("--output") == nullptr) {
    cmd.add_option("-o,--output", flags.output, "Output format: table or json")
        ->default_str("table")
        ->multi_option_policy(last)
        ->group(group);
  }
  cmd.add_flag("--json", flags.json,
               "Shorthand for -o json (non-interactive; destructive commands still require --yes)")
      ->group(group);
  cmd.add_flag("-y,--yes", flags.yes, "Skip confirmation prompts")->group(group);
  cmd.add_flag("-q,--quiet", flags.quiet, "Suppress non-essential output")->group(group);
  cmd.add_flag("--debug", flags.debug, "Print HTTP request/response traces to stderr")
      ->group(group);
}

bool IsGlobalFlag(const CLI::Option& opt) {
  static const std::set<std::string> kNames = {"--console", "--output", "--json",
                                               "--yes",     "--quiet",  "--debug"};
  return kNames.contains(opt.get_name());
}

// Rewrites what the parser would misread: "-o=json" as "-ojson" for every short option of the
// tree that takes a value (the parser would keep the "="), and "--name=" as "--name" followed by
// an empty word (the parser would take the next word as the value, or fail).
void NormalizeShortValues(std::vector<std::string>& args, const std::set<char>& value_shorts) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& arg = args[i];
    if (arg == "--") return;
    if (arg.size() >= 3 && arg[0] == '-' && arg[2] == '=' && value_shorts.contains(arg[1])) {
      arg.erase(2, 1);
    } else if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
               arg.find('=') == arg.size() - 1) {
      arg.pop_back();
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      ++i;
    }
  }
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

FlagValues& Flags() { return g_flags; }

bool JsonRequested() { return g_flags.json || g_flags.output == "json"; }

GlobalOptions GlobalOpts() {
  return {.output = JsonRequested() ? "json" : "table",
          .yes = g_flags.yes,
          .quiet = g_flags.quiet,
          .debug = g_flags.debug};
}

GlobalOptions UsageOpts(const std::vector<std::string>& args) {
  GlobalOptions opts = GlobalOpts();
  if (opts.output == "json") return opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool json = a == "--json" || a == "-ojson" || a == "-o=json" || a == "--output=json" ||
                ((a == "-o" || a == "--output") && i + 1 < args.size() && args[i + 1] == "json");
    if (json) {
      opts.output = "json";
      break;
    }
  }
  return opts;
}

const std::string& AnalyticsCommandPath() { return g_analytics_path; }

std::string CommandPath(const CLI::App& cmd) {
  std::string path = cmd.get_name();
  for (const CLI::App* p = cmd.get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

ExitFunc SetExitFunc(ExitFunc exit) { return std::exchange(g_exit, std::move(exit)); }

void ExitProcess(int code) {
  g_exit_code = code;
  g_exit(code);
}

Status ExitWith(const Error& err, int code, const GlobalOptions& opts) {
  client::PrintError(stderr, err, opts.output, code);
  ExitProcess(code);
  return OkStatus();
}

Status ExitWithErr(const Error& err, const GlobalOptions& opts) {
  return ExitWith(err, client::ExitCodeFor(err), opts);
}

void UsageExit(const CLI::App& cmd, const Error& err, const GlobalOptions& opts) {
  client::PrintError(stderr, err, opts.output, 2);
  if (opts.output != "json") {
    fmt::print(stderr, "Run '{}' for usage.\n", CommandPath(cmd) + " --help");
  }
  ExitProcess(2);
}

namespace {
// The mark of a usage error.
struct UsageErrorMark {};
// The mark of an error that ends the command with a code of its own.
struct ExitCodeMark {
  int code = 1;
  bool silent = false;  // nothing is printed
};
}  // namespace

Error ExitError(const Error& err, int code) {
  return ErrorAccess::Build(err.message(), {err}, std::make_shared<const ExitCodeMark>(code),
                            &typeid(ExitCodeMark));
}

Error SilentExit(int code) {
  return ErrorAccess::Build(fmt::format("exit status {}", code), {},
                            std::make_shared<const ExitCodeMark>(code, true),
                            &typeid(ExitCodeMark));
}

std::optional<int> ExitCodeOverride(const Error& err) {
  if (const ExitCodeMark* mark = errors::As<ExitCodeMark>(err)) return mark->code;
  return std::nullopt;
}

Error UsageError(const Error& err) {
  return ErrorAccess::Build(err.message(), {err}, std::make_shared<const UsageErrorMark>(),
                            &typeid(UsageErrorMark));
}

bool IsUsageError(const Error& err) { return errors::As<UsageErrorMark>(err) != nullptr; }

Status RunCommandGroup(CLI::App& cmd, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::string prefix = cmd.get_parent() != nullptr ? CommandPath(*cmd.get_parent()) : "";
    fmt::print(stdout, "{}", cmd.help(prefix));
    return OkStatus();
  }
  return UsageError(UnknownCommand(args[0], cmd));
}

ArgsRule ExactArgs(int n) {
  return [n](const CLI::App&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) == n) return OkStatus();
    return errors::Errorf("accepts {} arg(s), received {}", n, args.size());
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const CLI::App&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) <= n) return OkStatus();
    return errors::Errorf("accepts at most {} arg(s), received {}", n, args.size());
  };
}

ArgsRule NoArgs() {
  return [](const CLI::App& cmd, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return OkStatus();
    return UnknownCommand(args[0], cmd);
  };
}

void AddDaemonFlags(CLI::App& cmd, app::DaemonFlags& flags) {
  cmd.add_option("--env", flags.env,
                 "Environment (dev or prod). Overrides the build-time default if set.");
  cmd.add_flag("--proxyman", flags.proxyman, "Enable proxyman");
  cmd.add_option("--log-level", flags.log_level,
                 "Minimum log level: debug, info, warning, error (default: info for release, "
                 "debug for debug builds)");
  cmd.add_option("--log-format", flags.log_format, "Log output format: text or json")
      ->default_str("text");
  cmd.add_flag("--open-browser", flags.open_browser,
               "Open the UI login page in a browser once the server is ready");
}

// Help as the tree wants it: the long description on top, subcommands in name order, the
// examples at the end, and no mention of the positional words every command collects.
class CommandTree::HelpFormatter final : public CLI::Formatter {
 public:
  explicit HelpFormatter(const CommandTree& tree) : tree_(tree) {}

  std::string make_description(const CLI::App* app) const override {
    const Command* cmd = tree_.Find(*app);
    std::string text =
        cmd != nullptr && !cmd->def.long_text.empty() ? cmd->def.long_text : app->get_description();
    return text.empty() ? text : text + "\n";
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string out = "Usage: " + name;
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) {
      out += " [OPTIONS]";
    }
    if (!Visible(app).empty()) out += " [SUBCOMMAND]";
    return out + "\n";
  }

  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode) const override {
    std::vector<const CLI::App*> subs = Visible(app);
    if (subs.empty()) return "";
    std::sort(subs.begin(), subs.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    std::string out = "\nSubcommands:\n";
    for (const CLI::App* sub : subs) out += make_subcommand(sub);
    return out;
  }

  std::string make_footer(const CLI::App* app) const override {
    const Command* cmd = tree_.Find(*app);
    if (cmd == nullptr || cmd->def.example.empty()) return "";
    return "\nExamples:\n" + Trimmed(cmd->def.example) + "\n";
  }

 private:
  static std::vector<const CLI::App*> Visible(const CLI::App* app) {
    return app->get_subcommands(
        [](const CLI::App* sub) { return !sub->get_group().empty() && !sub->get_name().empty(); });
  }

  const CommandTree& tree_;
};

CommandTree::CommandTree(CommandDef root) {
  root.name = "tamblo";
  root_ = std::make_unique<CLI::App>(root.short_text, root.name);
  root_->formatter(std::make_shared<HelpFormatter>(*this));
  AddGlobalFlags(*root_, g_flags, "Options");
  Register(*root_, std::move(root));
}

CLI::App& CommandTree::Add(CLI::App& parent, CommandDef def) {
  CLI::App* app = parent.add_subcommand(def.name, def.short_text);
  for (const auto& alias : def.aliases) app->alias(alias);
  Register(*app, std::move(def));
  return *app;
}

CommandTree::Command& CommandTree::Register(CLI::App& app, CommandDef def) {
  Command& cmd = commands_[&app];
  cmd.app = &app;
  cmd.def = std::move(def);
  // Every positional word lands here; the command's rule decides what may come.
  app.add_option("args", cmd.args)->group("");
  return cmd;
}

const CommandTree::Command* CommandTree::Find(const CLI::App& app) const {
  auto it = commands_.find(&app);
  return it == commands_.end() ? nullptr : &it->second;
}

void CommandTree::SetUp() {
  if (set_up_) return;
  set_up_ = true;
  for (auto& [key, cmd] : commands_) {
    CLI::App* app = cmd.app;
    // One subcommand per level: a second known word is an argument of the first.
    app->require_subcommand(0, 1);
    if (app != root_.get()) AddGlobalFlags(*app, g_flags, kGlobalFlagsGroup);
    bool has_subcommands = !app->get_subcommands([](const CLI::App*) { return true; }).empty();
    if (!cmd.def.run && has_subcommands) cmd.def.run = RunCommandGroup;
  }
}

Status CommandTree::CheckCommandLine(const CLI::App& selected, const CLI::App** failed_at) {
  // A word that names no subcommand stops the parser's walk where it appears, as the parser
  // would put it: "tamblo foo version" is the unknown command foo.
  std::vector<const CLI::App*> chain;
  for (const CLI::App* c = &selected; c != nullptr; c = c->get_parent()) {
    chain.insert(chain.begin(), c);
  }
  for (const CLI::App* c : chain) {
    const Command* cmd = Find(*c);
    if (cmd == nullptr || cmd->args.empty()) continue;
    *failed_at = c;
    if (c == root_.get()) return UnknownCommand(cmd->args[0], *c, Suggestions(*c, cmd->args[0]));
    if (c != &selected) return UnknownCommand(cmd->args[0], *c);
  }
  *failed_at = &selected;
  // Root-only flags are not accepted with another command (unless it has them as well).
  if (&selected != root_.get()) {
    for (const CLI::Option* opt : root_->get_options()) {
      if (opt->count() == 0 || opt->get_positional() || IsGlobalFlag(*opt)) continue;
      if (opt == root_->get_help_ptr()) continue;
      if (selected.get_option_no_throw(opt->get_name()) != nullptr) continue;
      return errors::Errorf("The following argument was not expected: {}", opt->get_name());
    }
  }
  const Command* cmd = Find(selected);
  if (cmd != nullptr && cmd->def.args) return cmd->def.args(selected, cmd->args);
  return OkStatus();
}

bool CommandTree::PreRun(const CLI::App& cmd) {
  std::string path = CommandPath(cmd);
  g_analytics_path = text::HasPrefix(path, "tamblo ") ? path.substr(7) : path;
  // --console asks for a console window where the program has none; on this system it is
  // started from a terminal or a service manager, so there is nothing to attach.
  const std::string& output = g_flags.output;
  if (!output.empty() && output != "table" && output != "json") {
    auto err = errors::Errorf("unknown output format {}; use table or json", text::Quote(output));
    (void)ExitWith(err, 2, GlobalOpts());
    return false;
  }
  return true;
}

int CommandTree::Report(const CLI::App& cmd, const Error& err, bool usage) {
  if (const ExitCodeMark* mark = errors::As<ExitCodeMark>(err); mark != nullptr && !usage) {
    if (mark->silent) {
      ExitProcess(mark->code);
    } else {
      (void)ExitWith(err, mark->code, GlobalOpts());
    }
    return g_exit_code.value_or(mark->code);
  }
  int code = client::ExitCodeFor(err);
  if (usage || IsUsageError(err)) {
    UsageExit(cmd, err, UsageOpts(raw_args_));
    return g_exit_code.value_or(2);
  }
  (void)ExitWith(err, code, GlobalOpts());
  return g_exit_code.value_or(code);
}

int CommandTree::Execute(const std::vector<std::string>& argv) {
  SetUp();
  g_flags = FlagValues{};
  for (const auto& reset : resets_) reset();
  g_analytics_path.clear();
  g_exit_code.reset();
  for (auto& [app, cmd] : commands_) cmd.args.clear();
  raw_args_.assign(argv.begin() + (argv.empty() ? 0 : 1), argv.end());

  std::set<char> value_shorts;
  for (const auto& [app, cmd] : commands_) {
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_expected_min() == 0) continue;
      for (const std::string& s : opt->get_snames()) value_shorts.insert(s[0]);
    }
  }
  std::vector<std::string> args = raw_args_;
  NormalizeShortValues(args, value_shorts);
  std::reverse(args.begin(), args.end());  // the parser takes them last first

  auto deepest = [this]() -> CLI::App& {
    CLI::App* c = root_.get();
    while (!c->get_subcommands().empty()) c = c->get_subcommands().front();
    return *c;
  };
  try {
    root_->parse(args);
  } catch (const CLI::CallForHelp&) {
    fmt::print(stdout, "{}", root_->help());
    return 0;
  } catch (const CLI::ParseError& e) {
    // The parser's own printing (App::exit) is never used: every error is reported here.
    return Report(deepest(), errors::New(e.what()), /*usage=*/true);
  }

  CLI::App& selected = deepest();
  const CLI::App* failed_at = &selected;
  if (auto s = CheckCommandLine(selected, &failed_at); !s) {
    return Report(*failed_at, s.error(), /*usage=*/true);
  }
  if (!PreRun(selected)) return g_exit_code.value_or(2);

  Command& cmd = commands_.at(&selected);
  if (cmd.def.run) {
    if (auto s = cmd.def.run(selected, cmd.args); !s) {
      return Report(selected, s.error(), /*usage=*/false);
    }
  }
  return g_exit_code.value_or(0);
}

}  // namespace tamblo::cli
