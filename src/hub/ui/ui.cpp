/*
 * Puts the dashboard's handlers on a router, running each check on the arguments before the first
 * route is added. The overload without a table hands over the built-in one, null or not, and
 * leaves the checks to the other.
 */
#include "hub/ui/ui.h"

namespace tamblo::ui {
namespace {

namespace http = platform::http;

constexpr char kIndex[] = "index.html";

// The causes of the registration failures.
const Error kErrNoTree = errors::New("no dashboard was built into this executable");
const Error kErrNotExist = errors::New("file does not exist");

}  // namespace

Status RegisterRoutes(http::Router* router) { return RegisterRoutes(router, BuiltInDashboard()); }

Status RegisterRoutes(http::Router* router, const http::EmbeddedFiles* dist) {
  if (router == nullptr) return errors::New("router is nil");
  if (dist == nullptr) return errors::Errorf("failed to init embedded UI FS: {}", kErrNoTree);
  if (http::FindEmbeddedFile(*dist, kIndex) == nullptr) {
    return errors::Errorf("embedded UI missing index.html: {}", kErrNotExist);
  }
  http::Handler page =
      http::SinglePageApp(*dist, {.index = kIndex, .missing_index_text = kMissingIndexText});
  // Names are in sorted order, so the first one not below "assets/" decides; with only "app.js"
  // and "index.html" that is "index.html", and no assets route is made.
  if (auto it = dist->lower_bound("assets/");
      it != dist->end() && it->first.starts_with("assets/")) {
    router->Files("/assets", http::EmbeddedFileServer(*dist, "assets"));
  }
  router->Get("/", page);
  router->NoRoute(std::move(page));
  return {};
}

}  // namespace tamblo::ui
