#include "hub/clients/sync_client.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/text.h"
#include "hub/clients/service_calls.h"
#include "hub/clients/sync_mapping.h"
#include "hub/logger/redact.h"

namespace tamblo::clients {

namespace {

// The records carry camera credentials, so they go to an https:// address only.
bool IsHTTPS(std::string_view server) {
  constexpr std::string_view kScheme = "https://";
  return server.size() > kScheme.size() &&
         text::EqualsIgnoreCase(server.substr(0, kScheme.size()), kScheme);
}

class SyncClientImpl : public SyncClient {
 public:
  explicit SyncClientImpl(CoreClient core) : core_(std::move(core)) {}

  Result<SyncResponse> Sync(const Context& ctx, const SyncRequest& request) const override {
    if (!IsHTTPS(core_->Server())) {
      return RequestError(
          "sync", errors::New("the cloud address is not https://; camera credentials are sent "
                              "over TLS only"));
    }
    auto reply = core_->PostApiV2SyncWithResponse(ctx, SyncRequestToDto(request));
    if (!reply) return RequestError("sync", reply.error());
    if (reply->StatusCode() != 200) {
      // A refusal may echo the records sent; the caller logs this text.
      return StatusError("sync", reply->StatusCode(), logger::Redact(reply->Body));
    }
    if (!reply->JSON200) return MissingError("sync", "body");
    return SyncDtoToResponse(*reply->JSON200);
  }

 private:
  const CoreClient core_;
};

// A detail value as plain text: texts without quotes, whole numbers without a decimal point,
// true or false; anything else as compact JSON.
std::string PlainText(const runtime::Any& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    constexpr double kExact = 9007199254740992.0;  // 2^53: every whole number below is exact
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < kExact) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  return v.dump();
}

// The detail under key as it may be logged.
std::string LoggableDetail(const std::string& key, const runtime::Any& v) {
  bool empty = v.is_null() || (v.is_string() && v.get<std::string>().empty());
  if (!empty && logger::IsSensitiveKey(text::ToLower(key))) return std::string(logger::kRedacted);
  return logger::Redact(PlainText(v));
}

}  // namespace

std::string SyncError::String() const {
  std::string message = Message.empty() ? "unknown error" : Message;
  if (!AdditionalInfo || !AdditionalInfo->is_object() || AdditionalInfo->empty()) {
    return fmt::format("{} (code {})", message, Code);
  }
  std::string details;  // a JSON object iterates its members in byte order of their names
  for (const auto& [key, value] : AdditionalInfo->items()) {
    if (!details.empty()) details += ", ";
    details += key + "=" + LoggableDetail(key, value);
  }
  return fmt::format("{} (code {}): {}", message, Code, details);
}

std::shared_ptr<SyncClient> NewSyncClient(CoreClient core) {
  return std::make_shared<SyncClientImpl>(std::move(core));
}

}  // namespace tamblo::clients
