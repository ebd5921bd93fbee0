// The API document: a Swagger 2.0 description of the local API, generated from the route table
// (routes.cpp, where each route is declared together with its Operation) and the records'
// field tables (dtos/schema.h), and served under "/swagger".
//
//   std::vector<DocumentedRoute> routes = DocumentedRoutes();   // routes.h
//   json::Value doc = BuildDocument(DefaultDocumentInfo(), routes);
//   RegisterDocumentRoutes(router, [] { return json::Marshal(doc); });
//
// The document holds "info" (title, description, version, an empty contact), "host",
// "basePath", "schemes", "paths" (one operation per route under the base path, with its tag,
// summary, description, media types, parameters, body record and replies by status) and
// "definitions" (every record an operation names, and the records inside those). A guarded
// operation lists the "ApiKeyAuth" scheme (the "Authorization" header) under "security" and
// gets a 401 reply; an open one lists no security. Path parameters come from the route's
// pattern (":id" becomes the required path parameter "id", written "{id}" in the path).
//
// Plain values and pure functions; the served routes only read what they were given. Safe to
// use from any thread once built.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/api/dtos/schema.h"
#include "platform/http/files.h"
#include "platform/http/router.h"

namespace tamblo::api {

// A query or form parameter of an operation (path parameters come from the pattern).
struct Param {
  std::string_view name;
  std::string_view description;
  std::string_view type = "string";  // a Swagger parameter type: "string", "integer", "file", ...
  bool required = false;
  std::string_view in = "query";  // or "formData"
};

// One documented reply: its status, what it means and the record its body holds (none for an
// empty or non-JSON body); list makes the body an array of the record.
struct Reply {
  int status = 200;
  std::string_view description;
  dtos::RecordSchema record = {};
  bool list = false;
};

// What the document says about one route, written where the route is declared.
struct Operation {
  std::string_view tag;          // the area the route belongs to
  std::string_view summary;      // one line
  std::string_view description;  // what the route does; the summary when empty
  std::vector<Param> params;
  dtos::RecordSchema body = {};  // the JSON request body's record, if the route reads one
  std::vector<Reply> replies;
  std::string_view produces = "application/json";
  std::string_view consumes = {};  // "application/json" when there is a body
};

// A route of the table with its documentation: method, full router pattern
// ("/api/v1/devices/:id") and whether the request guard stands in front of it.
struct DocumentedRoute {
  std::string method;
  std::string path;
  bool guarded = false;
  Operation operation;
};

// The document's "info", "host", "basePath" and "schemes".
struct DocumentInfo {
  std::string title;
  std::string description;
  std::string version;
  std::string host;
  std::string base_path;
  std::vector<std::string> schemes;
};

// The values the daemon documents itself with: "Tamblo Hub API" version "1.0" on
// "localhost:3001" under "/api/v1", no schemes.
DocumentInfo DefaultDocumentInfo();

// The name of the security scheme that guarded operations list.
inline constexpr std::string_view kSecurityScheme = "ApiKeyAuth";

// The document path of a router pattern below base_path ("/api/v1/devices/:id" with "/api/v1"
// gives "/devices/{id}"), or an empty text when the pattern is not below base_path.
std::string DocumentPath(std::string_view pattern, std::string_view base_path);

// The document of routes: those below info.base_path, in their order.
json::Value BuildDocument(const DocumentInfo& info, const std::vector<DocumentedRoute>& routes);

// Fails, naming every record member concerned, when a record that an operation of routes names
// (or a record inside one) has documentation members that cannot stand as written
// (dtos::CheckRecord): a programming error, which the document would hide by leaving them out.
Status CheckDocumentRecords(const std::vector<DocumentedRoute>& routes);

// Produces the document's text on each request, or an error.
using DocumentRenderer = std::function<Result<std::string>()>;

// Registers "/swagger/*any": GET and HEAD of "/swagger/doc.json" answer render()'s text as
// "application/json; charset=utf-8" (500 with no body when it fails); the files of page (the
// browser page, when given) are served by their names with their types; other names below
// "/swagger/" answer 404 "Not Found"; every other method answers 405 with "Allow: GET, HEAD".
void RegisterDocumentRoutes(platform::http::Router& router, DocumentRenderer render,
                            const platform::http::EmbeddedFiles* page = nullptr);

}  // namespace tamblo::api
