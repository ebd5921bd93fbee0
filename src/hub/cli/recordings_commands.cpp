/*
 * Implements the `recordings` commands: each run function opens a session with the daemon, sends
 * its requests and hands one JSON result to the renderer, together with a function that prints the
 * plain text form. Listing resolves names to IDs first, then collects pages and filters them here.
 * Downloading asks the daemon for a URL and fetches that with a separate client. Flag values live
 * in structs shared between the option parser and the run functions, and are reset before each
 * execution of the tree.
 */
#include "hub/cli/recordings_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "hub/api/dtos/dtos.h"
#include "hub/cli/cameras.h"
#include "hub/cli/client/path.h"
#include "platform/httpclient/stream.h"
#include "hub/cli/helpers.h"
#include "hub/config/config.h"
#include "platform/url/url.h"

namespace tamblo::cli {
namespace {

// The commands named in the error when a typed name matches nothing, so the user can look up the
// right one.
constexpr char kHubChannelsHint[] = "tamblo hub channels list";
constexpr char kWorkflowsHint[] = "tamblo workflow list";
// With --all every page is asked for with this many rows.
constexpr int64_t kAllPageSize = 100;

// The options write straight into these members. The initial values are the defaults in force, so
// "1" and "20" in the help texts have to follow them.
struct ListFlags {
  int64_t page = 1;
  int64_t size = 20;
  bool all = false;
  std::string hub_channel;
  std::string workflow;
  std::string from;
  std::string to;
  std::string contains;
};

// An empty output means the asset ID followed by ".bin" in the current folder.
struct DownloadFlags {
  std::string output;
};

// obj[key], or null when obj is no object or lacks key.
json::Value Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json::Value() : *it;
}

// s padded with blanks to width characters (as a printf "%-<width>s" pads: by code points,
// never cut).
std::string PadRight(std::string_view s, size_t width) {
  // Counts sequences, not bytes: "Tür" has 4 bytes but 3 characters, so a width of 10 adds 7
  // blanks. A byte that starts no valid sequence counts as one character, which also keeps the
  // loop moving forward.
  size_t chars = 0;
  for (std::string_view rest = s; !rest.empty(); ++chars) {
    size_t n = json::UTF8SequenceLength(rest);
    rest.remove_prefix(n == 0 ? 1 : n);
  }
  std::string out(s);
  // The test comes before the subtraction because both numbers are unsigned: a longer text would
  // otherwise wrap around to a huge count.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The ASSET column: the first asset ID, or "-".
std::string AssetOf(const json::Value& recording) {
  json::Value ids = Member(recording, "assetIds");
  // The order matters: ids[0] may be looked at only once ids is known to be an array with an
  // element.
  if (!ids.is_array() || ids.empty() || !ids[0].is_string()) return "-";
  return ids[0].get<std::string>();
}

// Escaping keeps the ID a single query value: "a b&c=d" travels as "a+b%26c%3Dd" and cannot add a
// parameter.
std::string DownloadURLPath(std::string_view asset_id) {
  return client::APIPath({"assets", "download-url"}) +
         "?assetId=" + platform::url::QueryEscape(asset_id);
}

// Names are resolved before the first results request, so an unknown or ambiguous one ends the
// command early. Nothing is printed until the last page has arrived; an error on a later page thus
// leaves standard output empty.
Status RunRecordingsList(const ListFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  RecordingsQuery query{.page_number = f.all ? 1 : f.page,
                        .page_size = f.all ? kAllPageSize : f.size,
                        .from = f.from,
                        .to = f.to};
  if (!f.hub_channel.empty()) {
    TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({"hub-channels"}), f.hub_channel,
                                        kHubChannelsHint, &query.hub_channel_id));
  }
  if (!f.workflow.empty()) {
    TAMBLO_RETURN_IF_ERROR(api->Resolve(client::APIPath({"workflows"}), f.workflow, kWorkflowsHint,
                                        &query.workflow_id));
  }

  json::Value kept = json::Value::array();
  json::Value page;
  for (;;) {
    // Declared outside the loop because the last reply is needed after it, for the totals and page
    // fields.
    page = nullptr;
    TAMBLO_RETURN_IF_ERROR(api->Send("GET", RecordingsListPath(query), nullptr, &page));
    json::Value items = Member(page, "items");
    // A reply whose "items" is missing or no array counts as an empty page, not as an error.
    for (const auto& item : items.is_array() ? items : json::Value::array()) {
      if (item.is_object() && MatchesContains(item, f.contains)) kept.push_back(item);
    }
    if (!f.all) break;
    // The page count is read anew from each reply. A missing or non-numeric one counts as 1 and
    // ends the walk; 3.7 counts as 3, so the walk stops after page 3. Comparing as doubles avoids
    // converting a count too large for an integer.
    json::Value total_pages = Member(page, "totalPages");
    double last = total_pages.is_number() ? std::trunc(total_pages.get<double>()) : 1;
    if (static_cast<double>(query.page_number) >= last) break;
    ++query.page_number;
  }

  // The count of rows kept is the right total for --all, and for one page that was filtered.
  json::Value result = {{"items", kept}, {"totalItems", kept.size()}};
  if (!f.all) {
    json::Value total = Member(page, "totalItems");
    // The reply's total covers all pages but knows nothing of --contains. With 57 recordings and
    // one matching row on the page, the result says 1; without the filter it says 57.
    if (!total.is_null() && f.contains.empty()) result["totalItems"] = total;
    // Only a single page has these fields. One the reply lacks becomes null, so the keys are
    // present in any case.
    for (const char* key : {"pageNumber", "pageSize", "totalPages"}) {
      result[key] = Member(page, key);
    }
  }
  return RenderResult(api->opts(), client::SortKeys(result), [&] {
    if (kept.empty()) {
      fmt::print(stdout, "No recordings.\n");
      return;
    }
    // A text longer than its column pushes the rest of its row to the right. The last column is
    // not padded, so lines end without blanks.
    auto line = [](std::string_view when, std::string_view name, std::string_view status,
                   std::string_view asset, std::string_view analysis) {
      fmt::print(stdout, "{} {} {} {} {}\n", PadRight(when, 20), PadRight(name, 24),
                 PadRight(status, 10), PadRight(asset, 38), analysis);
    };
    line("WHEN", "NAME", "STATUS", "ASSET", "ANALYSIS");
    // Taken once, so that all rows are aged against the same moment.
    auto now = std::chrono::system_clock::now();
    for (const auto& r : kept) {
      line(HumanAgo(Member(r, "time"), now), Str(r, "name"), Str(r, "status"), AssetOf(r),
           HasAnalysisResult(r) ? "ready" : "-");
    }
  });
}

// The presigned URL of asset_id.
Result<std::string> FetchDownloadURL(const ApiSession& api, const std::string& asset_id) {
  // The daemon answers with the bare URL as text, not with JSON.
  return api.client().DoText("GET", DownloadURLPath(asset_id));
}

Status RunRecordingsURL(const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  const std::string& asset_id = args[0];
  auto url = FetchDownloadURL(*api, asset_id);
  if (!url) return url.error();
  json::Value result = {{"assetId", asset_id}, {"url", *url}};
  return RenderResult(api->opts(), result, [&] { fmt::print(stdout, "{}\n", *url); });
}

// The steps are ordered so that a refusal is cheap: the destination is checked before the daemon
// is asked, and the URL is fetched before anything is announced.
Status RunRecordingsDownload(const DownloadFlags& f, const std::vector<std::string>& args) {
  GlobalOptions opts = GlobalOpts();
  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  const std::string& asset_id = args[0];
  const std::string dest = f.output.empty() ? asset_id + ".bin" : f.output;
  struct stat st {};
  // Anything of that name counts as existing, a folder included.
  if (::stat(dest.c_str(), &st) == 0 && !opts.yes) {
    return ExitError(
        errors::Errorf("{} already exists — pass --yes to overwrite", text::Quote(dest)), 6);
  }
  auto url = FetchDownloadURL(*api, asset_id);
  if (!url) return url.error();

  if (!opts.quiet) fmt::print(stderr, "Downloading {} -> {}\n", asset_id, dest);
  // A client of its own: the URL carries its own authorisation, and the transfer may take
  // longer than any request to the daemon. The address is the cloud's, so the cloud's
  // authorities setting applies to it as it does to the daemon.
  std::shared_ptr<client::StreamClient> http =
      client::NewStreamClient(config::CloudCAFileFromEnvironment());
  // The limit starts here, so the time spent asking the daemon for the URL does not count against
  // it.
  auto [ctx, cancel] = Context::Background().WithTimeout(kRecordingDownloadTimeout);
  Status done = DownloadWithProgress(ctx, *http, *url, dest);
  cancel();
  if (!done) {
    // Every failure of the transfer exits with 1, whatever its cause; a failure to get the URL has
    // kept its own code above.
    return ExitError(errors::Wrap(done.error(), "download failed"), 1);
  }
  // Ends the progress line, so that what follows starts on a line of its own.
  if (!opts.quiet) fmt::print(stderr, "\n");

  // The size is read back from the file on disk, and is 0 if that lookup fails.
  int64_t bytes = ::stat(dest.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  json::Value result = {{"assetId", asset_id}, {"bytes", bytes}, {"path", dest}};
  return RenderResult(opts, result,
                      [&] { fmt::print(stdout, "Saved {} ({})\n", dest, HumanBytes(bytes)); });
}

Status RunRecordingsDelete(const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  const std::string& asset_id = args[0];
  // Without consent the macro returns from here, before the DELETE is sent.
  TAMBLO_RETURN_IF_ERROR(Confirm(
      api->opts(), fmt::format("Delete recording asset {}? This cannot be undone.", asset_id)));
  json::Value reply;
  TAMBLO_RETURN_IF_ERROR(
      api->Send("DELETE", client::APIPath({"assets", asset_id}), nullptr, &reply));
  return RenderReply<api::dtos::ResponseDTO>(
      api->opts(), reply,
      [](const api::dtos::ResponseDTO& r) { fmt::print(stdout, "{}\n", r.Message); });
}

}  // namespace

std::string RecordingsListPath(const RecordingsQuery& q) {
  platform::url::Values v;
  v.Set("pageNumber", std::to_string(q.page_number));
  v.Set("pageSize", std::to_string(q.page_size));
  // The pairs hold pointers to the members of q, so no text is copied before it is known to be
  // needed. The two page numbers are set above in any case.
  for (auto [key, value] :
       {std::pair{"hubChannelId", &q.hub_channel_id}, std::pair{"workflowId", &q.workflow_id},
        std::pair{"dateFrom", &q.from}, std::pair{"dateTo", &q.to}}) {
    if (!value->empty()) v.Set(key, *value);
  }
  return client::APIPath({"results", "paged"}) + "?" + v.Encode();
}

bool MatchesContains(const json::Value& recording, std::string_view needle) {
  if (needle.empty()) return true;
  std::string text = text::ToLowerUnicode(json::Marshal(client::SortKeys(recording)));
  return text.find(text::ToLowerUnicode(needle)) != std::string::npos;
}

std::string HumanAgo(const json::Value& time, std::chrono::system_clock::time_point now) {
  // Written as a negated comparison so that a value that is not a number at all (NaN) would also
  // give "-".
  if (!time.is_number() || !(time.get<double>() > 0)) return "-";
  using std::chrono::duration_cast;
  auto at = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<int64_t>(time.get<double>())));
  auto age = now - at;
  // A time in the future has a negative age and is caught here, before any unit is computed.
  if (age < std::chrono::minutes(1)) return "just now";
  if (age < std::chrono::hours(1)) {
    return fmt::format("{}m ago", duration_cast<std::chrono::minutes>(age).count());
  }
  if (age >= std::chrono::hours(24)) {
    // Hours are divided as integers: 47 h 59 min gives 47 / 24 = 1, hence "1d ago".
    return fmt::format("{}d ago", duration_cast<std::chrono::hours>(age).count() / 24);
  }
  return fmt::format("{}h ago", duration_cast<std::chrono::hours>(age).count());
}

void RegisterRecordingsCommand(CommandTree& tree) {
  CLI::App& recordings = tree.Add(
      tree.Root(), {.name = "recordings", .short_text = "Browse, download, and delete recordings"});
  // The options keep references into these structs long after this function has returned. The
  // functions stored in the tree hold the shared pointers and so keep the structs alive.
  auto list = std::make_shared<ListFlags>();
  auto download = std::make_shared<DownloadFlags>();
  // One tree can execute several command lines, and the parser writes only the options it is
  // given. Without the reset an --all from one run would still be set in the next.
  tree.OnExecute([list, download] {
    *list = ListFlags{};
    *download = DownloadFlags{};
  });

  CLI::App& list_cmd = tree.Add(
      recordings,
      {.name = "list",
       .aliases = {"ls"},
       .short_text = "List recordings (analysis results) for the current hub",
       .long_text = "Lists recordings from GET /results/paged. --contains filters the fetched rows "
                    "client-side (the backend has no substring filter); combine with --all for a "
                    "full scan.",
       .example = "  tamblo recordings list\n"
                  "  tamblo recordings list --hub-channel \"Front Door\" --from 2026-01-01 --json\n"
                  "  tamblo recordings list --all --contains \"van\" --json",
       .run = [list](CLI::App&, const std::vector<std::string>&) {
         return RunRecordingsList(*list);
       }});
  list_cmd.add_option("--page", list->page, "Page number (1-based)")->default_str("1");
  list_cmd.add_option("--size", list->size, "Page size")->default_str("20");
  list_cmd.add_flag("--all", list->all, "Auto-paginate and return every recording");
  list_cmd.add_option(
      "--hub-channel", list->hub_channel,
      "Filter by the hub channel's workflow (ID or name); includes every hub channel running it");
  list_cmd.add_option("--workflow", list->workflow, "Filter by workflow (ID or name)");
  list_cmd.add_option("--from", list->from,
                      "Filter from date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')");
  list_cmd.add_option("--to", list->to, "Filter to date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')");
  list_cmd.add_option("--contains", list->contains,
                      "Client-side substring filter over each row's fields");

  // ExactArgs(1) is what allows the run function to read args[0] unchecked; the same holds for
  // download and delete.
  tree.Add(recordings,
           {.name = "url",
            .short_text = "Print a presigned download URL for a recording asset",
            .long_text = "Resolves GET /assets/download-url for the given asset ID. The asset ID "
                         "comes from the ASSET column of 'recordings list'.",
            .example = "  tamblo recordings url 550e8400-e29b-41d4-a716-446655440000\n"
                       "  tamblo recordings url <assetId> --json",
            .args = ExactArgs(1),
            .run = [](CLI::App&, const std::vector<std::string>& args) {
              return RunRecordingsURL(args);
            }});

  CLI::App& download_cmd = tree.Add(
      recordings,
      {.name = "download",
       .short_text = "Download a recording asset to a local file",
       .long_text = "Fetches the presigned URL then streams the file to disk (progress on stderr). "
                    "Refuses to overwrite an existing file unless --yes is set.",
       .example = "  tamblo recordings download <assetId> -o ./clip.mp4\n"
                  "  tamblo recordings download <assetId> -o ./clip.mp4 --yes --json",
       .args = ExactArgs(1),
       .run = [download](CLI::App&, const std::vector<std::string>& args) {
         return RunRecordingsDownload(*download, args);
       }});
  // For this command -o names a file; for the others it chooses the output format.
  download_cmd.add_option("-o,--output", download->output,
                          "Destination path (default <assetId>.bin)");

  tree.Add(recordings,
           {.name = "delete",
            .aliases = {"rm", "remove"},
            .short_text = "Delete a recording asset",
            .long_text = "Deletes the asset on the platform via DELETE /assets/:assetId. "
                         "Irreversible; confirms unless --yes.",
            .example = "  tamblo recordings delete <assetId> --yes",
            .args = ExactArgs(1),
            .run = [](CLI::App&, const std::vector<std::string>& args) {
              return RunRecordingsDelete(args);
            }});
}

}  // namespace tamblo::cli
