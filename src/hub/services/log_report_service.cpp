/*
 * Finds crash reports in the crash log and uploads archives of logs, metadata and a scrubbed
 * database copy. A scan reads what was added to the log and notes a find in a small state file;
 * the pending upload reads that file, applies its time limits and then makes an ordinary report. A
 * report registers the installation, asks for an upload address, builds the archive in a temporary
 * directory, uploads it and removes the directory. One mutex admits a single report at a time,
 * while scan and upload share what they know through the state file alone.
 */
#include "hub/services/log_report_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/database/scrubbed_copy.h"
#include "hub/logger/crash.h"
#include "hub/logger/logger.h"
#include "platform/url/url.h"

namespace tamblo::services {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTag = "log_report";
constexpr char kCrashLogName[] = "crash.log";
// Presigned addresses on this host (and not below a bucket's name) are path-style: the first
// segment of their path names the bucket.
constexpr std::string_view kObjectStoreHostSuffix = "s3.amazonaws.com";
// The longest line the crash scan reads.
constexpr size_t kMaxCrashLine = 1 << 20;
// Least time between two successful automatic uploads. Reports made through Report directly are
// not counted, since they leave the state file alone.
constexpr auto kAutoUploadInterval = std::chrono::hours(24);
// Least time between two automatic attempts, counted from the end of the last one whether it
// failed or not.
constexpr auto kAutoAttemptInterval = std::chrono::hours(1);
constexpr std::string_view kNeverText = "0001-01-01T00:00:00Z";

// ---- the archive ----

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsBundledLogName(std::string_view name) {
  return (HasPrefix(name, "app") || HasPrefix(name, "crash")) &&
         (HasSuffix(name, ".log") || HasSuffix(name, ".log.gz"));
}

struct LogCandidate {
  std::string name;
  std::string path;
  int64_t size = 0;
  stdfs::file_time_type mod;
};

std::string EncodeMetadata(const LogReportMetadata& m) {
  nlohmann::ordered_json j;
  j["reportedAt"] = text::FormatRFC3339UTC(m.ReportedAt);
  j["trigger"] = m.Trigger;
  // An empty note leaves the key out altogether instead of writing an empty string.
  if (!m.Note.empty()) j["note"] = m.Note;
  j["version"] = m.Version;
  j["commitSHA"] = m.CommitSHA;
  j["environment"] = m.Environment;
  j["os"] = m.OS;
  j["arch"] = m.Arch;
  j["installationId"] = m.InstallationID;
  // A note may hold bytes that are not valid UTF-8. The replace handler substitutes them, where
  // the default one would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Call this while the archive is still open, since the message belongs to it.
Error ZipError(zip_t* za) { return errors::New(zip_strerror(za)); }

// An archive being written: entries are added as sources that libzip reads when it finishes,
// from the files themselves, so no file is ever held in memory.
class ZipWriter {
 public:
  ZipWriter(zip_t* za, const Context& ctx) : za_(za), ctx_(ctx) {
    // libzip keeps this pointer for its callback, so the writer must stay at one address; that is
    // also why copying is deleted.
    zip_register_cancel_callback_with_state(za_, &ZipWriter::Cancelled, nullptr, this);
  }
  // Covers the early returns and a failed Finish: the archive is then dropped without being
  // written.
  ~ZipWriter() {
    if (za_ != nullptr) zip_discard(za_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds length bytes of the file at path from offset on (to its end when length is 0), with
  // the current time as its modification time.
  Status AddFile(std::string_view entry, const std::string& path, int64_t offset, int64_t length,
                 bool compress) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      return errors::Errorf("open {}: {}", entry, fs::SysError("open", path, errno));
    }
    // libzip takes -1 as "up to the end of the file", so a length of 0 is turned into that.
    zip_source_t* source =
        zip_source_filep(za_, file, static_cast<zip_uint64_t>(offset), length > 0 ? length : -1);
    // Until a source exists the file must be closed here. Afterwards the source owns it and closes
    // it when it is freed, be that by the archive or by Add after a failure.
    if (source == nullptr) {
      std::fclose(file);
      return errors::Errorf("add {}: {}", entry, ZipError(za_));
    }
    TAMBLO_ASSIGN_OR_RETURN(zip_int64_t index, Add(entry, source));
    zip_file_set_mtime(za_, static_cast<zip_uint64_t>(index), std::time(nullptr), 0);
    // Has to come after Add, which sets deflate on every entry; this puts back plain storage for
    // data that is already compressed.
    if (!compress) zip_set_file_compression(za_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    return OkStatus();
  }

  // Adds bytes, deflated.
  Status AddBytes(std::string_view entry, std::string bytes) {
    auto& kept = buffers_.emplace_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (source == nullptr) return errors::Errorf("add {}: {}", entry, ZipError(za_));
    TAMBLO_RETURN_IF_ERROR(Add(entry, source));
    return OkStatus();
  }

  // Writes the archive out and closes it.
  Status Finish() {
    // The real work happens in this call: libzip reads the sources, compresses them and writes the
    // file. A cancelled context surfaces as a libzip error too, so the context's own error is
    // preferred as the cause.
    if (zip_close(za_) != 0) {
      Error err = ctx_.Done() ? ctx_.Err().error() : ZipError(za_);
      return errors::Errorf("finalize zip: {}", err);
    }
    // A successful zip_close has freed the archive, so the destructor must not discard it again.
    // After a failure the pointer stays set and the destructor cleans up.
    za_ = nullptr;
    return OkStatus();
  }

 private:
  Result<zip_int64_t> Add(std::string_view entry, zip_source_t* source) {
    // The overwrite flag makes a second entry of the same name replace the first instead of
    // failing.
    zip_int64_t index =
        zip_file_add(za_, std::string(entry).c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // The archive takes over the source only on success; after a failure it is still ours to free.
    if (index < 0) {
      zip_source_free(source);
      return errors::Errorf("add {}: {}", entry, ZipError(za_));
    }
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    return index;
  }

  // libzip asks this while it writes the archive; any value but 0 makes zip_close stop and fail.
  static int Cancelled(zip_t*, void* self) {
    return static_cast<ZipWriter*>(self)->ctx_.Done() ? 1 : 0;
  }

  zip_t* za_;
  // Held by reference, so the context must outlive the writer.
  const Context& ctx_;
  std::vector<std::string> buffers_;  // the bytes of AddBytes, read when the archive finishes
};

// The log files of log_dir that go into an archive, newest first.
Result<std::vector<LogCandidate>> ListLogCandidates(const std::string& log_dir) {
  std::vector<LogCandidate> out;
  std::error_code ec;
  stdfs::directory_iterator it(log_dir, ec);
  // A missing directory gives an empty list, not an error: the archive is then made without logs.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return errors::Errorf("read log dir {}: {}", log_dir, ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return errors::Errorf("read log dir {}: {}", log_dir, ec.message());
    const std::string name = it->path().filename().string();
    std::error_code e;
    // Logs can be rotated away while the directory is read, so a file whose size or time cannot be
    // had is skipped and does not fail the report.
    if (it->is_directory(e) || !IsBundledLogName(name)) continue;
    auto size = it->file_size(e);
    if (e) continue;
    auto mod = it->last_write_time(e);
    if (e) continue;
    out.push_back({name, it->path().string(), static_cast<int64_t>(size), mod});
  }
  // Newest first matters because the budget is spent in this order, so the oldest logs are the
  // ones cut or left out. Files with equal times keep the order in which they were listed.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogCandidate& a, const LogCandidate& b) { return a.mod > b.mod; });
  return out;
}

// The budget counts bytes of the files as they lie on disk, not of the finished archive. With a
// budget of 10 MB and logs of 6, 5 and 3 MB, newest first and none compressed, the first goes in
// whole, the second gives its last 4 MB and the third is left out.
Status AddLogFiles(const Context& ctx, ZipWriter& zip, const std::string& log_dir, int64_t budget) {
  TAMBLO_ASSIGN_OR_RETURN(std::vector<LogCandidate> candidates, ListLogCandidates(log_dir));
  for (const LogCandidate& c : candidates) {
    if (budget <= 0) break;
    if (ctx.Done()) return errors::Errorf("bundle logs: {}", ctx.Err().error());
    // A compressed log is of no use without its beginning, so one that exceeds the remaining
    // budget is skipped whole. The loop goes on, and a smaller, older log may still fit.
    const bool compressed = HasSuffix(c.name, ".gz");
    const std::string entry = "logs/" + c.name;
    if (c.size <= budget) {
      // The length read now: a log that grows meanwhile goes in as it was.
      TAMBLO_RETURN_IF_ERROR(zip.AddFile(entry, c.path, 0, c.size, !compressed));
      budget -= c.size;
    } else if (!compressed) {
      // Keeps the end of the log, where the latest lines are. With 5 MB of log and 4 MB of budget
      // the offset is 1 MB and the length 4 MB.
      TAMBLO_RETURN_IF_ERROR(zip.AddFile(entry, c.path, c.size - budget, budget, true));
      budget = 0;
    }
  }
  return OkStatus();
}

Status WriteLogBundle(const Context& ctx, const std::string& path, const std::string& dir,
                      const LogBundleOptions& options) {
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  // No archive exists to ask for a message, so the text is made from the returned code.
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, zerr);
    Error err = errors::New(zip_error_strerror(&error));
    zip_error_fini(&error);
    return errors::Errorf("create zip: {}", err);
  }
  // From here the writer owns the archive, and each early return below discards it.
  ZipWriter zip(za, ctx);
  TAMBLO_RETURN_IF_ERROR(zip.AddBytes("report.json", EncodeMetadata(options.metadata)));
  TAMBLO_RETURN_IF_ERROR(AddLogFiles(ctx, zip, options.log_dir, options.log_budget));
  if (options.snapshot) {
    // The copy lies beside the archive, so removing that one directory clears up both. It has to
    // stay there until Finish, which is when its bytes are read.
    const std::string db_path = (stdfs::path(dir) / "default.db").string();
    if (auto st = options.snapshot(ctx, db_path); !st) {
      // A failed snapshot does not fail the report: its message goes into the archive in place of
      // the database, and the logs are still sent.
      TAMBLO_RETURN_IF_ERROR(zip.AddBytes("database/snapshot-error.txt", st.error().message()));
    } else {
      TAMBLO_RETURN_IF_ERROR(zip.AddFile("database/default.db", db_path, 0, 0, true));
    }
  }
  return zip.Finish();
}

std::string TempRoot(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::error_code ec;
  stdfs::path p = stdfs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// The first max characters (UTF-8 code points) of s.
std::string FirstCharacters(std::string_view s, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut cannot fall
    // inside one. For "né!" (bytes 6E C3 A9 21) and a max of 2, the byte A9 is skipped, the limit
    // is met at 21, and the first three bytes, "né", are returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == max) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// ---- the crash scan ----

struct CrashScanState {
  // How many bytes of the crash log have been dealt with; the next scan starts here.
  int64_t Offset = 0;
  // Set by a scan that finds a marker and cleared after a successful automatic upload, so a crash
  // outlasts restarts and failed uploads.
  bool Pending = false;
  std::optional<Time> LastAutoUpload;  // none: never
  // When the last automatic attempt ended, whatever its outcome.
  std::optional<Time> LastAttempt;
};

std::string TimeText(const std::optional<Time>& t) {
  return t ? text::FormatRFC3339Local(*t) : std::string(kNeverText);
}
// A time of the state file; none for "never" (the zero time, which a Time cannot hold) and for
// anything that is no time.
std::optional<Time> TimeOf(const nlohmann::json& j) {
  if (!j.is_string() || j.get<std::string>().starts_with("0001-01-01T")) return std::nullopt;
  auto t = text::ParseRFC3339(j.get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

std::string StatePath(const std::string& log_dir) {
  return (stdfs::path(log_dir) / kCrashStateFile).string();
}

// The state file: none when it is missing or not valid JSON; an error when it cannot be read.
Result<std::optional<CrashScanState>> LoadCrashScanState(const std::string& log_dir) {
  auto bytes = fs::ReadFile(StatePath(log_dir));
  if (!bytes) {
    // Only a missing file counts as "no state yet". Were other read errors treated so, the next
    // scan would take itself for the first one and jump over crashes already in the log.
    if (fs::ErrnoOf(bytes.error()) == ENOENT) return std::optional<CrashScanState>();
    return errors::Errorf("read crash scan state: {}", bytes.error());
  }
  auto j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  // Broken JSON parses to a discarded value, which is no object either, so this test covers both
  // that and valid JSON of another kind.
  if (!j.is_object()) return std::optional<CrashScanState>();
  CrashScanState state;
  // Each field is checked by itself: one that is missing or of the wrong type keeps its default
  // and does not cost the others.
  if (auto it = j.find("offset"); it != j.end() && it->is_number_integer()) {
    state.Offset = it->get<int64_t>();
  }
  if (auto it = j.find("pending"); it != j.end() && it->is_boolean()) {
    state.Pending = it->get<bool>();
  }
  if (auto it = j.find("lastAutoUpload"); it != j.end()) state.LastAutoUpload = TimeOf(*it);
  if (auto it = j.find("lastAttempt"); it != j.end()) state.LastAttempt = TimeOf(*it);
  return std::optional<CrashScanState>(state);
}

Status SaveCrashScanState(const std::string& log_dir, const CrashScanState& state) {
  nlohmann::ordered_json j;
  j["offset"] = state.Offset;
  j["pending"] = state.Pending;
  j["lastAutoUpload"] = TimeText(state.LastAutoUpload);
  j["lastAttempt"] = TimeText(state.LastAttempt);
  const std::string data = j.dump();
  const std::string path = StatePath(log_dir);
  const std::string tmp = path + ".tmp";
  // The new state goes to a neighbouring file that is then renamed over the old one, so a crash
  // midway leaves the old state whole. Truncating takes care of a temporary file left behind
  // earlier, and the mode gives access to the owner alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errorf("write crash scan state: {}", fs::SysError("open", tmp, errno));
  Status st = fs::WriteAll(fd, tmp, data.data(), data.size());
  // Closing can bring up a late write error, so it counts as a failed write. An earlier error is
  // kept, being the first cause.
  if (::close(fd) != 0 && st) st = fs::SysError("close", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return errors::Errorf("write crash scan state: {}", st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = fs::SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return errors::Errorf("replace crash scan state: {}", err);
  }
  return OkStatus();
}

bool IsCrashMarker(std::string_view line) {
  // The first two texts count only at the start of a line, so a log line that merely quotes
  // "panic: " is no crash. The logger's own marker counts anywhere in the line, even after a
  // prefix.
  return HasPrefix(line, "panic: ") || HasPrefix(line, "fatal error: ") ||
         line.find(logger::kCrashReportMarker) != std::string_view::npos;
}

// Reads the lines of fd from its position up to end bytes; true when one is a crash marker.
Result<bool> FindCrashMarker(int fd, int64_t length) {
  // Holds the unfinished line between reads. If one read ends in "pan" and the next begins with
  // "ic: x" and a line break, the two are joined here and the marker is still found.
  std::string line;
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    // The read is capped at the remaining length, so lines appended after the size was taken are
    // left for the next scan.
    ssize_t n = ::read(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(length)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("read", kCrashLogName, errno);
    }
    // The file became shorter while it was read; what was read so far still counts.
    if (n == 0) break;
    length -= n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a line break nl is npos, and substr then takes the whole rest of the chunk.
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxCrashLine) return errors::New("line longer than 1 MiB");
      if (nl == std::string_view::npos) break;
      if (IsCrashMarker(line)) return true;
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its line break, for instance when the process died while writing it.
  return !line.empty() && IsCrashMarker(line);
}

Result<CrashScanState> ScanCrashLog(const std::string& log_dir) {
  TAMBLO_ASSIGN_OR_RETURN(std::optional<CrashScanState> loaded, LoadCrashScanState(log_dir));
  // Tells a first scan from a later one whose offset happens to be 0: the first skips what is in
  // the log, the second reads it from the start.
  const bool first = !loaded.has_value();
  CrashScanState state = loaded.value_or(CrashScanState{});
  const std::string path = (stdfs::path(log_dir) / kCrashLogName).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      return errors::Errorf("open crash log: {}", fs::SysError("open", path, errno));
    // Saving a state even without a log ends the "first scan" status. If crash.log appears later
    // with 500 bytes, the next scan starts at 0 and reads them all.
    state.Offset = 0;
    TAMBLO_RETURN_IF_ERROR(SaveCrashScanState(log_dir, state));
    return state;
  }
  // Closes the descriptor on every return below, the error returns included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errors::Errorf("stat crash log: {}", fs::SysError("stat", path, errno));
  }
  const int64_t size = st.st_size;
  if (first) {
    state.Offset = size;  // what was there before the first scan is never reported
    TAMBLO_RETURN_IF_ERROR(SaveCrashScanState(log_dir, state));
    return state;
  }
  // A log shorter than the offset cannot be the one scanned before. With an offset of 900 and a
  // size of 200, the scan starts again at 0 and reads all 200 bytes.
  if (size < state.Offset) state.Offset = 0;  // truncated or replaced
  if (::lseek(fd, state.Offset, SEEK_SET) < 0) {
    return errors::Errorf("seek crash log: {}", fs::SysError("seek", path, errno));
  }
  auto found = FindCrashMarker(fd, size - state.Offset);
  if (!found) return errors::Errorf("read crash log: {}", found.error());
  // A scan sets this but does not clear it, so a scan without finds keeps an earlier crash that
  // still waits for its upload.
  if (*found) state.Pending = true;
  // The search stops at the first marker, yet the offset moves to the end: several crashes found
  // in one scan make one pending report.
  state.Offset = size;
  TAMBLO_RETURN_IF_ERROR(SaveCrashScanState(log_dir, state));
  return state;
}

// ---- the service ----

class LogReportServiceImpl final : public DiagnosticsService {
 public:
  // clock_ is a reference initialised from deps_, so deps_ must stay declared before it.
  explicit LogReportServiceImpl(LogReportDeps deps)
      : deps_(std::move(deps)), clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()) {}

  Result<LogReportResult> Report(const Context& ctx, std::string_view trigger,
                                 const std::string& note) override {
    // A second caller is turned away at once and does not wait behind an upload that may take
    // long. It sends no events, whereas an admitted report sends a start event and then either a
    // failure or a completion.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return ErrReportInProgress;
    Track(ctx, analytics::events::kLogsUploadStarted, {{"trigger", std::string(trigger)}});
    auto result = Run(ctx, trigger, note);
    if (!result) {
      logger::Error(kTag, "Log report ({}) failed: {}", trigger, result.error());
      Track(ctx, analytics::events::kLogsUploadFailed,
            {{"trigger", std::string(trigger)}, {"error_message", result.error().message()}});
      return result;
    }
    logger::Info(kTag, "Log report ({}) uploaded: {} ({} bytes)", trigger, result->Reference,
                 result->SizeBytes);
    Track(ctx, analytics::events::kLogsUploadCompleted,
          {{"trigger", std::string(trigger)}, {"archive", result->Reference}});
    return result;
  }

  void ScanForCrash() override {
    auto state = ScanCrashLog(deps_.log_dir);
    if (!state) {
      logger::Warning(kTag, "Crash log scan failed: {}", state.error());
      return;
    }
    if (state->Pending) {
      logger::Info(kTag, "Previous run crashed; a crash report will be uploaded");
    }
  }

  Status UploadPendingCrashReport(const Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(std::optional<CrashScanState> loaded,
                            LoadCrashScanState(deps_.log_dir));
    // The local conditions come first, and each ends quietly without recording an attempt, so the
    // next call checks them afresh.
    if (!loaded || !loaded->Pending) return OkStatus();
    const Time now = clock_.Now();
    // The crash stays pending, it is only put off: after an upload at 10:00, one found at 15:00
    // can go out from 10:00 the next day.
    if (loaded->LastAutoUpload && now - *loaded->LastAutoUpload < kAutoUploadInterval) {
      return OkStatus();
    }
    if (loaded->LastAttempt && now - *loaded->LastAttempt < kAutoAttemptInterval) {
      return OkStatus();
    }
    // Without this callback the check is passed over, as if the hub were signed in.
    if (deps_.has_cloud_credentials && !deps_.has_cloud_credentials()) return OkStatus();
    // This looks only at the stored record. Before the first refresh there is none, and the call
    // ends without error and without using up the hourly attempt.
    auto installation = deps_.installations->GetInstallation(ctx);
    if (!installation) return errors::Errorf("load installation: {}", installation.error());
    if (!installation->has_value() || (*installation)->ID.empty()) return OkStatus();

    auto report = Report(ctx, kLogReportTriggerCrash, "");
    // Returns before the state is saved: no upload was tried, so the hourly limit must not start
    // to run.
    if (!report && errors::Is(report.error(), ErrReportInProgress)) return report.error();

    CrashScanState state = *loaded;
    // Loaded again because a scan may have saved a newer offset during the report; writing back
    // the earlier copy would undo that. If it cannot be read now, the earlier copy serves.
    if (auto reloaded = LoadCrashScanState(deps_.log_dir); reloaded && reloaded->has_value()) {
      state = **reloaded;
    }
    const Time done = clock_.Now();
    // Taken after the report, so the hour runs from its end. On failure Pending stays set and the
    // next attempt may follow once that hour is over.
    state.LastAttempt = done;
    if (report) {
      state.Pending = false;
      state.LastAutoUpload = done;
    }
    // The report and the saving of the state can both fail, and the caller gets both errors.
    errors::ErrorList errs;
    if (!report) errs.Add(report.error());
    errs.Add(SaveCrashScanState(deps_.log_dir, state));
    return errs.ToStatus();
  }

 private:
  Result<LogReportResult> Run(const Context& ctx, std::string_view trigger,
                              const std::string& note) {
    // Checked here too, because Report can be called without passing through the pending upload.
    // This time the caller is told.
    if (deps_.has_cloud_credentials && !deps_.has_cloud_credentials()) {
      return clients::ErrNotSignedIn;
    }
    // The waiting form of the refresh is needed: it returns once the cloud has answered, so the ID
    // is reported before an upload address is requested for it.
    auto installation = deps_.installations->RegisterInstallation(ctx);
    if (!installation) return errors::Errorf("register installation: {}", installation.error());
    if (installation->ID.empty()) return errors::New("hub installation is not registered yet");
    TAMBLO_ASSIGN_OR_RETURN(std::string url, deps_.uploader->GetUploadURL(ctx, installation->ID));

    // The note is trimmed before it is cut, so blanks around it do not use up its characters. The
    // budget limits the logs alone; the metadata and the database copy come on top.
    LogBundleOptions options{
        .log_dir = deps_.log_dir,
        .log_budget = kLogBundleBudget,
        .metadata = {.ReportedAt = clock_.Now(),
                     .Trigger = std::string(trigger),
                     .Note = FirstCharacters(text::TrimSpace(note), kMaxReportNoteCharacters),
                     .Version = buildinfo::kVersion,
                     .CommitSHA = buildinfo::kCommitSHA,
                     .Environment = buildinfo::kEnvironment,
                     .InstallationID = installation->ID},
        .snapshot = [this](const Context& c,
                           const std::string& target) { return SnapshotDB(c, target); },
        .temp_dir = deps_.temp_dir,
    };
    auto bundle = BuildLogBundle(ctx, options);
    if (!bundle) return errors::Errorf("build log bundle: {}", bundle.error());

    const std::string dir = stdfs::path(*bundle).parent_path().string();
    // Removes the archive and the database copy on every return below. It is declared before the
    // stream, so the stream is closed first and the directory removed after it.
    struct DirRemover {
      std::string dir;
      ~DirRemover() {
        std::error_code ec;
        stdfs::remove_all(dir, ec);
        if (ec) logger::Warning(kTag, "Failed to remove log bundle dir {}: {}", dir, ec.message());
      }
    } remover{dir};

    std::ifstream file(*bundle, std::ios::binary);
    if (!file) {
      return errors::Errorf("open log bundle: {}", fs::SysError("open", *bundle, errno));
    }
    struct stat st {};
    if (::stat(bundle->c_str(), &st) != 0) {
      return errors::Errorf("stat log bundle: {}", fs::SysError("stat", *bundle, errno));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    TAMBLO_RETURN_IF_ERROR(deps_.uploader->Upload(ctx, url, file, size));
    return LogReportResult{.Reference = ObjectKeyFromURL(url),
                           .SizeBytes = static_cast<int64_t>(size)};
  }

  Status SnapshotDB(const Context& ctx, const std::string& target) const {
    // An error from here ends up as text inside the archive (see WriteLogBundle) and does not stop
    // the report.
    if (!deps_.db) return errors::New("database not available");
    if (auto st = database::WriteScrubbedCopy(ctx, deps_.db, target); !st) {
      return errors::Errorf("snapshot database: {}", st.error());
    }
    return OkStatus();
  }

  void Track(const Context& ctx, std::string_view event, const analytics::Properties& props) {
    if (deps_.analytics) deps_.analytics->Track(ctx, event, props);
  }

  const LogReportDeps deps_;
  Clock& clock_;
  std::mutex mu_;  // held for the whole of one report
};

}  // namespace

Result<std::string> BuildLogBundle(const Context& ctx, const LogBundleOptions& options) {
  // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name only
  // after the call.
  std::string tmpl = (stdfs::path(TempRoot(options.temp_dir)) / "tamblo-logs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::Errorf("create bundle dir: {}", fs::SysError("mkdtemp", tmpl, errno));
  }
  const std::string dir = tmpl;
  const std::string path = (stdfs::path(dir) / "logs.zip").string();
  Status st = WriteLogBundle(ctx, path, dir, options);
  // On success the directory passes to the caller, who must remove it together with the archive;
  // on failure it is removed here.
  if (st) return path;
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  if (ec) {
    return errors::Join({st.error(), errors::Errorf("remove bundle dir: {}", ec.message())})
        .error();
  }
  return st.error();
}

// Only the path is used, so the query of a presigned address does not reach the logs or the usage
// events. An address that cannot be parsed gives an empty key.
std::string ObjectKeyFromURL(std::string_view raw) {
  auto u = platform::url::Parse(raw);
  if (!u) return "";
  std::string_view path = u->path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string host = u->Hostname();
  if (HasSuffix(host, kObjectStoreHostSuffix)) {
    std::string_view before =
        std::string_view(host).substr(0, host.size() - kObjectStoreHostSuffix.size());
    // No dot before the suffix means that the host does not carry the bucket's name. Host
    // s3.amazonaws.com with path /b/logs/a.zip gives "logs/a.zip", since "b" is the bucket. For
    // host b.s3.amazonaws.com the part before is "b.", so the path /logs/a.zip is kept but for its
    // leading slash.
    if (before.find('.') == std::string_view::npos) {
      size_t slash = path.find('/');
      return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
  }
  return std::string(path);
}

std::shared_ptr<DiagnosticsService> NewLogReportService(LogReportDeps deps) {
  return std::make_shared<LogReportServiceImpl>(std::move(deps));
}

}  // namespace tamblo::services
