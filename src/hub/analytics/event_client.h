// The analytics event client: builds events and delivers them, together with people
// properties, to the Mixpanel ingestion API.
//
// Events go to POST {api}/track as a JSON array of {"event", "properties"}, the properties
// carrying the project "token" and the "distinct_id"; people properties go to POST
// {api}/engage as a JSON array of {"$token", "$distinct_id", "$set"}.
//
// EventClient is the interface the analytics service depends on; tests pass a fake. The
// Mixpanel implementation holds no mutable state and may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/httpclient/client.h"

namespace tamblo::analytics {

// Event or people properties: name to JSON value.
using Properties = std::map<std::string, nlohmann::json>;

// One event, ready to send; its properties may still be added to before it is sent.
struct Event {
  std::string name;
  std::string distinct_id;
  Properties properties;
};

// The properties to set on one user's profile.
struct PeopleProperties {
  std::string distinct_id;
  Properties set;
};

class EventClient {
 public:
  virtual ~EventClient() = default;

  // An event named name for distinct_id carrying properties.
  virtual Event NewEvent(std::string name, std::string distinct_id, Properties properties) = 0;
  // Sets profile properties, one record per user, in one request.
  virtual Status PeopleSet(const Context& ctx, const std::vector<PeopleProperties>& people) = 0;
  // Sends events in one request.
  virtual Status Track(const Context& ctx, const std::vector<Event>& events) = 0;
};

// The ingestion hosts.
inline constexpr std::string_view kMixpanelAPIURL = "https://api.mixpanel.com";
inline constexpr std::string_view kMixpanelEUAPIURL = "https://api-eu.mixpanel.com";

struct MixpanelOptions {
  std::string token;                                   // project token
  std::string api_url = std::string(kMixpanelAPIURL);  // no trailing "/"
};

// A client of the Mixpanel ingestion API sending through http (a new HTTP client when null).
std::shared_ptr<EventClient> NewMixpanelClient(MixpanelOptions options,
                                               std::shared_ptr<platform::http::Client> http);

}  // namespace tamblo::analytics
