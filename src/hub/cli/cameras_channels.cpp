// `cameras channels` (read only) and `cameras profiles`.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/api/dtos/dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"

namespace tamblo::cli {
namespace {

namespace dtos = api::dtos;

// Used as a single path segment for `client::APIPath`, both for the list (`{kChannels}`) and, with
// an ID after it, for one record.
constexpr char kChannels[] = "channels";
// Handed to `Resolve`, which quotes it when nothing matches: "no item matches ... run 'tamblo
// cameras channels list'". It must stay a command that really prints these IDs.
constexpr char kChannelsHint[] = "tamblo cameras channels list";
constexpr char kProfiles[] = "profiles";
constexpr char kProfilesHint[] = "tamblo cameras profiles list";

// One GET of the whole list. `RenderReplyList` hands the decoded records to the callback for the
// table, while JSON output uses the raw `list`. An empty list still prints the header row.
Status RunChannelsList(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kChannels}), &list));
  return RenderReplyList<dtos::ChannelDTO>(
      api->opts(), list, [&](const std::vector<dtos::ChannelDTO>& channels) {
        std::vector<std::vector<std::string>> rows;
        // Cells follow the order of the header row below, so a new column has to be added in both
        // places. A channel without a device gives an empty cell.
        for (const auto& c : channels) rows.push_back({c.ID, c.Name, c.DeviceID});
        client::RenderTable(stdout, {"ID", "NAME", "DEVICE"}, rows);
      });
}

// Takes two requests: the list, to turn the argument into an ID, then the record itself. Reading
// `args[0]` unchecked relies on the `ExactArgs(1)` given at registration.
Status RunChannelsGet(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kChannels}), args[0], kChannelsHint, &id));
  json::Value c;
  // The ID is passed as its own segment, not joined to the path by hand, so that `victim/x`
  // travels as `victim%2Fx` and cannot name another record.
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({kChannels, id}), &c));
  return RenderReply<dtos::ChannelDTO>(api->opts(), c, [&](const dtos::ChannelDTO& channel) {
    fmt::print(stdout, "ID:     {}\nName:   {}\nDevice: {}\n", channel.ID, channel.Name,
               channel.DeviceID);
  });
}

Status RunProfilesList(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kProfiles}), &list));
  return RenderReplyList<dtos::ProfileDTO>(
      api->opts(), list, [&](const std::vector<dtos::ProfileDTO>& profiles) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& p : profiles) {
          // `Transport` and `URL` may be missing from a record and then leave their cells blank.
          rows.push_back({p.ID, p.Name, p.ChannelID, p.Transport, p.URL});
        }
        client::RenderTable(stdout, {"ID", "NAME", "CHANNEL", "TRANSPORT", "URL"}, rows);
      });
}

// Works as `RunChannelsGet` does, against the profile list; a name shared by two profiles ends in
// `Resolve` with an error before the second request.
Status RunProfilesGet(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kProfiles}), args[0], kProfilesHint, &id));
  json::Value p;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({kProfiles, id}), &p));
  return RenderReply<dtos::ProfileDTO>(api->opts(), p, [&](const dtos::ProfileDTO& profile) {
    fmt::print(stdout,
               "ID:        {}\nName:      {}\nChannel:   {}\nTransport: {}\nURL:       {}\n",
               profile.ID, profile.Name, profile.ChannelID, profile.Transport, profile.URL);
  });
}

// Storage that the command line parser writes into. An empty string here does not tell "not given"
// from "given as empty", so readers must ask `FlagChanged` first.
struct ProfileFlags {
  std::string name, url, transport;
};

// Resolves the profile, then has `Update` read the record, apply `edit` and PUT the whole of it
// back.
Status RunProfilesUpdate(CLI::App& cmd, const std::vector<std::string>& args,
                         const ProfileFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kProfiles}), args[0], kProfilesHint, &id));
  // Asked per flag because the values in `f` survive from one command line to the next: `--url ""`
  // must clear the URL, while a leftover URL must not be sent.
  bool set_name = FlagChanged(cmd, "name"), set_url = FlagChanged(cmd, "url"),
       set_transport = FlagChanged(cmd, "transport");
  // Touches the given keys only, so whatever else the daemon keeps in the record, such as a width,
  // goes back unchanged. With no flag at all the record is written back as read.
  auto edit = [&](json::Value& profile) {
    if (set_name) profile["name"] = f.name;
    if (set_url) profile["url"] = f.url;
    // Sent as typed: the daemon decides what a transport may be.
    if (set_transport) profile["transport"] = f.transport;
  };
  // Receives the PUT reply, so the line printed below shows the name the daemon stored, which may
  // differ from the one typed.
  json::Value stored;
  TAMBLO_RETURN_IF_ERROR(api->Update(client::APIPath({kProfiles, id}), edit, &stored));
  return RenderReply<dtos::ProfileDTO>(api->opts(), stored, [&](const dtos::ProfileDTO& p) {
    fmt::print(stdout, "Updated profile {} ({})\n", p.Name, p.ID);
  });
}

}  // namespace

void RegisterCameraChannelsCommands(CommandTree& tree, CLI::App& cameras) {
  CLI::App& channels = tree.Add(
      cameras,
      {.name = "channels", .aliases = {"channel"}, .short_text = "Inspect a camera's channels"});
  tree.Add(channels, {.name = "list",
                      .aliases = {"ls"},
                      .short_text = "List all channels",
                      .example = "  tamblo cameras channels list --json",
                      .run = RunChannelsList});
  tree.Add(channels, {.name = "get",
                      .aliases = {"show"},
                      .short_text = "Show a channel by ID or name",
                      .args = ExactArgs(1),
                      .run = RunChannelsGet});

  CLI::App& profiles = tree.Add(
      cameras,
      {.name = "profiles", .aliases = {"profile"}, .short_text = "Manage stream profiles"});
  tree.Add(profiles, {.name = "list",
                      .aliases = {"ls"},
                      .short_text = "List all profiles",
                      .example = "  tamblo cameras profiles list --json",
                      .run = RunProfilesList});
  tree.Add(profiles, {.name = "get",
                      .aliases = {"show"},
                      .short_text = "Show a profile by ID or name",
                      .args = ExactArgs(1),
                      .run = RunProfilesGet});
  // Shared because the options below keep references into this object after the function returns;
  // the copy captured by the run handler keeps it alive for them.
  auto flags = std::make_shared<ProfileFlags>();
  CLI::App& update = tree.Add(
      profiles,
      {.name = "update",
       .short_text = "Update a profile",
       .example = "  tamblo cameras profiles update \"Profile 1\" --name Main --transport tcp",
       .args = ExactArgs(1),
       .run = [flags](CLI::App& cmd, const std::vector<std::string>& args) {
         return RunProfilesUpdate(cmd, args, *flags);
       }});
  // These names must match the strings `RunProfilesUpdate` passes to `FlagChanged`, and each
  // option must be bound to the `flags` object the handler captured.
  update.add_option("--name", flags->name, "New profile name");
  update.add_option("--url", flags->url, "New stream URL");
  update.add_option("--transport", flags->transport, "Transport: udp or tcp");
}

}  // namespace tamblo::cli
