// Diagnostics archives and crash reports.
//
// The diagnostics service packs the hub's newest log files, a copy of its database without any
// secret in it (database::WriteScrubbedCopy) and a small report record into one zip archive and
// uploads it through a presigned address of the cloud, when a user asks for it (Report) or after
// a crash. Crashes are found in crash.log: ScanForCrash, run once at start-up, reads what was
// appended since the previous scan and marks a report pending when it meets a crash marker;
// UploadPendingCrashReport, run by the crash-report job, uploads a pending report at most once a
// day and tries again at most once an hour. The progress of both is kept in the state file
// kCrashStateFile beside crash.log, replaced by a rename so that a reader never sees half of it.
//
//   auto diagnostics = services::NewLogReportService({.log_dir = logs, .db = db, ...});
//   TAMBLO_ASSIGN_OR_RETURN(services::LogReportResult r,
//                           diagnostics->Report(ctx, services::kLogReportTriggerUser, note));
//
// An archive lives in a folder of its own in the temporary folder ("tamblo-logs-" and a random
// suffix, owner-only), from which it is streamed to the upload; the folder is removed when the
// report ends, whatever its outcome. The archive never holds a whole file in memory.
//
// Report runs one report at a time: a second caller gets ErrReportInProgress at once. The
// service is safe to use from any thread. Log tag "log_report".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/buildinfo/platform.h"
#include "hub/clients/core_clients.h"
#include "hub/database/db.h"
#include "hub/services/hub_services.h"

namespace tamblo::services {

// "a log report is already being uploaded"
inline const Error ErrReportInProgress = errors::New("a log report is already being uploaded");

// Why an archive is made.
inline constexpr std::string_view kLogReportTriggerUser = "user";
inline constexpr std::string_view kLogReportTriggerCLI = "cli";
inline constexpr std::string_view kLogReportTriggerCrash = "crash";

// The most bytes of log files an archive takes (50 MiB), newest first.
inline constexpr int64_t kLogBundleBudget = 52428800;
// The most characters of the user's note that go into an archive.
inline constexpr size_t kMaxReportNoteCharacters = 4000;
// The crash scan's state file in the log folder.
inline constexpr char kCrashStateFile[] = ".crash-report-state.json";

// An uploaded archive.
struct LogReportResult {
  std::string Reference;  // the archive's object key in storage
  int64_t SizeBytes = 0;
};

// The report record of an archive ("report.json").
struct LogReportMetadata {
  Time ReportedAt;      // when the archive was started, written in UTC
  std::string Trigger;  // kLogReportTrigger...
  std::string Note;     // left out when empty
  std::string Version;
  std::string CommitSHA;
  std::string Environment;
  std::string OS = buildinfo::kOS;
  std::string Arch = buildinfo::kArch;
  std::string InstallationID;
};

// Writes a copy of the database to a target path that does not exist yet.
using SnapshotFunc = std::function<Status(const Context& ctx, const std::string& target)>;

// What BuildLogBundle packs.
struct LogBundleOptions {
  std::string log_dir;
  int64_t log_budget = kLogBundleBudget;
  LogReportMetadata metadata;
  // Makes "database/default.db"; its error goes into "database/snapshot-error.txt" instead.
  // None: no database entry.
  SnapshotFunc snapshot;
  // Where the archive's folder is made; empty: the system's temporary folder.
  std::string temp_dir;
};

// Builds "logs.zip" in a new folder and returns its path: "report.json", the newest app* and
// crash* log files (".log", ".log.gz") within the budget ("logs/<name>"; a plain file larger
// than what is left goes in as its tail, a compressed one is skipped), and the database entry.
// On failure the folder is removed again.
Result<std::string> BuildLogBundle(const Context& ctx, const LogBundleOptions& options);

// The object key a presigned upload address names: its path without the leading "/", and
// without the bucket segment when the address is path-style on the object store's host. Empty
// when the address does not parse.
std::string ObjectKeyFromURL(std::string_view url);

// The diagnostics service: the shell's crash-report operations and the report of the local
// API's support route.
class DiagnosticsService : public LogReportService {
 public:
  // Builds and uploads one archive (trigger kLogReportTrigger..., note as typed). Fails at once
  // with ErrReportInProgress while another report runs; clients::ErrNotSignedIn without cloud
  // credentials; the errors of registration and of the logs client (which keep
  // clients::ErrNotSignedIn and clients::ErrInstallationNotRegistered recognisable).
  virtual Result<LogReportResult> Report(const Context& ctx, std::string_view trigger,
                                         const std::string& note) = 0;
};

struct LogReportDeps {
  std::string log_dir;
  database::DB db;  // empty: the archive says "database not available"
  std::shared_ptr<InstallationService> installations;
  std::shared_ptr<clients::LogsClient> uploader;
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;  // may be null
  // Whether the token store holds a cloud access token; empty counts as true.
  std::function<bool()> has_cloud_credentials;
  Clock* clock = nullptr;  // SystemClock() when null
  std::string temp_dir;    // where archives are built; empty: the system's temporary folder
};

std::shared_ptr<DiagnosticsService> NewLogReportService(LogReportDeps deps);

}  // namespace tamblo::services
