/*
 * Shows and changes a hub channel's motion settings and exclusion mask through the daemon's API.
 * Each handler resolves its channel argument with OpenHubChannel, makes its request under that
 * channel's settings path, and renders the reply or, for `set`, the record it wrote. The number
 * flags are driven by one table, which the registration and RunMotionSet both walk by index.
 * ParseMaskZones turns the zone text into checked rectangles before any request is made. Progress
 * notes go to stderr, which leaves stdout to the result.
 */
#include "hub/cli/motion_commands.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/api/dtos/hub_channel_config_dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"

namespace tamblo::cli {
namespace {

namespace dtos = api::dtos;

constexpr char kHubChannels[] = "hub-channels";
constexpr char kHubChannelsHint[] = "tamblo hub channels list";
constexpr char kMotionDetection[] = "motionDetection";
constexpr char kFrameCapture[] = "frameCapture";
// Used both as the JSON key and as the name of the flag that RunMotionSet looks up, so the two
// must stay the same word.
constexpr char kEnabled[] = "enabled";

// "/api/v1/config/hub-channels/<id>", followed by the segments of more.
std::string SettingsPath(const std::string& id, std::string_view more = {}) {
  if (more.empty()) return client::APIPath({"config", kHubChannels, id});
  return client::APIPath({"config", kHubChannels, id, more});
}

// Makes sure cfg holds both setting objects (NestedMap). Both are added before either is used:
// adding a member may move the others.
void AddSections(json::Value& cfg) {
  NestedMap(cfg, kMotionDetection);
  NestedMap(cfg, kFrameCapture);
}

// The eight lines of a hub channel's motion settings; "-" for a setting the record leaves out.
void PrintMotionConfig(const dtos::HubChannelConfigDTO& cfg) {
  const dtos::HubChannelFrameCaptureDTO& capture = cfg.FrameCapture;
  const dtos::HubChannelMotionDetectionDTO& detection = cfg.MotionDetection;
  // A record without the switch is listed the same way as one that is switched off.
  PrintConfigKV({
      {"hubChannelId", cfg.HubChannelID},
      {"enabled", YesNo(detection.Enabled.value_or(false))},
      {"frameSkipCount", NumText(detection.FrameSkipCount)},
      {"history", NumText(detection.History)},
      {"varThreshold", NumText(detection.VarThreshold)},
      {"maxProcessingTimeMs", NumText(detection.MaxProcessingTimeMs)},
      {"frameRate", NumText(capture.FrameRate)},
      {"targetWidth", NumText(capture.TargetWidth)},
  });
}

// The daemon's API and the hub channel that args[0] names (an ID, or a name through the channel
// list), or the error of reaching either.
struct HubChannelTarget {
  ApiSession api;
  std::string id;
};
// Reads args[0] without a check: the commands that lead here are registered with ExactArgs(1), and
// a new caller must be too.
Result<HubChannelTarget> OpenHubChannel(const GlobalOptions& opts,
                                        const std::vector<std::string>& args) {
  TAMBLO_ASSIGN_OR_RETURN(ApiSession api, ApiSession::Open(opts));
  std::string id;
  TAMBLO_RETURN_IF_ERROR(
      api.Resolve(client::APIPath({kHubChannels}), args[0], kHubChannelsHint, &id));
  return HubChannelTarget{std::move(api), std::move(id)};
}

Status RunMotionGet(CLI::App&, const std::vector<std::string>& args) {
  auto target = OpenHubChannel(GlobalOpts(), args);
  if (!target) return std::move(target).error();
  const ApiSession& api = target->api;
  json::Value cfg;
  TAMBLO_RETURN_IF_ERROR(api.GetObject(SettingsPath(target->id), &cfg));
  // The DTO serves the listing, where PrintMotionConfig formats it.
  return RenderReply<dtos::HubChannelConfigDTO>(api.opts(), cfg, PrintMotionConfig);
}

// The whole-number flags of `motion set`: flag, the object holding its key, key, usage text.
struct NumberFlag {
  // Written without the leading dashes: registration adds them, while FlagChanged takes the bare
  // name.
  const char* flag;
  const char* section;
  const char* key;
  const char* usage;
};
// A new row is enough to add a number flag: registration, the check for a given flag and the write
// all loop over this table. The row order is also the order in the help text. The row with key
// "history" has a second role, since --var-threshold is registered right after it and would
// disappear with it.
constexpr NumberFlag kNumberFlags[] = {
    {"frame-skip", kMotionDetection, "frameSkipCount", "Process every Nth frame (0 = all)"},
    {"history", kMotionDetection, "history",
     "Background model depth in frames at 3 samples/s (50-1000); rescaled to the channel's "
     "rate"},
    {"max-processing-time-ms", kMotionDetection, "maxProcessingTimeMs",
     "Max processing time per frame in ms (1-5000)"},
    {"frame-rate", kFrameCapture, "frameRate", "Per-channel capture frame rate override (1-60)"},
    {"target-width", kFrameCapture, "targetWidth",
     "Per-channel capture target width override (1-4096)"},
};
constexpr size_t kNumberFlagCount = std::size(kNumberFlags);

// The zeros here do not mean "not given". RunMotionSet asks FlagChanged before it uses a value, so
// `--frame-skip 0` writes a 0 while an omitted flag leaves the record's number as it is.
struct MotionSetFlags {
  bool enabled = false;
  double var_threshold = 0;
  int64_t numbers[kNumberFlagCount] = {};  // in the order of kNumberFlags
};

// Edits the channel's record through ApiSession::Update and then lists the edited copy. With
// `--frame-skip 2` alone, the edit sets motionDetection.frameSkipCount to 2, leaves the other
// numbers as they were and takes the switch out of the write; the listing still shows the switch
// as it was found.
Status RunMotionSet(CLI::App& cmd, const std::vector<std::string>& args, const MotionSetFlags& f) {
  auto target = OpenHubChannel(GlobalOpts(), args);
  if (!target) return std::move(target).error();
  const ApiSession& api = target->api;
  bool set_enabled = FlagChanged(cmd, kEnabled);
  bool set_var_threshold = FlagChanged(cmd, "var-threshold");
  // Runs parallel to kNumberFlags and MotionSetFlags::numbers: index i means the same flag in the
  // three arrays.
  bool set_number[kNumberFlagCount];
  for (size_t i = 0; i < kNumberFlagCount; ++i)
    set_number[i] = FlagChanged(cmd, kNumberFlags[i].flag);

  std::optional<json::Value> enabled;  // the switch as it is, for the listing
  json::Value written;
  // Captures locals by reference, so it must not be kept beyond this function.
  auto edit = [&](json::Value& cfg) {
    AddSections(cfg);
    // This reference is held while the loop below calls NestedMap again. That works because both
    // sections already exist by then, so those calls add no member to cfg.
    json::Value& detection = NestedMap(cfg, kMotionDetection);
    // Must come before the erase below, which would lose the value the listing needs.
    if (auto it = detection.find(kEnabled); it != detection.end()) enabled = *it;
    if (set_enabled) {
      detection[kEnabled] = f.enabled;
      // The listing has to show the new state, not the one just read from the record.
      enabled = f.enabled;
    } else {
      // The switch belongs to the hub channel record; a write without it leaves it alone.
      detection.erase(kEnabled);
    }
    if (set_var_threshold) detection["varThreshold"] = f.var_threshold;
    for (size_t i = 0; i < kNumberFlagCount; ++i) {
      if (set_number[i])
        NestedMap(cfg, kNumberFlags[i].section)[kNumberFlags[i].key] = f.numbers[i];
    }
    // Copied last, so that it includes the changes above. The final listing is built from this
    // copy, not from an answer of the daemon.
    written = cfg;
  };
  TAMBLO_RETURN_IF_ERROR(api.Update(SettingsPath(target->id), edit, nullptr));
  // Puts back the switch that the edit may have removed from the write. If the record had none and
  // the flag was not given, there is nothing to restore and the listing shows it as off.
  if (enabled) NestedMap(written, kMotionDetection)[kEnabled] = *enabled;
  // Reached only after Update succeeded. It goes to stderr so that --json output on stdout stays
  // parseable.
  fmt::print(stderr,
             "Motion configuration saved. Affected services will restart to apply the change.\n");
  return RenderReply<dtos::HubChannelConfigDTO>(api.opts(), written, PrintMotionConfig);
}

Status RunMotionReset(CLI::App&, const std::vector<std::string>& args) {
  auto target = OpenHubChannel(GlobalOpts(), args);
  if (!target) return std::move(target).error();
  const ApiSession& api = target->api;
  json::Value reply;
  // The path carries the whole request, so there is no body. For the ID "hc-1" it is
  // /api/v1/config/hub-channels/hc-1/reset-motion-detection.
  TAMBLO_RETURN_IF_ERROR(
      api.Send("POST", SettingsPath(target->id, "reset-motion-detection"), nullptr, &reply));
  // The daemon answers a plain object {"message", "hubChannelId", "streamsReset"}: no record.
  return RenderResult(api.opts(), reply,
                      [&] { fmt::print(stdout, "{}\n", Str(reply, "message")); });
}

Status RunMotionMaskGet(CLI::App&, const std::vector<std::string>& args) {
  auto target = OpenHubChannel(GlobalOpts(), args);
  if (!target) return std::move(target).error();
  const ApiSession& api = target->api;
  json::Value mask;
  TAMBLO_RETURN_IF_ERROR(api.GetObject(SettingsPath(target->id, "mask"), &mask));
  // Kept as lookups: a zone's corners are plain integers in the record, which cannot tell a
  // missing member, shown as "-", from a 0.
  return RenderResult(api.opts(), mask, [&] {
    PrintConfigKV({
        {"snapshotUrl", Str(mask, "snapshotUrl")},
        {"frameWidth", NumStr(mask, "frameWidth")},
        {"frameHeight", NumStr(mask, "frameHeight")},
        {"gridWidth", NumStr(mask, "gridWidth")},
        {"gridHeight", NumStr(mask, "gridHeight")},
    });
    auto zones = mask.find("zones");
    const json::Value none = json::Value::array();
    // A missing "zones" member, or one that is not an array, is listed as zero zones. Both choices
    // are existing objects, so list refers to one of them without a copy, and none must stay a
    // named variable for as long as list is used.
    const json::Value& list = zones != mask.end() && zones->is_array() ? *zones : none;
    fmt::print(stdout, "{:<30} {}\n", "zones:", list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // The printed index counts from 0, in the order of the record.
      const json::Value& z = list[i];
      fmt::print(stdout, "  [{}] x={} y={} w={} h={}\n", i, NumStr(z, "x"), NumStr(z, "y"),
                 NumStr(z, "width"), NumStr(z, "height"));
    }
  });
}

Status RunMotionMaskSet(CLI::App& cmd, const std::vector<std::string>& args,
                        const std::string& zones_flag) {
  GlobalOptions opts = GlobalOpts();
  // Parsed before the channel is opened, so malformed zones end the command with exit code 6
  // without a request to the daemon.
  auto zones = ParseMaskZones(FlagValue(cmd, "zones", zones_flag));
  if (!zones) return ExitError(zones.error(), 6);
  auto target = OpenHubChannel(opts, args);
  if (!target) return std::move(target).error();
  const ApiSession& api = target->api;
  // Starts with an empty array rather than no member: when no zones were parsed, the body is
  // {"zones":[]}, which is how the mask is cleared.
  json::Value body = {{"zones", json::Value::array()}};
  for (const MaskZone& z : *zones) {
    // The zone "8,8,2,2" becomes {"x":8,"y":8,"width":2,"height":2}.
    body["zones"].push_back({{"x", z.X}, {"y", z.Y}, {"width", z.Width}, {"height", z.Height}});
  }
  json::Value reply;
  TAMBLO_RETURN_IF_ERROR(api.Send("POST", SettingsPath(target->id, "mask"), &body, &reply));
  fmt::print(stderr, "Mask saved. The motion processor will be updated to apply the change.\n");
  // The daemon answers a plain object {"message", "hubChannelId", "zonesCount"}: no record.
  return RenderResult(api.opts(), reply, [&] {
    fmt::print(stdout, "{} ({} zones)\n", Str(reply, "message"), NumStr(reply, "zonesCount"));
  });
}

}  // namespace

// Splits the text at semicolons, then each piece at commas, and stops at the first bad zone, so
// the caller gets either the whole list or an error. "0,0,4,4;8,8,2,2" gives two zones in that
// order. Empty text gives an empty list, not an error.
Result<std::vector<MaskZone>> ParseMaskZones(std::string_view text) {
  std::vector<MaskZone> zones;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view piece = Trim(text.substr(0, semi));
    // Advances before the piece is examined, so the continue below cannot loop forever. Without a
    // semicolon the piece was the last one, and the empty view ends the loop.
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Tolerates a trailing or doubled semicolon: "0,0,4,4;" is one zone.
    if (piece.empty()) continue;
    std::string quoted = text::Quote(piece);
    std::vector<std::string_view> fields;
    // The exit is in the middle because the part after the last comma is a field too, even an
    // empty one. "1,2,3,4," therefore yields five fields and is refused below.
    for (std::string_view rest = piece;;) {
      size_t comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (fields.size() != 4) {
      return errors::Errorf("zone {} must be x,y,w,h (4 comma-separated integers)", quoted);
    }
    // Holds x, y, width and height in the order they were typed; the initializer below relies on
    // it.
    int64_t v[4];
    for (size_t i = 0; i < 4; ++i) {
      // Trimmed per field, so spaces around the commas are accepted.
      auto n = ParseInt64(Trim(fields[i]));
      if (!n)
        return errors::Errorf("zone {}: {} is not an integer", quoted, text::Quote(fields[i]));
      v[i] = *n;
    }
    MaskZone z{.X = v[0], .Y = v[1], .Width = v[2], .Height = v[3]};
    if (z.X < 0 || z.Y < 0) return errors::Errorf("zone {}: x and y must be >= 0", quoted);
    if (z.Width < 1 || z.Height < 1) {
      return errors::Errorf("zone {}: width and height must be >= 1", quoted);
    }
    // x and y are not negative here, so the differences cannot overflow.
    if (z.Width > kMaskGridWidth - z.X || z.Height > kMaskGridHeight - z.Y) {
      // On a grid 16 wide, "14,0,4,4" ends up here because 4 is more than 16 - 14 = 2, while
      // "12,0,4,4" touches the edge and passes.
      return errors::Errorf("zone {} exceeds the {}x{} grid", quoted, kMaskGridWidth,
                            kMaskGridHeight);
    }
    zones.push_back(z);
  }
  return zones;
}

void RegisterMotionCommand(CommandTree& tree) {
  CLI::App& motion = tree.Add(
      tree.Root(), {.name = "motion", .short_text = "Manage per-hub-channel motion detection"});
  tree.Add(motion, {.name = "get",
                    .aliases = {"show"},
                    .short_text = "Show motion detection configuration for a hub channel",
                    .example = "  tamblo motion get \"Front Door\"\n"
                               "  tamblo motion get hc-1 --json",
                    .args = ExactArgs(1),
                    .run = RunMotionGet});

  // Shared because the options write into it while parsing and the handler reads it later, after
  // this function has returned; the handler's copy of the pointer keeps it alive.
  auto set_flags = std::make_shared<MotionSetFlags>();
  CLI::App& set = tree.Add(
      motion,
      {.name = "set",
       .short_text = "Update motion detection configuration (restarts affected services)",
       .example = "  tamblo motion set \"Front Door\" --enabled --var-threshold 12 --frame-skip 2",
       .args = ExactArgs(1),
       .run = [set_flags](CLI::App& cmd, const std::vector<std::string>& args) {
         return RunMotionSet(cmd, args, *set_flags);
       }});
  set.add_flag("--enabled", set_flags->enabled,
               "Turn the hub channel's motion detection on/off (the same switch as 'hub channels "
               "update --motion'); unchanged when omitted");
  // Help lists the flags in the order they are added; the threshold goes after "history".
  for (size_t i = 0; i < kNumberFlagCount; ++i) {
    set.add_option(std::string("--") + kNumberFlags[i].flag, set_flags->numbers[i],
                   kNumberFlags[i].usage);
    // Compared as a string_view so that the characters are compared and not the two pointers.
    if (kNumberFlags[i].key == std::string_view("history")) {
      set.add_option("--var-threshold", set_flags->var_threshold,
                     "Pixel variance threshold (1-100)");
    }
  }

  tree.Add(motion, {.name = "reset",
                    .short_text = "Reset the motion detection background model for a hub channel",
                    .example = "  tamblo motion reset \"Front Door\"",
                    .args = ExactArgs(1),
                    .run = RunMotionReset});

  // Only groups its two subcommands and has no handler of its own.
  CLI::App& mask = tree.Add(
      motion, {.name = "mask",
               .short_text = "Manage the motion-detection exclusion mask for a hub channel"});
  tree.Add(mask,
           {.name = "get",
            .aliases = {"show"},
            .short_text = "Show the motion mask (frame dims, 16x16 grid, zones, snapshot URL)",
            .example = "  tamblo motion mask get \"Front Door\" --json",
            .args = ExactArgs(1),
            .run = RunMotionMaskGet});
  // Kept alive by the handler's capture, like the flags of `set`, since the option holds a
  // reference to the string.
  auto zones = std::make_shared<std::string>();
  CLI::App& mask_set = tree.Add(
      mask, {.name = "set",
             .short_text = "Set the motion mask exclusion zones (16x16 grid units)",
             .example = "  tamblo motion mask set \"Front Door\" --zones \"0,0,4,4;8,8,2,2\"",
             .args = ExactArgs(1),
             .run = [zones](CLI::App& cmd, const std::vector<std::string>& args) {
               return RunMotionMaskSet(cmd, args, *zones);
             }});
  mask_set.add_option("--zones", *zones,
                      "Exclusion zones \"x,y,w,h[;x,y,w,h...]\" in 16x16 grid units (empty clears "
                      "the mask)");
}

}  // namespace tamblo::cli
