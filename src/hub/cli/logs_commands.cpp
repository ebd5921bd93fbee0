/*
 * Sends the user's note to the daemon in one request and renders the answer as text or JSON.
 * RegisterLogsCommand binds the flag to a shared struct, and RunLogsUpload reads that struct when
 * the command runs. A failed client setup or request returns its error before anything is printed.
 */
#include "hub/cli/logs_commands.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/api/dtos/dtos.h"
#include "hub/cli/client/files.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"

namespace tamblo::cli {
namespace {

struct LogsUploadFlags {
  std::string note;
};

Status RunLogsUpload(const LogsUploadFlags& f) {
  GlobalOptions opts = GlobalOpts();
  auto files = utils::NewFileManager();
  auto c = NewClient(*files, client::LoadToken(*files), opts);
  if (!c) return c.error();
  c->Timeout = kLogsUploadTimeout;
  // The daemon records the trigger "cli" and ends the upload when this request goes away.
  c->Headers = {{"X-Tamblo-Client", "cli"}};

  // The note is sent even when empty, as {"note":""}.
  json::Value body = {{"note", f.note}};
  json::Value reply;
  if (auto s = c->Do("POST", client::APIPath({"support", "logs"}), &body, &reply); !s) {
    return s.error();
  }

  // The result is rebuilt from the typed reply, so --json shows just these two members whatever
  // else the daemon sends.
  auto report = ReadReply<api::dtos::ReportLogsResponseDTO>(reply);
  json::Value result = {{"reference", report.Reference}, {"sizeBytes", report.SizeBytes}};
  return RenderResult(opts, result, [&] {
    // A megabyte is 1048576 bytes here: 1572864 bytes print as 1.5 MB.
    fmt::print("Logs uploaded ({:.1f} MB).\nReference: {}\n",
               static_cast<double>(report.SizeBytes) / 1048576.0, report.Reference);
  });
}

}  // namespace

void RegisterLogsCommand(CommandTree& tree) {
  CLI::App& logs = tree.Add(tree.Root(), {.name = "logs", .short_text = "Work with hub logs"});
  // The option keeps a reference into this struct, and the two lambdas keep it alive after this
  // function returns.
  auto upload = std::make_shared<LogsUploadFlags>();
  // Resets in place, so a tree executed twice does not carry over an earlier note and the option's
  // reference stays valid.
  tree.OnExecute([upload] { *upload = LogsUploadFlags{}; });
  CLI::App& upload_cmd = tree.Add(
      logs,
      {.name = "upload",
       .short_text = "Upload hub logs and database to Tamblo support",
       .long_text =
           "Bundles the hub's log files (newest first, up to 50 MB) and a snapshot of its\n"
           "database (including camera credentials) and uploads them to Tamblo cloud.\n"
           "Prints a reference to give to support. The hub must be signed in to Tamblo cloud.",
       .example = "  tamblo logs upload\n"
                  "  tamblo logs upload --note \"camera 3 drops at night\" --json",
       .run = [upload](CLI::App&, const std::vector<std::string>&) {
         return RunLogsUpload(*upload);
       }});
  upload_cmd.add_option("--note", upload->note,
                        "describe the problem (sent with the logs, max 4000 characters)");
}

}  // namespace tamblo::cli
