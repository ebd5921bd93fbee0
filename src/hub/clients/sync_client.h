// The hub's one exchange with the cloud account's records: the sync service hands over the
// local records that changed and gets back those that changed in the cloud, the complete ID
// lists of every record kind the account keeps, and the cloud's per-record refusals.
//
//   auto sync = clients::NewSyncClient(core);   // core: the main core client with responses
//   TAMBLO_ASSIGN_OR_RETURN(clients::SyncResponse reply, sync->Sync(ctx, request));
//   if (reply.DeviceIds) ...   // only a listed ID set says which devices the account holds
//
// The records travel in their sync wire form (sync_mapping.h), camera user names and
// passwords included: the cloud keeps them for the account's other devices. Sync therefore
// sends only to an https:// cloud address, whose certificate the core client's sender always
// verifies, and refuses a plain one before anything is sent.
//
// Failures are one error each: "sync request failed: <cause>" when the call failed (the cause,
// such as the refreshing sender's refusal, stays recognisable through errors::Is), "sync
// response missing body" for a 200 reply not marked as JSON, and "sync failed with status
// <code>: <body>" for any other status, with the reply body whole but its secrets redacted, as
// the caller logs the error. Sync itself neither logs nor retries.
//
// A SyncClient holds only the shared core client and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/core_clients.h"
#include "hub/clients/runtime/codec.h"
#include "hub/models/records.h"

namespace tamblo::clients {

// The seven kinds of record that travel, each list in its order. Relations of the records (a
// device's channels, ...) do not travel.
struct SyncRecords {
  std::vector<models::Device> Devices;
  std::vector<models::Channel> Channels;
  std::vector<models::Profile> Profiles;
  std::vector<models::Layout> Layouts;
  std::vector<models::Hub> Hubs;
  std::vector<models::HubChannel> HubChannels;
  std::vector<models::HubProfile> HubProfiles;
};

// The local records to send.
struct SyncRequest : SyncRecords {
  // The "timestamp" of the previous reply, sent back unchanged (0 before the first sync).
  int64_t Timestamp = 0;
};

// One record the cloud refused, inside an otherwise successful reply.
struct SyncError {
  int32_t Code = 0;     // 0 when the cloud gave none
  std::string Message;  // empty when the cloud gave none
  // The cloud's details of the refusal (a JSON object); none when it gave none.
  std::optional<runtime::Object> AdditionalInfo;

  // One line for the log: "<message> (code <code>)", followed by ": k=v, ..." with the details
  // in key order when there are any. An empty message reads "unknown error". Secrets in the
  // details (passwords, tokens, the password of a stream URL) are redacted.
  std::string String() const;

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

// What the cloud sent back: the records that changed in the cloud, in the reply's order (a
// kind the reply did not send has an empty list), and what follows.
struct SyncResponse : SyncRecords {
  // To be sent back in the next request; 0 when the reply had none.
  int64_t Timestamp = 0;
  // The IDs (canonical UUID text) of every record of a kind that the account keeps. None when
  // the reply did not list that kind (the key absent or null): that says nothing about which
  // records the account holds, while an empty list says it holds none.
  std::optional<std::vector<std::string>> DeviceIds;
  std::optional<std::vector<std::string>> ChannelIds;
  std::optional<std::vector<std::string>> ProfileIds;
  std::optional<std::vector<std::string>> LayoutIds;
  std::optional<std::vector<std::string>> HubIds;
  std::optional<std::vector<std::string>> HubChannelIds;
  std::optional<std::vector<std::string>> HubProfileIds;
  // The refused records, in the reply's order.
  std::vector<SyncError> Errors;
};

class SyncClient {
 public:
  virtual ~SyncClient() = default;
  // Sends request (POST "/api/v2/sync") and returns the cloud's reply in local records.
  virtual Result<SyncResponse> Sync(const Context& ctx, const SyncRequest& request) const = 0;
};

std::shared_ptr<SyncClient> NewSyncClient(CoreClient core);

}  // namespace tamblo::clients
