// Prints the API document of the route table on standard output, for the document's checks
// (tools/apidoc/check.sh).
#include <cstdio>
#include <string>

#include "base/json.h"
#include "hub/api/apidoc.h"
#include "hub/api/routes.h"

int main() {
  using namespace tamblo::api;
  const std::string text =
      tamblo::json::Marshal(BuildDocument(DefaultDocumentInfo(), DocumentedRoutes()));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return std::ferror(stdout) ? 1 : 0;
}
