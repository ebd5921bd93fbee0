// The diagnostics service as the local API's support route sees it: one report at a time,
// with its object key and size.
#pragma once

#include <memory>

#include "hub/api/collaborators.h"
#include "hub/services/log_report_service.h"

namespace tamblo::app {

std::shared_ptr<api::LogReportServiceInterface> NewLogReports(
    std::shared_ptr<services::DiagnosticsService> diagnostics);

}  // namespace tamblo::app
