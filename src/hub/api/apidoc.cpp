/*
 * Builds the Swagger description of the local API from the route table and serves it under
 * "/swagger". BuildDocument walks the routes and turns each into an operation object through
 * OperationObject, Parameters and Responses. These share one definitions object, which they fill
 * with the records they refer to while the paths are being built, so it is complete after the last
 * route. CheckDocumentRecords walks the same records separately and reports faulty documentation.
 * RegisterDocumentRoutes is independent of the building: it asks a renderer for the text on each
 * document request.
 */
#include "hub/api/apidoc.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/logger/logger.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "api_server";
constexpr std::string_view kDocumentName = "doc.json";
// Sent in the 405 reply's "Allow" header, so it has to name the methods that
// RegisterDocumentRoutes gives the serving handler.
constexpr std::string_view kAllowed = "GET, HEAD";

// The reason phrase a reply without a description of its own gets.
std::string_view StatusText(int status) {
  // The default keeps the description non-empty for a status not listed here; 418, for instance,
  // gives "Reply".
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Reply";
  }
}

// The parameters of an operation: the pattern's path parameters in path order, the query
// parameters, then the body.
json::Value Parameters(std::string_view pattern, const Operation& op, json::Value& definitions) {
  json::Value params = json::Value::array();
  size_t at = 0;
  // Each round continues from the start of the name just read, so the next "/:" is still found. In
  // "/a/:id/:x" the first match is at 2, the name "id" spans 4 to 6, and the search from 4 then
  // matches at 6.
  while ((at = pattern.find("/:", at)) != std::string_view::npos) {
    size_t start = at + 2;
    size_t end = pattern.find('/', start);
    // For the last segment end is npos, which as a length means the rest of the pattern.
    std::string_view name =
        pattern.substr(start, end == std::string_view::npos ? end : end - start);
    params.push_back({{"type", "string"},
                      {"description", std::string(name)},
                      {"name", std::string(name)},
                      {"in", "path"},
                      {"required", true}});
    at = start;
  }
  for (const Param& q : op.params) {
    params.push_back({{"type", q.type},
                      {"description", q.description},
                      {"name", q.name},
                      {"in", q.in},
                      {"required", q.required}});
  }
  // Defining the record together with the reference to it keeps the "$ref" resolvable in the
  // finished document.
  if (op.body) {
    op.body.define(definitions);
    params.push_back({{"description", "Request body"},
                      {"name", "body"},
                      {"in", "body"},
                      {"required", true},
                      {"schema", dtos::RefTo(op.body)}});
  }
  return params;
}

json::Value Responses(const Operation& op, bool guarded, json::Value& definitions) {
  // Keyed by number, so replies come out in ascending status order whatever their order in the
  // table. A second reply with the same status replaces the first.
  std::map<int, json::Value> by_status;
  for (const Reply& r : op.replies) {
    json::Value reply{
        {"description", r.description.empty() ? StatusText(r.status) : r.description}};
    if (r.record) {
      r.record.define(definitions);
      json::Value schema = dtos::RefTo(r.record);
      if (r.list) schema = json::Value{{"type", "array"}, {"items", std::move(schema)}};
      reply["schema"] = std::move(schema);
    }
    by_status[r.status] = std::move(reply);
  }
  // A 401 the route describes itself is kept; the general text is for guarded routes without one.
  if (guarded && !by_status.contains(401)) {
    by_status[401] = json::Value{{"description", "Missing, invalid or expired token"}};
  }
  json::Value out = json::Value::object();
  for (auto& [status, reply] : by_status) out[std::to_string(status)] = std::move(reply);
  return out;
}

json::Value OperationObject(const DocumentedRoute& route, json::Value& definitions) {
  const Operation& op = route.operation;
  json::Value out = json::Value::object();
  out["description"] = op.description.empty() ? op.summary : op.description;
  // A media type named by the operation wins, even beside a body. Without a name and a body there
  // is no "consumes" at all.
  if (!op.consumes.empty()) {
    out["consumes"] = json::Value::array({std::string(op.consumes)});
  } else if (op.body) {
    out["consumes"] = json::Value::array({"application/json"});
  }
  out["produces"] = json::Value::array({std::string(op.produces)});
  out["tags"] = json::Value::array({std::string(op.tag)});
  out["summary"] = op.summary;
  json::Value params = Parameters(route.path, op, definitions);
  // Readers of the document must expect "parameters" to be absent when an operation takes none.
  if (!params.empty()) out["parameters"] = std::move(params);
  out["responses"] = Responses(op, route.guarded, definitions);
  if (route.guarded) {
    // The nesting gives [{"ApiKeyAuth": []}]: a list of one requirement object whose scheme has an
    // empty scope list.
    out["security"] = json::Value::array({{{std::string(kSecurityScheme), json::Value::array()}}});
  }
  return out;
}

}  // namespace

DocumentInfo DefaultDocumentInfo() {
  return DocumentInfo{.title = "Tamblo Hub API",
                      .description = "API for Tamblo Hub application",
                      .version = "1.0",
                      .host = "localhost:3001",
                      .base_path = "/api/v1",
                      .schemes = {}};
}

std::string DocumentPath(std::string_view pattern, std::string_view base_path) {
  if (!pattern.starts_with(base_path)) return {};
  std::string_view rest = pattern.substr(base_path.size());
  // The prefix must end at a segment border: "/api/v10/x" starts with "/api/v1" but leaves "0/x",
  // so it is not below the base.
  if (!rest.empty() && rest.front() != '/') return {};
  std::string out;
  size_t i = 0;
  while (i < rest.size()) {
    // A colon opens a parameter just at the start of a segment. For the rest "/devices/:id/assign"
    // the colon is at 9 and the next slash at 12, so "{id}" is appended and copying resumes at 12.
    if (rest[i] == ':' && i > 0 && rest[i - 1] == '/') {
      size_t end = rest.find('/', i);
      if (end == std::string_view::npos) end = rest.size();
      out += "{" + std::string(rest.substr(i + 1, end - i - 1)) + "}";
      i = end;
    } else {
      out += rest[i++];
    }
  }
  // The base path itself becomes "/", which leaves the empty text to mean one thing: not below the
  // base.
  return out.empty() ? "/" : out;
}

json::Value BuildDocument(const DocumentInfo& info, const std::vector<DocumentedRoute>& routes) {
  json::Value definitions = json::Value::object();
  json::Value paths = json::Value::object();
  for (const DocumentedRoute& route : routes) {
    std::string path = DocumentPath(route.path, info.base_path);
    // A route outside the base path, such as "/ws", is skipped before its operation is built, so
    // its records do not enter the definitions either.
    if (path.empty()) continue;
    // Methods on the same path share one path object, keyed by lower-case method as Swagger wants;
    // repeating both method and path replaces the earlier operation.
    paths[path][text::ToLower(route.method)] = OperationObject(route, definitions);
  }
  json::Value schemes = json::Value::array();
  for (const std::string& s : info.schemes) schemes.push_back(s);

  json::Value doc = json::Value::object();
  doc["schemes"] = std::move(schemes);
  doc["swagger"] = "2.0";
  doc["info"] = json::Value{{"description", info.description},
                            {"title", info.title},
                            {"contact", json::Value::object()},
                            {"version", info.version}};
  doc["host"] = info.host;
  doc["basePath"] = info.base_path;
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(definitions);
  doc["securityDefinitions"] =
      json::Value{{std::string(kSecurityScheme),
                   {{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}}};
  return doc;
}

Status CheckDocumentRecords(const std::vector<DocumentedRoute>& routes) {
  // Shared by the checks of all routes, so that a record met before can be recognised.
  std::set<std::string_view> seen;
  std::vector<std::string> problems;
  auto check = [&](const dtos::RecordSchema& record) {
    if (record) record.check(seen, problems);
  };
  for (const DocumentedRoute& route : routes) {
    check(route.operation.body);
    for (const Reply& r : route.operation.replies) check(r.record);
  }
  if (problems.empty()) return OkStatus();
  // All problems go into one message, joined by "; ", so one run shows everything there is to
  // correct.
  std::string message = "API document records: " + problems.front();
  for (size_t i = 1; i < problems.size(); ++i) message += "; " + problems[i];
  return errors::New(message);
}

void RegisterDocumentRoutes(http::Router& router, DocumentRenderer render,
                            const http::EmbeddedFiles* page) {
  // The renderer moves into the handler, but page is captured as a pointer, so the files must
  // outlive the registered routes.
  auto serve = [render = std::move(render), page](http::ServerRequest& req,
                                                  http::ServerResponse& resp) {
    std::string_view name = req.Param("any");
    // A leading slash in the wildcard value is dropped, so "/doc.json" and "doc.json" compare
    // alike.
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name != kDocumentName) {
      // Without a page the first test decides, and every name but the document's gets the 404.
      if (page == nullptr || !http::ServeEmbeddedFile(*page, name, req, resp)) {
        resp.Text(404, "Not Found");
      }
      return;
    }
    // HEAD renders too, since its Content-Length is the size of the text that GET would send.
    Result<std::string> text = render();
    if (!text) {
      logger::Error(kTag, "API document unavailable: {}", text.error());
      resp.SetStatus(500);
      // The cause goes to the log alone; the client gets an empty body.
      resp.SetBody({});
      return;
    }
    resp.SetStatus(200);
    resp.SetHeader("Content-Type", "application/json; charset=utf-8");
    if (req.method() == "HEAD") {
      resp.SetHeader("Content-Length", std::to_string(text->size()));
      resp.SetBody({});
      return;
    }
    resp.SetBody(std::move(*text));
  };
  // The router answers a method without a route through the no-route handler, so the methods
  // the document refuses get a route of their own.
  auto refuse = [](http::ServerRequest&, http::ServerResponse& resp) {
    resp.SetStatus(405);
    resp.SetHeader("Allow", kAllowed);
    resp.SetBody({});
  };
  constexpr std::string_view kPattern = "/swagger/*any";
  router.Handle("GET", kPattern, serve);
  router.Handle("HEAD", kPattern, serve);
  // The wildcard makes these refusals cover every name below "/swagger/", whether or not GET would
  // find something there.
  for (std::string_view method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    router.Handle(method, kPattern, refuse);
  }
}

}  // namespace tamblo::api
