/*
 * Checks the API document at three levels: how record field tables become schemas, how router
 * patterns become document paths, and whether the document of the real route table agrees with the
 * router and with the values the code uses. Small records declared here exercise the schema rules
 * and the faults the check must refuse. The route table tests share a fixture that builds the
 * document afresh for each test and compare it with independent sources: the registered routes,
 * the guard as it actually runs, and the updater's and clock's own functions. The last tests send
 * requests through a router that holds the document routes.
 */
#include "hub/api/apidoc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/api/dtos/schema.h"
#include "hub/api/routes.h"
#include "hub/models/clock_time.h"
#include "hub/services/updater/channel.h"
#include "hub/services/updater/status.h"
#include "platform/http/router.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;

// A record with one member of each kind the document describes.
struct InnerDTO {
  std::string Name;
  static constexpr std::string_view TypeName() { return "InnerDTO"; }
  static constexpr auto Fields() {
    return std::tuple{dtos::Member(&InnerDTO::Name, {.json = "name", .example = "front door"})};
  }
};
inline constexpr std::string_view kKinds[] = {"onvif", "stream"};
// Covers text, optional, 64-bit, floating, boolean, list, nested and free JSON members. Its
// documentation is partly unfit on purpose: the example on Parent makes this record a failing case
// for the check further down.
struct KindsDTO {
  std::string Kind;
  std::optional<int> Width;
  int64_t CreatedAt = 0;
  double Score = 0;
  bool Enabled = false;
  std::vector<std::string> Tags;
  std::vector<InnerDTO> Items;
  std::optional<InnerDTO> Parent;
  json::Value Extra;
  std::string Address;
  static constexpr std::string_view TypeName() { return "KindsDTO"; }
  static constexpr auto Fields() {
    using R = KindsDTO;
    using dtos::Member;
    // Examples are written as text whatever the member's type; the schema must turn them into
    // values of that type. "garden" is not among kKinds, and the definition is still expected to
    // carry it.
    return std::tuple{
        Member(&R::Kind, {.json = "kind", .example = "onvif", .enums = kKinds}),
        Member(&R::Width, {.json = "width", .omit_empty = true, .example = "1920"}),
        Member(&R::CreatedAt, {.json = "createdAt", .example = "1700000000000"}),
        Member(&R::Score, {.json = "score", .example = "0.5"}),
        Member(&R::Enabled, {.json = "enabled", .example = "true"}),
        Member(&R::Tags, {.json = "tags", .example = "garden", .enums = kKinds}),
        Member(&R::Items, {.json = "items"}),
        Member(&R::Parent, {.json = "parent", .example = "left out beside a $ref"}),
        Member(&R::Extra, {.json = "extra"}),
        Member(&R::Address, {.json = "address", .format = "uri"}),
    };
  }
};

// Compares the generated definitions with hand-written schemas, first the nested record, then the
// order of the members, then each member.
TEST(RecordSchemaTest, DescribesEachMemberFromTheFieldTable) {
  json::Value defs = json::Value::object();
  dtos::DefineRecord<KindsDTO>(defs);
  ASSERT_TRUE(defs.contains("dtos.KindsDTO"));
  ASSERT_TRUE(defs.contains("dtos.InnerDTO"));  // the records inside come with it
  EXPECT_EQ(defs["dtos.InnerDTO"], json::Value::parse(R"({"type":"object","properties":{
                "name":{"type":"string","example":"front door"}}})"));
  const json::Value& record = defs["dtos.KindsDTO"];
  EXPECT_EQ(record["type"], "object");
  // Collected separately because the comparisons below look members up by name and would not
  // notice a changed order.
  std::vector<std::string> order;
  for (const auto& [name, _] : record["properties"].items()) order.push_back(name);
  EXPECT_THAT(order, ElementsAre("kind", "width", "createdAt", "score", "enabled", "tags", "items",
                                 "parent", "extra", "address"));
  // An optional gets the schema of the value it holds, and omit_empty leaves no trace. For a list,
  // the enumeration and the example describe the element and so sit in "items". The example on
  // "parent" is dropped, since that schema is a bare "$ref".
  const std::map<std::string, std::string> want = {
      {"kind", R"({"type":"string","enum":["onvif","stream"],"example":"onvif"})"},
      {"width", R"({"type":"integer","format":"int32","example":1920})"},
      {"createdAt", R"({"type":"integer","format":"int64","example":1700000000000})"},
      {"score", R"({"type":"number","format":"double","example":0.5})"},
      {"enabled", R"({"type":"boolean","example":true})"},
      {"tags",
       R"({"type":"array","items":{"type":"string","enum":["onvif","stream"],"example":"garden"}})"},
      {"items", R"({"type":"array","items":{"$ref":"#/definitions/dtos.InnerDTO"}})"},
      {"parent", R"({"$ref":"#/definitions/dtos.InnerDTO"})"},
      {"extra", R"({"type":"object"})"},
      {"address", R"({"type":"string","format":"uri"})"},
  };
  for (const auto& [name, schema] : want) {
    EXPECT_EQ(record["properties"][name], json::Value::parse(schema)) << name;
  }
}

// Records whose documentation members cannot stand as written, each with the member at fault.
inline constexpr std::string_view kOnOff[] = {"on", "off"};
// The enumeration lists texts, which an integer member could not hold.
struct EnumOnNumberDTO {
  int Level = 0;
  static constexpr std::string_view TypeName() { return "EnumOnNumberDTO"; }
  static constexpr auto Fields() {
    return std::tuple{dtos::Member(&EnumOnNumberDTO::Level, {.json = "level", .enums = kOnOff})};
  }
};
// A text format on an integer contradicts the format that the integer's width already gives it.
struct FormatOnNumberDTO {
  int64_t CreatedAt = 0;
  static constexpr std::string_view TypeName() { return "FormatOnNumberDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        dtos::Member(&FormatOnNumberDTO::CreatedAt, {.json = "createdAt", .format = "date-time"})};
  }
};
// The number must take up the whole example: "1920" would do, the trailing "px" makes it unusable.
struct MalformedExampleDTO {
  std::optional<int> Width;
  static constexpr std::string_view TypeName() { return "MalformedExampleDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        dtos::Member(&MalformedExampleDTO::Width, {.json = "width", .example = "1920px"})};
  }
};
// The example stands for one element of the list, and "1" is not a boolean; "true" would be.
struct WrongKindExampleDTO {
  std::vector<bool> Flags;
  static constexpr std::string_view TypeName() { return "WrongKindExampleDTO"; }
  static constexpr auto Fields() {
    return std::tuple{dtos::Member(&WrongKindExampleDTO::Flags, {.json = "flags", .example = "1"})};
  }
};
// The kind is right here, a text for a text, but "maybe" is neither "on" nor "off".
struct ExampleOutsideEnumDTO {
  std::string State;
  static constexpr std::string_view TypeName() { return "ExampleOutsideEnumDTO"; }
  static constexpr auto Fields() {
    return std::tuple{dtos::Member(&ExampleOutsideEnumDTO::State,
                                   {.json = "state", .example = "maybe", .enums = kOnOff})};
  }
};
// The fault sits in a record inside the one an operation names.
struct OuterDTO {
  std::vector<EnumOnNumberDTO> Levels;
  static constexpr std::string_view TypeName() { return "OuterDTO"; }
  static constexpr auto Fields() {
    return std::tuple{dtos::Member(&OuterDTO::Levels, {.json = "levels"})};
  }
};

// Runs CheckDocumentRecords over one faulty record at a time and expects an error that names the
// record, the member and the kind of fault.
TEST(RecordSchemaTest, CheckRefusesDocumentationThatCannotStandAsWritten) {
  // The wanted text is a substring, so a record may have further problems in its message. For
  // OuterDTO the message must name the inner record, where the mistake has to be corrected, not
  // the member that leads to it.
  const std::vector<std::pair<dtos::RecordSchema, std::string>> cases = {
      {dtos::SchemaOf<EnumOnNumberDTO>(), "EnumOnNumberDTO.level: an enumeration"},
      {dtos::SchemaOf<FormatOnNumberDTO>(), "FormatOnNumberDTO.createdAt: a format"},
      {dtos::SchemaOf<MalformedExampleDTO>(), "MalformedExampleDTO.width: an example"},
      {dtos::SchemaOf<WrongKindExampleDTO>(), "WrongKindExampleDTO.flags: an example"},
      {dtos::SchemaOf<ExampleOutsideEnumDTO>(), "ExampleOutsideEnumDTO.state: an example"},
      {dtos::SchemaOf<OuterDTO>(), "EnumOnNumberDTO.level: an enumeration"},
      // An example beside a record's "$ref" would be dropped from the document.
      {dtos::SchemaOf<KindsDTO>(), "KindsDTO.parent: an example"},
  };
  for (const auto& [record, want] : cases) {
    // As a reply record and as a body: both are checked.
    for (bool as_body : {false, true}) {
      Operation op{.tag = "test", .summary = "test"};
      if (as_body) {
        op.body = record;
      } else {
        op.replies = {Reply{.status = 200, .record = record}};
      }
      // The check reads the records of an operation and neither its method nor its path, so any
      // route will do.
      Status checked = CheckDocumentRecords({DocumentedRoute{"POST", "/api/v1/x", false, op}});
      // Stops the test here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(checked) << record.type_name;
      EXPECT_THAT(checked.error().message(), ::testing::HasSubstr(want)) << record.type_name;
    }
  }
  // Well-formed examples of every kind pass, the record checked once however often it is named.
  Operation fine{.tag = "test",
                 .summary = "test",
                 .body = dtos::SchemaOf<InnerDTO>(),
                 .replies = {Reply{.status = 200, .record = dtos::SchemaOf<InnerDTO>()}}};
  // InnerDTO is both body and reply, so this also covers meeting a record that was already seen.
  EXPECT_TRUE(CheckDocumentRecords({DocumentedRoute{"POST", "/api/v1/x", false, fine}}));
}

TEST(DocumentPathTest, MapsRouterPatternsBelowTheBasePath) {
  // The base path "/api/v1" is the same for every case. A trailing slash survives, the base itself
  // gives "/", and an empty result marks a pattern outside the base.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/devices", "/devices"},
      {"/api/v1/devices/:id/assign", "/devices/{id}/assign"},
      {"/api/v1/config/", "/config/"},
      {"/api/v1/config/hub-channels/:hubChannelId/mask",
       "/config/hub-channels/{hubChannelId}/mask"},
      {"/api/v1", "/"},
      {"/api/v10/x", ""},  // not below the base path
      {"/ws", ""},
  };
  for (const auto& [pattern, path] : cases) {
    EXPECT_EQ(DocumentPath(pattern, "/api/v1"), path) << pattern;
  }
}

// The document of the daemon's own route table.
class RouteTableDocumentTest : public ::testing::Test {
 protected:
  // Has to stay declared before doc_, whose initializer reads it; members are initialized in the
  // order of their declaration.
  std::vector<DocumentedRoute> routes_ = DocumentedRoutes();
  json::Value doc_ = BuildDocument(DefaultDocumentInfo(), routes_);
};

// Brings a route's "GET" to the "get" under which the document files it. The cast to unsigned char
// is needed because std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Registers the real routes and compares the router's list with the document's paths as sets of
// method and path, so it fails both for a served route without documentation and for a documented
// route that is not served.
TEST_F(RouteTableDocumentTest, HoldsEveryApiRouteTheRouterServes) {
  http::Router router;
  const http::Middleware pass = [](http::ServerRequest&, http::ServerResponse&,
                                   const http::Next& next) { next(); };
  // No request is served in this test; the routes are just listed, so default controllers are
  // enough.
  RegisterRoutes(router, pass, RouteControllers{});
  ASSERT_TRUE(router.Err()) << router.Err().error();

  std::set<std::pair<std::string, std::string>> served;
  for (const auto& [method, pattern] : router.Routes()) {
    if (pattern == "/ws") continue;  // the push socket is no route of the JSON API
    std::string path = DocumentPath(pattern, "/api/v1");
    // A route added outside "/api/v1" stops the test here, because it would have no place in the
    // document.
    ASSERT_FALSE(path.empty()) << pattern;
    served.emplace(Lower(method), path);
  }
  std::set<std::pair<std::string, std::string>> documented;
  for (const auto& [path, operations] : doc_["paths"].items()) {
    for (const auto& [method, _] : operations.items()) documented.emplace(method, path);
  }
  EXPECT_EQ(documented, served);
  // These two are close neighbours: the trailing slash in "/config/" must be kept for the second
  // to exist as a path of its own.
  EXPECT_TRUE(documented.contains({"get", "/config/all"}));
  EXPECT_TRUE(documented.contains({"get", "/config/"}));
}

// Sends one request to each documented route and records which of them the guard sees. The table's
// guarded flag, the router's behaviour and the document's security entry must then all agree.
TEST_F(RouteTableDocumentTest, SecurityFollowsTheGuardTheRouterRuns) {
  // A guard that notes the route it stands in front of and stops there.
  std::set<std::string> guarded_routes;
  // It does not call next, so for a guarded route the chain ends with the 401 and the handler does
  // not run.
  const http::Middleware guard = [&](http::ServerRequest& req, http::ServerResponse& resp,
                                     const http::Next&) {
    guarded_routes.insert(std::string(req.method()) + " " + req.route());
    resp.SetStatus(401);
  };
  http::Router router;
  RegisterRoutes(router, guard, RouteControllers{});

  std::vector<std::string> open;
  for (const DocumentedRoute& route : routes_) {
    std::string target;
    // Replaces each parameter by "x" to get a path that can be requested:
    // "/api/v1/devices/:id/assign" becomes "/api/v1/devices/x/assign". The inner loop stops just
    // before the next slash, which the outer loop then copies.
    for (size_t i = 0; i < route.path.size(); ++i) {
      if (route.path[i] == ':') {
        target += "x";
        while (i + 1 < route.path.size() && route.path[i + 1] != '/') ++i;
      } else {
        target += route.path[i];
      }
    }
    auto req = http::ServerRequest::Make(route.method, target);
    ASSERT_TRUE(req) << req.error();
    http::ServerResponse resp;
    router.Serve(*req, resp);
    // The same form that the guard records, method and pattern. If the router matched the request
    // to a different pattern, the guard would note that one and the comparison for a guarded route
    // would fail.
    const std::string key = route.method + " " + route.path;
    EXPECT_EQ(guarded_routes.contains(key), route.guarded) << key;

    const json::Value& op = doc_["paths"][DocumentPath(route.path, "/api/v1")][Lower(route.method)];
    if (route.guarded) {
      EXPECT_EQ(op["security"], json::Value::parse(R"([{"ApiKeyAuth":[]}])")) << key;
      EXPECT_TRUE(op["responses"].contains("401")) << key;
    } else {
      EXPECT_FALSE(op.contains("security")) << key;
      // Kept in table order, which the list below relies on.
      open.push_back(key);
    }
  }
  // The complete list of routes that work without a token. Opening another route, or reordering
  // these in the table, fails here until the list is changed to match.
  EXPECT_THAT(open,
              ElementsAre("GET /api/v1/health", "POST /api/v1/auth/login",
                          "POST /api/v1/auth/password/change", "POST /api/v1/auth/cli-token"));
  EXPECT_EQ(doc_["securityDefinitions"],
            json::Value::parse(
                R"({"ApiKeyAuth":{"type":"apiKey","name":"Authorization","in":"header"}})"));
}

// Collects every "$ref" below v.
void CollectRefs(const json::Value& v, std::set<std::string>* refs) {
  // Walks objects and arrays to any depth; texts, numbers and the like end the recursion. A "$ref"
  // whose value is not a text is not recorded but still searched. The set keeps each target once,
  // however often it is used.
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (key == "$ref" && member.is_string()) refs->insert(member.get<std::string>());
      CollectRefs(member, refs);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) CollectRefs(item, refs);
  }
}

// Takes every "$ref" in the document, wherever it stands, and looks up its definition.
TEST_F(RouteTableDocumentTest, EveryReferenceResolves) {
  std::set<std::string> refs;
  CollectRefs(doc_, &refs);
  // Without this, a document that holds no references at all would pass the loop below untested.
  ASSERT_FALSE(refs.empty());
  const json::Value& defs = doc_["definitions"];
  for (const std::string& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
    // The prefix has 14 characters, so "#/definitions/dtos.DeviceDTO" leaves "dtos.DeviceDTO", the
    // key in the definitions.
    const std::string name = ref.substr(std::string_view("#/definitions/").size());
    ASSERT_TRUE(defs.contains(name)) << ref;
    // An entry that is there but describes no members does not count as resolved.
    EXPECT_TRUE(defs[name].contains("properties")) << ref;
  }
  for (const char* name : {"dtos.DeviceDTO", "dtos.ResponseDTO", "dtos.ErrorDTO"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  // The records inside a record come with it.
  EXPECT_EQ(defs["dtos.DeviceDTO"]["properties"]["channels"]["items"]["$ref"],
            "#/definitions/dtos.ChannelDTO");
}

// Goes through every operation for the parts that must be present, then spot-checks a few known
// routes for their exact content.
TEST_F(RouteTableDocumentTest, OperationsCarryWhatTheFormatAsksFor) {
  for (const auto& [path, operations] : doc_["paths"].items()) {
    for (const auto& [method, op] : operations.items()) {
      const std::string key = method + " " + path;
      EXPECT_EQ(op["tags"].size(), 1u) << key;
      EXPECT_FALSE(op["summary"].get<std::string>().empty()) << key;
      EXPECT_FALSE(op["description"].get<std::string>().empty()) << key;
      ASSERT_FALSE(op["responses"].empty()) << key;
      for (const auto& [status, reply] : op["responses"].items()) {
        EXPECT_FALSE(reply["description"].get<std::string>().empty()) << key << " " << status;
      }
      // Each "{name}" of the path has its required path parameter.
      std::set<std::string> in_path;
      // For "/devices/{id}/assign" the brace opens at 9 and closes at 12, so the name is the 2
      // characters from 10, "id". The search goes on behind the opening brace to find further
      // parameters.
      for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
        in_path.insert(path.substr(at + 1, path.find('}', at) - at - 1));
      }
      std::set<std::string> declared;
      // An operation without parameters has no such key, so an empty array stands in and the
      // declared set stays empty.
      for (const auto& p : op.value("parameters", json::Value::array())) {
        if (p["in"] == "path") {
          EXPECT_TRUE(p["required"].get<bool>()) << key;
          declared.insert(p["name"].get<std::string>());
        }
        if (p["in"] == "body") {
          // A body parameter implies a JSON request, and "consumes" must say so.
          EXPECT_EQ(op["consumes"][0], "application/json") << key;
        }
      }
      // Equal sets mean that no placeholder lacks a parameter and that no path parameter is
      // declared for a name the path does not contain.
      EXPECT_EQ(declared, in_path) << key;
    }
  }
  const json::Value& login = doc_["paths"]["/auth/login"]["post"];
  EXPECT_EQ(login["tags"][0], "auth");
  // The body comes last, after path and query parameters, so finding it at index 0 also shows that
  // login takes no others.
  EXPECT_EQ(login["parameters"][0]["schema"]["$ref"], "#/definitions/dtos.LoginDTO");
  EXPECT_EQ(login["responses"]["200"]["schema"]["$ref"], "#/definitions/dtos.LoginResponseDTO");
  EXPECT_EQ(
      doc_["paths"]["/devices"]["get"]["responses"]["200"]["schema"],
      json::Value::parse(R"({"type":"array","items":{"$ref":"#/definitions/dtos.DeviceDTO"}})"));
  EXPECT_EQ(doc_["paths"]["/config/hub-channels/{hubChannelId}"]["get"]["tags"][0],
            "Hub Channel Config");
}

// Holds the real records to the rules that the small faulty records above break. The error text
// names every member concerned.
TEST_F(RouteTableDocumentTest, RecordsDocumentationStandsAsWritten) {
  EXPECT_TRUE(CheckDocumentRecords(routes_)) << CheckDocumentRecords(routes_).error();
}

// The schema of member in the definition of record, which must be there.
const json::Value& MemberSchema(const json::Value& doc, std::string_view record,
                                std::string_view member) {
  static const json::Value kMissing = json::Value::object();
  const json::Value& defs = doc["definitions"];
  auto def = defs.find(dtos::DefinitionName(record));
  if (def == defs.end() || !(*def)["properties"].contains(std::string(member))) {
    // Marks the test as failed but lets it go on; the caller then sees an empty schema, and the
    // other cases are still checked.
    ADD_FAILURE() << record << "." << member << " is not in the document";
    return kMissing;
  }
  return (*def)["properties"][std::string(member)];
}

TEST_F(RouteTableDocumentTest, MembersCarryTheFormatsOfTheirValues) {
  struct Case {
    std::string_view record, member, format;
  };
  // Records are given by their bare type names; MemberSchema turns them into definition keys.
  const Case cases[] = {
      {"DeviceDTO", "id", "uuid"},
      {"DeviceDTO", "url", "uri"},
      {"ProfileDTO", "url", "uri"},
      {"ProfileDTO", "snapshotUrl", "uri"},
      {"HubProfileDTO", "webRtcUrl", "uri"},
      {"HubProfileDTO", "rtspUrl", "uri"},
      {"HubProfileDTO", "hlsUrl", "uri"},
      {"UserDTO", "email", "email"},
      {"LoginDTO", "email", "email"},
      {"CliTokenRequestDTO", "email", "email"},
      {"BuildInfoDTO", "buildDate", "date-time"},
      // The records' times are integer milliseconds, not RFC 3339 text.
      {"DeviceDTO", "createdAt", "int64"},
      {"ProfileDTO", "modifiedAt", "int64"},
  };
  for (const Case& c : cases) {
    // The empty default makes a schema without a format show up as a plain mismatch with the
    // case's name.
    EXPECT_EQ(MemberSchema(doc_, c.record, c.member).value("format", ""), c.format)
        << c.record << "." << c.member;
  }
}

// Every example of a member with a format of its own looks like a value of that format, and
// every example of an enumerated member is one of its values.
TEST_F(RouteTableDocumentTest, ExamplesFitTheirMembersFormatsAndEnumerations) {
  // Shapes exist for text formats alone. Formats such as "int64" or "double" have no entry, and
  // their examples are not matched against a pattern.
  const std::map<std::string, std::regex> shapes = {
      {"uuid", std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")},
      {"uri", std::regex("[a-z][a-z0-9+.-]*://[^ ]+")},
      {"email", std::regex("[^@ ]+@[^@ ]+\\.[a-z]+")},
      {"date-time",
       std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)")},
  };
  int with_example = 0;
  for (const auto& [record, def] : doc_["definitions"].items()) {
    for (const auto& [member, schema] : def["properties"].items()) {
      // For a list the example, format and enumeration are in "items", as they describe one
      // element; for other members they are in the schema itself.
      const json::Value& s = schema.contains("items") ? schema["items"] : schema;
      if (!s.contains("example")) continue;
      ++with_example;
      const std::string where = record + "." + member;
      // A member without a format looks up the empty text, which is no key of the map. The match
      // must cover the whole example, so text before or after a valid value fails too.
      if (auto shape = shapes.find(s.value("format", "")); shape != shapes.end()) {
        EXPECT_TRUE(std::regex_match(s["example"].get<std::string>(), shape->second)) << where;
      }
      if (s.contains("enum")) {
        EXPECT_THAT(s["enum"], ::testing::Contains(s["example"])) << where;
      }
    }
  }
  // Shows that the loop met examples at all; otherwise a document without any would pass.
  EXPECT_GT(with_example, 0);
}

// The values a member's enumeration lists are exactly those the code writes there.
TEST_F(RouteTableDocumentTest, EnumerationsListWhatTheCodeWrites) {
  // Every canonical channel the update settings can end up with, from every name they take.
  std::set<std::string> channels;
  // Several spellings, with other case and surrounding spaces, are expected to be accepted. The
  // set keeps their canonical results, so spellings of one channel fall together.
  for (std::string_view name :
       {"stable", "production", " Production ", "dev", "development", "DEV", "internal"}) {
    auto channel = updater::NormalizeChannel(name);
    ASSERT_TRUE(channel) << name;
    channels.insert(*channel);
  }
  // Besides the names a user can choose, the document must cover what BuildChannelOf gives for a
  // name it does not know and the channel of the running build.
  channels.insert(updater::BuildChannelOf("no such channel"));
  channels.insert(updater::BuildChannel());

  std::set<std::string> time_formats;
  // Candidates, not expectations: just those that IsTimeFormat accepts are kept. A format it
  // accepts that is not tried here would go unnoticed, so a new one has to be added to this list.
  for (std::string_view text : {"24h", "12h", "24", "12H", "am/pm", ""}) {
    if (models::IsTimeFormat(text)) time_formats.insert(std::string(text));
  }

  struct Case {
    std::string_view record, member;
    std::set<std::string> written;
  };
  // Where the code offers a function or constants, the expected values come from there and follow
  // its changes. The values written out here have to be kept in step by hand.
  const std::vector<Case> cases = {
      {"ResponseDTO", "status", {"success", "error"}},
      {"ResponseDTO", "code", {"hub_required", "device_auth_required"}},
      {"DeviceDTO", "deviceType", {"onvif", "stream", "mobileCamera"}},
      {"ProfileDTO", "transport", {"udp", "tcp"}},
      {"ConfigDTO", "timeFormat", time_formats},
      {"ConfigDTO", "updateChannel", channels},
      {"UpdateInfoDTO", "channel", channels},
      {"BuildInfoDTO", "updateChannel", channels},
      {"UpdateInfoDTO",
       "status",
       {std::string(updater::kStatusIdle), std::string(updater::kStatusChecking),
        std::string(updater::kStatusAvailable), std::string(updater::kStatusUpToDate),
        std::string(updater::kStatusError), std::string(updater::kStatusDownloading),
        std::string(updater::kStatusVerifying), std::string(updater::kStatusReady),
        std::string(updater::kStatusInstalling), std::string(updater::kStatusRestartRequired)}},
      {"UpdateInfoDTO", "managedBy", {"homebrew", "apt"}},
  };
  for (const Case& c : cases) {
    const json::Value& schema = MemberSchema(doc_, c.record, c.member);
    ASSERT_TRUE(schema.contains("enum")) << c.record << "." << c.member;
    // Compared as sets, so the order in which the document lists the values does not matter.
    EXPECT_EQ(schema["enum"].get<std::set<std::string>>(), c.written)
        << c.record << "." << c.member;
    // A set hides repeats: "udp", "tcp", "udp" would equal the two expected values, but its size
    // of 3 gives it away.
    EXPECT_EQ(schema["enum"].size(), c.written.size()) << c.record << "." << c.member;
  }
}

TEST_F(RouteTableDocumentTest, InfoHostAndBasePathAreTheDaemonsOwn) {
  EXPECT_EQ(doc_["swagger"], "2.0");
  EXPECT_EQ(doc_["info"], json::Value::parse(R"({"description":"API for Tamblo Hub application",
      "title":"Tamblo Hub API","contact":{},"version":"1.0"})"));
  EXPECT_EQ(doc_["host"], "localhost:3001");
  EXPECT_EQ(doc_["basePath"], "/api/v1");
  // The key is present with an empty list rather than left out.
  EXPECT_EQ(doc_["schemes"], json::Value::array());
}

// Serves one request on a router with the document routes.
http::ServerResponse ServeDocument(const DocumentRenderer& render, std::string_view method,
                                   std::string_view target) {
  http::Router router;
  // Called without a page, so every name but the document's is expected to be unknown.
  RegisterDocumentRoutes(router, render);
  auto req = http::ServerRequest::Make(std::string(method), std::string(target));
  EXPECT_TRUE(req) << req.error();
  http::ServerResponse resp;
  router.Serve(*req, resp);
  return resp;
}

TEST(DocumentRoutesTest, AnswersTheDocumentOnlyToGetAndHead) {
  // Counts the calls of the renderer, to tell apart requests that produce the document from those
  // answered without it.
  int renders = 0;
  const DocumentRenderer render = [&]() -> Result<std::string> {
    ++renders;
    return std::string(R"({"swagger":"2.0"})");
  };
  auto get = ServeDocument(render, "GET", "/swagger/doc.json");
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(get.body(), R"({"swagger":"2.0"})");
  EXPECT_EQ(get.headers().Get("Content-Type"), "application/json; charset=utf-8");
  auto head = ServeDocument(render, "HEAD", "/swagger/doc.json");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  // The 17 characters of {"swagger":"2.0"}: HEAD announces the length of the body that GET sends
  // while sending none itself.
  EXPECT_EQ(head.headers().Get("Content-Length"), "17");
  EXPECT_EQ(renders, 2);  // rendered per request

  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    // One name that GET serves and one that it does not: the refusal depends on the method and not
    // on the name.
    for (const char* target : {"/swagger/doc.json", "/swagger/index.html"}) {
      auto resp = ServeDocument(render, method, target);
      EXPECT_EQ(resp.status(), 405) << method << " " << target;
      EXPECT_EQ(resp.headers().Get("Allow"), "GET, HEAD") << method;
      EXPECT_EQ(resp.body(), "") << method;
    }
  }
  // Other names below /swagger/ (the browser page is not served here).
  for (const char* target : {"/swagger/index.html", "/swagger/", "/swagger/nothing.json",
                             "/swagger/sub/doc.json", "/swagger/doc.json.map"}) {
    auto resp = ServeDocument(render, "GET", target);
    EXPECT_EQ(resp.status(), 404) << target;
    EXPECT_EQ(resp.body(), "Not Found") << target;
  }
  // Still the two renders from GET and HEAD, so neither a refused method nor an unknown name runs
  // the renderer.
  EXPECT_EQ(renders, 2);
}

// A renderer that returns an error must not leak its text, here "broken", into the reply.
TEST(DocumentRoutesTest, AFailedRenderAnswers500WithNoBody) {
  auto resp = ServeDocument([]() -> Result<std::string> { return errors::New("broken"); }, "GET",
                            "/swagger/doc.json");
  EXPECT_EQ(resp.status(), 500);
  EXPECT_EQ(resp.body(), "");
}

}  // namespace
}  // namespace tamblo::api
