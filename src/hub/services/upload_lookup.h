// The platform's side of the uploader's look-ups (UploadLookupInterface of
// event_uploader_service.h): whether a workflow run of an asset exists, from the results of the
// hub channel's workflow, and which assets a file of a given name and metadata became, from the
// account's asset list.
//
// Holds only its collaborators; safe to use from any number of threads at once.
#pragma once

#include <memory>

#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/services/event_uploader_service.h"
#include "hub/services/result_service.h"

namespace tamblo::services {

// How many pages of the asset list FindAssets reads at most (newest first as the platform
// lists them), and their size.
inline constexpr int kAssetLookupPages = 5;
inline constexpr int kAssetLookupPageSize = 100;

std::shared_ptr<UploadLookupInterface> NewPlatformUploadLookup(
    std::shared_ptr<ResultServiceInterface> results,
    std::shared_ptr<const clients::platform_api::ClientWithResponses> platform);

}  // namespace tamblo::services
