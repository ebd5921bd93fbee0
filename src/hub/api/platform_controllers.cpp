/*
 * Turns HTTP requests into calls on the result, asset, model and tool backends and writes back a
 * reply. Input is checked first, then one call fetches or changes the data, and a handler returns
 * straight after the first reply it writes. Helpers that take the response have already answered
 * when they report failure, so callers just return; the parsers hand back a value or a failure and
 * leave the reply to the caller. The date helpers share a cursor that moves only on a match, so
 * the order of calls in ParseBound is the grammar it accepts.
 */
#include "hub/api/platform_controllers.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hub/api/dtos/dtos.h"
#include "hub/api/reply.h"
#include "hub/clients/service_calls.h"
#include "hub/logger/logger.h"
#include "hub/models/clock_time.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kResultTag[] = "result_controller";
constexpr char kAssetTag[] = "asset_controller";
constexpr char kModelsTag[] = "models_controller";
constexpr char kToolsTag[] = "tools_controller";

constexpr char kAssetNotFound[] = "Asset not found";
// 24 * 60 * 60 * 1000. Bounds are read as UTC, so no day is shorter or longer for a clock change.
constexpr int64_t kMillisPerDay = 86'400'000;

// An ID of the query or the path is usable when it parses as a UUID in any accepted form.
bool IsUUIDText(std::string_view id) { return clients::ParseUUID(id).has_value(); }

// True when id is a UUID; otherwise answers 400 "Invalid asset ID format".
bool RespondIfInvalidAssetID(http::ServerResponse& resp, std::string_view id) {
  if (IsUUIDText(id)) return true;
  RespondError(resp, 400, "Invalid asset ID format");
  return false;
}

// True when value is empty or a UUID; otherwise answers 400 "Invalid <name> format".
bool RespondIfInvalidIDFilter(http::ServerResponse& resp, std::string_view name,
                              std::string_view value) {
  // An absent filter arrives as empty text and must pass, since both ID filters are optional.
  if (value.empty() || IsUUIDText(value)) return true;
  RespondError(resp, 400, fmt::format("Invalid {} format", name));
  return false;
}

// A decimal integer: an optional sign and digits, nothing else.
Result<int64_t> ParseInteger(std::string_view text) {
  // std::from_chars takes a leading minus but not a plus, so the plus is cut off here; text stays
  // whole for the error messages.
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // A digit must follow the plus. Without this check "+-1" would be cut to "-1" and read as a
    // valid negative number.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
      return errors::Errorf("parsing {}: invalid syntax", json::Marshal(text));
    }
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("parsing {}: value out of range", json::Marshal(text));
  }
  // std::from_chars stops at the first character it can't use and still reports success: "1x"
  // gives 1 with end at the "x". Comparing end with the end of the text refuses such leftovers;
  // empty text fails through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Errorf("parsing {}: invalid syntax", json::Marshal(text));
  }
  return value;
}

// Reads exactly n decimal digits at text[*pos], advancing *pos.
std::optional<int> Digits(std::string_view text, size_t* pos, size_t n) {
  if (*pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*pos + i];
    // Returning before *pos is advanced leaves the cursor where it was, which OneOrTwoDigits needs
    // to try a second digit and carry on when there is none.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  *pos += n;
  return value;
}

// Reads one or two decimal digits at text[*pos], advancing *pos.
std::optional<int> OneOrTwoDigits(std::string_view text, size_t* pos) {
  std::optional<int> first = Digits(text, pos, 1);
  if (!first) return std::nullopt;
  // For "9:07" the second read meets ":" and the cursor stays on it, giving 9; for "13:05" both
  // reads succeed, giving 1 * 10 + 3.
  if (std::optional<int> second = Digits(text, pos, 1)) return *first * 10 + *second;
  return first;
}

// Skips what at text[*pos] when it stands there, else leaves *pos alone. *pos must not exceed
// text.size(), or substr throws; at the very end substr is empty and the answer is false.
bool Take(std::string_view text, size_t* pos, std::string_view what) {
  if (text.substr(*pos).starts_with(what)) {
    *pos += what.size();
    return true;
  }
  return false;
}

// A date bound of the results page in milliseconds since the epoch (UTC), and whether it was
// a date alone.
struct Bound {
  int64_t millis = 0;
  // Tells "2024-03-01" from "2024-03-01 0:00:00", which have the same millis; DateBound stretches
  // only the first to the end of the day.
  bool date_only = false;
};

// Parses "YYYY-MM-DD", then "YYYY-MM-DD H:MM:SS" (24-hour, or with " AM"/" PM" when
// twelve_hour is set), with an optional fraction of a second after the seconds.
std::optional<Bound> ParseBound(std::string_view text, bool twelve_hour) {
  namespace chr = std::chrono;
  size_t pos = 0;
  std::optional<int> year = Digits(text, &pos, 4);
  if (!year || !Take(text, &pos, "-")) return std::nullopt;
  std::optional<int> month = Digits(text, &pos, 2);
  if (!month || !Take(text, &pos, "-")) return std::nullopt;
  std::optional<int> day = Digits(text, &pos, 2);
  if (!day) return std::nullopt;
  chr::year_month_day date{chr::year(*year), chr::month(static_cast<unsigned>(*month)),
                           chr::day(static_cast<unsigned>(*day))};
  // Must come before the conversion to sys_days, which would carry an excess day over: 2024-02-30
  // would silently become 1 March.
  if (!date.ok()) return std::nullopt;
  // Days since the epoch times the length of a day, in 64 bits: 2024-03-01 is day 19783, so
  // 1,709,251,200,000.
  const int64_t day_start =
      static_cast<int64_t>(chr::sys_days(date).time_since_epoch().count()) * kMillisPerDay;
  // A date alone ends here, before twelve_hour is looked at, so it is accepted under either
  // setting.
  if (pos == text.size()) return Bound{day_start, true};

  if (!Take(text, &pos, " ")) return std::nullopt;
  // The range of the hour is checked further down, because it depends on the format: 1 to 12 with
  // a marker, 0 to 23 without.
  std::optional<int> hour = OneOrTwoDigits(text, &pos);
  if (!hour || !Take(text, &pos, ":")) return std::nullopt;
  std::optional<int> minute = Digits(text, &pos, 2);
  if (!minute || !Take(text, &pos, ":")) return std::nullopt;
  std::optional<int> second = Digits(text, &pos, 2);
  if (!second || *minute > 59 || *second > 59) return std::nullopt;
  int64_t millis = 0;
  // Each digit counts a tenth of the one before: ".1234" adds 100 + 20 + 3 + 0 = 123 and ",5" adds
  // 500. From the fourth digit on scale is 0, so a fraction of any length is cut to milliseconds,
  // never rounded up into the next second.
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    int64_t scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A separator with no digit after it, as in "13:05:00.", makes the whole bound unusable.
    if (pos == start) return std::nullopt;
  }
  if (twelve_hour) {
    // The marker is required in this format and follows the fraction, so "1:05:00.5 PM" is valid,
    // while "13:05:00" fails on its hour.
    if (*hour < 1 || *hour > 12 || !Take(text, &pos, " ")) return std::nullopt;
    if (Take(text, &pos, "PM")) {
      // 1 PM becomes 13, but 12 PM is noon and stays 12; in the AM branch 12 is midnight and
      // becomes 0.
      if (*hour != 12) *hour += 12;
    } else if (Take(text, &pos, "AM")) {
      if (*hour == 12) *hour = 0;
    } else {
      return std::nullopt;
    }
  } else if (*hour > 23) {
    return std::nullopt;
  }
  // Refuses anything left over, such as the " PM" of "13:05:00 PM" when the 24-hour form applies.
  if (pos != text.size()) return std::nullopt;
  // 13:05:00 gives (13 * 60 + 5) * 60 = 47,100 seconds, so 47,100,000 is added to day_start.
  return Bound{day_start + ((*hour * 60 + *minute) * 60 + *second) * int64_t{1000} + millis, false};
}

// The query parameter name as a bound, when present and of a known form; dropped with a warning
// otherwise. A date alone as the upper bound stands for the last millisecond of that day.
std::optional<int64_t> DateBound(const http::ServerRequest& req, std::string_view name,
                                 bool twelve_hour, bool upper) {
  std::string text = req.Query(name);
  // An absent bound and an unusable one both come back as nullopt, so the caller can't tell them
  // apart; only the unusable one is logged.
  if (text.empty()) return std::nullopt;
  std::optional<Bound> bound = ParseBound(text, twelve_hour);
  if (!bound) {
    logger::Warning(kResultTag, "Invalid {} format, skipping: cannot parse {} as a date", name,
                    json::Marshal(text));
    return std::nullopt;
  }
  // Adds 86,399,999 to a bare upper date, so "2024-03-01" reaches 23:59:59.999. An upper bound
  // with a time is taken exactly as given.
  return bound->millis + (upper && bound->date_only ? kMillisPerDay - 1 : 0);
}

}  // namespace

// ---- results ----

ResultController::ResultController(
    std::shared_ptr<services::ResultServiceInterface> result_service,
    std::shared_ptr<services::AppConfigServiceInterface> app_config_service)
    : result_service_(std::move(result_service)),
      app_config_service_(std::move(app_config_service)) {}

void ResultController::HandleGetRecordingsPaged(http::ServerRequest& req,
                                                http::ServerResponse& resp) const {
  const std::string page_number = req.Query("pageNumber");
  const std::string page_size = req.Query("pageSize");
  if (page_number.empty() || page_size.empty()) {
    logger::Error(kResultTag, "Missing required query parameters");
    return RespondError(resp, 400, "Missing required query parameters: pageNumber, pageSize");
  }
  services::ResultPageQuery query;
  // The tuples hold pointers, so the loop reads the strings above and writes straight into query.
  // The order matters when both are bad: pageNumber is the one named in the reply.
  for (auto [text, name, out] : {std::tuple{&page_number, "pageNumber", &query.PageNumber},
                                 std::tuple{&page_size, "pageSize", &query.PageSize}}) {
    Result<int64_t> value = ParseInteger(*text);
    // Turns zero and negative numbers into an error so that they share the path below. The exact
    // reason goes to the log; the reply only names the parameter.
    if (value && *value <= 0) value = errors::Errorf("{} must be greater than 0", name);
    if (!value) {
      logger::Error(kResultTag, "Invalid {}: {}", name, value.error());
      return RespondError(resp, 400, fmt::format("Invalid {} parameter", name));
    }
    *out = *value;
  }

  const Context ctx = ServiceContext(req);
  bool twelve_hour = false;
  if (app_config_service_ != nullptr) {
    auto config = app_config_service_->GetConfig(ctx);
    if (config) {
      // An exact match: any other setting, "12H" included, means the 24-hour form. A failed read
      // also leaves twelve_hour false instead of failing the request.
      twelve_hour = config->TimeFormat == models::kTimeFormat12h;
    } else {
      logger::Warning(kResultTag, "Failed to get config, defaulting to 24h format: {}",
                      config.error());
    }
  }
  query.StartTime = DateBound(req, "dateFrom", twelve_hour, /*upper=*/false);
  query.EndTime = DateBound(req, "dateTo", twelve_hour, /*upper=*/true);

  query.HubChannelID = req.Query("hubChannelId");
  query.WorkflowID = req.Query("workflowId");
  query.AssetID = req.Query("assetId");
  // The || stops at the first bad ID, so only one 400 is written when both are malformed.
  if (!RespondIfInvalidIDFilter(resp, "workflowId", query.WorkflowID) ||
      !RespondIfInvalidIDFilter(resp, "assetId", query.AssetID)) {
    return;
  }
  // An empty status leaves query.Status at its default instead of passing on an empty filter.
  if (std::string status = req.Query("status"); !status.empty()) query.Status = std::move(status);

  auto page = result_service_->GetResultsPaged(ctx, query);
  if (!page) return RespondServiceError(resp, kResultTag, "Failed to get recordings", page.error());
  resp.Data(200, "application/json", std::move(*page));
}

// ---- assets ----

namespace {

// Logs "<failed>: <err>" and answers 404 "Asset not found" when the platform has no such asset,
// else failed with the status of its cause (RespondClassified).
void RespondAssetFailure(http::ServerResponse& resp, std::string_view failed, const Error& err) {
  logger::Error(kAssetTag, "{}: {}", failed, err);
  // Matches the sentinel itself, also when it is wrapped in more context. An error that merely
  // reads "asset not found" goes on to RespondClassified.
  if (errors::Is(err, services::ErrWorkflowAssetNotFound)) {
    return RespondError(resp, 404, kAssetNotFound);
  }
  RespondClassified(resp, failed, err);
}

}  // namespace

AssetController::AssetController(
    std::shared_ptr<services::WorkflowAssetServiceInterface> asset_service)
    : asset_service_(std::move(asset_service)) {}

void AssetController::HandleGetDownloadURL(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  const std::string asset_id = req.Query("assetId");
  if (asset_id.empty()) {
    // One constant feeds both the log and the reply, so the two can't drift apart.
    constexpr char kMissing[] = "Missing required query parameter: assetId";
    logger::Error(kAssetTag, "{}", kMissing);
    return RespondError(resp, 400, kMissing);
  }
  if (!RespondIfInvalidAssetID(resp, asset_id)) return;
  auto url = asset_service_->GetDownloadURL(ServiceContext(req), asset_id);
  if (!url) return RespondAssetFailure(resp, "Failed to get download URL", url.error());
  resp.Text(200, *url);
}

void AssetController::HandleDeleteAsset(http::ServerRequest& req,
                                        http::ServerResponse& resp) const {
  const std::string asset_id(req.Param("assetId"));
  if (!RespondIfInvalidAssetID(resp, asset_id)) return;
  if (Status deleted = asset_service_->DeleteAsset(ServiceContext(req), asset_id); !deleted) {
    return RespondAssetFailure(resp, "Failed to delete asset", deleted.error());
  }
  RespondSuccess(resp, "Asset deleted successfully");
}

// ---- models ----

ModelsController::ModelsController(std::shared_ptr<clients::ModelsClientInterface> client)
    : client_(std::move(client)) {}

void ModelsController::HandleGetModels(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto models = client_->GetModels(req.context());
  if (!models) return RespondServiceError(resp, kModelsTag, "Failed to get models", models.error());
  // Starts as an array so that an empty list is sent as [] and not as null.
  json::Value out = json::Value::array();
  for (const clients::AIModel& m : *models) {
    // Copied field by field: a new field of the client's model reaches the reply only once it is
    // added here. Designated initializers have to keep the order in which the DTO declares its
    // fields.
    out.push_back(dtos::ToJSON(dtos::AIModelDTO{.ID = m.ID,
                                                .Name = m.Name,
                                                .Provider = m.Provider,
                                                .Description = m.Description,
                                                .Capabilities = m.Capabilities,
                                                .SupportsImage = m.SupportsImage,
                                                .SupportsStream = m.SupportsStream,
                                                .SupportsVideo = m.SupportsVideo,
                                                .MaxContextLength = m.MaxContextLength}));
  }
  resp.JSON(200, out);
}

// ---- tools ----

namespace {

// The tool body bound and checked; answers 400 and returns none when it is not usable.
std::optional<dtos::GenerateRequestDTO> BindGenerateRequest(const http::ServerRequest& req,
                                                            http::ServerResponse& resp) {
  Result<dtos::GenerateRequestDTO> body = dtos::Bind<dtos::GenerateRequestDTO>(req.body());
  // A body that parses but has an empty description is turned into an error, so both kinds of
  // failure get the same 400 below. Only emptiness is tested; a description of spaces passes.
  if (body && body->Description.empty()) body = errors::New("description is required");
  if (!body) {
    logger::Error(kToolsTag, "Invalid request body: {}", body.error());
    RespondError(resp, 400, fmt::format("Invalid request body: {}", body.error()));
    return std::nullopt;
  }
  return std::move(*body);
}

// Runs one tool on the bound body and answers its draft mapped by to_dto, or 500 with failed.
template <class Call, class ToDTO>
void RunTool(http::ServerRequest& req, http::ServerResponse& resp, std::string_view failed,
             Call call, ToDTO to_dto) {
  auto body = BindGenerateRequest(req, resp);
  // BindGenerateRequest has already answered 400, so nothing more may be written.
  if (!body) return;
  // The handlers' lambdas forward these arguments untouched, so their order here has to fit all
  // three client methods.
  auto draft = call(req.context(), body->Description, body->UserPrompt, body->SystemPrompt);
  if (!draft) return RespondServiceError(resp, kToolsTag, failed, draft.error());
  resp.JSON(200, dtos::ToJSON(to_dto(*draft)));
}

}  // namespace

ToolsController::ToolsController(std::shared_ptr<clients::ToolsClientInterface> tools_client)
    : tools_client_(std::move(tools_client)) {}

void ToolsController::HandleGeneratePromptAndSchema(http::ServerRequest& req,
                                                    http::ServerResponse& resp) const {
  // RunTool calls both lambdas before it returns, so capturing this needs no further care about
  // lifetime.
  RunTool(
      req, resp, "Failed to generate prompt and schema",
      [this](auto&&... args) { return tools_client_->GeneratePromptAndSchema(args...); },
      [](const clients::GeneratePromptAndSchemaResult& r) {
        // Only the fields named here reach the reply; whatever else the client's result holds is
        // left out.
        return dtos::GeneratePromptAndSchemaResponseDTO{.WorkflowName = r.WorkflowName,
                                                        .UserPrompt = r.UserPrompt,
                                                        .OutputSchema = r.OutputSchema};
      });
}

void ToolsController::HandleGenerateSchema(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  RunTool(
      req, resp, "Failed to generate schema",
      [this](auto&&... args) { return tools_client_->GenerateSchema(args...); },
      [](const std::string& schema) { return dtos::GenerateSchemaResponseDTO{schema}; });
}

void ToolsController::HandleGenerateUserPrompt(http::ServerRequest& req,
                                               http::ServerResponse& resp) const {
  RunTool(
      req, resp, "Failed to generate user prompt",
      [this](auto&&... args) { return tools_client_->GenerateUserPrompt(args...); },
      [](const clients::GenerateUserPromptResult& r) {
        return dtos::GenerateUserPromptResponseDTO{.WorkflowName = r.WorkflowName,
                                                   .Prompt = r.Prompt};
      });
}

}  // namespace tamblo::api
