/*
 * Implements the workflow subcommands as requests to the daemon: a handler opens an ApiSession,
 * turns the workflow or hub channel the user named into an ID with Resolve, sends its request and
 * renders the reply. Option values live in one WorkflowFlags, which RegisterWorkflowCommand binds
 * to the options and hands to the handlers through with_flags. Where it matters whether a flag was
 * given at all, FlagChanged is asked, since a value alone cannot tell. Hints and progress are kept
 * off standard output, which is left to the result. Running a workflow uploads a file and, with
 * --wait, polls for its analysis against the clock passed in.
 */
#include "hub/cli/workflow_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/dtos/workflow_dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"
#include "platform/url/url.h"

namespace tamblo::cli {
namespace {

namespace dtos = api::dtos;

constexpr char kWorkflows[] = "workflows";
// Goes to Resolve along with the collection's path: the command that lists what can be named.
constexpr char kWorkflowsHint[] = "tamblo workflow list";
constexpr char kHubChannels[] = "hub-channels";
constexpr char kHubChannelsHint[] = "tamblo hub channels list";
// Serves as JSON keys, as row labels and as the end of the --ingest- flags, so a changed name
// changes the request too. The 7 is the length of "stream" with its terminating null.
constexpr char kIngestKinds[][7] = {"video", "image", "stream"};

// The flags of every subcommand; the three `hub-channel` flags share one value, since one
// command runs per process.
struct WorkflowFlags {
  std::string description;
  std::string hub_channel;
  std::string name;
  bool ingest[3] = {};  // in the order of kIngestKinds
  std::string asset;
  int size = 20;
  std::string file;
  bool wait = false;
  // Kept as text, the way the user types it; RunWorkflowRun parses it, and only when the flag was
  // given.
  std::string timeout = text::FormatDuration(kDefaultResultWait);
};

// obj[key] when it is a list, else an empty list.
json::Value ListOf(const json::Value& obj, std::string_view key) {
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    // Returned as a copy, so callers can loop over the result directly, and it does not depend on
    // obj afterwards.
    if (it != obj.end() && it->is_array()) return *it;
  }
  return json::Value::array();
}

// The three switches of ingest, in the order of kIngestKinds.
std::array<bool, 3> IngestSwitches(const dtos::IngestSettingsDTO& ingest) {
  return {ingest.Video, ingest.Image, ingest.Stream};
}

// The label/value rows of each trigger condition of a workflow.
void PrintTriggerRows(const std::vector<dtos::TriggerConditionDTO>& triggers) {
  // Said outright, so that a workflow without triggers is not taken for one whose rows went
  // missing.
  if (triggers.empty()) {
    PrintConfigKV({{"trigger", "- (no push notification wired)"}});
    return;
  }
  for (const auto& t : triggers) {
    std::vector<std::pair<std::string, std::string>> rows = {{"trigger", t.Condition}};
    const std::string& title = t.NotificationTitle;
    const std::string& body = t.NotificationBody;
    // The colon appears only between two non-empty parts: "Door" and "Van seen" give "Door: Van
    // seen", while an empty title leaves "Van seen" alone. With both empty the row is dropped
    // below.
    std::string notification = !title.empty() && !body.empty() ? title + ": " + body : title + body;
    if (!notification.empty()) rows.emplace_back("notification", notification);
    rows.emplace_back("notifies",
                      "push notification on trigger match (webhook " + t.WebhookID + ")");
    PrintConfigKV(rows);
  }
}

// The table form of one workflow.
void PrintWorkflow(const dtos::WorkflowResponseDTO& w) {
  std::vector<std::pair<std::string, std::string>> rows = {{"id", w.ID}, {"name", w.Name}};
  if (!w.SourcePrompt.empty()) rows.emplace_back("description", w.SourcePrompt);
  rows.emplace_back("configurationId", w.ConfigurationID);
  const std::array<bool, 3> ingest = IngestSwitches(w.Ingest);
  for (size_t i = 0; i < ingest.size(); ++i) {
    rows.emplace_back(std::string("ingest.") + kIngestKinds[i], YesNo(ingest[i]));
  }
  PrintConfigKV(rows);
  PrintTriggerRows(w.TriggerConditions);
}

// The text of the first result key of item that holds a non-empty text, if any.
std::optional<std::string> AnalysisText(const json::Value& item) {
  // The spellings are tried in this order and an empty text counts as absent: with
  // "analysisResultJSON" empty and "analysisResult" set to "ok", the result is "ok".
  for (const char* key : {"analysisResultJSON", "analysisResultJson", "analysisResult"}) {
    if (std::string s = Str(item, key); !s.empty()) return s;
  }
  return std::nullopt;
}

// The error message of the first result of page reported failed (in any letter case); "" when
// that result has none; nullopt when no result failed.
std::optional<std::string> FirstFailedResult(const json::Value& page) {
  for (const auto& item : ListOf(page, "items")) {
    // The page's order decides: with two failed results, only the message of the earlier one is
    // returned.
    if (text::EqualsIgnoreCase(Str(item, "status"), "failed")) return Str(item, "errorMessage");
  }
  return std::nullopt;
}

Status RunWorkflowCreate(const WorkflowFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value body = {{"description", f.description}};
  // Without --hub-channel the member is left out instead of being sent empty, which leaves the
  // choice to the backend.
  if (!f.hub_channel.empty()) {
    std::string id;
    TAMBLO_RETURN_IF_ERROR(
        api->Resolve(client::APIPath({kHubChannels}), f.hub_channel, kHubChannelsHint, &id));
    body["hubChannelId"] = id;
  }
  // Set after the lookup of the channel, so only the request that generates the workflow gets this
  // limit.
  api->SetTimeout(kGenerateTimeout);
  fmt::print(stderr,
             "Creating workflow (this can take a couple of minutes while the AI generates "
             "prompt+schema)...\n");
  json::Value created;
  Status sent;
  {
    WaitIndicator waiting(ProcessTerminal().err, "Generating", ShowsProgress(api->opts()));
    sent = api->client().Do("POST", client::APIPath({kWorkflows}), &body, &created);
  }
  // Reported once the progress line is gone.
  if (!sent) return sent.error();
  // Written to stderr, so that JSON on standard output can be piped on unchanged.
  fmt::print(stderr,
             "Push notifications are wired automatically: the platform notifies your Tamblo app "
             "when the workflow's trigger condition matches.\n");
  // This reply is a type of its own, with a prompt and a schema, so PrintWorkflow cannot show it;
  // only the trigger rows are shared.
  return RenderReply<dtos::AICreateWorkflowResponseDTO>(
      api->opts(), created, [](const dtos::AICreateWorkflowResponseDTO& w) {
        PrintConfigKV({{"workflowId", w.WorkflowID},
                       {"name", w.Name},
                       {"prompt", w.Prompt},
                       {"schema", w.Schema}});
        PrintTriggerRows(w.TriggerConditions);
      });
}

Status RunWorkflowList() {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kWorkflows}), &list));
  return RenderReplyList<dtos::WorkflowResponseDTO>(
      api->opts(), list, [](const std::vector<dtos::WorkflowResponseDTO>& workflows) {
        if (workflows.empty()) {
          fmt::print(stdout, "No workflows.\n");
          return;
        }
        // One pattern serves the heading and the rows, so both stay aligned when a width changes.
        // The 13 is the length of "INGEST(v/i/s)". A name longer than 28 is not cut and shifts the
        // columns after it.
        constexpr auto kLine = "{:<38} {:<28} {:<13} {}\n";
        fmt::print(stdout, kLine, "ID", "NAME", "INGEST(v/i/s)", "DESCRIPTION");
        for (const auto& w : workflows) {
          // Joined in the order video, image, stream, which the v/i/s of the heading stands for.
          std::string flags;
          for (bool on : IngestSwitches(w.Ingest)) {
            if (!flags.empty()) flags += "/";
            flags += YesNo(on);
          }
          // The prompt can hold line breaks; TruncateLine turns them into spaces, so that a
          // workflow stays on one row.
          std::string description = TruncateLine(w.SourcePrompt, kDescriptionColumn);
          fmt::print(stdout, kLine, w.ID, w.Name, flags, description.empty() ? "-" : description);
        }
      });
}

Status RunWorkflowGet(const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  // args[0] exists because the command is registered with ExactArgs(1). The path below needs the
  // ID, while the user may have typed a name.
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &id));
  json::Value w;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(client::APIPath({kWorkflows, id}), &w));
  return RenderReply<dtos::WorkflowResponseDTO>(api->opts(), w, PrintWorkflow);
}

// Sends only what was given: with --name "Entry v2" alone the body is {"name": "Entry v2"}. The
// ingest switches are the exception, since giving one of them sends all three and costs an extra
// read of the stored workflow.
Status RunWorkflowUpdate(CLI::App& cmd, const std::vector<std::string>& args,
                         const WorkflowFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &id));
  const std::string path = client::APIPath({kWorkflows, id});

  json::Value body = json::Value::object();
  // The presence of the flag decides, not its value, so --name "" sends an empty name while a
  // missing flag leaves the member out.
  if (FlagChanged(cmd, "name")) body["name"] = f.name;
  if (FlagChanged(cmd, "hub-channel")) {
    std::string channel;
    TAMBLO_RETURN_IF_ERROR(
        api->Resolve(client::APIPath({kHubChannels}), f.hub_channel, kHubChannelsHint, &channel));
    body["hubChannelId"] = channel;
  }
  bool ingest_given[3];
  bool any_ingest = false;
  for (size_t i = 0; i < 3; ++i) {
    // A switch that is turned off was still given: --ingest-image=false has to count as a change,
    // which the false in f.ingest cannot show.
    ingest_given[i] = FlagChanged(cmd, std::string("ingest-") + kIngestKinds[i]);
    any_ingest = any_ingest || ingest_given[i];
  }
  if (any_ingest) {
    // The daemon replaces all three switches at once: the ones not given keep what is stored.
    json::Value current;
    TAMBLO_RETURN_IF_ERROR(api->GetObject(path, &current));
    auto workflow = ReadReply<dtos::WorkflowResponseDTO>(current);
    const std::array<bool, 3> now = IngestSwitches(workflow.Ingest);
    json::Value ingest = json::Value::object();
    for (size_t i = 0; i < 3; ++i) {
      // With video and stream stored as on and only --ingest-image=false given, this sends video
      // true, image false and stream true.
      ingest[kIngestKinds[i]] = ingest_given[i] ? f.ingest[i] : now[i];
    }
    body["ingest"] = std::move(ingest);
  }
  // Tested after the workflow was looked up, so an unknown workflow is reported before a missing
  // flag. Nothing has been written at this point.
  if (body.empty()) {
    return ExitError(
        errors::New("nothing to update — pass --name, --hub-channel, or an --ingest-* flag"), 2);
  }
  json::Value updated;
  TAMBLO_RETURN_IF_ERROR(api->Send("PUT", path, &body, &updated));
  return RenderReply<dtos::WorkflowResponseDTO>(api->opts(), updated, PrintWorkflow);
}

Status RunWorkflowRewrite(const std::vector<std::string>& args, const WorkflowFlags& f) {
  GlobalOptions opts = GlobalOpts();
  // Trimmed and tested before the session opens, so a description of spaces alone costs no
  // request. The option being required ensures only that it was given.
  std::string description(Trim(f.description));
  if (description.empty()) {
    return ExitError(errors::New("--description must not be blank"), 2);
  }
  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &id));
  api->SetTimeout(kGenerateTimeout);
  // Quiet drops this notice; the result is rendered and errors are returned as usual.
  if (!opts.quiet) {
    fmt::print(stderr,
               "Rewriting workflow (this can take a couple of minutes while the AI regenerates "
               "it)...\n");
  }
  // The same kind of text is called userPrompt here and description in the request that creates a
  // workflow.
  json::Value body = {{"userPrompt", description}};
  json::Value rewritten;
  Status sent;
  {
    // The indicator lives for the request alone: its block ends before an error or the workflow is
    // printed. For that reason sent and rewritten are declared outside.
    WaitIndicator waiting(ProcessTerminal().err, "Generating", ShowsProgress(opts));
    sent =
        api->client().Do("PATCH", client::APIPath({kWorkflows, id, "generate"}), &body, &rewritten);
  }
  if (!sent) return sent.error();
  return RenderReply<dtos::WorkflowResponseDTO>(opts, rewritten, PrintWorkflow);
}

// The link is stored on the hub channel and not on the workflow, so all channels are read and
// their externalWorkflowId compared. One match is unlinked, none is a success that changes
// nothing, and several are refused unless --hub-channel narrows them down.
Status RunWorkflowDeactivate(CLI::App& cmd, const std::vector<std::string>& args,
                             const WorkflowFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string workflow_id;
  TAMBLO_RETURN_IF_ERROR(
      api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &workflow_id));
  const bool chosen = FlagChanged(cmd, "hub-channel");
  std::string chosen_id;
  // A channel that cannot be resolved is an error here, unlike one that exists but does not run
  // the workflow, which ends as a success further down.
  if (chosen) {
    TAMBLO_RETURN_IF_ERROR(
        api->Resolve(client::APIPath({kHubChannels}), f.hub_channel, kHubChannelsHint, &chosen_id));
  }

  json::Value channels;
  TAMBLO_RETURN_IF_ERROR(api->GetList(client::APIPath({kHubChannels}), &channels));
  auto all = ReadReplyList<dtos::HubChannelDTO>(channels);
  std::vector<dtos::HubChannelDTO> matches;
  for (auto& c : all) {
    // Both filters compare IDs. If two channels run wf-1, both match; with --hub-channel naming
    // one of them, the second test leaves that one.
    if (c.ExternalWorkflowId != workflow_id) continue;
    if (chosen && c.ID != chosen_id) continue;
    // Moved out of all, whose elements must not be read after this loop.
    matches.push_back(std::move(c));
  }
  // Refused before anything is written. The message lists names and IDs, so the command can be
  // repeated with one of them.
  if (matches.size() > 1) {
    std::string names;
    for (const auto& c : matches) {
      if (!names.empty()) names += ", ";
      names += fmt::format("{} ({})", c.Name, c.ID);
    }
    return ExitError(errors::Errorf("workflow {} runs on {} hub channels: {}; pass --hub-channel "
                                    "to choose the one to stop",
                                    workflow_id, matches.size(), names),
                     2);
  }

  json::Value result = {{"workflowId", workflow_id}, {"deactivated", !matches.empty()}};
  // Starts as the chosen channel, so the result names it even when it does not run the workflow.
  // With neither a choice nor a match it stays empty, and hubChannelId is left out below.
  std::string channel_id = chosen_id;
  std::string channel_name;
  if (!matches.empty()) {
    channel_id = matches[0].ID;
    channel_name = matches[0].Name;
    // The whole hub channel goes back as read with the two members changed, so a change made to
    // it by someone else between the read and the write is overwritten.
    auto unlink = [](json::Value& channel) {
      channel["externalWorkflowId"] = "";
      channel["isEventAnalysisNotificationEnabled"] = false;
    };
    // An error returns from here, so the result that says deactivated is rendered only after the
    // write has succeeded.
    TAMBLO_RETURN_IF_ERROR(
        api->Update(client::APIPath({kHubChannels, channel_id}), unlink, nullptr));
  }
  if (!channel_id.empty()) result["hubChannelId"] = channel_id;
  if (!channel_name.empty()) result["hubChannelName"] = channel_name;
  return RenderResult(api->opts(), result, [&] {
    // Three endings: stopped, not running on the chosen channel, not running anywhere. The last
    // two succeed as well, so a script can repeat the command.
    if (!matches.empty()) {
      fmt::print(stdout, "Deactivated workflow {} on hub channel {} ({})\n", workflow_id,
                 channel_name, channel_id);
    } else if (chosen) {
      fmt::print(stdout, "Workflow {} is not running on hub channel {}; nothing to do\n",
                 workflow_id, f.hub_channel);
    } else {
      fmt::print(stdout, "Workflow {} is not running on any hub channel; nothing to do\n",
                 workflow_id);
    }
  });
}

Status RunWorkflowDelete(const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &id));
  // Asked after the lookup, so that the question shows the ID it is about, and before the request,
  // so that a refusal changes nothing.
  TAMBLO_RETURN_IF_ERROR(Confirm(
      api->opts(),
      fmt::format("Delete workflow {} and clear it from every hub channel running it?", id)));
  json::Value reply;
  TAMBLO_RETURN_IF_ERROR(api->Send("DELETE", client::APIPath({kWorkflows, id}), nullptr, &reply));
  return RenderReply<dtos::ResponseDTO>(api->opts(), reply, [](const dtos::ResponseDTO& r) {
    fmt::print(stdout, "{}\n", r.Message);
  });
}

Status RunWorkflowResults(const std::vector<std::string>& args, const WorkflowFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &id));
  json::Value page;
  // Reads one page of at most --size results; an empty --asset means no filter. JSON output gets
  // the page as received, while the table picks three columns from it.
  TAMBLO_RETURN_IF_ERROR(
      api->Send("GET", WorkflowResultsPath(id, f.asset, f.size), nullptr, &page));
  return RenderResult(api->opts(), page, [&] {
    constexpr auto kLine = "{:<38} {:<12} {}\n";
    fmt::print(stdout, kLine, "ASSET", "STATUS", "ANALYSIS");
    for (const auto& item : ListOf(page, "items")) {
      // The table says only whether an analysis is there, not what it holds.
      fmt::print(stdout, kLine, ResultAssetID(item), Str(item, "status"),
                 HasAnalysisResult(item) ? "ready" : "-");
    }
  });
}

// Draws the upload's progress line on a console, only when the text changes.
class UploadProgressLine {
 public:
  explicit UploadProgressLine(bool shown) : shown_(shown) {}
  ~UploadProgressLine() {
    // An empty last_ means that nothing was drawn, so no stray line feed appears. Otherwise the
    // open line is ended before other output follows.
    if (last_.empty()) return;
    fmt::print(ProcessTerminal().err, "\n");
    std::fflush(ProcessTerminal().err);
  }
  UploadProgressLine(const UploadProgressLine&) = delete;
  UploadProgressLine& operator=(const UploadProgressLine&) = delete;

  // The callback of the upload, or none when nothing is shown.
  client::UploadProgress Callback() {
    // The callback returned below holds this, so the object has to outlive the upload. A copy
    // would end the same line a second time, and copying is therefore deleted.
    if (!shown_) return {};
    return [this](int64_t sent, int64_t total) {
      // Without a known total there is no share to show. Returning before last_ changes also keeps
      // the destructor silent.
      if (total <= 0) return;
      std::string line = ProgressLine(sent, total);
      if (line == last_) return;
      last_ = std::move(line);
      fmt::print(ProcessTerminal().err, "{}", last_);
      std::fflush(ProcessTerminal().err);
    };
  }

 private:
  bool shown_;
  std::string last_;  // the line drawn last; empty before the first
};

// Uploads the file and, without --wait, prints the asset's reference and ends. With --wait it
// polls until an analysis, a failed result, a failed request or the deadline ends the loop. The
// loop only records which of them it was; the outcome is reported after the indicator is gone.
Status RunWorkflowRun(CLI::App& cmd, const std::vector<std::string>& args, const WorkflowFlags& f,
                      Clock& clock) {
  Duration timeout = kDefaultResultWait;
  // A malformed --timeout is refused before the session opens and the file is sent, even when
  // --wait is not given.
  if (FlagChanged(cmd, "timeout")) {
    auto d = text::ParseDuration(f.timeout);
    if (!d) {
      return UsageErrorf("invalid argument {} for {} flag: {}", text::Quote(f.timeout),
                         text::Quote("--timeout"), d.error());
    }
    timeout = *d;
  }
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  const GlobalOptions& opts = api->opts();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({kWorkflows}), args[0], kWorkflowsHint, &id));

  struct stat info {};
  // Found out locally, before the upload starts, and reported with exit status 6. The workflow was
  // looked up earlier, so an unknown workflow is reported first.
  if (::stat(f.file.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return ExitError(errors::Errorf("file {} not found or not a regular file", text::Quote(f.file)),
                     6);
  }
  json::Value uploaded;
  Status sent;
  {
    // DoUpload calls back into this object, so it has to live around the call. The end of the
    // block closes the drawn line before an error or a hint is printed.
    UploadProgressLine progress(ShowsProgress(opts));
    sent = api->client().DoUpload("POST", client::APIPath({kWorkflows, id, "analyze"}), "file",
                                  f.file, &uploaded, progress.Callback());
  }
  if (!sent) return sent.error();
  auto analysis = ReadReply<dtos::AnalyzeWorkflowResponseDTO>(uploaded);
  const std::string asset = analysis.AssetID;

  if (!f.wait) {
    // Quiet drops only the hint; the reference itself is still rendered.
    if (!opts.quiet) {
      fmt::print(stderr,
                 "Uploaded asset {}; analysis is asynchronous. Poll: tamblo workflow results {} "
                 "--asset {}\n",
                 asset, id, asset);
    }
    return RenderResult(opts, uploaded, [&] {
      PrintConfigKV(
          {{"assetId", asset}, {"sessionId", analysis.SessionID}, {"status", analysis.Status}});
    });
  }

  const std::string limit = text::FormatDuration(timeout);
  fmt::print(stderr, "Waiting for analysis of asset {} (timeout {})...\n", asset, limit);
  // Asks for the results of the asset just uploaded, so that an earlier run of the same workflow
  // is not taken for this one.
  const std::string poll_path = WorkflowResultsPath(id, asset, kResultPollPageSize);
  std::optional<json::Value> done;     // the first result that carries its analysis
  std::optional<std::string> failure;  // the message of a result reported failed
  std::optional<Error> poll_error;
  {
    WaitIndicator waiting(ProcessTerminal().err, "Waiting for the result", ShowsProgress(opts));
    const Time deadline = clock.Now() + timeout;
    // The deadline is tested only before a request. A timeout of 0 therefore sends none, and a
    // request or pause begun in time may end after the deadline.
    while (clock.Now() < deadline) {
      json::Value page;
      if (auto s = api->client().Do("GET", poll_path, nullptr, &page); !s) {
        // A failed request ends the wait at once and is not tried again.
        poll_error = s.error();
        break;
      }
      // An analysis anywhere in the page wins over a failed result beside it, because failures are
      // looked for only when this loop has found nothing.
      for (const auto& item : ListOf(page, "items")) {
        if (HasAnalysisResult(item)) {
          done = item;
          break;
        }
      }
      if (done) break;
      // Tests whether a failure exists, not its text, so one without a message ends the wait too;
      // it is reported below as "analysis failed".
      if ((failure = FirstFailedResult(page))) break;
      // Uses the same clock as the deadline, so a clock put in its place governs both.
      clock.Sleep(kResultPollInterval, Context::Background());
    }
  }
  // The loop stops at the first outcome, so at most one of the three is set. None set means that
  // the deadline passed.
  if (poll_error) return *poll_error;
  if (failure) {
    return ExitError(errors::Errorf("analysis for asset {} failed: {}", asset,
                                    failure->empty() ? "analysis failed" : *failure),
                     1);
  }
  if (!done) {
    return ExitError(errors::Errorf("analysis for asset {} did not complete within {} — retry with "
                                    "'tamblo workflow results {} --asset {}'",
                                    asset, limit, id, asset),
                     1);
  }
  // JSON output holds this one result and not the page it came in.
  return RenderResult(opts, *done, [&] {
    PrintConfigKV({{"assetId", ResultAssetID(*done)}, {"status", Str(*done, "status")}});
    fmt::print(stdout, "analysisResultJSON:\n");
    if (auto analysis = AnalysisText(*done)) fmt::print(stdout, "{}\n", *analysis);
  });
}

}  // namespace

// Folds each run of white space into one space, then cuts by characters and not by bytes. "a b  c
// d e" becomes "a b c d e" with 9 characters; with max 4 the cut falls at starts[3], which is 3,
// and the result is "a b…", 4 characters long.
std::string TruncateLine(std::string_view text, size_t max) {
  std::string line;
  for (std::string_view piece : Fields(text)) {
    if (!line.empty()) line += ' ';
    line += piece;
  }
  // The ellipsis takes one of the max places, hence the index max - 1 below. A max of 0 would make
  // that index wrap around; raised to 1, it leaves just the ellipsis of a longer text.
  if (max < 1) max = 1;
  std::vector<size_t> starts;  // the byte offset of every character
  // Advances by the decoded length, so the cut cannot fall inside a character: with é as two
  // bytes, "éa" has the offsets 0 and 2. The loop relies on DecodeRune reporting at least one
  // byte.
  for (size_t i = 0; i < line.size(); i += DecodeRune(std::string_view(line).substr(i)).second) {
    starts.push_back(i);
  }
  if (starts.size() <= max) return line;
  return line.substr(0, starts[max - 1]) + "…";
}

// The page is fixed at 1, so a caller sees at most page_size results. IDs are escaped, since a
// character such as & would otherwise start a new parameter. An empty asset_id leaves the filter
// out: "wf1", "" and 20 give a query of "?pageNumber=1&pageSize=20&workflowId=wf1".
std::string WorkflowResultsPath(std::string_view workflow_id, std::string_view asset_id,
                                int page_size) {
  std::string path = fmt::format("{}?pageNumber=1&pageSize={}&workflowId={}",
                                 client::APIPath({"results", "paged"}), page_size,
                                 platform::url::QueryEscape(workflow_id));
  if (!asset_id.empty()) path += "&assetId=" + platform::url::QueryEscape(asset_id);
  return path;
}

void RegisterWorkflowCommand(CommandTree& tree, Clock& clock) {
  // The options write into its members and the handlers read them. The handlers share ownership,
  // so it lives on after this function has returned.
  auto f = std::make_shared<WorkflowFlags>();
  // Assigned in place and not replaced by a new object, because the options are bound to the
  // members of this one. It puts the defaults back, so no value of an earlier execution is left.
  tree.OnExecute([f] { *f = WorkflowFlags{}; });
  // Turns a handler that takes the flags into a RunFunc. *f is read when the command runs and not
  // when it is registered, so the handler sees the parsed values.
  auto with_flags = [f](auto run) -> RunFunc {
    return [f, run](CLI::App& cmd, const std::vector<std::string>& args) {
      return run(cmd, args, *f);
    };
  };

  CLI::App& workflow =
      tree.Add(tree.Root(), {.name = "workflow", .short_text = "Manage AI analysis workflows"});

  CLI::App& create = tree.Add(
      workflow,
      {.name = "create",
       .short_text = "Create an AI workflow from a natural-language description",
       .long_text =
           "Creates a workflow: the backend generates a prompt+schema, creates it on the "
           "platform, and attaches it to a hub channel. If --hub-channel is omitted the backend "
           "picks the best-resolution channel without a workflow. The backend also creates an "
           "enabled push-notification webhook bound to the AI-generated trigger condition, so "
           "your Tamblo app is notified when the condition matches.",
       .example = "  tamblo workflow create --description \"when someone enters the room\"\n"
                  "  tamblo workflow create --description \"detect a delivery van\" "
                  "--hub-channel \"Front Door\"",
       .run = with_flags([](CLI::App&, const std::vector<std::string>&, const WorkflowFlags& fl) {
         return RunWorkflowCreate(fl);
       })});
  create
      .add_option("--description", f->description,
                  "Natural-language description of what to analyze (required)")
      ->required();
  create.add_option("--hub-channel", f->hub_channel,
                    "Hub channel ID or name to attach the workflow to (optional)");

  tree.Add(workflow,
           {.name = "list",
            .aliases = {"ls"},
            .short_text = "List all workflows",
            .example = "  tamblo workflow list\n  tamblo workflow list --json",
            .run = [](CLI::App&, const std::vector<std::string>&) { return RunWorkflowList(); }});

  tree.Add(workflow, {.name = "get",
                      .aliases = {"show"},
                      .short_text = "Get a workflow by ID or name",
                      .example = "  tamblo workflow get \"Room Entry\" --json",
                      .args = ExactArgs(1),
                      .run = [](CLI::App&, const std::vector<std::string>& args) {
                        return RunWorkflowGet(args);
                      }});

  CLI::App& update =
      tree.Add(workflow,
               {.name = "update",
                .short_text =
                    "Update a workflow's name or ingest settings, or run it on another hub channel",
                .example = "  tamblo workflow update \"Room Entry\" --name \"Entry v2\"\n"
                           "  tamblo workflow update wf-1 --hub-channel \"Front Door\" "
                           "--ingest-image=false",
                .args = ExactArgs(1),
                .run = with_flags(RunWorkflowUpdate)});
  update.add_option("--name", f->name, "New workflow name");
  update.add_option(
      "--hub-channel", f->hub_channel,
      "Also run the workflow on this hub channel (ID or name); channels already running it keep "
      "it");
  // RunWorkflowUpdate builds the same names, without the dashes, to ask whether a flag was given;
  // the two have to stay in step.
  for (size_t i = 0; i < 3; ++i) {
    update.add_flag(std::string("--ingest-") + kIngestKinds[i], f->ingest[i],
                    fmt::format("Enable/disable {} ingest", kIngestKinds[i]));
  }

  CLI::App& rewrite = tree.Add(
      workflow,
      {.name = "rewrite",
       .short_text = "Rewrite a workflow from a new natural-language description, keeping its id",
       .long_text =
           "Regenerates the workflow from a new description on the platform. The workflow keeps "
           "its id, so every hub channel running it keeps running it. Generation runs an LLM, so "
           "the request can take a couple of minutes, and the platform can refuse a description "
           "it cannot turn into an analysis.",
       .example = "  tamblo workflow rewrite \"Room Entry\" --description \"when my dog jumps on "
                  "the couch\"",
       .args = ExactArgs(1),
       .run = with_flags([](CLI::App&, const std::vector<std::string>& args,
                            const WorkflowFlags& fl) { return RunWorkflowRewrite(args, fl); })});
  rewrite
      .add_option("--description", f->description,
                  "New natural-language description of what to analyze (required)")
      ->required();

  CLI::App& deactivate = tree.Add(
      workflow,
      {.name = "deactivate",
       .short_text = "Stop a hub channel running a workflow, keeping the workflow",
       .long_text =
           "Unlinks the workflow from the hub channel running it and turns that channel's AI "
           "notifications off. A workflow can run on several hub channels; then --hub-channel is "
           "required and only that channel is stopped. The workflow itself is kept; run it again "
           "with 'tamblo workflow update <id|name> --hub-channel <id|name>'. If no hub channel "
           "runs the workflow, or the --hub-channel one does not, nothing changes and the "
           "command still succeeds.",
       .example = "  tamblo workflow deactivate \"Room Entry\" --json\n"
                  "  tamblo workflow deactivate \"Room Entry\" --hub-channel \"Front Door\"",
       .args = ExactArgs(1),
       .run = with_flags(RunWorkflowDeactivate)});
  // Not marked as required, because one channel running the workflow needs no choice.
  // RunWorkflowDeactivate asks for it when there are several.
  deactivate.add_option(
      "--hub-channel", f->hub_channel,
      "Hub channel (ID or name) to stop; required when the workflow runs on several");

  tree.Add(workflow,
           {.name = "delete",
            .aliases = {"rm", "remove"},
            .short_text = "Delete a workflow (clears it from every hub channel running it)",
            .example = "  tamblo workflow delete \"Room Entry\" --yes",
            .args = ExactArgs(1),
            .run = [](CLI::App&, const std::vector<std::string>& args) {
              return RunWorkflowDelete(args);
            }});

  CLI::App& results = tree.Add(
      workflow,
      {.name = "results",
       .short_text = "List analysis results for a workflow (poll for AnalysisResultJSON)",
       .example = "  tamblo workflow results \"Room Entry\" --json\n"
                  "  tamblo workflow results wf-1 --asset 550e8400-e29b-41d4-a716-446655440000 "
                  "--json",
       .args = ExactArgs(1),
       .run = with_flags([](CLI::App&, const std::vector<std::string>& args,
                            const WorkflowFlags& fl) { return RunWorkflowResults(args, fl); })});
  results.add_option("--asset", f->asset, "Filter results to a single asset ID");
  // default_str sets only the text that the help shows; the value itself comes from WorkflowFlags,
  // so the two have to be changed together.
  results.add_option("--size", f->size, "Page size")->default_str("20");

  CLI::App& run = tree.Add(
      workflow,
      {.name = "run",
       .short_text = "Analyze a local file against a workflow (no camera required)",
       .long_text = "Uploads a local video/image via the daemon, executes the workflow against "
                    "it, and returns the asset reference. With --wait, polls results until "
                    "AnalysisResultJSON is populated.",
       .example = "  tamblo workflow run \"Room Entry\" --file ./doorbell.mp4 --json\n"
                  "  tamblo workflow run wf-1 --file ./frame.jpg --wait --timeout 3m --json",
       .args = ExactArgs(1),
       .run = with_flags(
           [&clock](CLI::App& cmd, const std::vector<std::string>& args, const WorkflowFlags& fl) {
             // The clock is held by reference, so the caller has to keep it alive for as long as
             // the tree can run this command.
             return RunWorkflowRun(cmd, args, fl, clock);
           })});
  run.add_option("--file", f->file, "Path to the local video/image file to analyze (required)")
      ->required();
  run.add_flag("--wait", f->wait, "Poll until the analysis result is available");
  run.add_option("--timeout", f->timeout, "Max time to wait with --wait")
      ->default_str(text::FormatDuration(kDefaultResultWait));
}

}  // namespace tamblo::cli
