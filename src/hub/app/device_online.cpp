/*
 * Adapts camera discovery to the API's online check: a query goes straight to the shared service,
 * which the adapter co-owns, and without a service the answer is false.
 */
#include "hub/app/device_online.h"

#include <utility>

namespace tamblo::app {
namespace {

class DeviceOnline final : public api::DeviceOnlineChecker {
 public:
  explicit DeviceOnline(std::shared_ptr<discovery::DiscoveryService> discovery)
      : discovery_(std::move(discovery)) {}

  bool IsDeviceOnline(const std::string& host, const std::optional<std::string>& urn,
                      const std::optional<std::string>& mac) const override {
    if (discovery_ == nullptr) return false;
    // An absent urn or mac goes on as an empty string, so discovery cannot tell it from one given
    // empty.
    return discovery_->IsDeviceOnline(host, urn.value_or(""), mac.value_or(""));
  }

 private:
  const std::shared_ptr<discovery::DiscoveryService> discovery_;
};

}  // namespace

std::shared_ptr<api::DeviceOnlineChecker> NewDeviceOnline(
    std::shared_ptr<discovery::DiscoveryService> discovery) {
  return std::make_shared<DeviceOnline>(std::move(discovery));
}

}  // namespace tamblo::app
