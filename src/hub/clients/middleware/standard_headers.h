// The request editors of the cloud REST calls: the bearer token and the standard headers.
//
//   auto headers = middleware::NewStandardHeaders(installations, tokens);
//   core_api::NewClientWithResponses(url, {
//       runtime::WithRequestEditorFn(middleware::BearerTokenEditor(tokens)),
//       runtime::WithRequestEditorFn(headers->Editor())});
//
// The standard headers tag each request with the program version, a fresh request ID, the
// current access token, the platform and the stored installation's and user's IDs; the cloud
// command and signalling dials put them on their own header maps through ApplyToHeader. The
// bearer editor alone sets "Authorization". Both read the token store on every request, each on
// its own, and neither ever fails.
//
// A StandardHeaders holds no state of its own beyond its collaborators; it and the editors may
// be used from any number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "hub/clients/runtime/client.h"
#include "hub/clients/middleware/token_store.h"
#include "hub/repositories/installation_repository.h"

namespace tamblo::clients::middleware {

// An editor that sets "Authorization" to "Bearer " and the current token, replacing any value
// already there; with an empty token it leaves the request alone.
runtime::RequestEditorFn BearerTokenEditor(std::shared_ptr<TokenStore> tokens);

class StandardHeaders : public std::enable_shared_from_this<StandardHeaders> {
 public:
  StandardHeaders(std::shared_ptr<repositories::InstallationRepository> installations,
                  std::shared_ptr<TokenStore> tokens, std::string version);

  // Sets, in this order and each replacing any header of that name (names compared without
  // regard to case): X-Wkx-App-Version (when the version is not empty), X-Wkx-Request-Id (a
  // new random UUID), X-Wkx-Access-Token (when a token is stored), X-Wkx-Platform (the
  // operating system, buildinfo::kOS),
  // X-Wkx-Installation-Id and X-Wkx-User-Id (from the stored installation record, when it could
  // be read and the value is not empty). Reads the installation record with ctx.
  void ApplyToHeader(const Context& ctx, runtime::Headers& headers) const;

  // An editor that applies the headers to the request with the request's context.
  runtime::RequestEditorFn Editor() const;

 private:
  const std::shared_ptr<repositories::InstallationRepository> installations_;
  const std::shared_ptr<TokenStore> tokens_;
  const std::string version_;
};

// The standard headers of this build (its version) over the installation repository and the
// process's token store.
std::shared_ptr<StandardHeaders> NewStandardHeaders(
    std::shared_ptr<repositories::InstallationRepository> installations,
    std::shared_ptr<TokenStore> tokens);

}  // namespace tamblo::clients::middleware
