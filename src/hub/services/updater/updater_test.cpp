/*
 * Tests the updater from its plain helpers (version order, manifest decoding, hashing, redaction,
 * folder and package checks) up to the whole course of check, download and install. The later
 * tests share a fixture whose local HTTP server hands out a manifest and an artifact, while a
 * broadcaster records the states the updater passes through. The artifact's bytes tie the two
 * replies together: the default manifest carries their digest, so a test that wants other bytes
 * sets them before its first check. Installation ends in a fake that records its arguments, and
 * files stay below temporary folders.
 */
#include "hub/services/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "hub/analytics/fake_analytics.h"
#include "hub/buildinfo/platform.h"
#include "hub/services/updater/channel.h"
#include "hub/services/updater/download_dir.h"
#include "platform/httpclient/test_server.h"
#include "testing/testing.h"

namespace tamblo::updater {
namespace {

using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;

// Replaces what the file held. The unnamed stream is destroyed at the end of the statement, which
// flushes and closes the file, so the next line of a test can already read it.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(VersionTest, IsUpdateAvailable) {
  struct Case {
    std::string_view offered, offered_commit, current, current_commit;
    bool want;
  };
  // Pieces compare as numbers: 1.2.10 is offered over 1.2.9 because 10 > 9, though as text
  // "1.2.10" sorts first. In the last row 3 would beat 1, so the expected false means that a patch
  // piece with a "+abc" suffix does not count as its leading number.
  for (const Case& c : std::initializer_list<Case>{
           {"9.0.0", "abc", "1.0.0", " abc ", false},  // same commit wins over a higher version
           {"1.2.10", "abc", "1.2.9", "def", true},
           {"1.2.10", "", "1.2.9", "", true},
           {"1.2.9", "", "1.2.10", "", false},
           {"1.0.0", "", "1.0.0-rc.1", "", true},
           {"1.0.0-rc.1", "", "1.0.0", "", false},
           {"1.0.0-rc.10", "", "1.0.0-rc.9", "", true},
           {"1.0.0-beta", "", "1.0.0-alpha.1", "", true},
           {"1.0.0-alpha", "", "1.0.0-alpha.1", "", false},
           {"1.0.0-alpha.1", "", "1.0.0-alpha", "", true},
           {"1.0.0-alpha.beta", "", "1.0.0-alpha.1", "", true},  // words above numbers
           {"1.0.0-rc.010", "", "1.0.0-rc.9", "", true},         // leading zeros are ignored
           {"1.0.0", "", "1.0.0", "", false},
           {"v2.0.0", "", "1.0.0", "", false},  // a leading "v" makes the major number 0
           {"1.10", "", "1.9.5", "", true},     // missing pieces count 0
           {"1.2.3+abc", "", "1.2.1", "", false},
       }) {
    // The platforms stay empty because the decision rests on version and commit alone.
    Manifest m{.Version = std::string(c.offered), .CommitSHA = std::string(c.offered_commit)};
    EXPECT_EQ(IsUpdateAvailable(m, c.current, c.current_commit), c.want)
        << c.offered << " over " << c.current;
  }
}

TEST(ManifestTest, DecodesAndResolvesRelativeURLs) {
  // Each platform holds one form of URL: with a leading slash, without one, absolute, merely
  // beginning with "http", and empty. Entries "b" to "e" also leave out the file name and digest,
  // so absent members must not fail the decoding.
  auto m = ParseManifest(R"({"version":"1.2.0","channel":"stable","released_at":"2026-01-02",
      "commit_sha":"abc","extra":1,"platforms":{
        "a":{"filename":"x","url":"/files/x","sha256":"00"},
        "b":{"url":"files/y"},
        "c":{"url":"https://cdn.example/z"},
        "d":{"url":"http-thing"},
        "e":{"url":""}}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->ReleasedAt, "2026-01-02");
  EXPECT_EQ(m->CommitSHA, "abc");
  EXPECT_EQ(m->Platforms["a"].Filename, "x");
  // The base ends in two slashes and "a" begins with one, yet exactly one may remain at the joint:
  // all slashes around it are dropped before the single one is put in.
  ResolveRelativeArtifactURLs(*m, "http://127.0.0.1:1//");
  EXPECT_EQ(m->Platforms["a"].URL, "http://127.0.0.1:1/files/x");
  EXPECT_EQ(m->Platforms["b"].URL, "http://127.0.0.1:1/files/y");
  EXPECT_EQ(m->Platforms["c"].URL, "https://cdn.example/z");
  // Only the prefix "http" is looked at, so this counts as absolute and stays as it is. The empty
  // URL below stays empty too, instead of turning into the bare base URL.
  EXPECT_EQ(m->Platforms["d"].URL, "http-thing");
  EXPECT_EQ(m->Platforms["e"].URL, "");

  // A wrong kind fails the whole manifest, both at the top level (a number as version) and deep
  // inside a platform entry (an array as digest).
  EXPECT_FALSE(ParseManifest(R"({"version":1})").has_value());
  EXPECT_FALSE(ParseManifest(R"({"platforms":{"a":{"sha256":[]}}})").has_value());
  // An empty manifest has no entry for whatever platform the test runs on, so the lookup fails
  // everywhere and the message can be built from the running platform's key.
  auto none = Manifest{}.ArtifactForCurrentPlatform();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "no artifact for platform " + buildinfo::PlatformKey() + " in manifest");
}

TEST(VerifySHA256Test, ExactLowerCaseDigestOnly) {
  testing::TempDir dir;
  const std::string path = dir.Sub("artifact");
  WriteFile(path, "build");
  const std::string digest = SHA256Hex("build");
  EXPECT_TRUE(VerifySHA256(path, digest).has_value());
  std::string upper = digest;
  // toupper is defined only for values of unsigned char and EOF, hence the cast. The result names
  // the same hash in other letters, and the check must still refuse it because it compares text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto st = VerifySHA256(path, upper);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "hash mismatch: got " + digest + ", want " + upper);
  // A file that cannot be opened has an error of its own, so it is not mistaken for a mismatch.
  EXPECT_TRUE(VerifySHA256(dir.Sub("missing"), digest)
                  .error()
                  .message()
                  .starts_with("opening file for hash: "));
}

TEST(RedactTest, HomeAndTemporaryFoldersAndLength) {
  // The temporary folder is passed with a trailing slash. Only "/tmp/x" is replaced, so the slash
  // before "tamblo-hub-update-0" survives in the result.
  EXPECT_EQ(RedactLocalPaths("open /tmp/x/tamblo-hub-update-0/a.bin in /home/ann/data: denied",
                             "/tmp/x/", "/home/ann"),
            "open $TMPDIR/tamblo-hub-update-0/a.bin in ~/data: denied");
  // The temporary folder goes first, so one inside the home folder keeps its own name.
  EXPECT_EQ(RedactLocalPaths("/home/ann/tmp/f /home/ann/g", "/home/ann/tmp", "/home/ann"),
            "$TMPDIR/f ~/g");
  // In these raw strings the first path has single backslashes and the second has doubled ones, as
  // in escaped text. The home folder must be found in both forms, and the separators after it are
  // kept as they were.
  EXPECT_EQ(RedactLocalPaths(R"(C:\Users\ann\f and C:\\Users\\ann\\g)", "", R"(C:\Users\ann\)"),
            "~\\f and ~\\\\g");
  // Without its trailing separator the home folder "/" is empty and replaces nothing; otherwise
  // every slash in the message would become "~".
  EXPECT_EQ(RedactLocalPaths("/ stays", "", "/"), "/ stays");
  EXPECT_EQ(RedactLocalPaths(std::string(300, 'a'), "/tmp", "/root").size(), 200u);
}

TEST(PrivateDownloadDirTest, CreatesPrivateFolderAndRefusesOthers) {
  testing::TempDir root;
  // The folder name ends in the effective user ID, so users sharing one temporary folder each get
  // their own.
  const std::string name = "tamblo-hub-update-" + std::to_string(geteuid());
  auto dir = PrivateDownloadDir(root.path());
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root.path() / name);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path would be reported as one rather
  // than as its target. The mask below drops the file type bits and leaves the permissions.
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(PrivateDownloadDir(root.path()).has_value());  // ours already: used again

  // make plants something at the very path PrivateDownloadDir is going to use. A failed ASSERT in
  // it leaves only the lambda, and needs it to return void.
  struct Case {
    std::string_view what;
    std::function<void(const std::string&)> make;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {"symbolic link",
       [&](const std::string& p) { ASSERT_EQ(symlink(root.path().c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"file", [](const std::string& p) { WriteFile(p, ""); }, "is not a folder"},
      {"open folder",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         // The mode given to mkdir is narrowed by the process's umask, so only a separate chmod
         // makes the folder open to others on every machine.
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
       },
       "is open to other users"},
  };
  // Giving a folder to another user takes root's rights, so this case is added only then. Its mode
  // is 0700, which leaves the owner as the sole reason for refusal.
  if (geteuid() == 0) {
    cases.push_back({"folder of another user",
                     [](const std::string& p) {
                       ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
                       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
                     },
                     "belongs to user 65534"});
  }
  for (const Case& c : cases) {
    // A new root for each case, since the folder name is the same every time and the previous
    // case's entry would be in the way.
    testing::TempDir other;
    c.make((other.path() / name).string());
    auto got = PrivateDownloadDir(other.path());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error();
  }
}

TEST(ManagedInstallTest, DpkgOwnedExecutable) {
  testing::TempDir dir;
  const std::string info = dir.Sub("info");
  std::filesystem::create_directories(info);
  const std::string exe = dir.Sub("tamblo");
  WriteFile(exe, "");
  std::filesystem::create_directories(dir.Sub("bin"));
  std::filesystem::create_symlink(exe, dir.Sub("bin/tamblo"));
  // The package list names the link bin/tamblo, not the executable it points to, so ownership is
  // found only if links are resolved. The executable's own path stands in a file of another kind,
  // which must not count.
  WriteFile(info + "/tamblo-hub.list", "/.\n/usr\n" + dir.Sub("bin/tamblo") + "\n");
  WriteFile(info + "/other.md5sums", exe + "\n");
  EXPECT_TRUE(IsDpkgOwnedPath(exe, info));  // listed through a symbolic link
  // This path begins with the executable's whole path, so a match by prefix would wrongly claim
  // it.
  EXPECT_FALSE(IsDpkgOwnedPath(dir.Sub("tamblo-other"), info));
  WriteFile(info + "/tamblo-hub.list", "/.\n");
  EXPECT_FALSE(IsDpkgOwnedPath(exe, info));  // only "*.list" files count
  // A missing package folder means "not owned", not a failure.
  EXPECT_FALSE(IsDpkgOwnedPath(exe, dir.Sub("none")));
}

// Stands in for the real installer: it installs nothing, records the arguments of each call and
// returns whatever result the test has set.
class FakeInstaller final : public Installer {
 public:
  Status Install(const Context&, const std::string& path, const std::string& sha256,
                 const std::string& version) override {
    std::lock_guard lock(mu);
    calls.push_back({path, sha256, version});
    return result;
  }
  // Held while Install records its call and reads the result. The tests touch calls and result
  // without it, which holds only as long as no Install is running.
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  Status result = OkStatus();
};

// A manifest client that answers every request with one body, for updaters whose update base
// URL must look like a remote one.
class StaticClient final : public platform::http::Client {
 public:
  explicit StaticClient(std::string body) : body_(std::move(body)) {}
  // The request is not looked at, so the updater's base URL needs to pass its own checks but is
  // never connected to.
  Result<platform::http::Response> Do(const Context&, const platform::http::Request&) override {
    return platform::http::Response{.status = 200, .body = body_};
  }

 private:
  std::string body_;
};

// An update server on 127.0.0.1 offering one build, with the updater pointed at it.
class UpdaterFixture : public ::testing::Test {
 protected:
  // Used both as the manifest's default file name and as the last part of DownloadPath, so the two
  // agree.
  static constexpr std::string_view kFile = "tamblo-hub-1.3.0.bin";

  void SetUp() override { body_ = std::string(1000, 'x'); }

  // The digest is taken from body_ at the time of the call. Version 1.3.0 and commit "new" differ
  // from the 1.2.0 and "old" that Make passes, so the check finds an update.
  std::string ManifestJSON(std::string_view url = "/files/tamblo-hub-1.3.0.bin",
                           std::string_view filename = kFile) const {
    nlohmann::json j{{"version", "1.3.0"},
                     {"released_at", "2026-12-01T00:00:00Z"},
                     {"commit_sha", "new"},
                     {"platforms",
                      {{buildinfo::PlatformKey(),
                        {{"filename", filename}, {"url", url}, {"sha256", SHA256Hex(body_)}}}}}};
    return j.dump();
  }

  Reply Serve(const ReceivedRequest& req) {
    // An empty manifest_ means one built afresh from the present body_; a test that fills it takes
    // over the reply entirely. Manifest requests return here, before the hold below can apply to
    // them.
    if (req.target.ends_with("manifest.json"))
      return {.body = manifest_.empty() ? ManifestJSON() : manifest_};
    if (hold_artifact_) server_.Hold(std::chrono::milliseconds(300));
    if (req.target.starts_with("/files/")) return {.body = body_};
    return {.status = 404};
  }

  // managed_by defaults to "", not to nullopt, which would detect a package manager from the test
  // executable and make results depend on the machine. Both HTTP clients are left empty, so the
  // updater's own ones run. The broadcaster captures this, so an updater must not outlive the
  // fixture.
  std::shared_ptr<Updater> Make(std::string_view environment = "local",
                                std::optional<std::string> managed_by = "") {
    return NewUpdaterService({.update_base_url = server_.URL(),
                              .environment = std::string(environment),
                              .version = "1.2.0",
                              .commit_sha = "old",
                              .installer = installer_,
                              .broadcaster =
                                  [this](const UpdateInfo& info) {
                                    // States may arrive from the updater's background task or from
                                    // a test's own threads while others are read.
                                    std::lock_guard lock(mu_);
                                    seen_.push_back(info);
                                  },
                              .temp_dir = tmp_.path(),
                              .home_dir = "/nonexistent-home",
                              .managed_by = std::move(managed_by)});
  }

  // Merges neighbouring repeats only: downloading, downloading, verifying gives two entries, but a
  // status that comes back later is listed again.
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) {
      if (out.empty() || out.back() != s.Status) out.push_back(s.Status);
    }
    return out;
  }
  std::vector<int> Progress() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& s : seen_) {
      // Zero is the value of states that carry no progress, so it is left out.
      if (s.Progress != 0) out.push_back(s.Progress);
    }
    return out;
  }
  // Counts requests, not finished transfers, and only those this server received under "/files/".
  size_t Downloads() const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.target.starts_with("/files/");
    return n;
  }
  std::string DownloadPath() const {
    return (tmp_.path() / ("tamblo-hub-update-" + std::to_string(geteuid())) / kFile).string();
  }

  std::string body_;
  std::string manifest_;
  std::atomic<bool> hold_artifact_{false};
  testing::TempDir tmp_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::mutex mu_;
  std::vector<UpdateInfo> seen_;
  // Declared last, so it is built after the members its handler reads and destroyed before them.
  TestServer server_{[this](const ReceivedRequest& req) { return Serve(req); }};
};

TEST_F(UpdaterFixture, CheckDownloadInstallCourse) {
  auto updater = Make();
  auto sink = std::make_shared<analytics::analytics_testing::FakeAnalytics>();
  updater->SetAnalytics(sink);
  EXPECT_EQ(updater->GetStatus().Status, kStatusIdle);

  auto info = updater->CheckForUpdate(Context::Background(), "");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->Status, kStatusAvailable);
  EXPECT_EQ(info->NewVersion, "1.3.0");
  EXPECT_EQ(info->ReleasedAt, "2026-12-01T00:00:00Z");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/updates/" + BuildChannel() + "/latest/manifest.json");
  EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
  // A second check of the same version, so that the event list further down can show it was
  // reported just once.
  ASSERT_TRUE(updater->CheckForUpdate(Context::Background(), "").has_value());

  ASSERT_TRUE(updater->DownloadAndInstall(Context::Background()).has_value());
  EXPECT_EQ(updater->GetStatus().Status, kStatusRestartRequired);
  // Two checks give the first four entries. "downloading" stands once, however many progress
  // updates were broadcast under it.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"checking", "available", "checking", "available",
                                                  "downloading", "verifying", "ready", "installing",
                                                  "restart_required"}));
  ASSERT_EQ(installer_->calls.size(), 1u);
  EXPECT_EQ(installer_->calls[0],
            std::make_tuple(DownloadPath(), SHA256Hex(body_), std::string("1.3.0")));
  // One "update_available" for the version however often it is seen.
  EXPECT_EQ(sink->Names(), (std::vector<std::string>{"update_available", "update_downloaded"}));

  // A failing installer: "error" and a failure event of the install stage.
  installer_->result = errors::New("disk full");
  // The artifact downloaded earlier is still known, so Install can run again on its own. The
  // returned error carries a prefix, while the state and the event hold only the cause.
  auto st = updater->Install(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "installation failed: disk full");
  EXPECT_EQ(updater->GetStatus().Status, kStatusError);
  EXPECT_EQ(updater->GetStatus().Error, "disk full");
  auto events = sink->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].properties["stage"], "install");
  EXPECT_EQ(events[2].properties["error_message"], "disk full");
}

TEST_F(UpdaterFixture, ProgressOncePerWholePercent) {
  // 3,145,745 bytes make one percent about 31,457 bytes, so the transfer takes many reads. Set
  // before the check, because the manifest's digest is computed from it.
  body_ = std::string(3 * 1024 * 1024 + 17, 'p');
  auto updater = Make();
  ASSERT_TRUE(updater->CheckForUpdate(Context::Background(), "").has_value());
  ASSERT_TRUE(updater->Download(Context::Background()).has_value());
  auto progress = Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Strictly rising values show that no percentage is sent twice; skipped ones are allowed.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
  EXPECT_EQ(updater->GetStatus().Progress, 0);  // "ready" carries no progress
}

TEST_F(UpdaterFixture, NoProgressWithoutContentLength) {
  // A server that ends its body by closing the connection and declares no length.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, read back below for the URL. The acceptor listens
  // from here on, so the client can connect even before the thread reaches accept.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::thread artifact_server([&] {
    boost::asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    char buf[4096];
    // Takes the errors of reading, writing and shutting down, which would otherwise be thrown and,
    // uncaught in a thread, end the process.
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(buf), ec);
    std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_;
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  });
  manifest_ = ManifestJSON("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                           "/artifact");
  auto updater = Make();
  ASSERT_TRUE(updater->CheckForUpdate(Context::Background(), "").has_value());
  auto st = updater->Download(Context::Background());
  // Joined before st is asserted, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  artifact_server.join();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(updater->GetStatus().Status, kStatusReady);
  // Without a total there is no percentage to work out, yet the download itself succeeds.
  EXPECT_TRUE(Progress().empty());
}

TEST_F(UpdaterFixture, DownloadNeedsACheckAndReusesAVerifiedFile) {
  auto updater = Make();
  auto st = updater->Download(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no manifest cached; call CheckForUpdate first");
  auto install = updater->Install(Context::Background());
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().message(), "no artifact downloaded; call Download first");

  // Makes the folder with the mode and owner the updater accepts; WriteFile cannot create it. The
  // file then already matches the manifest's digest, so Download becomes ready without a request.
  ASSERT_TRUE(PrivateDownloadDir(tmp_.path()).has_value());
  WriteFile(DownloadPath(), body_);
  ASSERT_TRUE(updater->CheckForUpdate(Context::Background(), "").has_value());
  ASSERT_TRUE(updater->Download(Context::Background()).has_value());
  EXPECT_EQ(updater->GetStatus().Status, kStatusReady);
  EXPECT_EQ(Downloads(), 0u);

  // A file that no longer matches is fetched again.
  WriteFile(DownloadPath(), "stale");
  ASSERT_TRUE(updater->Download(Context::Background()).has_value());
  EXPECT_EQ(Downloads(), 1u);
  // A file changed after the download fails the check before the installer runs.
  WriteFile(DownloadPath(), "changed");
  install = updater->Install(Context::Background());
  ASSERT_FALSE(install.has_value());
  EXPECT_TRUE(install.error().message().starts_with("pre-install hash verification failed: "));
  EXPECT_TRUE(installer_->calls.empty());
}

TEST_F(UpdaterFixture, ArtifactNameNeverLeavesTheDownloadFolder) {
  // The file name tries to climb two folders up, and only its last part may be used. The URL ends
  // in "x", which shows that the name on disk comes from the manifest's file name, not from the
  // URL.
  manifest_ = ManifestJSON("/files/x", std::string("../../") + std::string(kFile));
  auto updater = Make();
  ASSERT_TRUE(updater->CheckForUpdate(Context::Background(), "").has_value());
  ASSERT_TRUE(updater->Download(Context::Background()).has_value());
  EXPECT_TRUE(std::filesystem::exists(DownloadPath()));
}

TEST_F(UpdaterFixture, ManagedInstallChecksButNeverDownloads) {
  struct Case {
    std::string managed_by;
    // A pointer to the global itself, because these errors are compared by identity.
    const Error* sentinel;
  };
  for (const Case& c : {Case{"apt", &ErrAptManaged}, Case{"homebrew", &ErrHomebrewManaged}}) {
    auto updater = Make("local", c.managed_by);
    EXPECT_EQ(updater->GetStatus().ManagedBy, c.managed_by);
    // Being managed is no error here: the check runs, the state stays "available" and the download
    // is skipped. Calling Download or Install directly does return the manager's error.
    ASSERT_TRUE(updater->CheckAndDownload(Context::Background()).has_value());
    EXPECT_EQ(updater->GetStatus().Status, kStatusAvailable);
    EXPECT_TRUE(errors::Is(updater->Download(Context::Background()), *c.sentinel));
    EXPECT_TRUE(errors::Is(updater->Install(Context::Background()), *c.sentinel));
  }
  EXPECT_EQ(ErrAptManaged.message(),
            "this install is managed by apt; run 'sudo apt install --only-upgrade tamblo-hub' "
            "to update");
  EXPECT_EQ(Downloads(), 0u);
}

TEST_F(UpdaterFixture, PlainHTTPRefusedOutsideLocalEnvironment) {
  auto updater = Make("prod");
  auto info = updater->CheckForUpdate(Context::Background(), "");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(errors::Is(info.error(), ErrInsecureURL)) << info.error();
  EXPECT_EQ(updater->GetStatus().Status, kStatusError);
  // The refusal comes before any connection, not after a reply.
  EXPECT_TRUE(server_.Requests().empty());

  struct Case {
    std::string_view url, environment;
    bool ok;
  };
  // The scheme is matched regardless of case. Outside "local" everything but https is refused,
  // including other schemes and an empty URL.
  for (const Case& c : std::initializer_list<Case>{{"http://127.0.0.1/m", "local", true},
                                                   {"https://updates.test/m", "prod", true},
                                                   {"HTTPS://updates.test/m", "dev", true},
                                                   {"http://updates.test/m", "dev", false},
                                                   {"ftp://updates.test/m", "prod", false},
                                                   {"", "prod", false}}) {
    EXPECT_EQ(RequireSecureURL(c.url, c.environment).has_value(), c.ok) << c.url;
  }
}

TEST_F(UpdaterFixture, PlainHTTPArtifactRefusedBeforeAnyRequest) {
  // The check goes to a local stand-in; only the artifact's address is plain.
  manifest_ = ManifestJSON("http://127.0.0.1:" + std::to_string(server_.port()) + "/files/a");
  auto local = Make("local");
  ASSERT_TRUE(local->CheckForUpdate(Context::Background(), "").has_value());
  auto manifest = ParseManifest(manifest_);
  ASSERT_TRUE(manifest.has_value());
  // The same manifest seen by an updater of another environment refuses the download.
  auto prod =
      NewUpdaterService({.update_base_url = "https://127.0.0.1:1",
                         .environment = "prod",
                         .version = "1.2.0",
                         .installer = installer_,
                         .temp_dir = tmp_.path(),
                         .managed_by = "",
                         .manifest_client = {.client = std::make_shared<StaticClient>(manifest_)}});
  ASSERT_TRUE(prod->CheckForUpdate(Context::Background(), "").has_value());
  auto st = prod->Download(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrInsecureURL)) << st.error();
  EXPECT_EQ(prod->GetStatus().Status, kStatusError);
  EXPECT_EQ(Downloads(), 0u);
}

TEST_F(UpdaterFixture, ConcurrentDownloadsTransferOnce) {
  // Slows the artifact's reply so that the second Download is likely to arrive while the first is
  // still transferring.
  hold_artifact_ = true;
  auto updater = Make();
  ASSERT_TRUE(updater->CheckForUpdate(Context::Background(), "").has_value());
  // Each thread writes only its own variable, and both are read after the joins, so they need no
  // lock.
  Status first, second;
  std::thread a([&] { first = updater->Download(Context::Background()); });
  std::thread b([&] { second = updater->Download(Context::Background()); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Both calls succeed on a single transfer, so the later one must have ended up with the file the
  // other had fetched and verified.
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(updater->GetStatus().Status, kStatusReady);
  EXPECT_TRUE(VerifySHA256(DownloadPath(), SHA256Hex(body_)).has_value());
}

TEST_F(UpdaterFixture, BackgroundCheckDownloadsOnceWhenStartedAgain) {
  hold_artifact_ = true;
  auto updater = Make();
  updater->StartBackgroundCheck();
  // The second request is the artifact's, so the first task is already past its check when the
  // next one starts.
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(30)));  // manifest, then artifact
  updater->StartBackgroundCheck();  // ends the first task, which may hold the transfer
  // The background task hands back nothing to wait on, so the state is polled: 300 rounds of 100
  // ms, about 30 s at most. If time runs out, the expectation below fails.
  for (int i = 0; i < 300 && updater->GetStatus().Status != kStatusReady; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(updater->GetStatus().Status, kStatusReady);
  // Ending the first task during its transfer must not leave partial or mixed bytes in the final
  // file.
  EXPECT_TRUE(VerifySHA256(DownloadPath(), SHA256Hex(body_)).has_value());
}

}  // namespace
}  // namespace tamblo::updater
