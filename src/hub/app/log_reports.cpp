/*
 * Adapts the diagnostics service to the API's log report interface: the call is forwarded
 * unchanged and the service's result is repacked into the API's own type, so the two result types
 * can differ.
 */
#include "hub/app/log_reports.h"

#include <string>
#include <string_view>
#include <utility>

namespace tamblo::app {
namespace {

class LogReports final : public api::LogReportServiceInterface {
 public:
  // diagnostics must not be null: Report uses it without a check.
  explicit LogReports(std::shared_ptr<services::DiagnosticsService> diagnostics)
      : diagnostics_(std::move(diagnostics)) {}

  Result<api::LogReport> Report(const Context& ctx, std::string_view trigger,
                                const std::string& note) override {
    // A failure returns from here with the service's error.
    TAMBLO_ASSIGN_OR_RETURN(services::LogReportResult result,
                            diagnostics_->Report(ctx, trigger, note));
    return api::LogReport{.Reference = std::move(result.Reference), .SizeBytes = result.SizeBytes};
  }

 private:
  const std::shared_ptr<services::DiagnosticsService> diagnostics_;
};

}  // namespace

std::shared_ptr<api::LogReportServiceInterface> NewLogReports(
    std::shared_ptr<services::DiagnosticsService> diagnostics) {
  return std::make_shared<LogReports>(std::move(diagnostics));
}

}  // namespace tamblo::app
