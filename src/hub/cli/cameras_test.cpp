/*
 * Runs whole `tamblo` command lines against a fake daemon and checks exit code, both output
 * streams and the requests that arrived. The fixture registers canned replies by method and path;
 * a test adds or replaces routes, calls `Execute`, then reads the recorded requests back. Routes
 * and recorded requests last for the whole test, so tests that run several commands either clear
 * the record or note its length first. `ParseSelection` is tested directly, without a daemon. The
 * expected texts are exact, so a change of wording or column width in the commands shows up here.
 */
#include "hub/cli/cameras.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "hub/cli/cameras_testing.h"
#include "hub/cli/client/files.h"
#include "hub/utils/file_manager.h"

namespace tamblo::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Json;
using testing::JSONReply;
using ::testing::Not;

// d3 is named like d1's ID; Porch and PORCH differ only in letter case.
constexpr char kDevices[] = R"([
  {"name":"Front Door","id":"d1","deviceType":"stream","url":"rtsp://cam/1","isOnline":false,
   "channels":[{"id":"c1","name":"Channel 1"}],"color":"#ff0000"},
  {"id":"d2","name":"Garage","deviceType":"onvif","isOnline":true},
  {"id":"d3","name":"d1","deviceType":"onvif","isOnline":"true"},
  {"id":"d4","name":"Porch","deviceType":"stream"},
  {"id":"d5","name":"PORCH","deviceType":"stream"}
])";
// The same camera as `d1` in the list, as its own record. It carries `channels` and `color`, which
// no update flag sets, so a write that drops them is noticed.
constexpr char kFrontDoor[] =
    R"({"name":"Front Door","id":"d1","deviceType":"stream","url":"rtsp://cam/1",)"
    R"("isOnline":false,"channels":[{"id":"c1","name":"Channel 1"}],"color":"#ff0000"})";

// Gives each test the camera list plus the single records of `d1` and `d2`. The other three
// cameras have no record route, as they serve only for listing and name matching.
class CamerasTest : public testing::RecordCommandsTest {
 protected:
  // The base class is set up first, before any route is registered on `daemon_`.
  void SetUp() override {
    RecordCommandsTest::SetUp();
    daemon_.OnJSON("GET", "/api/v1/devices", kDevices);
    daemon_.OnJSON("GET", "/api/v1/devices/d1", kFrontDoor);
    daemon_.OnJSON("GET", "/api/v1/devices/d2",
                   R"({"id":"d2","name":"Garage","deviceType":"onvif","isOnline":true})");
  }
};

// Covers the table, the JSON form and the empty list, through the full command name and its
// aliases `camera` and `ls`.
TEST_F(CamerasTest, ListPrintsATableOrTheDaemonsList) {
  Run run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 0) << run.err;
  // A missing URL is an empty cell; "isOnline" is "yes" only for the boolean true.
  EXPECT_EQ(run.out,
            "ID  NAME        TYPE    URL           ONLINE\n"
            "d1  Front Door  stream  rtsp://cam/1  no\n"
            "d2  Garage      onvif                 yes\n"
            "d3  d1          onvif                 no\n"
            "d4  Porch       stream                no\n"
            "d5  PORCH       stream                no\n");
  EXPECT_EQ(run.err, "");

  run = Execute({"camera", "ls", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  auto doc = Json::parse(run.out);
  // All five cameras must be there, including the two whose names differ only in letter case.
  EXPECT_EQ(doc.size(), 5u);
  // Everything the daemon sent, members in alphabetical order.
  EXPECT_THAT(run.out, HasSubstr("{\n    \"channels\": [\n"));
  // `color` comes before `deviceType` and `id` although the daemon sent `name` and `id` first;
  // this pins the sorting as well as the four-blank indent.
  EXPECT_THAT(run.out, HasSubstr("\"color\": \"#ff0000\",\n    \"deviceType\": \"stream\",\n"
                                 "    \"id\": \"d1\",\n"));

  // Registering the same method and path again replaces the earlier reply. An empty list must
  // still print its header, and in JSON `[]`.
  daemon_.OnJSON("GET", "/api/v1/devices", "[]");
  run = Execute({"cameras", "list"});
  EXPECT_EQ(run.out, "ID  NAME  TYPE  URL  ONLINE\n");
  run = Execute({"cameras", "list", "-o", "json"});
  EXPECT_EQ(run.out, "[]\n");
}

// Each case lists the requests it may cause, so a failed match is also shown to stop after the
// list, and a usage error to send nothing.
TEST_F(CamerasTest, GetResolvesIDsAndNames) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> calls;
    std::string out;
    std::string err;
  };
  // The argument `d1` is both the ID of Front Door and the name of `d3`, and must give Front Door.
  // `porch` equals neither spelling exactly and fits `d4` and `d5`, so it ends with exit 6 instead
  // of a pick; an unknown name ends with 5 and a missing argument with 2.
  const std::vector<Case> cases = {
      // An exact ID wins over another camera's name.
      {{"cameras", "get", "d1"},
       0,
       {"GET /api/v1/devices", "GET /api/v1/devices/d1"},
       "ID:     d1\nName:   Front Door\nType:   stream\nURL:    rtsp://cam/1\nOnline: no\n",
       ""},
      {{"cameras", "show", "gARAGE"},
       0,
       {"GET /api/v1/devices", "GET /api/v1/devices/d2"},
       "ID:     d2\nName:   Garage\nType:   onvif\nURL:    \nOnline: yes\n",
       ""},
      {{"cameras", "get", "porch"},
       6,
       {"GET /api/v1/devices"},
       "",
       "Error: \"porch\" is ambiguous — matches 2 items: d4 (Porch), d5 (PORCH)\n"},
      {{"cameras", "get", "Attic"},
       5,
       {"GET /api/v1/devices"},
       "",
       "Error: no item matches \"Attic\" — run 'tamblo cameras list'\n"},
      {{"cameras", "get"},
       2,
       {},
       "",
       "Error: accepts 1 arg(s), received 0\n"
       "Run 'tamblo cameras get --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Requests pile up over the cases, so the count taken here marks where this case's own calls
    // begin.
    size_t before = daemon_.Requests().size();
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    auto calls = daemon_.Calls();
    // Compares only the calls made since `before`, in order. For `gARAGE` that is the list and
    // then `/devices/d2`.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.calls);
  }
  // The token goes with every request.
  for (const auto& r : daemon_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + testing::kTestToken);
  }
}

// The update reads the record, changes the given keys and puts all of it back. The PUT reply
// carries only a message, so the camera is fetched once more for the printed line.
TEST_F(CamerasTest, UpdateWritesBackEverythingButTheGivenFlags) {
  daemon_.OnJSON("PUT", "/api/v1/devices/d1",
                 R"({"message":"Device updated successfully","status":"success"})");
  // Each expected body starts from the stored record, so the comparison fails on a lost key as
  // well as on an unwanted change.
  Json original = Json::parse(kFrontDoor);
  struct Case {
    std::vector<std::string> flags;
    Json want;
  };
  Json renamed = original;
  renamed["name"] = "Front Gate";
  Json no_url = original;
  no_url["url"] = "";
  const std::vector<Case> cases = {
      {{"--name", "Front Gate"}, renamed},
      {{"--url", ""}, no_url},  // an empty value given is sent
      {{}, original},           // nothing given: written back as read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // Drops the recorded requests but leaves the routes, so `BodyOf` below finds this case's PUT
    // and not an earlier one.
    daemon_.Clear();
    std::vector<std::string> args = {"cameras", "update", "Front Door"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Run run = Execute(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/devices/d1"), c.want);
    // The line shows the camera as the daemon has it after the write.
    EXPECT_EQ(daemon_.Calls().back(), "GET /api/v1/devices/d1");
    // The name is still Front Door even after `--name "Front Gate"`, because the canned GET reply
    // never changes: the printed name comes from the daemon, not from the flag.
    EXPECT_EQ(run.out, "Updated camera Front Door (d1)\n");
  }
}

// Goes through the ways to answer the confirmation: none possible, refused, skipped by `--yes`,
// and accepted by Enter. The prompt names `d2`, so the argument is resolved before the question is
// asked.
TEST_F(CamerasTest, DeleteNeedsConfirmation) {
  daemon_.OnJSON("DELETE", "/api/v1/devices/d2",
                 R"({"message":"Device deleted successfully","status":"success"})");
  // JSON output cannot ask: exit 2 before anything is deleted; no console either.
  Run run = Execute({"cameras", "delete", "Garage", "--json"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("Remove camera d2? requires confirmation: re-run with --yes"));
  // A waiting "y" does not count when standard input is not a console; the command must still ask
  // for `--yes`.
  SetStdin("y\n", /*console=*/false);
  run = Execute({"cameras", "rm", "Garage"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(daemon_.Calls(), Not(::testing::Contains("DELETE /api/v1/devices/d2")));

  // At a console a refusal aborts.
  SetStdin("n\n", /*console=*/true);
  run = Execute({"cameras", "delete", "Garage"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Remove camera d2? [Y/n]: Error: aborted\n");
  EXPECT_THAT(daemon_.Calls(), Not(::testing::Contains("DELETE /api/v1/devices/d2")));

  // With `--yes` JSON output is allowed, since nothing has to be asked; the result is a small
  // record of ID and status, not the daemon's reply.
  run = Execute({"cameras", "remove", "garage", "--yes", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"id\": \"d2\",\n  \"status\": \"removed\"\n}\n");
  EXPECT_EQ(run.err, "");
  // An empty line takes the default, which the prompt `[Y/n]` shows to be yes.
  SetStdin("\n", /*console=*/true);
  run = Execute({"cameras", "delete", "d2"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Removed camera d2\n");
  auto calls = daemon_.Calls();
  // Two deletions in all: the `--yes` run and the Enter run. The three earlier runs must not have
  // added one.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /api/v1/devices/d2"), 2);
}

// Assigning is a PUT to a path below the camera; adding a stream is checked here only for its
// required flags and their order against the daemon lookup.
TEST_F(CamerasTest, AssignAndAddStream) {
  daemon_.OnJSON("PUT", "/api/v1/devices/d2/assign",
                 R"({"message":"Device added to hub successfully","status":"success"})");
  Run run = Execute({"cameras", "assign", "Garage"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Assigned camera Garage (d2)\n");
  // Three requests in this order: the list to find the ID, the assignment, and a fresh read, since
  // the PUT reply holds no name to print.
  EXPECT_THAT(daemon_.Calls(), ElementsAre("GET /api/v1/devices", "PUT /api/v1/devices/d2/assign",
                                           "GET /api/v1/devices/d2"));
  // Index 1 is the PUT of the three calls above; it must go out without a body.
  EXPECT_EQ(daemon_.Requests()[1].body, "");

  // Missing flags fail before the daemon is looked for.
  StopDaemon();
  // In the second case `--name` is given but empty, which counts as missing. Exit 2, not 3, shows
  // that the flags are checked before the daemon is needed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"cameras", "add", "stream", "--name", "Yard"},
           {"cameras", "create", "stream", "--url", "rtsp://cam/2", "--name", ""}}) {
    run = Execute(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "Error: --name and --url are required\n");
  }
  // With both flags present the command gets past that check and ends with 3, as the daemon is
  // stopped.
  run = Execute({"cameras", "add", "stream", "--name", "Yard", "--url", "rtsp://cam/2"});
  EXPECT_EQ(run.code, 3);
}

TEST_F(CamerasTest, AddStreamSendsTheCameraAndEchoesIt) {
  // The reply to a creation is a bare JSON string, the new ID. The command must read `d9` from it
  // and fetch that record to print the name.
  daemon_.On("POST", "/api/v1/devices", JSONReply(201, R"("d9")"));
  daemon_.OnJSON("GET", "/api/v1/devices/d9",
                 R"({"id":"d9","name":"Yard","deviceType":"stream","url":"rtsp://cam/2"})");
  Run run = Execute({"cameras", "add", "stream", "--name", "Yard", "--url", "rtsp://cam/2"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Added camera Yard (d9)\n");
  // The user gives only a name and a URL; the command adds `deviceType` itself.
  EXPECT_EQ(daemon_.BodyOf("POST", "/api/v1/devices"),
            Json::parse(R"({"name":"Yard","url":"rtsp://cam/2","deviceType":"stream"})"));

  // No hub: the daemon's refusal with its hint, exit 6.
  daemon_.On("POST", "/api/v1/devices",
             JSONReply(400, R"({"message":"No hub configured","status":"error",)"
                            R"("code":"hub_required"})"));
  // The same command line with the daemon now refusing: the code `hub_required` in the reply is
  // what brings the hint, and nothing may reach standard output.
  run = Execute({"cameras", "add", "stream", "--name", "Yard", "--url", "rtsp://cam/2"});
  EXPECT_EQ(run.code, 6);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: API error 400: No hub configured\n"
            "Hint: run 'tamblo hub create --name <name>'\n");
}

// The password must arrive in the request body and appear nowhere in the output, even with
// `--debug`, where the requests are traced.
TEST_F(CamerasTest, AddOnvifSendsThePasswordAndNeverShowsIt) {
  constexpr char kSecret[] = "s3cr3t-pw";
  daemon_.On("POST", "/api/v1/devices/onvif/add", JSONReply(201, R"("d2")"));
  // The line ending, carriage return included, is not part of the password: the body below has
  // `s3cr3t-pw` alone.
  SetStdin(std::string(kSecret) + "\r\n");
  Run run = Execute({"--debug", "cameras", "add", "onvif", "--host", "127.0.0.1", "--username",
                     "admin", "--password-stdin", "--name", "Garage"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Added camera Garage (d2)\n");
  // Shows the defaults: port "80", sent as a string, and empty `path`, `urn` and `mac` when no
  // discovered camera is used.
  EXPECT_EQ(daemon_.BodyOf("POST", "/api/v1/devices/onvif/add"),
            Json::parse(R"({"name":"Garage","hostname":"127.0.0.1","port":"80",)"
                        R"("path":"","urn":"","mac":"","username":"admin",)"
                        R"("password":"s3cr3t-pw"})"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(kSecret)));
  // Proves that tracing was on; without it the check above would pass just because nothing was
  // traced.
  EXPECT_THAT(run.err, HasSubstr("> POST /api/v1/devices/onvif/add\n"));

  // A last line without a line feed is the password as well.
  daemon_.Clear();
  SetStdin("pw2");
  // Repeats the check with JSON output and an explicit port, which is sent as the string it was
  // typed as.
  run = Execute({"cameras", "add", "onvif", "--host", "h", "--port", "8080", "--username", "u",
                 "--password-stdin", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("pw2")));
  Json sent = daemon_.BodyOf("POST", "/api/v1/devices/onvif/add");
  EXPECT_EQ(sent["password"], "pw2");
  EXPECT_EQ(sent["port"], "8080");
  // `Clear` left the POST route in place, so the same ID `d2` comes back and its record is
  // printed.
  EXPECT_EQ(Json::parse(run.out)["id"], "d2");
}

// With the daemon stopped, exit 3 means that all input checks were passed. Any other code shows
// the command gave up earlier, on its own input.
TEST_F(CamerasTest, AddOnvifChecksItsInputBeforeLookingForTheDaemon) {
  StopDaemon();
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int code;
    std::string err;
  };
  // Each of the first three cases leaves out one required thing. The fourth asks for the password
  // from an empty standard input and gets EOF, and the fifth has all flags but no discovery cache,
  // which gives 5.
  const std::vector<Case> cases = {
      {{"--username", "u", "--password", "p"},
       "",
       2,
       "Error: --host or --from-discovery is required\n"},
      {{"--host", "h", "--password", "p"}, "", 2, "Error: --username is required\n"},
      {{"--host", "h", "--username", "u"},
       "",
       2,
       "Error: no ONVIF password provided — use --password-stdin (agents) or --password\n"},
      {{"--host", "h", "--username", "u", "--password-stdin"},
       "",
       2,
       "Error: read ONVIF password from stdin: EOF\n"},
      {{"--from-discovery", "1", "--username", "u", "--password", "p"},
       "",
       5,
       "Error: no discovery cache — run 'tamblo cameras discover' first: "},
      // Everything given: only now is the daemon looked for.
      {{"--host", "h", "--username", "u", "--password", "p"},
       "",
       3,
       "Error: daemon is not running — start it with 'tamblo serve'\n"
       "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Set anew for each case, so that no input is carried over from the one before.
    SetStdin(c.stdin_text);
    std::vector<std::string> args = {"cameras", "add", "onvif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Run run = Execute(args);
    EXPECT_EQ(run.code, c.code);
    // Compares only the start, because the message about the missing cache goes on with further
    // detail after its colon.
    EXPECT_THAT(run.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(daemon_.Requests().empty());
}

// Fills the cache directly instead of running a discovery, then checks which value wins where the
// cache and the flags both offer one.
TEST_F(CamerasTest, AddOnvifFromDiscoveryTakesTheCachedCamera) {
  auto files = utils::NewFileManager();
  // The first entry has an empty port and the second a full set of fields, so one tests the
  // fallback to a flag and the other the precedence of the cache.
  ASSERT_TRUE(client::SaveDiscoveryCache(
      *files,
      {{.Index = 1, .Hostname = "127.0.0.2", .Port = "", .URN = "urn:uuid:aaa", .Name = "Lobby"},
       {.Index = 2,
        .Hostname = "127.0.0.3",
        .Port = "8000",
        .Path = "/onvif/device_service",
        .URN = "urn:uuid:BBB",
        .MAC = "aa:bb:cc:dd:ee:ff",
        .Name = "Yard"}}));
  daemon_.On("POST", "/api/v1/devices/onvif/add", JSONReply(201, R"("d2")"));
  struct Case {
    std::vector<std::string> flags;
    Json want;
  };
  const std::vector<Case> cases = {
      // The cached host wins over --host; the cached port over --port; --name over the cache.
      {{"--from-discovery", "02", "--host", "10.9.9.9", "--port", "81", "--name", "Back"},
       {{"name", "Back"},
        {"hostname", "127.0.0.3"},
        {"port", "8000"},
        {"path", "/onvif/device_service"},
        {"urn", "urn:uuid:BBB"},
        {"mac", "aa:bb:cc:dd:ee:ff"},
        {"username", "u"},
        {"password", "p"}}},
      // A URN in other letter case; no cached port: --port; no --name: the cached name.
      {{"--from-discovery", "URN:UUID:AAA", "--port", "81"},
       {{"name", "Lobby"},
        {"hostname", "127.0.0.2"},
        {"port", "81"},
        {"path", ""},
        {"urn", "urn:uuid:aaa"},
        {"mac", ""},
        {"username", "u"},
        {"password", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"cameras", "add",        "onvif", "--username",
                                     "u",       "--password", "p"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    size_t before = daemon_.Requests().size();
    Run run = Execute(args);
    EXPECT_EQ(run.code, 0) << run.err;
    auto requests = daemon_.Requests();
    ASSERT_GT(requests.size(), before);
    // The first request of the run is already the POST: the camera comes from the cache file, so
    // no list has to be fetched before it.
    EXPECT_EQ(requests[before].target, "/api/v1/devices/onvif/add");
    EXPECT_EQ(Json::parse(requests[before].body), c.want);
  }
  Run run = Execute(
      {"cameras", "add", "onvif", "--from-discovery", "3", "--username", "u", "--password", "p"});
  // The cache holds numbers 1 and 2; 3 is well formed but names nothing, hence "not found" (5) and
  // not a usage error (2).
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "Error: no discovered camera with index 3 — run 'tamblo cameras discover'\n");
}

// The discovery stream as the daemon sends it: record separators, a status line without a
// camera, a line that does not decode, and a line that is not an object.
constexpr char kDiscoveryStream[] =
    "\x1e{\"hostname\":\"127.0.0.2\",\"port\":\"80\",\"path\":\"/onvif/device_service\","
    "\"urn\":\"urn:uuid:1\",\"mac\":\"aa\",\"name\":\"Lobby\",\"types\":[\"dn:"
    "NetworkVideoTransmitter\"]}\n"
    "\x1e {\"message\":\"Discovery service not available\",\"status\":\"error\"}\n"
    "{\"hostname\":\"127.0.0.9\",\"port\":80}\n"
    "[1,2]\n"
    "\x1e\n"
    "{\"hostname\":\"127.0.0.3\",\"port\":\"8000\",\"urn\":\"urn:uuid:2\",\"name\":\"Yard\"}"
    "\x1e\r\n";

// Runs discovery without a console, so nothing is offered for adding, and follows the results into
// the cache that a later `add onvif` reads.
TEST_F(CamerasTest, DiscoverPrintsAndCachesWhatArrives) {
  daemon_.OnJSON("GET", "/api/v1/onvif/discover", kDiscoveryStream);
  Run run = Execute({"cameras", "discover"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "[1] 127.0.0.2:80  Lobby\n"
            "     add: tamblo cameras add onvif --from-discovery 1 --username <user> "
            "--password-stdin\n"
            "[2] 127.0.0.3:8000  Yard\n"
            "     add: tamblo cameras add onvif --from-discovery 2 --username <user> "
            "--password-stdin\n");
  EXPECT_EQ(run.err, "Discovering ONVIF cameras (~3s)...\n");
  auto files = utils::NewFileManager();
  auto cache = client::LoadDiscoveryCache(*files);
  ASSERT_TRUE(cache) << cache.error();
  ASSERT_EQ(cache->size(), 2u);
  // Fields not named here compare as empty: the second camera came without a path or MAC address.
  EXPECT_EQ((*cache)[1], (client::DiscoveredCamera{.Index = 2,
                                                   .Hostname = "127.0.0.3",
                                                   .Port = "8000",
                                                   .URN = "urn:uuid:2",
                                                   .Name = "Yard"}));

  run = Execute({"cameras", "discover", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Unlike the camera list, these objects start with `index` and `hostname`, so their members are
  // not sorted by name.
  EXPECT_THAT(run.out, ::testing::StartsWith("[\n  {\n    \"index\": 1,\n    \"hostname\": "
                                             "\"127.0.0.2\",\n    \"port\": \"80\",\n"));

  // Nothing found replaces the cache, so a number from an older run picks nothing.
  daemon_.OnJSON("GET", "/api/v1/onvif/discover",
                 R"({"message":"Discovery service not available","status":"error"})");
  // A reply holding only a status line is no failure: the command exits with 0 and reports that no
  // cameras were found.
  run = Execute({"cameras", "discover"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "No ONVIF cameras found.\n");
  EXPECT_EQ(run.err, "");
  run = Execute({"cameras", "discover", "--json"});
  // With nothing found the JSON result is `null`, not `[]`; scripts reading it have to allow for
  // that.
  EXPECT_EQ(run.out, "null\n");
  run = Execute(
      {"cameras", "add", "onvif", "--from-discovery", "1", "--username", "u", "--password", "p"});
  // Number 1 was Lobby in the first run; after an empty discovery it must no longer resolve.
  EXPECT_EQ(run.code, 5);

  // A duration that cannot be parsed is a usage error, and the message names both the value and
  // the flag.
  run = Execute({"cameras", "discover", "--timeout", "soon"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("invalid argument \"soon\" for \"--timeout\" flag"));
}

// Reaching the time limit is the normal end of a discovery, so it must give exit 0 and whatever
// arrived, here nothing.
TEST_F(CamerasTest, DiscoverStopsWaitingAtItsDeadline) {
  // Holds the reply far longer than the 300 ms allowed, so the run can only return early through
  // its own deadline.
  daemon_.On("GET", "/api/v1/onvif/discover", [this](const testing::ReceivedRequest&) {
    daemon_.server().Hold(std::chrono::seconds(10));
    return JSONReply(200, "");
  });
  auto start = std::chrono::steady_clock::now();
  Run run = Execute({"cameras", "discover", "--timeout", "300ms"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "No ONVIF cameras found.\n");
  // The bound lies well above 300 ms, to leave room for a slow machine, and well below the 10 s
  // hold.
  EXPECT_LT(took, std::chrono::seconds(5));
  daemon_.server().Stop();
}

// Follows the prompts from the selection through user name and password to one POST per chosen
// camera, including a refusal in the middle.
TEST_F(CamerasTest, DiscoverOffersToAddAtAConsole) {
  daemon_.OnJSON("GET", "/api/v1/onvif/discover", kDiscoveryStream);
  int adds = 0;
  // Keeps the bodies over all runs of this test; its size staying at 2 later proves that nothing
  // more was added.
  std::vector<Json> bodies;
  // The handler refers to `adds` and `bodies` by reference, so both must outlive every run that
  // can reach this route.
  daemon_.On("POST", "/api/v1/devices/onvif/add", [&](const testing::ReceivedRequest& req) {
    bodies.push_back(Json::parse(req.body));
    // The first camera refuses the credentials; the second is added.
    return ++adds == 1 ? JSONReply(400, R"({"message":"Device authentication failed",)"
                                        R"("status":"error","code":"device_auth_required"})")
                       : JSONReply(201, R"("d7")");
  });
  daemon_.OnJSON("GET", "/api/v1/devices/d7", R"({"id":"d7","name":"","deviceType":"onvif"})");
  // What the password prompt reads; the console text below therefore holds only the selection and
  // the user name.
  no_echo_input_ = "pw";
  // The selection reads as 2, 1, 2 and becomes {2, 1}, the repeat being dropped. From the second
  // line only the line ending is removed, so the user name is "admin" with a blank after it.
  SetStdin(" 2, 1 ,2 \nadmin \r\n", /*console=*/true);
  Run run = Execute({"cameras", "discover"});
  // One camera was added, yet the run fails: the refusal of the other one decides the exit code.
  EXPECT_EQ(run.code, 6);
  // Two bodies show both that the repeated 2 was not sent twice and that the refusal did not stop
  // the remaining camera.
  ASSERT_EQ(bodies.size(), 2u);
  // In the order chosen, each once; no discovered name sent; the user name keeps its blank.
  EXPECT_EQ(bodies[0]["hostname"], "127.0.0.3");
  EXPECT_EQ(bodies[1]["hostname"], "127.0.0.2");
  EXPECT_EQ(bodies[1]["name"], "");
  EXPECT_EQ(bodies[1]["username"], "admin ");
  EXPECT_EQ(bodies[1]["password"], "pw");
  // Two blanks, since the daemon returned an empty name for `d7`.
  EXPECT_THAT(run.out, HasSubstr("Added camera  (d7)\n"));
  // The prompts and the failure go to standard error, which leaves standard output for the
  // results.
  EXPECT_THAT(run.err, HasSubstr("Add cameras [e.g. 1,3] or 'a' for all (Enter to skip): "
                                 "ONVIF username: ONVIF password: \n"
                                 "Failed to add 127.0.0.3: API error 400: Device authentication "
                                 "failed\n"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("pw\n")));

  // Enter alone, or a bad answer, adds nothing and still succeeds.
  for (const char* answer : {"\n", "0\n", "1-2\n", "x\n"}) {
    SCOPED_TRACE(answer);
    SetStdin(answer, /*console=*/true);
    run = Execute({"cameras", "discover"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(bodies.size(), 2u);
    if (std::string(answer) != "\n") {
      EXPECT_THAT(run.err, HasSubstr("Invalid selection.\n"));
    }
  }
  // Without a user name nothing is added.
  SetStdin("a\n\n", /*console=*/true);
  run = Execute({"cameras", "discover"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("Error: --username is required\n"));
  EXPECT_EQ(bodies.size(), 2u);
}

// Checks the selection grammar with a count of 3, so valid numbers are 1 to 3.
TEST(ParseSelectionTest, Grammar) {
  struct Case {
    std::string text;
    std::vector<int> want;
    std::string err;  // empty: accepted
  };
  // `3, 1 ,3` gives {3, 1}: order of first mention, each number once. Leading zeros and a plus
  // sign are accepted, so `02,+1` is {2, 1}. `1,` fails on the empty piece after the comma, and
  // the twenty-digit number is refused instead of wrapping round to something in range.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"   ", {}, ""},
      {"a", {1, 2, 3}, ""},
      {" A ", {1, 2, 3}, ""},
      {"2", {2}, ""},
      {"3, 1 ,3", {3, 1}, ""},
      {"02,+1", {2, 1}, ""},
      {"0", {}, "invalid selection token \"0\""},
      {"4", {}, "invalid selection token \"4\""},
      {"-1", {}, "invalid selection token \"-1\""},
      {"1-3", {}, "invalid selection token \"1-3\""},
      {"1,,2", {}, "invalid selection token \"\""},
      {"1,", {}, "invalid selection token \"\""},
      {"all", {}, "invalid selection token \"all\""},
      {"99999999999999999999", {}, "invalid selection token \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto got = ParseSelection(c.text, 3);
    if (c.err.empty()) {
      // Stops the test here on failure, because reading the value of a failed result below would
      // make no sense.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Maps kinds of failure to exit codes: 1 for a server error or an unusable reply, 4 for a refused
// token, 3 for no daemon.
TEST_F(CamerasTest, DaemonFailuresEndWithTheirExitCode) {
  // The body is HTML, so there is no message to take from it; the error shows the status alone and
  // must not print the page.
  daemon_.On(
      "GET", "/api/v1/devices",
      {.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = "<html>oops</html>"});
  Run run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: API error 500\n");

  daemon_.On("GET", "/api/v1/devices",
             JSONReply(401, R"({"error":"Unauthorized: invalid token"})"));
  // With `--json` the error itself is a JSON document on standard error, with the hint as a member
  // of its own.
  run = Execute({"cameras", "get", "d1", "--json"});
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(Json::parse(run.err)["hint"], "run 'tamblo auth login'");

  // A reply of the wrong shape is a failure, not an empty listing.
  daemon_.OnJSON("GET", "/api/v1/devices", R"({"devices":[]})");
  run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");

  StopDaemon();
  run = Execute({"cameras", "list"});
  EXPECT_EQ(run.code, 3);
}

// ---- channels and profiles ----

constexpr char kProfiles[] = R"([
  {"id":"p1","name":"Profile 1","channelId":"c1","transport":"udp","url":"rtsp://cam/1"},
  {"id":"p2","name":"Profile 1","channelId":"c2"}
])";

// The read-only commands of both groups, with records that lack some members and a name that two
// profiles share.
TEST_F(CamerasTest, ChannelsAndProfilesListAndGet) {
  daemon_.OnJSON("GET", "/api/v1/channels",
                 R"([{"id":"c1","name":"Channel 1","deviceId":"d1"},{"id":"c2","name":"Side"}])");
  daemon_.OnJSON("GET", "/api/v1/channels/c2", R"({"id":"c2","name":"Side"})");
  daemon_.OnJSON("GET", "/api/v1/profiles", kProfiles);
  daemon_.OnJSON("GET", "/api/v1/profiles/p2",
                 R"({"id":"p2","name":"Profile 1","channelId":"c2"})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // `SIDE` finds `c2` whatever the letter case, while `profile 1` fits both profiles and must be
  // refused with their IDs. The missing device, transport and URL come out as blanks, and the
  // table pads each such cell except in the last column.
  const std::vector<Case> cases = {
      {{"cameras", "channels", "list"},
       0,
       "ID  NAME       DEVICE\n"
       "c1  Channel 1  d1\n"
       "c2  Side       \n",
       ""},
      {{"cameras", "channel", "get", "SIDE"}, 0, "ID:     c2\nName:   Side\nDevice: \n", ""},
      {{"cameras", "channels", "get", "Front"},
       5,
       "",
       "Error: no item matches \"Front\" — run 'tamblo cameras channels list'\n"},
      {{"cameras", "profiles", "ls"},
       0,
       "ID  NAME       CHANNEL  TRANSPORT  URL\n"
       "p1  Profile 1  c1       udp        rtsp://cam/1\n"
       "p2  Profile 1  c2                  \n",
       ""},
      {{"cameras", "profile", "get", "profile 1"},
       6,
       "",
       "Error: \"profile 1\" is ambiguous — matches 2 items: p1 (Profile 1), p2 (Profile 1)\n"},
      {{"cameras", "profiles", "show", "p2"},
       0,
       "ID:        p2\nName:      Profile 1\nChannel:   c2\nTransport: \nURL:       \n",
       ""},
      {{"cameras", "profiles", "get", "x"},
       5,
       "",
       "Error: no item matches \"x\" — run 'tamblo cameras profiles list'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Run run = Execute(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }

  // Without rows the columns shrink to the width of their titles.
  daemon_.OnJSON("GET", "/api/v1/channels", "[]");
  EXPECT_EQ(Execute({"cameras", "channels", "list"}).out, "ID  NAME  DEVICE\n");
  daemon_.OnJSON("GET", "/api/v1/profiles", "[]");
  EXPECT_EQ(Execute({"cameras", "profiles", "list"}).out, "ID  NAME  CHANNEL  TRANSPORT  URL\n");
}

// Checks that the update starts from the full record, that the reply supplies the printed name,
// and that a refusal prints no success line.
TEST_F(CamerasTest, ProfileUpdateChangesOnlyTheGivenKeys) {
  // Holds more than the list entry for `p2`, which has neither transport nor URL. A body built
  // from the list would therefore lack `width` and `snapshotUrl`.
  constexpr char kStored[] =
      R"({"id":"p2","name":"Profile 1","channelId":"c2","transport":"udp","url":"rtsp://cam/2",)"
      R"("width":1920,"snapshotUrl":"http://cam/snap"})";
  daemon_.OnJSON("GET", "/api/v1/profiles", kProfiles);
  daemon_.OnJSON("GET", "/api/v1/profiles/p2", kStored);
  // The daemon answers with the record as stored: its name, not the flag's, is printed.
  daemon_.OnJSON(
      "PUT", "/api/v1/profiles/p2",
      R"json({"id":"p2","name":"Main (stored)","channelId":"c2","transport":"quic"})json");
  Run run =
      Execute({"cameras", "profiles", "update", "p2", "--name", "Main", "--transport", "quic"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Updated profile Main (stored) (p2)\n");
  Json want = Json::parse(kStored);
  // Only these two keys differ from the stored record; equality with the body sent proves that the
  // rest was left alone.
  want["name"] = "Main";
  want["transport"] = "quic";  // sent as typed
  EXPECT_EQ(daemon_.BodyOf("PUT", "/api/v1/profiles/p2"), want);

  // With no change flag the command still sends the PUT, and JSON output prints the reply, hence
  // the stored name.
  run = Execute({"cameras", "profiles", "update", "p2", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["name"], "Main (stored)");

  daemon_.On("PUT", "/api/v1/profiles/p2",
             JSONReply(400, R"({"message":"Invalid update request","status":"error"})"));
  // The flags of the earlier runs were `--name` and `--transport`; this run gives `--url` and gets
  // a 400, which ends with exit 6.
  run = Execute({"cameras", "profiles", "update", "p2", "--url", "rtsp://cam/3"});
  EXPECT_EQ(run.code, 6);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: API error 400: Invalid update request\n");
}

// ---- IDs as the daemon keeps them ----

// A record's ID is whatever the daemon stored; next to it lives "victim". Each command that
// names the record by its name must reach the daemon with the ID as one path segment: never as
// a query, a fragment, more segments or a step up the path that names another record.
TEST_F(CamerasTest, EveryCommandSendsTheIDAsOnePathSegment) {
  // Pairs an ID as it stands in the JSON with the form it must have in the request path.
  struct OddID {
    std::string id;
    std::string segment;  // the ID on the request line
  };
  // An ID that already holds `%3F` has its percent sign escaped again, to `%253F`, or it would be
  // decoded to `victim?`. The dots of `..` are escaped too, since a bare `..` segment means one
  // level up.
  const std::vector<OddID> ids = {
      {"victim?x", "victim%3Fx"},   {"victim#x", "victim%23x"}, {"victim/x", "victim%2Fx"},
      {"victim%3F", "victim%253F"}, {"victim x", "victim%20x"}, {"..", "%2E%2E"},
  };
  // The kinds of record the commands below reach; `cameras` and `hub` each use three of them.
  const std::vector<std::string> lists = {"devices", "channels",     "profiles",
                                          "hubs",    "hub-channels", "hub-profiles"};
  // All of them name the record as `Decoy`, so the odd ID comes from the daemon's list and not
  // from the command line.
  const std::vector<std::vector<std::string>> commands = {
      {"cameras", "get", "Decoy"},
      {"cameras", "update", "Decoy", "--name", "Renamed"},
      {"cameras", "assign", "Decoy"},
      {"cameras", "delete", "Decoy", "--yes"},
      {"cameras", "channels", "get", "Decoy"},
      {"cameras", "profiles", "get", "Decoy"},
      {"cameras", "profiles", "update", "Decoy", "--name", "Renamed"},
      {"hub", "get", "--id", "Decoy"},
      {"hub", "channels", "get", "Decoy"},
      {"hub", "channels", "update", "Decoy", "--motion=false"},
      {"hub", "profiles", "get", "Decoy"},
      {"hub", "profiles", "update", "Decoy", "--name", "Renamed"},
  };
  for (const OddID& odd : ids) {
    SCOPED_TRACE(odd.id);
    Json record = {{"id", odd.id}, {"name", "Decoy"}};
    // "victim" comes first in the list, so a command that took the first item, or cut the ID
    // short, would hit the wrong record.
    Json list = Json::array({{{"id", "victim"}, {"name", "Victim"}}, record});
    // Built anew for each ID: list, read and write for each of the six kinds, then the delete and
    // the assignment, which only cameras have.
    std::vector<std::string> expected;  // the requests the commands may send
    for (const std::string& name : lists) {
      const std::string path = "/api/v1/" + name;
      const std::string item = path + "/" + odd.segment;
      daemon_.OnJSON("GET", path, list.dump());
      daemon_.OnJSON("GET", item, record.dump());
      daemon_.OnJSON("PUT", item, record.dump());
      expected.insert(expected.end(), {"GET " + path, "GET " + item, "PUT " + item});
    }
    daemon_.OnJSON("DELETE", "/api/v1/devices/" + odd.segment, R"({"status":"success"})");
    daemon_.OnJSON("PUT", "/api/v1/devices/" + odd.segment + "/assign", R"({"status":"success"})");
    expected.push_back("DELETE /api/v1/devices/" + odd.segment);
    expected.push_back("PUT /api/v1/devices/" + odd.segment + "/assign");

    for (const auto& args : commands) {
      SCOPED_TRACE(::testing::PrintToString(args));
      // Leaves only this command's calls in the record, so a stray request is reported under the
      // command that sent it.
      daemon_.Clear();
      Run run = Execute(args);
      EXPECT_EQ(run.code, 0) << run.err;
      auto calls = daemon_.Calls();
      // Every command needs at least the list and one request for the item. This also keeps the
      // loop below from passing on an empty list of calls.
      EXPECT_GE(calls.size(), 2u);
      for (const std::string& call : calls) {
        // A request for `/api/v1/devices/victim`, or one cut off at `?` or `#`, is not in
        // `expected` and fails here.
        EXPECT_THAT(expected, ::testing::Contains(call));
      }
    }
  }
}

}  // namespace
}  // namespace tamblo::cli
