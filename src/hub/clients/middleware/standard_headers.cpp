/*
 * Builds the changing headers of cloud calls: one editor sets the authorization, the other hands
 * the request's own context and header list to ApplyToHeader, which can also run on a list from
 * elsewhere. The token and the installation record are read at each call, while the version is
 * fixed at construction. A missing value leaves its header untouched and does not fail the
 * request.
 */
#include "hub/clients/middleware/standard_headers.h"

#include <string_view>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/buildinfo/platform.h"

namespace tamblo::clients::middleware {

namespace {

// Erases before it appends, so that entries differing only in case, such as "origin" and "Origin",
// end up as a single one at the end of the list.
void SetHeader(runtime::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return text::EqualsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

runtime::RequestEditorFn BearerTokenEditor(std::shared_ptr<TokenStore> tokens) {
  return [tokens = std::move(tokens)](const Context&, runtime::Request& request) -> Status {
    std::string token = tokens->Get();
    if (!token.empty()) request.SetHeader("Authorization", "Bearer " + token);
    return {};
  };
}

StandardHeaders::StandardHeaders(
    std::shared_ptr<repositories::InstallationRepository> installations,
    std::shared_ptr<TokenStore> tokens, std::string version)
    : installations_(std::move(installations)),
      tokens_(std::move(tokens)),
      version_(std::move(version)) {}

void StandardHeaders::ApplyToHeader(const Context& ctx, runtime::Headers& headers) const {
  if (!version_.empty()) SetHeader(headers, "X-Wkx-App-Version", version_);
  SetHeader(headers, "X-Wkx-Request-Id", random::NewUUID());
  if (std::string token = tokens_->Get(); !token.empty()) {
    SetHeader(headers, "X-Wkx-Access-Token", std::move(token));
  }
  SetHeader(headers, "X-Wkx-Platform", buildinfo::kOS);
  auto installation = installations_->Get(ctx);
  // Both a failed read and a read that finds no record end here; the headers set above stay in
  // place.
  if (!installation || !*installation) return;
  const models::Installation& record = **installation;
  if (!record.ID.empty()) SetHeader(headers, "X-Wkx-Installation-Id", record.ID);
  if (record.UserID && !record.UserID->empty()) {
    SetHeader(headers, "X-Wkx-User-Id", *record.UserID);
  }
}

runtime::RequestEditorFn StandardHeaders::Editor() const {
  // The captured pointer keeps this object alive as long as the editor. A shared_ptr must already
  // own the object, or shared_from_this throws.
  return [self = shared_from_this()](const Context&, runtime::Request& request) -> Status {
    self->ApplyToHeader(request.context, request.headers);
    return {};
  };
}

std::shared_ptr<StandardHeaders> NewStandardHeaders(
    std::shared_ptr<repositories::InstallationRepository> installations,
    std::shared_ptr<TokenStore> tokens) {
  return std::make_shared<StandardHeaders>(std::move(installations), std::move(tokens),
                                           buildinfo::kVersion);
}

}  // namespace tamblo::clients::middleware
