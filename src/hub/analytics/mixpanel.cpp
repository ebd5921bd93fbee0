/*
 * Turns events and profile updates into JSON batches and posts them to the Mixpanel ingestion API,
 * one request per call. Track and PeopleSet differ in the records they build and the path they
 * name; both hand their batch to Post, which sends it and folds the transport result, the HTTP
 * status and the answer's body into one Status. The options and the HTTP client are set at
 * construction and afterwards just read, so calls share no changing state here.
 */
#include <algorithm>

#include "base/text.h"
#include "hub/analytics/event_client.h"

namespace tamblo::analytics {
namespace {

namespace http = platform::http;

// How much of a refusing answer's body goes into the error text.
constexpr size_t kMaxReasonBytes = 200;

class MixpanelClient : public EventClient {
 public:
  MixpanelClient(MixpanelOptions options, std::shared_ptr<http::Client> http)
      : options_(std::move(options)), http_(std::move(http)) {
    // Post appends a path that begins with "/", so a base ending in "//" loses both slashes here
    // and the joined URL has exactly one.
    while (!options_.api_url.empty() && options_.api_url.back() == '/') {
      options_.api_url.pop_back();
    }
  }

  Event NewEvent(std::string name, std::string distinct_id, Properties properties) override {
    return Event{std::move(name), std::move(distinct_id), std::move(properties)};
  }

  Status Track(const Context& ctx, const std::vector<Event>& events) override {
    // No events means no request, and the call succeeds.
    if (events.empty()) return OkStatus();
    nlohmann::json batch = nlohmann::json::array();
    for (const Event& event : events) {
      nlohmann::json properties(event.properties);
      if (!properties.is_object()) properties = nlohmann::json::object();
      // Written after the event's own properties, so a "token" or "distinct_id" among them is
      // overwritten by the client's token and the event's field.
      properties["token"] = options_.token;
      properties["distinct_id"] = event.distinct_id;
      batch.push_back({{"event", event.name}, {"properties", std::move(properties)}});
    }
    return Post(ctx, "/track", batch);
  }

  Status PeopleSet(const Context& ctx, const std::vector<PeopleProperties>& people) override {
    if (people.empty()) return OkStatus();
    nlohmann::json batch = nlohmann::json::array();
    for (const PeopleProperties& record : people) {
      nlohmann::json set(record.set);
      if (!set.is_object()) set = nlohmann::json::object();
      batch.push_back({{"$token", options_.token},
                       {"$distinct_id", record.distinct_id},
                       {"$set", std::move(set)}});
    }
    return Post(ctx, "/engage", batch);
  }

 private:
  Status Post(const Context& ctx, std::string_view path, const nlohmann::json& batch) {
    // Text that is not valid UTF-8 (a camera's name, say) is sent with replacement characters
    // rather than failing the whole event.
    std::string body = batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    http::Request req{.method = "POST",
                      .url = options_.api_url + std::string(path),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = std::move(body)};
    auto res = http_->Do(ctx, req);
    if (!res) return res.error();
    std::string_view answer = text::TrimSpace(res->body);
    // The status is judged before the body: a 500 whose body reads "1" is still an error.
    if (res->status < 200 || res->status > 299) {
      return errors::Errorf("{} refused with status {}: {}", path, res->status,
                            answer.substr(0, kMaxReasonBytes));
    }
    // A plain answer is "1" for accepted and "0" for refused; a verbose one is
    // {"status": 1|0, "error": "..."}.
    if (answer == "0") return errors::Errorf("{} refused the data", path);
    // Within 2xx, just an explicit zero is a refusal. A body that does not parse yields a
    // discarded value, which is no object, so it ends as success, and so does an empty body.
    if (answer.starts_with("{")) {
      auto parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object() && parsed.contains("status") && parsed["status"].is_number() &&
          parsed["status"].get<double>() == 0) {
        std::string why = parsed.contains("error") && parsed["error"].is_string()
                              ? parsed["error"].get<std::string>()
                              : std::string("no reason given");
        return errors::Errorf("{} refused the data: {}", path, why.substr(0, kMaxReasonBytes));
      }
    }
    return OkStatus();
  }

  MixpanelOptions options_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace

std::shared_ptr<EventClient> NewMixpanelClient(MixpanelOptions options,
                                               std::shared_ptr<platform::http::Client> http) {
  // Settled before construction because Post dereferences http_ without a null check.
  if (!http) http = platform::http::NewClient();
  return std::make_shared<MixpanelClient>(std::move(options), std::move(http));
}

}  // namespace tamblo::analytics
