// The cloud stand-in of the tests: tests/peers/cloud run by Debian's /usr/bin/python3, serving
// the core and platform APIs over HTTPS on 127.0.0.1 with a certificate from a test CA it makes
// at start. Tests script its replies and read back every request it received through its
// administration API. Test code only.
//
//   auto cloud = testing::peers::CloudStandIn::Start();
//   ASSERT_TRUE(cloud) << cloud.error();
//   ASSERT_TRUE((*cloud)->Script({.method = "POST", .path = "/api/hubs", .status = 201,
//                                 .headers = {{"Content-Type", "application/json"}},
//                                 .body = R"({"id":"h1"})"}));
//   client->Do(ctx, {.method = "POST", .url = (*cloud)->core_url() + "/api/hubs",
//                    .ca_file = (*cloud)->ca_file()});
//   auto got = (*cloud)->WaitForRequests(1, std::chrono::seconds(5), "core");
//
// Its accounts module answers the core API's sign-in, tokens, profile, installations and
// configuration for the accounts it keeps: a demo account made at start (DemoAccount()) and
// those a test adds. Tests expire or revoke tokens on command and read back what an account
// holds:
//
//   const auto& demo = (*cloud)->DemoAccount();
//   ...sign in with demo.email and demo.password...
//   ASSERT_TRUE((*cloud)->ExpireAccessTokens(demo.email));  // the next call gets 401
//
// Its sync module keeps each account's camera records and answers the hubs' sync with what
// changed since their last one; tests change the records on the cloud side and read back what
// the hubs sent:
//
//   ASSERT_TRUE((*cloud)->PutRecord(demo.email, "devices", R"({"id":"6f1c...","name":"Porch"})"));
//   auto sent = (*cloud)->Records(demo.email, "channels");
//
// Its commands module serves the hubs' command WebSocket; tests send commands to an account's
// connected hubs and read back what they sent:
//
//   ASSERT_TRUE((*cloud)->WaitForCommandConnection(demo.email, std::chrono::seconds(30)));
//   ASSERT_TRUE((*cloud)->SendCommand(demo.email, "Sync"));
//
// Its signalling module relays WebRTC offers, answers and candidates between the peers
// registered on the WebSocket signaling_url() (hubs under their installation ID, viewers under
// an ID of their own, each with a token of the account); tests wait for a hub to register,
// push ICE configurations to it, close its connection and read back what it sent:
//
//   ASSERT_TRUE((*cloud)->WaitForSignalingPeer(installation_id, std::chrono::seconds(30)));
//   auto viewer_token = (*cloud)->IssueAccessToken(demo.email);
//   ASSERT_TRUE((*cloud)->CloseSignalingPeer(installation_id));  // the hub reconnects
//
// Its updates module is the update server, on a port of its own (update_url()): tests publish a
// file as a channel's release, tampered with or served as they choose, and hubs fetch the
// manifest and the artifact from it:
//
//   auto published = (*cloud)->PublishUpdate({.version = "1.2.0", .file = deb_path});
//   ...the hub fetches update_url() + "/updates/stable/latest/manifest.json"...
//   ASSERT_TRUE((*cloud)->ClearUpdates());  // every channel answers 404 again
//
// Every port is picked free by the program itself (port 0) unless given, so stand-ins may run
// side by side. One stopped and started again on its state folder and ports keeps its accounts,
// tokens and records, as the cloud does through an outage:
//
//   (*cloud)->Stop();
//   auto again = testing::peers::CloudStandIn::Start((*cloud)->Restarting());
// The program is ended by its process ID (SIGTERM, then SIGKILL after a grace period) by Stop or
// the destructor, and a temporary state folder is removed with it. A CloudStandIn may be used
// from any thread.
//
// Ports may be given as well, and a stand-in stopped and started again on its state folder and
// ports keeps its accounts, tokens and records, as the cloud does through an outage:
//
//   (*cloud)->Stop();
//   auto again = testing::peers::CloudStandIn::Start((*cloud)->Restarting());
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/httpclient/client.h"
#include "platform/process/process.h"

namespace tamblo::testing::peers {

// What the stand-in answers to the next matching request(s), ahead of its own routes.
struct ScriptedReply {
  std::string api;  // "core", "platform" or "update"; empty: any
  std::string method = "GET";
  std::string path;                  // matched exactly against the path as sent (still encoded)
  std::optional<std::string> query;  // matched exactly against the raw query; nullopt: any
  int status = 200;
  std::optional<std::string> reason;   // nullopt: the standard phrase of status
  platform::http::Headers headers;     // sent as given; no Content-Type is added
  std::string body;                    // any bytes
  std::chrono::milliseconds delay{0};  // waited before answering
  std::optional<int> times = 1;        // how many requests it answers; nullopt: until cleared
};

struct CloudOptions {
  // The state folder (certificates, ready.json, and state.json with the accounts, tokens and
  // records). Empty: a fresh temporary folder, removed by Stop. A given folder is kept, and
  // what it holds is reused: certificates that still verify, and the state of a stand-in
  // stopped before, so that a stand-in started again on it (on the same ports) goes on where
  // that one stopped.
  std::string state_dir;
  // The ports of the core, platform and administration APIs and of the update server; 0: a
  // free one is picked.
  int core_port = 0;
  int platform_port = 0;
  int admin_port = 0;
  int update_port = 0;
};

// A request as the stand-in received it.
struct RecordedRequest {
  std::string api;  // "core", "platform" or "update"
  std::string method;
  std::string path;                 // as sent, still percent-encoded
  std::string query;                // as sent, without "?"; empty when there was none
  platform::http::Headers headers;  // in order, names as sent
  std::string body;                 // the bytes received (a chunked body joined)

  // The value of the first header named name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// An account of the stand-in.
struct CloudAccount {
  std::string email;
  std::string password;  // never filled in by AccountState: the stand-in keeps only a hash
  std::string user_id;   // a UUID
  std::string name;
};

// A token the stand-in issued to an account.
struct IssuedToken {
  std::string token;
  // An access token: not expired. A refresh token: neither used by a refresh nor revoked.
  bool valid = false;
};

// An installation an account stored.
struct StoredInstallation {
  std::string id;    // its installationId as sent
  std::string json;  // the whole InstallationDto as sent, as compact JSON
};

// A camera record an account keeps (a device, channel, ...; see CloudStandIn::PutRecord).
struct StoredRecord {
  std::string id;    // its "id", lower case
  std::string json;  // the record as last stored, as compact JSON
};

// What the stand-in holds of an account.
struct CloudAccountState {
  CloudAccount account;                           // without the password
  std::vector<IssuedToken> access_tokens;         // oldest first
  std::vector<IssuedToken> refresh_tokens;        // oldest first
  std::vector<StoredInstallation> installations;  // in the order last stored
};

// A command-channel connection of a hub to the stand-in (see CloudStandIn::SendCommand).
struct CommandConnection {
  int id = 0;         // numbered from 1 in the order connected
  bool open = false;  // neither side has closed it
  // The texts of the records the hub sent, in order, without their separators.
  std::vector<std::string> records;
};

// A peer registered with the signalling hub (see CloudStandIn::SignalingPeers).
struct SignalingPeer {
  std::string peer_id;
  std::string account;  // the e-mail of the account whose token the peer connected with
  int connection = 0;   // the ID of its connection (see SignalingConnection)
};

// A connection to the signalling hub.
struct SignalingConnection {
  int id = 0;  // numbered from 1 in the order connected
  std::string account;
  std::string peer_id;  // the last ID it registered; empty before it registered
  bool open = false;    // neither side has closed it
  // The texts of the records it sent, in order, without their separators.
  std::vector<std::string> records;
};

// An asset the platform made for an account (see CloudStandIn::Assets).
struct StoredAsset {
  std::string asset_id;
  std::string file_name;
  std::string metadata;  // the metadata text as announced
  std::string type;      // "Video" or "Image"
  int64_t expected_size = 0;
  bool deleted = false;
  bool stored = false;  // a PUT to its presigned address was accepted
  int puts = 0;         // how many were
  // Of the last accepted PUT: its length, SHA-256 (lower-case hex), Content-Type and the file
  // the object store keeps its bytes in.
  int64_t size = 0;
  std::string sha256;
  std::string content_type;
  std::string path;
};

// One workflow run the platform started for an account.
struct WorkflowRun {
  std::string workflow_id;
  std::vector<std::string> asset_ids;
  std::string session_id;
};

// Faults of the object store behind the presigned upload addresses.
struct StorageFaults {
  std::optional<int> fail_next;  // the next N PUTs are answered with status
  int status = 500;
  // With fail_next: once those N are answered, the store is down for this long.
  std::optional<Duration> then_down_for;
  // From now on, for this long, every connection to the store is closed unanswered.
  std::optional<Duration> down_for;
};

// What the runs of a workflow started from now on give once their assets are stored.
struct WorkflowScript {
  std::string analysis_result_json;  // the result's analysisResultJson when it succeeds
  bool failed = false;               // "Failed" with error_message instead of "Success"
  std::string error_message;
  Duration after = Duration::zero();  // how long after the last store the result shows
};

// What the object store did with the PUTs it got.
struct StorageStats {
  int accepted = 0;  // stored
  int refused = 0;   // answered with an error status
  int dropped = 0;   // connections closed unanswered while down
};

// One archive a hub put at a logs upload address.
struct LogUpload {
  std::string key;  // the address's path without its leading "/"
  std::string account;
  std::string installation_id;
  std::string content_type;  // as sent; empty when none was
  int64_t size = 0;
};

// A release the update server publishes as the latest of its channel (see
// CloudStandIn::PublishUpdate).
struct UpdateRelease {
  std::string channel = "stable";
  std::string version;
  std::string commit_sha;   // the manifest's "commit_sha"
  std::string released_at;  // the manifest's "released_at", as given
  // The manifest's platform key ("<os>-<arch>"): one release holds an artifact per platform.
  std::string platform = "linux-amd64";
  std::string file;      // the artifact's bytes, a file on this machine (the server copies it)
  std::string filename;  // the manifest's "filename"; empty: the file's own name
  // Announces "https://127.0.0.1:<update port>/artifacts/..." instead of "/artifacts/...".
  bool absolute_url = false;
  bool wrong_sha256 = false;   // announces a digest other than the bytes' (a tampered artifact)
  int manifest_status = 200;   // the status the manifest is answered with
  bool content_length = true;  // false: the artifact is served without a Content-Length
};

// What CloudStandIn::PublishUpdate published.
struct PublishedUpdate {
  std::string manifest_json;     // the channel's manifest as the server now answers it
  std::string url;               // the artifact's "url" as announced
  std::string announced_sha256;  // the artifact's "sha256" as announced
  std::string sha256;            // the SHA-256 of the file's bytes, lower-case hex
};

class CloudStandIn {
 public:
  // Starts the stand-in and returns once its ready.json is written (within about 15 s); the
  // error of a failed start holds the program's stderr.
  static Result<std::unique_ptr<CloudStandIn>> Start(CloudOptions options = {});
  // Stops the stand-in (see Stop).
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // The options that start a stand-in on this one's state folder and ports, once this one is
  // stopped. Only for a stand-in started on a folder of its own: Stop removes a temporary one.
  CloudOptions Restarting() const;

  // "https://localhost:<port>" of the core and the platform API.
  std::string core_url() const;
  std::string platform_url() const;
  // "http://127.0.0.1:<port>" of the administration API.
  std::string admin_url() const;
  // "https://127.0.0.1:<port>" of the update server.
  std::string update_url() const;
  // "wss://localhost:<core port>/api/hub/connect", the signalling hub.
  std::string signaling_url() const;
  // The test CA certificate (PEM) that the servers' certificate is signed by.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& state_dir() const { return state_dir_; }
  pid_t pid() const EXCLUDES(mu_);

  // Adds one scripted reply, or a list that answers in its order; all or none.
  Status Script(const ScriptedReply& reply);
  Status Script(const std::vector<ScriptedReply>& replies);
  // Drops the scripted replies not used up.
  Status ClearScript();

  // The requests received so far, oldest first; only those of one API ("core", "platform",
  // "update") unless api is empty.
  Result<std::vector<RecordedRequest>> Requests(std::string_view api = "") const;
  // Forgets the requests received so far.
  Status ClearRequests();
  // Waits until at least n requests (of api, when given) were received and returns them all;
  // fails once timeout has passed.
  Result<std::vector<RecordedRequest>> WaitForRequests(size_t n, Duration timeout,
                                                       std::string_view api = "") const;

  // The demo account made at start, with its password.
  const CloudAccount& DemoAccount() const { return demo_; }
  // Adds an account; an empty password or user ID is made up. Returns the account with its
  // password and user ID. Fails for an e-mail address already taken (ASCII case aside).
  Result<CloudAccount> AddAccount(const CloudAccount& account);
  // Expires every access token issued to the account so far: each of them now gets 401.
  // Returns how many were still valid.
  Result<int> ExpireAccessTokens(std::string_view email);
  // Revokes every refresh token of the account not used up; returns how many.
  Result<int> RevokeRefreshTokens(std::string_view email);
  // Sets the account's password; tokens already issued stay as they are.
  Status SetPassword(std::string_view email, std::string_view password);
  // What the account holds now. The admin calls on an account fail for an unknown e-mail.
  Result<CloudAccountState> AccountState(std::string_view email) const;
  // Issues a token pair of the account as a sign-in would and returns its access token (a
  // viewer's token for the signalling hub, say).
  Result<std::string> IssueAccessToken(std::string_view email);
  // Sets the ICE servers the account's GET /api/config answers with (none at start).
  // ice_servers_json is a JSON list of IceServer records ({"urls":[...],"username"?,
  // "credential"?}); the stand-in refuses any address but a STUN or TURN one on 127.0.0.1 or
  // localhost.
  Status SetICEServers(std::string_view email, std::string_view ice_servers_json);

  // The account's camera records, which its hubs sync through POST /api/v2/sync. kind is the
  // member of the sync bodies: "devices", "channels", "profiles", "layouts", "hubs",
  // "hubChannels" or "hubProfiles"; the calls fail for another kind.
  //
  // Adds the record or replaces the one of the same ID, as if a hub had sent it: the next sync
  // of a hub whose time is older returns it. record_json is a JSON object with a UUID "id".
  // Fails when another account keeps a record of that kind and ID.
  Status PutRecord(std::string_view email, std::string_view kind, std::string_view record_json);
  // Deletes the record for good: it leaves the ID lists of the next sync replies, so the hubs
  // delete it too. Fails when the account has none of that ID.
  Status DeleteRecord(std::string_view email, std::string_view kind, std::string_view id);
  // The account's records of kind, in the order first stored, as last stored by a hub or
  // PutRecord (camera credentials included).
  Result<std::vector<StoredRecord>> Records(std::string_view email, std::string_view kind) const;
  // Makes every sync refuse the record of kind and id (in any letter case) with an error
  // record of code and message in the reply's "errors", storing nothing of it, until
  // ClearRefusal.
  Status RefuseRecord(std::string_view email, std::string_view kind, std::string_view id, int code,
                      std::string_view message);
  Status ClearRefusal(std::string_view email, std::string_view kind, std::string_view id);

  // The command channel: the WebSocket "/api/hub/commands" on the core port that the
  // account's hubs hold open. The stand-in answers their handshake and the completions of
  // their invocations (motion alerts) itself.
  //
  // Sends the invocation {"type":1,"target":target,"arguments":arguments_json} to every open
  // connection of the account and returns how many; fails when none is open.
  Result<int> SendCommand(std::string_view email, std::string_view target,
                          std::string_view arguments_json = "[]");
  // Every connection of the account since the start, oldest first.
  Result<std::vector<CommandConnection>> CommandConnections(std::string_view email) const;
  // The records the account's hubs sent over all their connections, oldest connection first.
  Result<std::vector<std::string>> CommandChannelRecords(std::string_view email) const;
  // Waits until a hub of the account holds an open connection and has sent its handshake.
  Status WaitForCommandConnection(std::string_view email, Duration timeout) const;
  // Closes the account's open connections (their hubs reconnect); returns how many.
  Result<int> CloseCommandConnections(std::string_view email);

  // The signalling hub (signaling_url()): the stand-in relays exchangeSdp and
  // exchangeIceCandidate between the registered peers of one account.
  //
  // The peers registered on an open connection, in the order of their connections.
  Result<std::vector<SignalingPeer>> SignalingPeers() const;
  // Waits until a connection is registered as peer_id and returns the peer; fails once
  // timeout has passed.
  Result<SignalingPeer> WaitForSignalingPeer(std::string_view peer_id, Duration timeout) const;
  // Sends {"type":1,"target":"webRTCConfig","arguments":[{"iceServers":...}]} to the peer
  // (ice_servers_json as for SetICEServers); fails when it is not registered.
  Status PushWebRTCConfig(std::string_view peer_id, std::string_view ice_servers_json = "[]");
  // Closes the connection registered as peer_id; fails when there is none.
  Status CloseSignalingPeer(std::string_view peer_id);
  // Every connection to the signalling hub since the start, oldest first.
  Result<std::vector<SignalingConnection>> SignalingConnections() const;
  // The records sent over the connections that registered as peer_id, oldest connection
  // first.
  Result<std::vector<std::string>> SignalingRecords(std::string_view peer_id) const;
  // The platform's streams (POST /v1/api/streams) are published to
  // rtsp://127.0.0.1:<port>/<stream ID>, the ingest a test runs itself; with 0 (the start)
  // they get no RTSP URL.
  Status SetIngestPort(int port);

  // The platform's assets and the object store of their presigned uploads (its assets
  // module): the announcements give PUT addresses on storage_url(), which checks length,
  // content type and metadata header against the announcement and keeps the bytes.
  //
  // "https://localhost:<port>" of the object store.
  std::string storage_url() const;
  // Makes a workflow the account's runs may use; returns its ID.
  Result<std::string> AddWorkflow(std::string_view email, std::string_view name = "Workflow");
  // Scripts the result of the account's workflow workflow_id (see WorkflowScript).
  Status ScriptWorkflow(std::string_view email, std::string_view workflow_id,
                        const WorkflowScript& script);
  // Every asset made for the account since the start, oldest first, deleted ones included.
  Result<std::vector<StoredAsset>> Assets(std::string_view email) const;
  // Every workflow run of the account, oldest first.
  Result<std::vector<WorkflowRun>> WorkflowRuns(std::string_view email) const;
  // Sets the object store's faults (each member that is set replaces the one before).
  Status SetStorageFaults(const StorageFaults& faults);
  Result<StorageStats> GetStorageStats() const;

  // Diagnostics archives: GET /api/logs/upload-url hands a hub a presigned PUT address on the
  // core port for an installation the account registered; the stand-in keeps what is put
  // there.
  //
  // What hubs put at those addresses, oldest first.
  Result<std::vector<LogUpload>> LogUploads() const;
  // The bytes put at key (a LogUpload's key); fails when nothing was.
  Result<std::string> LogUploadBytes(std::string_view key) const;

  // The update server: "/updates/<channel>/latest/manifest.json" and the artifacts it names.
  //
  // Publishes release.file as release.platform's artifact of the channel's release: the same
  // version again adds or replaces that platform's artifact (and takes the release's other
  // members), another version replaces the release. Fails for a file that is not there.
  Result<PublishedUpdate> PublishUpdate(const UpdateRelease& release);
  // Forgets every release: each channel's manifest answers 404.
  Status ClearUpdates();

  // Channel thumbnails: GET /api/thumbnails/upload-url hands a hub a presigned PUT address on
  // the core port; the stand-in keeps the latest picture put there.
  //
  // The bytes last put for the channel under file_name; fails when nothing was.
  Result<std::string> ThumbnailBytes(std::string_view device_id, std::string_view channel_id,
                                     std::string_view file_name = "thumbnail.jpg") const;

  // SIGTERM, then waits up to 5 s and sends SIGKILL; removes a temporary state folder.
  // Idempotent.
  void Stop() EXCLUDES(mu_);

  // The last part of what the program wrote to its standard error.
  std::string Stderr() const;

 private:
  struct Output;
  CloudStandIn(std::string state_dir, bool remove_state_dir, platform::process::Child child,
               std::shared_ptr<Output> output, std::jthread drain);
  // Sends an administration request and returns the answer's body; fails on anything but a
  // 2xx answer, or without an answer within timeout (10 s in the first form).
  Result<std::string> Admin(const std::string& method, const std::string& target,
                            std::string body = "") const;
  Result<std::string> Admin(const std::string& method, const std::string& target,
                            std::string body, Duration timeout) const;
  // Sends an administration request with a time limit and returns the whole answer.
  Result<platform::http::Response> AdminResponse(const std::string& method,
                                                 const std::string& target, std::string body,
                                                 Duration timeout) const;

  const std::string state_dir_;
  const bool remove_state_dir_;
  std::string ca_file_;
  CloudAccount demo_;
  int core_port_ = 0;
  int platform_port_ = 0;
  int admin_port_ = 0;
  int storage_port_ = 0;
  int update_port_ = 0;
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<Output> output_;  // shared with the thread draining the program's stderr

  mutable Mutex mu_;
  platform::process::Child child_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread drain_;  // reads the program's stderr into output_ until it ends
};

}  // namespace tamblo::testing::peers
