/*
 * Finds, downloads and installs new builds as described by a manifest on the update server.
 * CheckForUpdate caches the manifest, Download turns its entry for this platform into a verified
 * file and caches the path, and Install verifies that file again and hands it to the installer; a
 * step fails when the earlier one has left nothing for it. Progress goes out through SetStatus,
 * which stores a record and then tells the broadcaster. The free functions before the class do the
 * parsing, version ordering, hashing and message clean-up.
 */
#include "hub/services/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <tuple>
#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/buildinfo/platform.h"
#include "hub/logger/logger.h"
#include "hub/services/updater/channel.h"
#include "hub/services/updater/download_dir.h"
#include "platform/httpclient/stream.h"

namespace tamblo::updater {

const Error ErrHomebrewManaged =
    errors::New("this install is managed by Homebrew; run 'brew upgrade tamblo-hub' to update");
const Error ErrAptManaged = errors::New(
    "this install is managed by apt; run 'sudo apt install --only-upgrade tamblo-hub' to update");

// Any value other than "apt" gets the Homebrew error, an empty one too, so callers first make sure
// that the install is managed at all.
const Error& ManagedError(std::string_view managed_by) {
  return managed_by == "apt" ? ErrAptManaged : ErrHomebrewManaged;
}

const Error ErrInsecureURL =
    errors::New("refusing a URL that is not https outside the local environment");

namespace {

constexpr std::string_view kTag = "updater";
// Counted in bytes and applied after the folder names were replaced.
constexpr size_t kMaxErrorMessage = 200;

// The wire members of the two records, each listed once; every one is a text.
template <class R>
using TextField = std::pair<std::string_view, std::string R::*>;
constexpr std::array<TextField<PlatformArtifact>, 3> kArtifactFields{{
    {"filename", &PlatformArtifact::Filename},
    {"url", &PlatformArtifact::URL},
    {"sha256", &PlatformArtifact::SHA256},
}};
constexpr std::array<TextField<Manifest>, 4> kManifestFields{{
    {"version", &Manifest::Version},
    {"channel", &Manifest::Channel},
    {"released_at", &Manifest::ReleasedAt},
    {"commit_sha", &Manifest::CommitSHA},
}};

// Copies the listed members into out through the member pointers. A missing or null member leaves
// its field as it was, and members not listed are ignored. A member of another type fails with its
// place, as in "manifest.version: not a text".
template <class R, size_t N>
Status DecodeTexts(const nlohmann::json& in, std::string_view where,
                   const std::array<TextField<R>, N>& fields, R* out) {
  if (!in.is_object()) return errors::Errorf("{}: not a JSON object", where);
  for (const auto& [key, member] : fields) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) continue;
    if (!it->is_string()) return errors::Errorf("{}.{}: not a text", where, key);
    out->*member = it->template get<std::string>();
  }
  return OkStatus();
}

// The command that updates an install managed_by manages.
std::string_view ManagerUpgradeCommand(std::string_view managed_by) {
  return managed_by == "apt" ? "sudo apt install --only-upgrade tamblo-hub"
                             : "brew upgrade tamblo-hub";
}

// Semantic-version order as the update server numbers its builds.
struct Version {
  std::array<long long, 3> numbers{};
  std::string prerelease;
  // Kept apart from the text because "1.0.0-" has a pre-release part that is empty, and still
  // ranks below "1.0.0".
  bool has_prerelease = false;
};

// Splits "1.4.2-rc.1" at the first dash into the numbers 1, 4, 2 and the pre-release "rc.1".
// Missing numbers are 0, so "1.4" equals "1.4.0"; a piece that is not a whole number also counts
// as 0, and pieces after the third are ignored.
Version ParseVersion(std::string_view s) {
  Version v;
  if (s.empty()) return v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(s.substr(dash + 1));
    v.has_prerelease = true;
    s = s.substr(0, dash);
  }
  for (size_t i = 0; i < 3 && !s.empty(); ++i) {
    size_t dot = s.find('.');
    // strtoll needs a terminated text, which a view into the middle of the version is not, so the
    // piece is copied.
    std::string piece(s.substr(0, dot));
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(piece.c_str(), &end, 10);
    // strtoll skips leading spaces and reports overflow only through errno. The tests on the first
    // character and on errno turn " 7" and a number too large for long long into 0.
    bool whole =
        !piece.empty() && end == piece.c_str() + piece.size() && errno == 0 &&
        (std::isdigit(static_cast<unsigned char>(piece[0])) || piece[0] == '-' || piece[0] == '+');
    v.numbers[i] = whole ? n : 0;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return v;
}

bool IsNumeric(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// compare promises only the sign of its result, so this brings it down to -1, 0 or 1.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Compares digits as text, so numbers of any length work without overflow. Once leading zeros are
// gone the longer number is the greater one: "007" against "12" becomes "7" against "12" and gives
// -1. Numbers of equal length compare digit by digit.
int CompareNumeric(std::string_view a, std::string_view b) {
  // For a text of zeros only, find_first_not_of returns npos; min cuts that to the length, which
  // leaves an empty text, so "0" and "00" are equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// Two numbers compare by value, so "2" comes before "10". A number comes before any other
// identifier, so "10" precedes "alpha", and the rest compare byte by byte.
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool an = IsNumeric(a), bn = IsNumeric(b);
  if (an && bn) return CompareNumeric(a, b);
  if (an) return -1;
  if (bn) return 1;
  return Sign(a.compare(b));
}

// Returns at least one piece, an empty one for an empty text. The pieces are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s = s.substr(dot + 1);
  }
}

// The first pair that differs decides, so "rc.2" comes before "rc.10". When one list is the
// beginning of the other, the shorter one comes first: "rc" before "rc.1".
int ComparePrerelease(std::string_view a, std::string_view b) {
  auto as = SplitDots(a), bs = SplitDots(b);
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    if (int c = CompareIdentifier(as[i], bs[i]); c != 0) return c;
  }
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty text is found at every position, so the loop would go on inserting without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void ReplaceDir(std::string& text, std::string_view dir, std::string_view with) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  // A folder given as "/" has been stripped to nothing by now; it is left alone, as otherwise each
  // slash in the message would be replaced.
  if (dir.empty()) return;
  ReplaceAll(text, dir, with);
  // A message may quote a path with its backslashes escaped, so C:\Temp is also looked for as
  // C:\\Temp.
  if (dir.find('\\') != std::string_view::npos) {
    std::string doubled;
    for (char c : dir) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    ReplaceAll(text, doubled, with);
  }
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<PlatformArtifact> Manifest::ArtifactForCurrentPlatform() const {
  const std::string key = buildinfo::PlatformKey();
  auto it = Platforms.find(key);
  if (it == Platforms.end()) return errors::Errorf("no artifact for platform {} in manifest", key);
  return it->second;
}

Result<Manifest> ParseManifest(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure shows up as a discarded value.
  if (j.is_discarded()) return errors::New("invalid JSON");
  Manifest m;
  TAMBLO_RETURN_IF_ERROR(DecodeTexts(j, "manifest", kManifestFields, &m));
  if (auto it = j.find("platforms"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return errors::New("manifest.platforms: not a JSON object");
    for (const auto& [key, value] : it->items()) {
      PlatformArtifact a;
      // One malformed entry fails the whole manifest, even when it belongs to another platform.
      TAMBLO_RETURN_IF_ERROR(DecodeTexts(value, "manifest.platforms." + key, kArtifactFields, &a));
      m.Platforms.emplace(key, std::move(a));
    }
  }
  return m;
}

HTTPClient DefaultHTTPClient(std::string ca_file) {
  return {.client = platform::http::NewClient(),
          .timeout = kManifestTimeout,
          .ca_file = std::move(ca_file)};
}

std::string ManifestURL(std::string_view base_url, std::string_view channel) {
  return fmt::format("{}/updates/{}/latest/manifest.json", base_url, channel);
}

Result<Manifest> FetchManifest(const HTTPClient& client, const std::string& url,
                               const Context& ctx) {
  if (client.client == nullptr || url.empty()) {
    return errors::Errorf("creating manifest request: {}", errors::New("no client or URL"));
  }
  // The no-cache header makes caches on the way ask the server again before they answer, so a
  // newly published manifest is not hidden by a stored one.
  platform::http::Request req{.method = "GET",
                              .url = url,
                              .headers = {{"Cache-Control", "no-cache"}},
                              .timeout = client.timeout,
                              .ca_file = client.ca_file};
  auto res = client.client->Do(ctx, req);
  if (!res) return errors::Errorf("fetching manifest: {}", res.error());
  if (res->status != 200) return errors::Errorf("manifest returned HTTP {}", res->status);
  auto manifest = ParseManifest(res->body);
  if (!manifest) return errors::Errorf("parsing manifest JSON: {}", manifest.error());
  return manifest;
}

void ResolveRelativeArtifactURLs(Manifest& manifest, std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  for (auto& [key, artifact] : manifest.Platforms) {
    // A text that starts with "http", and so "https" as well, counts as complete and is kept; an
    // empty one stays empty.
    if (artifact.URL.empty() || artifact.URL.starts_with("http")) continue;
    std::string_view rel = artifact.URL;
    // Slashes go from both sides and exactly one is put back: base "b/" and "//f/x" give "b/f/x".
    rel.remove_prefix(std::min(rel.find_first_not_of('/'), rel.size()));
    artifact.URL = fmt::format("{}/{}", base, rel);
  }
}

namespace {

// SHA-256 over pieces, written out as lower-case hex.
class SHA256Hasher {
 public:
  SHA256Hasher() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = md_ != nullptr && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
  }
  // A failure in any step clears ok_ for good and surfaces in HexDigest, so callers need not check
  // each piece.
  void Update(const char* data, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(md_.get(), data, n) == 1;
  }
  // Finishes the calculation, so it can be called only once and no Update may follow.
  Result<std::string> HexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(md_.get(), digest.data(), &len) != 1) {
      return errors::New("SHA-256 failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  bool ok_ = false;
};

}  // namespace

// Returns an empty text when OpenSSL fails, so an empty result must not be taken for a digest.
std::string SHA256Hex(std::string_view data) {
  SHA256Hasher hasher;
  hasher.Update(data.data(), data.size());
  return hasher.HexDigest().value_or("");
}

// Hashes the file in pieces of 64 KiB and compares the digest as exact text, so an expected value
// in upper case does not match.
Status VerifySHA256(const std::string& path, std::string_view expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errors::Errorf("opening file for hash: {}", fs::SysError("open", path, errno));
  }
  SHA256Hasher hasher;
  std::array<char, 64 * 1024> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read is usually short and sets the stream's failure state, yet its bytes still
    // count. A file of 100000 bytes arrives as 65536 and then 34464, and the second piece is
    // hashed before the loop ends.
    if (in.gcount() > 0) hasher.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file sets the eof and fail bits but not bad, so bad singles out a real
  // read error.
  if (in.bad()) return errors::Errorf("hashing file: {}", fs::SysError("read", path, EIO));
  auto got = hasher.HexDigest();
  if (!got) return errors::Errorf("hashing file: {}", got.error());
  if (*got != expected) return errors::Errorf("hash mismatch: got {}, want {}", *got, expected);
  return OkStatus();
}

int CompareVersions(std::string_view a, std::string_view b) {
  Version va = ParseVersion(a), vb = ParseVersion(b);
  for (size_t i = 0; i < 3; ++i) {
    if (va.numbers[i] != vb.numbers[i]) return va.numbers[i] < vb.numbers[i] ? -1 : 1;
  }
  // With equal numbers a pre-release ranks below the release itself, so "1.2.0-rc.1" comes before
  // "1.2.0". Only when both have one are the pre-release texts compared.
  if (!va.has_prerelease && !vb.has_prerelease) return 0;
  if (!vb.has_prerelease) return -1;
  if (!va.has_prerelease) return 1;
  return ComparePrerelease(va.prerelease, vb.prerelease);
}

bool IsUpdateAvailable(const Manifest& manifest, std::string_view current_version,
                       std::string_view current_commit) {
  std::string_view offered = text::TrimSpace(manifest.CommitSHA);
  std::string_view ours = text::TrimSpace(current_commit);
  // The same commit is the same build, whatever version the manifest gives it. An empty commit
  // proves nothing, so the versions decide then.
  if (!offered.empty() && offered == ours) return false;
  return CompareVersions(manifest.Version, current_version) > 0;
}

Status RequireSecureURL(std::string_view url, std::string_view environment) {
  // The scheme is compared without regard to letter case, and substr copes with a text shorter
  // than eight characters. In the "local" environment any URL passes.
  if (environment == "local" || text::ToLower(url.substr(0, 8)) == "https://") return OkStatus();
  return errors::Errorf("{}: {}", ErrInsecureURL, platform::http::RedactURL(url));
}

std::string RedactLocalPaths(std::string text, std::string_view temp_dir,
                             std::string_view home_dir) {
  // The temporary folder goes first because it may lie inside the home folder. With home /home/u
  // and temp /home/u/tmp, the other order would leave "~/tmp", in which the temporary folder is no
  // longer found.
  ReplaceDir(text, temp_dir, "$TMPDIR");
  ReplaceDir(text, home_dir, "~");
  if (text.size() > kMaxErrorMessage) text.resize(kMaxErrorMessage);
  return text;
}

namespace {

class UpdaterImpl final : public Updater {
 public:
  // Fills in the options left unset, so the methods can rely on a temporary folder and on both
  // HTTP clients. The home folder may stay empty, in which case ReplaceDir skips it.
  explicit UpdaterImpl(UpdaterOptions options) : opts_(std::move(options)) {
    if (opts_.temp_dir.empty()) {
      std::error_code ec;
      opts_.temp_dir = std::filesystem::temp_directory_path(ec);
      if (ec) opts_.temp_dir = "/tmp";
    }
    if (opts_.home_dir.empty()) {
      const char* home = std::getenv("HOME");
      if (home != nullptr) opts_.home_dir = home;
    }
    // A value given in the options wins even when it is empty, which marks the install as
    // unmanaged without looking at the system.
    managed_by_ = opts_.managed_by ? *opts_.managed_by : ManagedBy();
    if (opts_.manifest_client.client == nullptr) {
      opts_.manifest_client = DefaultHTTPClient(opts_.ca_file);
    }
    if (opts_.download_client == nullptr) {
      opts_.download_client = platform::http::NewStreamClient(opts_.ca_file);
    }
    broadcaster_ = opts_.broadcaster;
    current_ = {.Status = std::string(kStatusIdle),
                .CurrentVersion = opts_.version,
                .Channel = BuildChannel(),
                .ManagedBy = managed_by_};
  }
  // The background task works on this object, so it is stopped before the members go. mu_ and the
  // state behind it are declared after background_ and would otherwise be destroyed first.
  ~UpdaterImpl() override {
    MutexLock lock(background_mu_);
    background_.Stop();
  }

  void SetAnalytics(std::shared_ptr<analytics::AnalyticsServiceInterface> sink) override {
    WriterLock lock(mu_);
    analytics_ = std::move(sink);
  }
  void SetBroadcaster(StatusBroadcaster broadcaster) override {
    WriterLock lock(mu_);
    broadcaster_ = std::move(broadcaster);
  }
  UpdateInfo GetStatus() const override {
    ReaderLock lock(mu_);
    return current_;
  }

  Result<UpdateInfo> CheckForUpdate(const Context& ctx, const std::string& requested) override;
  Status Download(const Context& ctx) override;
  Status Install(const Context& ctx) override;

  Status DownloadAndInstall(const Context& ctx) override {
    TAMBLO_RETURN_IF_ERROR(Download(ctx));
    return Install(ctx);
  }

  Status CheckAndDownload(const Context& ctx) override {
    auto info = CheckForUpdate(ctx, "");
    if (!info) return info.error();
    // A managed install ends here with success: the status still reports the new version, and
    // Download, which would refuse, is not called.
    if (info->Status == kStatusAvailable && managed_by_.empty()) return Download(ctx);
    return OkStatus();
  }

  // Starts a single check, not a repeating one, followed by a download if there is something
  // newer. Nobody waits for the result, so a failure is only logged here.
  void StartBackgroundCheck() override {
    MutexLock lock(background_mu_);
    background_.Stop();
    background_ = Task::Start("update-check", Context::Background(), [this](const Context& ctx) {
      if (auto st = CheckAndDownload(ctx); !st) {
        logger::Warning(kTag, "Background update check failed: {}", st.error());
      }
    });
  }

 private:
  // A record of the build's channel for the cached manifest's version, as the download and
  // the install set them.
  UpdateInfo OperationStatus(std::string_view status, const std::string& version) const {
    return {.Status = std::string(status),
            .CurrentVersion = opts_.version,
            .NewVersion = version,
            .Channel = BuildChannel(),
            .ManagedBy = managed_by_};
  }

  // Copies the broadcaster under the lock and calls it after releasing it, so a broadcaster may
  // call GetStatus or SetBroadcaster without a deadlock.
  void SetStatus(UpdateInfo info) EXCLUDES(mu_) {
    StatusBroadcaster broadcaster;
    {
      WriterLock lock(mu_);
      current_ = info;
      broadcaster = broadcaster_;
    }
    if (broadcaster) broadcaster(info);
  }

  // Takes the record of the step that failed and turns it into an error, keeping its versions and
  // channel.
  void SetError(UpdateInfo info, const Error& err) {
    info.Status = std::string(kStatusError);
    info.Error = err.message();
    info.Progress = 0;
    SetStatus(std::move(info));
  }

  // The local shared pointer keeps the sink alive during the call even if SetAnalytics replaces it
  // meanwhile.
  void Track(const Context& ctx, std::string_view event, analytics::Properties properties) {
    std::shared_ptr<analytics::AnalyticsServiceInterface> sink;
    {
      ReaderLock lock(mu_);
      sink = analytics_;
    }
    if (sink != nullptr) sink->Track(ctx, event, properties);
  }

  // The stage is "download", "verify" or "install". The message passes through RedactLocalPaths
  // first, so the event does not carry the user's folder names.
  void TrackFailure(const Context& ctx, std::string_view stage, const std::string& version,
                    const Error& err) {
    Track(ctx, analytics::events::kUpdateFailed,
          {{"stage", stage},
           {"new_version", version},
           {"error_message",
            RedactLocalPaths(err.message(), opts_.temp_dir.string(), opts_.home_dir)}});
  }

  // Logs the refusal and returns the matching error; the current status stays as it is.
  Status RefuseManaged(std::string_view operation) const {
    logger::Info(kTag, "{}-managed install; skipping {} (run '{}')",
                 managed_by_ == "apt" ? "apt" : "Homebrew", operation,
                 ManagerUpgradeCommand(managed_by_));
    return ManagedError(managed_by_);
  }

  Status Transfer(const Context& ctx, const std::string& url, const std::string& path);

  UpdaterOptions opts_;
  std::string managed_by_;  // fixed at construction

  // Held for a whole Download or Install, so two transfers never write the file at once and an
  // install never hands over a file that is being rewritten.
  Mutex operation_mu_;
  // The task of StartBackgroundCheck; a new start ends the one before.
  Mutex background_mu_;
  Task background_ GUARDED_BY(background_mu_);

  // Held only for short copies, not while the broadcaster, the analytics sink or the network is in
  // use. Where operation_mu_ is needed too, that one is taken first. It is mutable so that
  // GetStatus can lock it.
  mutable SharedMutex mu_;
  UpdateInfo current_ GUARDED_BY(mu_);
  // Set by CheckForUpdate, with relative artifact URLs already resolved.
  std::optional<Manifest> manifest_ GUARDED_BY(mu_);
  // Set only after the file matched its digest, and cleared when the check before an install
  // fails.
  std::string artifact_path_ GUARDED_BY(mu_);
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_ GUARDED_BY(mu_);
  std::string last_available_tracked_ GUARDED_BY(mu_);
  StatusBroadcaster broadcaster_ GUARDED_BY(mu_);
};

Result<UpdateInfo> UpdaterImpl::CheckForUpdate(const Context& ctx, const std::string& requested) {
  logger::Info(kTag, "Checking for updates...");
  std::string channel = BuildChannel();
  if (!requested.empty()) {
    auto normalized = NormalizeAvailableChannel(requested);
    // A refused channel returns before SetStatus, so the last reported status stays.
    if (!normalized) return errors::Errorf("checking for update: {}", normalized.error());
    channel = *normalized;
  }
  UpdateInfo info{.Status = std::string(kStatusChecking),
                  .CurrentVersion = opts_.version,
                  .Channel = channel,
                  .ManagedBy = managed_by_};
  SetStatus(info);
  // An empty version would be read as 0.0.0, which makes nearly every release look newer, so such
  // a build stops here as up to date.
  if (opts_.version.empty()) {
    info.Status = std::string(kStatusUpToDate);
    SetStatus(info);
    logger::Info(kTag, "Dev build detected (no version set), skipping update check");
    return info;
  }

  const std::string url = ManifestURL(opts_.update_base_url, channel);
  logger::Info(kTag, "Fetching manifest from {} (channel={})", platform::http::RedactURL(url),
               channel);
  // Starts as an error that one of the two branches replaces, so a refused URL and a failed fetch
  // share the handling below.
  Result<Manifest> fetched = errors::New("");
  if (Status secure = RequireSecureURL(url, opts_.environment); !secure) {
    fetched = secure.error();
  } else {
    fetched = FetchManifest(opts_.manifest_client, url, ctx);
  }
  if (!fetched) {
    SetError(info, fetched.error());
    return errors::Errorf("fetching manifest: {}", fetched.error());
  }
  ResolveRelativeArtifactURLs(*fetched, opts_.update_base_url);
  {
    WriterLock lock(mu_);
    // Cached before the versions are compared, and Download does not compare them itself.
    // CheckAndDownload therefore looks at the returned status before it goes on.
    manifest_ = *fetched;
  }
  if (auto artifact = fetched->ArtifactForCurrentPlatform(); !artifact) {
    SetError(info, artifact.error());
    return errors::Errorf("platform artifact: {}", artifact.error());
  }

  if (IsUpdateAvailable(*fetched, opts_.version, opts_.commit_sha)) {
    info.Status = std::string(kStatusAvailable);
    info.NewVersion = fetched->Version;
    info.ReleasedAt = fetched->ReleasedAt;
    SetStatus(info);
    logger::Info(kTag, "Update available: {} -> {}", opts_.version, fetched->Version);
    bool first = false;
    {
      WriterLock lock(mu_);
      // Comparing and storing under one lock lets only one of two simultaneous checks count as
      // first. Repeated checks that find 0.9.2 track one event, and a later 0.9.3 tracks another.
      first = last_available_tracked_ != fetched->Version;
      last_available_tracked_ = fetched->Version;
    }
    if (first) Track(ctx, analytics::events::kUpdateAvailable, {{"new_version", info.NewVersion}});
  } else {
    info.Status = std::string(kStatusUpToDate);
    SetStatus(info);
    logger::Info(kTag, "Already up to date ({})", opts_.version);
  }
  return info;
}

Status UpdaterImpl::Download(const Context& ctx) {
  if (!managed_by_.empty()) return RefuseManaged("download");
  MutexLock operation(operation_mu_);
  std::optional<Manifest> manifest;
  {
    ReaderLock lock(mu_);
    // Works on a copy, so a check that caches another manifest meanwhile cannot change the version
    // or digest in the middle of this download.
    manifest = manifest_;
  }
  if (!manifest) return errors::New("no manifest cached; call CheckForUpdate first");
  TAMBLO_ASSIGN_OR_RETURN(PlatformArtifact artifact, manifest->ArtifactForCurrentPlatform());
  const std::string& version = manifest->Version;

  auto dir = PrivateDownloadDir(opts_.temp_dir);
  if (!dir) return errors::Errorf("creating temp dir: {}", dir.error());
  // Keeps only the last part of the manifest's name, so "../../x/tool" becomes "tool" and the file
  // stays inside the private folder. Names that leave nothing usable, such as "a/" or "..", get a
  // fixed one.
  std::filesystem::path name = std::filesystem::path(artifact.Filename).filename();
  if (name.empty() || name == "." || name == "..") name = "tamblo-hub-update.bin";
  const std::string path = (*dir / name).string();

  logger::Info(kTag, "Checking for existing artifact at {}", path);
  if (FileExists(path)) {
    logger::Info(kTag, "Existing artifact found, verifying hash...");
    // A complete file from an earlier run is used again, without a transfer and without a download
    // event.
    if (VerifySHA256(path, artifact.SHA256)) {
      logger::Info(kTag, "Hash valid, skipping download");
      {
        WriterLock lock(mu_);
        artifact_path_ = path;
      }
      SetStatus(OperationStatus(kStatusReady, version));
      return OkStatus();
    }
    logger::Info(kTag, "Hash mismatch, re-downloading");
    unlink(path.c_str());
  }

  SetStatus(OperationStatus(kStatusDownloading, version));
  // A failed transfer can leave part of the file behind; the next Download finds that its digest
  // does not match and removes it.
  if (auto st = Transfer(ctx, artifact.URL, path); !st) {
    SetError(OperationStatus(kStatusDownloading, version), st.error());
    TrackFailure(ctx, "download", version, st.error());
    return errors::Errorf("downloading artifact: {}", st.error());
  }

  SetStatus(OperationStatus(kStatusVerifying, version));
  if (auto st = VerifySHA256(path, artifact.SHA256); !st) {
    SetError(OperationStatus(kStatusVerifying, version), st.error());
    unlink(path.c_str());
    TrackFailure(ctx, "verify", version, st.error());
    return errors::Errorf("SHA-256 verification failed: {}", st.error());
  }
  logger::Info(kTag, "SHA-256 verified for {}", name.string());
  {
    WriterLock lock(mu_);
    artifact_path_ = path;
  }
  SetStatus(OperationStatus(kStatusReady, version));
  logger::Info(kTag, "Artifact ready for installation at {}", path);
  Track(ctx, analytics::events::kUpdateDownloaded, {{"new_version", version}});
  return OkStatus();
}

Status UpdaterImpl::Transfer(const Context& ctx, const std::string& url, const std::string& path) {
  // The artifact's URL comes from the manifest and may point elsewhere than the manifest's own, so
  // it is checked separately.
  TAMBLO_RETURN_IF_ERROR(RequireSecureURL(url, opts_.environment));
  logger::Info(kTag, "Downloading {}", platform::http::RedactURL(url));
  // O_NOFOLLOW makes open fail when the name is a symbolic link, and O_TRUNC drops older content
  // that would otherwise remain behind a shorter file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fs::SysError("open", path, errno);
  int64_t total = 0, read = 0;
  int last_pct = 0;
  auto on_reply = [&](const platform::http::StreamReply& reply) -> Status {
    // Any other status ends the transfer, so the text of an error page is not taken for the build.
    if (reply.status != 200) return errors::Errorf("download returned HTTP {}", reply.status);
    // An unknown length becomes -1, and on_body then writes the data without reporting progress.
    total = reply.content_length.value_or(-1);
    logger::Info(kTag, "Download response content-length: {}", total);
    return OkStatus();
  };
  auto on_body = [&](std::string_view piece) -> Status {
    TAMBLO_RETURN_IF_ERROR(fs::WriteAll(fd, path, piece.data(), piece.size()));
    read += static_cast<int64_t>(piece.size());
    if (total <= 0) return OkStatus();
    // 50 of 200 bytes give 50 * 100 / 200 = 25. Only a change of the whole percentage is
    // broadcast, not each piece that arrives.
    int pct = static_cast<int>(read * 100 / total);
    if (pct != last_pct) {
      last_pct = pct;
      UpdateInfo info = GetStatus();
      info.Status = std::string(kStatusDownloading);
      info.Progress = pct;
      SetStatus(std::move(info));
    }
    return OkStatus();
  };
  Status st = opts_.download_client->Do(
      ctx, {.method = "GET", .url = url, .timeout = kDownloadTimeout}, on_reply, on_body);
  // The descriptor is closed in either case, but an error from close counts only when the transfer
  // itself succeeded, so the first error is the one reported.
  if (close(fd) != 0 && st) st = fs::SysError("close", path, errno);
  if (!st) return st;
  logger::Info(kTag, "Download complete: {} bytes to {}", read, path);
  return OkStatus();
}

Status UpdaterImpl::Install(const Context& ctx) {
  if (!managed_by_.empty()) return RefuseManaged("install");
  MutexLock operation(operation_mu_);
  std::string path;
  std::optional<Manifest> manifest;
  {
    ReaderLock lock(mu_);
    path = artifact_path_;
    manifest = manifest_;
  }
  if (path.empty()) return errors::New("no artifact downloaded; call Download first");
  if (!FileExists(path)) {
    return errors::Errorf("artifact file missing at {}; re-download required", path);
  }
  if (!manifest) return errors::New("no manifest cached; call CheckForUpdate first");
  TAMBLO_ASSIGN_OR_RETURN(PlatformArtifact artifact, manifest->ArtifactForCurrentPlatform());
  const std::string& version = manifest->Version;
  logger::Info(kTag, "Re-verifying artifact hash before install");
  // Since the download the file may have changed, or a newer check may have cached a manifest with
  // another digest. Forgetting the path on a mismatch makes the next Install ask for a Download
  // first.
  if (auto st = VerifySHA256(path, artifact.SHA256); !st) {
    {
      WriterLock lock(mu_);
      artifact_path_.clear();
    }
    TrackFailure(ctx, "verify", version, st.error());
    return errors::Errorf("pre-install hash verification failed: {}", st.error());
  }

  SetStatus(OperationStatus(kStatusInstalling, version));
  logger::Info(kTag, "Handing off to platform installer");
  // A missing installer becomes an ordinary failure and so takes the same error path as a failed
  // install.
  Status st = opts_.installer != nullptr
                  ? opts_.installer->Install(ctx, path, artifact.SHA256, version)
                  : Status(errors::New("no installer"));
  if (!st) {
    SetError(OperationStatus(kStatusInstalling, version), st.error());
    TrackFailure(ctx, "install", version, st.error());
    return errors::Errorf("installation failed: {}", st.error());
  }
  // Reached only if the installer returns; one that ends or replaces the process leaves
  // "installing" as the last status sent.
  SetStatus(OperationStatus(kStatusRestartRequired, version));
  return OkStatus();
}

}  // namespace

std::shared_ptr<Updater> NewUpdaterService(UpdaterOptions options) {
  return std::make_shared<UpdaterImpl>(std::move(options));
}

}  // namespace tamblo::updater
