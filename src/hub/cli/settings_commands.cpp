/*
 * Reads and changes the application settings, and starts a synchronisation, through the daemon's
 * local API. The two Register functions put the commands into a CommandTree, which later calls the
 * Run function of the command that was typed. A Run function opens an ApiSession, makes its
 * request and hands the JSON reply to RenderReply together with a printer for the text form; an
 * error on the way is returned as the Status instead. The values typed for `settings set` reach
 * RunSettingsSet through a shared SettingsFlags.
 */
#include "hub/cli/settings_commands.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/api/dtos/app_config_dtos.h"
#include "hub/api/dtos/dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"

namespace tamblo::cli {
namespace {

namespace dtos = api::dtos;

// The application settings live at the folder path itself, closing slash included.
std::string SettingsPath() { return client::APIPath({"config"}) + "/"; }

// The labels are spelled like the members of the JSON object, so text and --json output use the
// same names. updateChannel is shown although `settings set` has no flag for it.
void PrintSettings(const dtos::ConfigDTO& s) {
  PrintConfigKV(stdout, {{"isOnboardingCompleted", YesNo(s.IsOnboardingCompleted)},
                         {"autoUpdateEnabled", YesNo(s.AutoUpdateEnabled)},
                         {"autoUpdateTime", s.AutoUpdateTime},
                         {"updateChannel", s.UpdateChannel},
                         {"timeFormat", s.TimeFormat}});
}

Status RunSettingsGet(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value settings;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(SettingsPath(), &settings));
  // RenderReply takes the JSON as received besides the printer, so --json can also show members
  // that PrintSettings leaves out.
  return RenderReply<dtos::ConfigDTO>(api->opts(), settings, PrintSettings);
}

// The parser writes the flags of `settings set` into these fields. A field at its default does not
// tell whether its flag was given: false may mean absent or "--auto-update=false", and an empty
// time can be typed as well. That is why RunSettingsSet asks FlagChanged.
struct SettingsFlags {
  bool onboarding_completed = false;
  bool auto_update = false;
  std::string auto_update_time;
  std::string time_format;
};

Status RunSettingsSet(CLI::App& cmd, const std::vector<std::string>&, const SettingsFlags& f) {
  GlobalOptions opts = GlobalOpts();
  const bool set_onboarding = FlagChanged(cmd, "onboarding-completed");
  const bool set_auto_update = FlagChanged(cmd, "auto-update");
  const bool set_time = FlagChanged(cmd, "auto-update-time");
  const bool set_format = FlagChanged(cmd, "time-format");
  if (!set_onboarding && !set_auto_update && !set_time && !set_format) {
    return ExitError(errors::New("nothing to update — pass --onboarding-completed, --auto-update, "
                                 "--auto-update-time, or --time-format"),
                     2);
  }
  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  json::Value settings;
  // Runs inside Update, between the read and the write, on the object just fetched. Members it
  // does not touch go back as they came, which matters because the write replaces every field.
  auto edit = [&](json::Value& s) {
    if (set_onboarding) s["isOnboardingCompleted"] = f.onboarding_completed;
    if (set_auto_update) s["autoUpdateEnabled"] = f.auto_update;
    if (set_time) s["autoUpdateTime"] = f.auto_update_time;
    if (set_format) s["timeFormat"] = f.time_format;
    // Keeps the whole object as sent, since the reply may leave members out. If "4:00" was sent
    // and the reply holds "04:00" but no timeFormat, the result shows 04:00 with the timeFormat
    // that was sent.
    settings = s;
  };
  json::Value stored;
  TAMBLO_RETURN_IF_ERROR(api->Update(SettingsPath(), edit, &stored));
  // The daemon answers the settings as it stored them: its values win over the ones sent.
  for (const auto& [key, value] : stored.items()) settings[key] = value;
  return RenderReply<dtos::ConfigDTO>(api->opts(), settings, PrintSettings);
}

Status RunSyncNow(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value reply;
  TAMBLO_RETURN_IF_ERROR(api->Send("POST", client::APIPath({"sync"}), nullptr, &reply));
  // A reply such as {"status":"success"} leaves Message empty, and the fixed sentence is printed
  // in its place.
  return RenderReply<dtos::ResponseDTO>(api->opts(), reply, [](const dtos::ResponseDTO& r) {
    fmt::print(stdout, "{}\n", r.Message.empty() ? "Synchronization started." : r.Message);
  });
}

}  // namespace

void RegisterSettingsCommand(CommandTree& tree) {
  CLI::App& settings =
      tree.Add(tree.Root(), {.name = "settings", .short_text = "Manage app settings"});
  tree.Add(settings, {.name = "get",
                      .aliases = {"show"},
                      .short_text = "Show app settings",
                      .example = "  tamblo settings get\n  tamblo settings get --json",
                      .run = RunSettingsGet});
  // The parser fills these fields after this function has returned, so they cannot be locals. The
  // run function holds a share of the ownership, which keeps them alive as long as the command can
  // run.
  auto flags = std::make_shared<SettingsFlags>();
  CLI::App& set = tree.Add(
      settings,
      {.name = "set",
       .short_text = "Update app settings (only the flags you pass change)",
       .long_text = "Reads the current config, applies the flags you pass, and writes it back (the "
                    "PUT handler replaces every field, so unset flags are preserved via "
                    "read-modify-write).",
       .example = "  tamblo settings set --auto-update --auto-update-time 04:00\n"
                  "  tamblo settings set --time-format 12h",
       .run = [flags](CLI::App& cmd, const std::vector<std::string>& args) {
         return RunSettingsSet(cmd, args, *flags);
       }});
  // Without their dashes, these four names are the ones RunSettingsSet passes to FlagChanged, so
  // both places must change together.
  set.add_flag("--onboarding-completed", flags->onboarding_completed, "Mark onboarding complete");
  set.add_flag("--auto-update", flags->auto_update, "Enable/disable automatic updates");
  set.add_option("--auto-update-time", flags->auto_update_time, "Daily auto-update time (HH:MM)");
  set.add_option("--time-format", flags->time_format, "Time format (12h or 24h)");
}

void RegisterSyncCommand(CommandTree& tree) {
  CLI::App& sync =
      tree.Add(tree.Root(),
               {.name = "sync", .short_text = "Synchronize hub state with the platform backend"});
  tree.Add(sync, {.name = "now",
                  .short_text = "Trigger an immediate synchronization",
                  .long_text = "POSTs /sync to start a synchronization. Returns as soon as the "
                               "sync is scheduled; it does not block until completion.",
                  .example = "  tamblo sync now\n  tamblo sync now --json",
                  .run = RunSyncNow});
}

}  // namespace tamblo::cli
