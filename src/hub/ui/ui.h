// The dashboard built into the executable: its files and the routes that serve them.
//
//   if (auto st = ui::RegisterRoutes(&router); !st) {
//     logger::Error(kTag, "embedded UI unavailable: {}", st.error());
//   }
//
// The build turns the output folder of web/ into a table of files (tools/embedtree.py); a build
// without web/ carries no table, and RegisterRoutes then fails. Registered routes:
//   - GET "/": the dashboard page (index.html, read from the table on each request);
//   - GET and HEAD "/assets/*filepath": the files under assets/, a missing one 404 with an empty
//     body (a script or style sheet answered with the page would only confuse the browser);
//   - the no-route handler: GET or HEAD of a path naming a file of the tree (one leading "/"
//     removed) sends that file, every other request the page with status 200, so that the
//     dashboard's own paths ("/login", "/cameras") load it.
// Files are sent with their type by extension (else from their first bytes), with range
// requests answered by the standard rules and no "Last-Modified" (files.h). Only clean
// relative names match; nothing is read from the disk.
//
// The table is static data; the routes keep no state and may serve requests concurrently.
#pragma once

#include "base/error.h"
#include "platform/http/files.h"
#include "platform/http/router.h"

namespace tamblo::ui {

// The text of the 404 sent when the tree has lost its index.html (not with the built-in one).
inline constexpr char kMissingIndexText[] =
    "UI not available (missing embedded index.html). Build UI and rebuild binary.";

// The dashboard's files compiled into this executable, or nullptr when the build had none.
const platform::http::EmbeddedFiles* BuiltInDashboard();

// The browser page of the API document (the swagger-ui-dist page files with a start script that
// loads "doc.json" beside it), or nullptr when the build had none.
const platform::http::EmbeddedFiles* SwaggerPage();

// Registers the built-in dashboard on router (see the top of this file).
Status RegisterRoutes(platform::http::Router* router);
// Registers the dashboard made of dist, which must outlive router. Fails, registering nothing,
// with "router is nil", "failed to init embedded UI FS: ..." when dist is nullptr, and
// "embedded UI missing index.html: ..." when dist has no index.html.
Status RegisterRoutes(platform::http::Router* router, const platform::http::EmbeddedFiles* dist);

}  // namespace tamblo::ui
