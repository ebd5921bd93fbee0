// ResultClient: pages of the platform's analysis results, account-wide or of one workflow,
// handed on as the platform's own page record, undecoded.
//
//   ResultClient results(platform);
//   auto page = results.GetResultsPaged(ctx, {.PageNumber = 1, .PageSize = 20});
//   if (page) ... *page is the reply body as it came
//
// Each call checks its ID arguments before anything is sent and reports a failure as one error
// in the operation's words; it neither logs nor retries. The client holds only the shared
// platform client and may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

// The query of one page of analysis results.
struct ResultPagedParams {
  int64_t PageNumber = 0;             // sent as the 32-bit "page", also when zero
  int64_t PageSize = 0;               // sent as the 32-bit "pageSize", also when zero
  bool OrderAsc = false;              // "orderAsc"; only the account-wide query sends it
  std::string AssetID;                // limit to one asset; empty: no limit
  std::optional<int64_t> DateFrom;    // lower bound, milliseconds since the epoch
  std::optional<int64_t> DateTo;      // upper bound, milliseconds since the epoch
  std::optional<std::string> Status;  // the platform's analysis status, passed through
};

class ResultClient {
 public:
  explicit ResultClient(std::shared_ptr<const platform_api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  // One page of the account's results: the whole reply body of a 200, whatever its type.
  Result<std::string> GetResultsPaged(const Context& ctx, const ResultPagedParams& params) const;
  // One page of a workflow's results; OrderAsc is not sent.
  Result<std::string> GetResultsByWorkflowPaged(const Context& ctx, std::string_view workflow_id,
                                                const ResultPagedParams& params) const;

 private:
  std::shared_ptr<const platform_api::ClientWithResponses> client_;
};

inline std::unique_ptr<ResultClient> NewResultClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_unique<ResultClient>(std::move(client));
}

}  // namespace tamblo::clients
