/*
 * Implements the handlers of the `hub` commands and hangs them in the command tree. Each handler
 * opens an ApiSession, makes its calls on the daemon and hands the JSON reply to RenderReply or
 * RenderReplyList with a lambda that prints the text form. An ID or name given on the command line
 * goes through Resolve first, and the ID it yields becomes the last path segment. Flag values live
 * in shared records that the parser fills and WithFlags passes to the handler. A single table of
 * switches drives the listing, display, flags and updates of hub channels.
 */
#include "hub/cli/hub_commands.h"

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hub/api/dtos/dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"

namespace tamblo::cli {
namespace {

namespace dtos = api::dtos;

// Path segments come in pairs with a hint, the command passed to Resolve next to the collection
// path. The hint for hubs is `tamblo hub get`, since this group has no command that lists hubs.
constexpr char kHubs[] = "hubs";
// Stands where a hub ID would in a path, so the current hub is reached without a Resolve call.
constexpr char kCurrentHub[] = "current";
constexpr char kHubsHint[] = "tamblo hub get";
constexpr char kHubChannels[] = "hub-channels";
constexpr char kHubChannelsHint[] = "tamblo hub channels list";
constexpr char kHubProfiles[] = "hub-profiles";
constexpr char kHubProfilesHint[] = "tamblo hub profiles list";

// Starts from the path of the current hub and replaces it only when --id selects something else.
// With `--id "Home Hub"` the selector is resolved to an ID and the path becomes hubs plus that ID;
// with no --id, or with `--id current`, Resolve is skipped.
Status RunHubGet(CLI::App& cmd, const std::vector<std::string>&, const std::string& id_flag) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string selector = FlagValue(cmd, "id", id_flag);
  std::string path = client::APIPath({kHubs, kCurrentHub});
  // Only the exact lower-case word means the current hub; "Current" may name a hub.
  if (!selector.empty() && selector != "current") {
    std::string id;
    TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kHubs}), selector, kHubsHint, &id));
    path = client::APIPath({kHubs, id});
  }
  json::Value hub;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(path, &hub));
  return RenderReply<dtos::HubDTO>(api->opts(), hub, [&](const dtos::HubDTO& h) {
    fmt::print(stdout, "ID:   {}\nName: {}\n", h.ID, h.Name);
  });
}

// Changes the current hub only; there is no selector here, so no Resolve step. Without --name the
// edit leaves the record untouched, yet Update is still called and the result line still printed.
Status RunHubUpdate(CLI::App& cmd, const std::vector<std::string>&, const std::string& name) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  // Asks whether the flag was given instead of testing name for emptiness, because an empty string
  // cannot tell an absent flag from one given an empty value.
  bool set_name = FlagChanged(cmd, "name");
  json::Value stored;
  // Works in place on the record that Update hands in. It captures locals by reference, which
  // holds because Update is called while this function's frame is still alive.
  auto edit = [&](json::Value& hub) {
    if (set_name) hub["name"] = name;
  };
  TAMBLO_RETURN_IF_ERROR(api->Update(client::APIPath({kHubs, kCurrentHub}), edit, &stored));
  // The line is printed from the record Update stored into `stored`, not from the flag, so it
  // shows the name and ID in the daemon's reply.
  return RenderReply<dtos::HubDTO>(api->opts(), stored, [&](const dtos::HubDTO& h) {
    fmt::print(stdout, "Updated hub {} ({})\n", h.Name, h.ID);
  });
}

Status RunHubDevices(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kHubs, kCurrentHub, "devices"}), &list));
  return RenderReplyList<dtos::DeviceDTO>(
      api->opts(), list, [&](const std::vector<dtos::DeviceDTO>& devices) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& d : devices) {
          rows.push_back({d.ID, d.Name, d.DeviceType, YesNo(d.IsOnline)});
        }
        client::RenderTable(stdout, {"ID", "NAME", "TYPE", "ONLINE"}, rows);
      });
}

// Posts a new hub to the collection path, without an ID, and reports the name and ID found in the
// reply.
Status RunHubCreate(CLI::App& cmd, const std::vector<std::string>&, const std::string& name_flag) {
  GlobalOptions opts = GlobalOpts();
  std::string name = FlagValue(cmd, "name", name_flag);
  // Checked before the session is opened, so a missing name is reported as such even when no
  // session could be had. The 2 sets this error apart from the plain errors returned further down.
  if (name.empty()) return ExitError(errors::New("--name is required"), 2);
  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  json::Value body = {{"name", name}};
  json::Value hub;
  const std::string hubs = client::APIPath({kHubs});
  TAMBLO_RETURN_IF_ERROR(api->Send("POST", hubs, &body, &hub));
  // A reply such as an array or null ends here with an error naming the path, so that RenderReply
  // below is only given an object to read as a hub.
  if (!hub.is_object()) {
    return errors::Errorf("unexpected reply to POST {}: not a JSON object", hubs);
  }
  return RenderReply<dtos::HubDTO>(api->opts(), hub, [&](const dtos::HubDTO& h) {
    fmt::print(stdout, "Created hub {} ({})\n", h.Name, h.ID);
  });
}

// The switches of a hub channel: flag, member written by an update, the reply record's member,
// label of `get`, column of `list`.
struct HubChannelSwitch {
  // Kept without dashes: FlagChanged takes it bare, and registration puts "--" in front.
  const char* flag;
  const char* key;
  // A pointer to member, applied as `c.*s.member`, lets one loop read a different bool of the
  // record for each row.
  bool dtos::HubChannelDTO::*member;
  // Brings its own colon and has to fit the 21-character label field of RunHubChannelsGet.
  const char* label;
  const char* column;
  const char* usage;
};
using HC = dtos::HubChannelDTO;
// Row order fixes the order of table columns, of the lines of `get` and of the registered flags,
// and row i owns element i of HubChannelFlags::switches. A new row therefore reaches list, get and
// update without changes to their loops.
constexpr HubChannelSwitch kSwitches[] = {
    {"recording", "isDeviceRecordingEnabled", &HC::IsDeviceRecordingEnabled,
     "Recording:", "RECORDING", "Enable/disable device recording"},
    {"motion", "isMotionDetectionEnabled", &HC::IsMotionDetectionEnabled, "Motion:", "MOTION",
     "Enable/disable motion detection"},
    {"motion-notifications", "isMotionDetectionNotificationEnabled",
     &HC::IsMotionDetectionNotificationEnabled, "Motion notifications:", "MOTION-NOTIFY",
     "Enable/disable push notifications when motion is detected"},
    {"ai-notifications", "isEventAnalysisNotificationEnabled",
     &HC::IsEventAnalysisNotificationEnabled, "AI notifications:", "AI-NOTIFY",
     "Enable/disable push notifications when the channel's AI workflow matches"},
    {"remote-access", "allowRemoteAccess", &HC::AllowRemoteAccess, "Remote:", "REMOTE",
     "Enable/disable remote access"},
};
// Sizes the arrays that run parallel to kSwitches, so they grow with it.
constexpr size_t kSwitchCount = std::size(kSwitches);

Status RunHubChannelsList(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kHubChannels}), &list));
  // Header and rows are filled by loops over the same table after ID and NAME, which keeps cells
  // under their headings: with five switches, seven of each.
  return RenderReplyList<HC>(api->opts(), list, [&](const std::vector<HC>& channels) {
    std::vector<std::string> header = {"ID", "NAME"};
    for (const auto& s : kSwitches) header.push_back(s.column);
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : channels) {
      std::vector<std::string> row = {c.ID, c.Name};
      for (const auto& s : kSwitches) row.push_back(YesNo(c.*s.member));
      rows.push_back(std::move(row));
    }
    client::RenderTable(stdout, header, rows);
  });
}

// Reads args[0] without a check and relies on the ExactArgs(1) given at registration.
Status RunHubChannelsGet(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(
      api->Resolve(client::APIPath({kHubChannels}), args[0], kHubChannelsHint, &id));
  json::Value c;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({kHubChannels, id}), &c));
  return RenderReply<HC>(api->opts(), c, [&](const HC& channel) {
    // The width of 21 is that of the longest label, "Motion notifications:". "ID:" is padded with
    // 18 spaces, and values start after one more. The width is a minimum and does not cut, so a
    // longer label in kSwitches would push its value out of line.
    fmt::print(stdout, "{:<21} {}\n", "ID:", channel.ID);
    fmt::print(stdout, "{:<21} {}\n", "Name:", channel.Name);
    for (const auto& s : kSwitches) {
      fmt::print(stdout, "{:<21} {}\n", s.label, YesNo(channel.*s.member));
    }
  });
}

// Target of the parser for `channels update`. A false in switches may mean "turned off" or "not
// given", so the handler must consult FlagChanged before using a value.
struct HubChannelFlags {
  std::string name;
  bool switches[kSwitchCount] = {};
};

// Resolves the channel, notes which flags were given, then lets Update apply the edit. For
// `--recording=false --motion=true`, set[0] and set[1] are true, so isDeviceRecordingEnabled
// becomes false and isMotionDetectionEnabled true, while the name and the other three switches are
// not written.
Status RunHubChannelsUpdate(CLI::App& cmd, const std::vector<std::string>& args,
                            const HubChannelFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(
      api->Resolve(client::APIPath({kHubChannels}), args[0], kHubChannelsHint, &id));
  bool set_name = FlagChanged(cmd, "name");
  // Has no initial values; the loop below fills every element before edit reads any.
  bool set[kSwitchCount];
  for (size_t i = 0; i < kSwitchCount; ++i) set[i] = FlagChanged(cmd, kSwitches[i].flag);
  auto edit = [&](json::Value& channel) {
    if (set_name) channel["name"] = f.name;
    for (size_t i = 0; i < kSwitchCount; ++i) {
      if (set[i]) channel[kSwitches[i].key] = f.switches[i];
    }
  };
  json::Value stored;
  TAMBLO_RETURN_IF_ERROR(api->Update(client::APIPath({kHubChannels, id}), edit, &stored));
  return RenderReply<HC>(api->opts(), stored, [&](const HC& channel) {
    fmt::print(stdout, "Updated hub channel {} ({})\n", channel.Name, channel.ID);
  });
}

// The CHANNEL and PROFILE columns show the IDs held in the record; no further call looks up their
// names.
Status RunHubProfilesList(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kHubProfiles}), &list));
  return RenderReplyList<dtos::HubProfileDTO>(
      api->opts(), list, [&](const std::vector<dtos::HubProfileDTO>& profiles) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& p : profiles) rows.push_back({p.ID, p.Name, p.HubChannelId, p.ProfileId});
        client::RenderTable(stdout, {"ID", "NAME", "CHANNEL", "PROFILE"}, rows);
      });
}

Status RunHubProfilesGet(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(
      api->Resolve(client::APIPath({kHubProfiles}), args[0], kHubProfilesHint, &id));
  json::Value p;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({kHubProfiles, id}), &p));
  return RenderReply<dtos::HubProfileDTO>(api->opts(), p, [&](const dtos::HubProfileDTO& profile) {
    fmt::print(stdout, "ID:      {}\nName:    {}\nChannel: {}\nProfile: {}\n", profile.ID,
               profile.Name, profile.HubChannelId, profile.ProfileId);
  });
}

// Only the name can be changed here; the channel and profile IDs of the record are left as they
// were read.
Status RunHubProfilesUpdate(CLI::App& cmd, const std::vector<std::string>& args,
                            const std::string& name) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(
      api->Resolve(client::APIPath({kHubProfiles}), args[0], kHubProfilesHint, &id));
  bool set_name = FlagChanged(cmd, "name");
  auto edit = [&](json::Value& profile) {
    if (set_name) profile["name"] = name;
  };
  json::Value stored;
  TAMBLO_RETURN_IF_ERROR(api->Update(client::APIPath({kHubProfiles, id}), edit, &stored));
  return RenderReply<dtos::HubProfileDTO>(
      api->opts(), stored, [&](const dtos::HubProfileDTO& profile) {
        fmt::print(stdout, "Updated hub profile {} ({})\n", profile.Name, profile.ID);
      });
}

// A command whose run function receives one flag record of its own.
template <class F, class Run>
RunFunc WithFlags(std::shared_ptr<F> flags, Run run) {
  // Capturing the shared_ptr by value keeps the record alive after registration has returned. It
  // is dereferenced only when the command runs, so run sees what parsing wrote, not the defaults
  // present at registration.
  return [flags, run](CLI::App& cmd, const std::vector<std::string>& args) {
    return run(cmd, args, *flags);
  };
}

}  // namespace

// For a command with flags the order is fixed: make the record, add the command with a run
// function holding that record, then bind options on the returned App. The groups `hub`,
// `channels` and `profiles` have no run function and serve as parents.
void RegisterHubCommand(CommandTree& tree) {
  CLI::App& hub = tree.Add(tree.Root(), {.name = "hub", .short_text = "Manage the hub"});

  auto get_id = std::make_shared<std::string>();
  CLI::App& get =
      tree.Add(hub, {.name = "get",
                     .aliases = {"show"},
                     .short_text = "Show the current hub (or --id <id|name>)",
                     .example = "  tamblo hub get\n  tamblo hub get --id \"Home Hub\" --json",
                     .run = WithFlags(get_id, RunHubGet)});
  // The option keeps a reference to the string, so the string must outlive this function; the copy
  // of get_id inside the run function sees to that.
  get.add_option("--id", *get_id, "Hub ID or name (default: current)");

  auto update_name = std::make_shared<std::string>();
  CLI::App& update = tree.Add(hub, {.name = "update",
                                    .short_text = "Update the current hub",
                                    .example = "  tamblo hub update --name \"Home Hub\"",
                                    .run = WithFlags(update_name, RunHubUpdate)});
  update.add_option("--name", *update_name, "New hub name");

  tree.Add(hub, {.name = "devices",
                 .short_text = "List the current hub's devices with online status",
                 .run = RunHubDevices});

  auto create_name = std::make_shared<std::string>();
  CLI::App& create = tree.Add(hub, {.name = "create",
                                    .short_text = "Create the hub for this installation",
                                    .example = "  tamblo hub create --name \"Home Hub\"",
                                    .run = WithFlags(create_name, RunHubCreate)});
  // The parser is not told that the option is required; RunHubCreate rejects an empty name itself.
  create.add_option("--name", *create_name, "Hub name (required)");

  CLI::App& channels = tree.Add(
      hub, {.name = "channels", .aliases = {"channel"}, .short_text = "Manage the hub's channels"});
  tree.Add(channels, {.name = "list",
                      .aliases = {"ls"},
                      .short_text = "List all hub channels",
                      .example = "  tamblo hub channels list --json",
                      .run = RunHubChannelsList});
  tree.Add(channels, {.name = "get",
                      .aliases = {"show"},
                      .short_text = "Show a hub channel by ID or name",
                      .args = ExactArgs(1),
                      .run = RunHubChannelsGet});
  auto channel_flags = std::make_shared<HubChannelFlags>();
  CLI::App& channel_update = tree.Add(
      channels, {.name = "update",
                 .short_text = "Update a hub channel",
                 .example = "  tamblo hub channels update \"Front\" --recording=false "
                            "--motion=true\n"
                            "  tamblo hub channels update \"Front\" --motion-notifications "
                            "--ai-notifications=false",
                 .args = ExactArgs(1),
                 .run = WithFlags(channel_flags, RunHubChannelsUpdate)});
  channel_update.add_option("--name", channel_flags->name, "New name");
  // Binds flag i to switches[i], the same index RunHubChannelsUpdate uses to pair a value with its
  // JSON key. The elements are referenced in place, so the record must not be replaced after this
  // loop.
  for (size_t i = 0; i < kSwitchCount; ++i) {
    channel_update.add_flag(std::string("--") + kSwitches[i].flag, channel_flags->switches[i],
                            kSwitches[i].usage);
  }

  CLI::App& profiles = tree.Add(
      hub, {.name = "profiles", .aliases = {"profile"}, .short_text = "Manage the hub's profiles"});
  tree.Add(profiles, {.name = "list",
                      .aliases = {"ls"},
                      .short_text = "List all hub profiles",
                      .example = "  tamblo hub profiles list --json",
                      .run = RunHubProfilesList});
  tree.Add(profiles, {.name = "get",
                      .aliases = {"show"},
                      .short_text = "Show a hub profile by ID or name",
                      .args = ExactArgs(1),
                      .run = RunHubProfilesGet});
  auto profile_name = std::make_shared<std::string>();
  // ExactArgs(1) is what allows RunHubProfilesUpdate to read args[0] unchecked.
  CLI::App& profile_update =
      tree.Add(profiles, {.name = "update",
                          .short_text = "Update a hub profile",
                          .example = "  tamblo hub profiles update \"Main\" --name \"Primary\"",
                          .args = ExactArgs(1),
                          .run = WithFlags(profile_name, RunHubProfilesUpdate)});
  profile_update.add_option("--name", *profile_name, "New name");
}

}  // namespace tamblo::cli
