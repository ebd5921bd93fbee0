// A recording stand-in of the analytics service for tests of its callers: it keeps every
// tracked event with its properties and source, the super properties and the profile updates.
// Safe to use from any thread. Test code only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/analytics/analytics.h"

namespace tamblo::analytics::analytics_testing {

class FakeAnalytics final : public AnalyticsServiceInterface {
 public:
  struct Tracked {
    std::string event;
    Properties properties;
    std::string source;  // SourceFromContext of the call's context
  };

  void Identify(const Context&, const std::string&, const Properties&) override {}
  void Reset() override {}
  void SetEnabled(bool enabled) override {
    std::lock_guard lock(mu_);
    switches_.push_back(enabled);
  }
  void SetSuperProperty(const std::string& name, nlohmann::json value) override {
    std::lock_guard lock(mu_);
    supers_[name] = std::move(value);
  }
  void SetUserProperties(const Context&, const Properties& properties) override {
    std::lock_guard lock(mu_);
    user_properties_.push_back(properties);
  }
  void Track(const Context& ctx, std::string_view event, const Properties& p) override {
    std::lock_guard lock(mu_);
    tracked_.push_back({std::string(event), p, SourceFromContext(ctx)});
  }

  std::vector<Tracked> Events() const {
    std::lock_guard lock(mu_);
    return tracked_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& t : Events()) out.push_back(t.event);
    return out;
  }
  // The SetEnabled calls in order.
  std::vector<bool> Switches() const {
    std::lock_guard lock(mu_);
    return switches_;
  }
  Properties Supers() const {
    std::lock_guard lock(mu_);
    return supers_;
  }
  std::vector<Properties> UserProperties() const {
    std::lock_guard lock(mu_);
    return user_properties_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Tracked> tracked_;
  Properties supers_;
  std::vector<Properties> user_properties_;
  std::vector<bool> switches_;
};

}  // namespace tamblo::analytics::analytics_testing
