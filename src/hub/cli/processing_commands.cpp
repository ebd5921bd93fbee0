/*
 * Shows and changes the daemon's global processing settings, driven by one table of areas.
 * `processing get` reads all areas with a single request, while each area has its own `get` and
 * `set` built from its table entry. On `set`, the parser stores flag values in slots numbered by
 * their place in the table, and the handler copies the slots of the flags actually typed into the
 * JSON object being updated. Handlers refer to the table entries and slots long after
 * registration, so both must outlive the command tree's use.
 */
#include "hub/cli/processing_commands.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"

namespace tamblo::cli {
namespace {

// How a listing shows a member.
enum class Shown { kNumber, kSwitch, kText };

// The key serves twice: it is looked up in the JSON object and printed as the row's label.
struct Field {
  const char* key;
  Shown shown;
};

// A flag of an area's `set`: an integer, or a switch.
struct SetFlag {
  // Written without the leading dashes: registration adds them, while FlagChanged is given the
  // bare name.
  const char* flag;
  const char* usage;
  // The JSON member that the flag writes. It often differs from the flag's name:
  // pre-buffer-seconds sets preBufferDurationSeconds.
  const char* key;
  bool is_switch;
};

// Must be no less than the flag count of the largest area, which is events with 9. The slots are
// indexed by flag position without a bounds check, so a tenth flag in an area needs a higher limit
// here.
constexpr size_t kMaxFlags = 9;

// One settings area and everything its two commands need.
struct Area {
  const char* name;     // the command word
  const char* segment;  // of "/api/v1/config/<segment>"
  // Spelled differently from the segment for the same area: frame-capture in the path,
  // frameCapture as the member.
  const char* all_key;  // its member in "/api/v1/config/all"
  const char* title;    // its section in `processing get`
  const char* group_short;
  const char* get_short;
  const char* set_short;
  const char* set_example;
  const char* saved;  // announced after a write
  // Rows are printed in this order. A member may be listed without having a flag, as outputPath
  // is, and `set` then leaves it as it was.
  std::vector<Field> fields;
  // The position of a flag in this list is also its slot in SetValues, both when it is registered
  // and when it is read.
  std::vector<SetFlag> flags;
};

// The table is built on the first call and lives until the program ends. The command handlers keep
// references to its elements, so it must stay unchanged once built. The ranges in the usage texts
// are help only; no value is compared with them here.
const std::vector<Area>& Areas() {
  static const std::vector<Area> areas = {
      {.name = "capture",
       .segment = "frame-capture",
       .all_key = "frameCapture",
       .title = "Frame Capture",
       .group_short = "Frame capture configuration",
       .get_short = "Show frame capture configuration",
       .set_short = "Update frame capture configuration (restarts capture services)",
       .set_example =
           "  tamblo processing capture set --max-concurrent-streams 20 --default-frame-rate 15",
       .saved = "Frame capture configuration saved. Capture services will restart to apply the "
                "change.",
       .fields = {{"maxConcurrentStreams", Shown::kNumber},
                  {"circularBufferSize", Shown::kNumber},
                  {"channelBufferSize", Shown::kNumber},
                  {"defaultFrameRate", Shown::kNumber},
                  {"defaultTargetWidth", Shown::kNumber}},
       .flags = {{"max-concurrent-streams", "Max concurrent FFmpeg processes (1-50)",
                  "maxConcurrentStreams", false},
                 {"circular-buffer-size", "Circular buffer size per stream (1-100)",
                  "circularBufferSize", false},
                 {"channel-buffer-size", "Subscriber channel buffer size (1-1000)",
                  "channelBufferSize", false},
                 {"default-frame-rate", "Default frame rate for new streams (1-60)",
                  "defaultFrameRate", false},
                 {"default-target-width", "Default target width in pixels (1-4096)",
                  "defaultTargetWidth", false}}},
      {.name = "frames",
       .segment = "frame-processing",
       .all_key = "frameProcessing",
       .title = "Frame Processing",
       .group_short = "Frame processing configuration",
       .get_short = "Show frame processing configuration",
       .set_short = "Update frame processing configuration (restarts processing services)",
       .set_example = "  tamblo processing frames set --use-gpu --max-processors-per-stream 6",
       .saved = "Frame processing configuration saved. Processing services will restart to apply "
                "the change.",
       .fields = {{"channelBufferSize", Shown::kNumber},
                  {"maxProcessorsPerStream", Shown::kNumber},
                  {"enablePerformanceMonitoring", Shown::kSwitch},
                  {"useGPU", Shown::kSwitch}},
       .flags = {{"channel-buffer-size", "Result channel buffer size (1-100)", "channelBufferSize",
                  false},
                 {"max-processors-per-stream", "Max processors per stream (1-10)",
                  "maxProcessorsPerStream", false},
                 {"enable-performance-monitoring", "Enable detailed performance statistics",
                  "enablePerformanceMonitoring", true},
                 {"use-gpu", "Enable GPU acceleration if available", "useGPU", true}}},
      {.name = "events",
       .segment = "event-recording",
       .all_key = "eventRecording",
       .title = "Event Recording",
       .group_short = "Event recording configuration",
       .get_short = "Show event recording configuration",
       .set_short = "Update event recording configuration (restarts recording services)",
       .set_example =
           "  tamblo processing events set --enabled --pre-buffer-seconds 5 --max-segments 12",
       .saved = "Event recording configuration saved. Recording services will restart to apply "
                "the change.",
       .fields = {{"enabled", Shown::kSwitch},
                  {"preBufferDurationSeconds", Shown::kNumber},
                  {"postBufferDurationSeconds", Shown::kNumber},
                  {"debounceTimeoutSeconds", Shown::kNumber},
                  {"minClipDurationSeconds", Shown::kNumber},
                  {"maxClipDurationSeconds", Shown::kNumber},
                  {"segmentDurationSeconds", Shown::kNumber},
                  {"maxSegments", Shown::kNumber},
                  {"deleteAfterUpload", Shown::kSwitch},
                  {"outputPath", Shown::kText}},
       .flags = {{"enabled", "Enable event-based recording", "enabled", true},
                 {"pre-buffer-seconds", "Seconds recorded before an event (0-60)",
                  "preBufferDurationSeconds", false},
                 {"post-buffer-seconds", "Seconds recorded after the last event (0-60)",
                  "postBufferDurationSeconds", false},
                 {"debounce-seconds", "Seconds to wait for new events before stopping (1-300)",
                  "debounceTimeoutSeconds", false},
                 {"min-clip-seconds", "Minimum clip duration (1-60)", "minClipDurationSeconds",
                  false},
                 {"max-clip-seconds", "Maximum clip duration (60-3600)", "maxClipDurationSeconds",
                  false},
                 {"segment-seconds", "Recording segment duration (1-30)", "segmentDurationSeconds",
                  false},
                 {"max-segments", "Segments stored per camera (1-20)", "maxSegments", false},
                 {"delete-after-upload", "Delete local files after successful upload",
                  "deleteAfterUpload", true}}},
  };
  return areas;
}

std::string AreaPath(const Area& area) { return client::APIPath({"config", area.segment}); }

// The listing lines of area's members in obj, each label after indent; text members only when
// with_text.
std::vector<std::pair<std::string, std::string>> Rows(const Area& area, const json::Value& obj,
                                                      const char* indent, bool with_text) {
  // Rows follow the order of the table, not that of the JSON object, and members the table does
  // not know are left out.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Field& f : area.fields) {
    // Stays empty unless a case fills it, so a new Shown value without a case of its own would
    // print a blank.
    std::string value;
    switch (f.shown) {
      case Shown::kNumber:
        value = NumStr(obj, f.key);
        break;
      case Shown::kSwitch:
        value = BoolStr(obj, f.key);
        break;
      case Shown::kText:
        // This continue belongs to the for loop and drops the row altogether, whereas the breaks
        // only leave the switch and go on to add the row.
        if (!with_text) continue;
        value = Str(obj, f.key);
        break;
    }
    rows.emplace_back(std::string(indent) + f.key, std::move(value));
  }
  return rows;
}

// Fetches all areas in one request and prints a titled section for each, in table order whatever
// the order in the reply.
Status RunProcessingShow(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value all;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({"config", "all"}), &all));
  return RenderResult(api->opts(), all, [&] {
    for (const Area& area : Areas()) {
      // When the section is usable, the conditional below yields a copy of it, otherwise an empty
      // object. Either one is a temporary that the const reference keeps alive to the end of this
      // round.
      auto section = all.find(area.all_key);
      // A section that is missing or no object (the daemon's failed read) shows as empty.
      const json::Value& obj =
          section != all.end() && section->is_object() ? *section : json::Value::object();
      fmt::print(stdout, "{}\n", area.title);
      // Text members are left out of this summary, so outputPath is listed only by the commands of
      // the events area.
      PrintConfigKV(stdout, Rows(area, obj, "  ", /*with_text=*/false));
    }
  });
}

Status RunAreaGet(const Area& area) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value obj;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(AreaPath(area), &obj));
  return RenderResult(api->opts(), obj,
                      [&] { PrintConfigKV(stdout, Rows(area, obj, "", /*with_text=*/true)); });
}

// The variables the flags of one `set` are bound to, by the flag's place in Area::flags.
struct SetValues {
  // Each flag uses one of the two arrays at its own index and leaves the other slot idle: use-gpu
  // is entry 3 of frames and lives in switches[3]. A slot still at 0 or false does not tell
  // whether its flag was given.
  std::array<int64_t, kMaxFlags> numbers{};
  std::array<bool, kMaxFlags> switches{};
};

// Changes only the members whose flags were typed. `processing frames set --use-gpu` sets useGPU
// to true and leaves every other member as edit received it.
Status RunAreaSet(const Area& area, CLI::App& cmd, const SetValues& values) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value written;
  auto edit = [&](json::Value& obj) {
    for (size_t i = 0; i < area.flags.size(); ++i) {
      const SetFlag& f = area.flags[i];
      // Asks the parser instead of testing the value, because 0 and false are valid settings:
      // --pre-buffer-seconds 0 has to be written.
      if (!FlagChanged(cmd, f.flag)) continue;
      if (f.is_switch) {
        obj[f.key] = values.switches[i];
      } else {
        obj[f.key] = values.numbers[i];
      }
    }
    // Keeps a copy after the edits, since the result is rendered once Update has returned. It is
    // the object as edited here, not a reply from the daemon.
    written = obj;
  };
  // A failed update returns here, before the notice that claims the settings were saved.
  TAMBLO_RETURN_IF_ERROR(api->Update(AreaPath(area), edit, nullptr));
  // Goes to standard error so that standard output carries only the resulting settings.
  fmt::print(stderr, "{}\n", area.saved);
  return RenderResult(api->opts(), written,
                      [&] { PrintConfigKV(stdout, Rows(area, written, "", /*with_text=*/true)); });
}

}  // namespace

void RegisterProcessingCommand(CommandTree& tree) {
  CLI::App& processing = tree.Add(
      tree.Root(),
      {.name = "processing", .short_text = "Manage global frame/event processing configuration"});
  tree.Add(processing, {.name = "get",
                        .aliases = {"show"},
                        .short_text = "Show all global processing configuration",
                        .example = "  tamblo processing get\n  tamblo processing get --json",
                        .run = RunProcessingShow});

  for (const Area& area : Areas()) {
    CLI::App& group = tree.Add(processing, {.name = area.name, .short_text = area.group_short});
    // The handler runs after this function has returned. Capturing area by reference works because
    // the loop variable refers to an element of the static table and not to a local copy.
    tree.Add(group, {.name = "get",
                     .short_text = area.get_short,
                     .example = fmt::format("  tamblo processing {} get --json", area.name),
                     .run = [&area](CLI::App&, const std::vector<std::string>&) {
                       return RunAreaGet(area);
                     }});
    // One set of slots per area. The options below hold plain references into it, and the
    // handler's copy of the pointer keeps it alive until the command runs.
    auto values = std::make_shared<SetValues>();
    CLI::App& set =
        tree.Add(group, {.name = "set",
                         .short_text = area.set_short,
                         .example = area.set_example,
                         .run = [&area, values](CLI::App& cmd, const std::vector<std::string>&) {
                           return RunAreaSet(area, cmd, *values);
                         }});
    // The index must match the one RunAreaSet uses, so both loops walk area.flags in the same
    // order.
    for (size_t i = 0; i < area.flags.size(); ++i) {
      const SetFlag& f = area.flags[i];
      std::string name = std::string("--") + f.flag;
      if (f.is_switch) {
        // A switch can be typed alone for true or as --use-gpu=false, which is how a setting is
        // turned off.
        set.add_flag(name, values->switches[i], f.usage);
      } else {
        // The slot is an int64_t, so text that is no integer is refused while the command line is
        // parsed, before the handler runs.
        set.add_option(name, values->numbers[i], f.usage);
      }
    }
  }
}

}  // namespace tamblo::cli
