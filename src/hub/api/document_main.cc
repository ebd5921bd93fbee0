// Prints the API document of the route table on standard output, for the document's checks
// (tools/apidoc/check.sh); exits 1 without printing it when a record's documentation members
// cannot stand as written.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "hub/api/apidoc.h"
#include "hub/api/routes.h"

int main() {
  using namespace tamblo::api;
  const std::vector<DocumentedRoute> routes = DocumentedRoutes();
  if (tamblo::Status checked = CheckDocumentRecords(routes); !checked) {
    std::fprintf(stderr, "%s\n", checked.error().message().c_str());
    return 1;
  }
  const std::string text = tamblo::json::Marshal(BuildDocument(DefaultDocumentInfo(), routes));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return std::ferror(stdout) ? 1 : 0;
}
