/*
 * Both queries turn the caller's parameters into a generated query record, make the typed call and
 * reduce its reply to the raw body or one error naming the operation. The typed layer still
 * decodes a JSON reply on the way, so a malformed page fails although only bytes are returned.
 */
#include "hub/clients/result_client.h"

#include <ctime>

#include "base/text.h"
#include "hub/clients/service_calls.h"

namespace tamblo::clients {
namespace {

// The point in time ms since the epoch, written in the machine's local zone.
runtime::Time LocalTime(int64_t ms) {
  const tamblo::Time at = text::FromUnixMillis(ms);
  std::time_t secs = static_cast<std::time_t>(text::UnixSeconds(at));
  std::tm tm{};
  // The offset is the one in force at that instant, so a summer date gets summer time even when
  // queried in winter.
  localtime_r(&secs, &tm);
  runtime::Time out{.at = at};
  // Zone "UTC-2" gives 7200, written "+02:00"; a zero offset is left unset and goes out as "Z".
  if (tm.tm_gmtoff != 0) out.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return out;
}

// The filters both result queries share; fails with "invalid asset ID %q".
template <class P>
Result<P> Filters(const ResultPagedParams& params) {
  P out;
  out.Page = static_cast<int32_t>(params.PageNumber);
  out.PageSize = static_cast<int32_t>(params.PageSize);
  if (!params.AssetID.empty()) {
    auto id = RequireUUID(params.AssetID);
    if (!id) return InvalidIDError("asset", params.AssetID);
    // The parsed form is sent, so an undashed upper-case ID goes out dashed and in lower case.
    out.AssetId = *id;
  }
  if (params.DateFrom) out.DateFrom = LocalTime(*params.DateFrom);
  if (params.DateTo) out.DateTo = LocalTime(*params.DateTo);
  out.Status = params.Status;
  return out;
}

template <class R>
Result<std::string> PageBody(std::string_view op, Result<R> reply) {
  TAMBLO_RETURN_IF_ERROR(Accepted(op, reply, {200}));
  return std::move(reply->Body);
}

}  // namespace

Result<std::string> ResultClient::GetResultsPaged(const Context& ctx,
                                                  const ResultPagedParams& params) const {
  TAMBLO_ASSIGN_OR_RETURN(auto query, Filters<platform_api::GetV1ApiResultsParams>(params));
  // Set here because Filters fills only what both query records share.
  query.OrderAsc = params.OrderAsc;
  return PageBody("get results paged", client_->GetV1ApiResultsWithResponse(ctx, query));
}

Result<std::string> ResultClient::GetResultsByWorkflowPaged(const Context& ctx,
                                                            std::string_view workflow_id,
                                                            const ResultPagedParams& params) const {
  auto id = RequireUUID(workflow_id);
  // Checked before the filters, so a bad workflow ID is the one reported when both IDs are bad.
  if (!id) return InvalidIDError("workflow", workflow_id);
  TAMBLO_ASSIGN_OR_RETURN(auto query,
                          Filters<platform_api::GetV1ApiWorkflowsWorkflowIdResultsParams>(params));
  return PageBody("get results by workflow paged",
                  client_->GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx, *id, query));
}

}  // namespace tamblo::clients
