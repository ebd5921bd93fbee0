/*
 * Turns HTTP requests about workflow configurations and uploads for analysis into calls on an
 * injected client or service, and their results into JSON replies. A handler makes at most one
 * such call, and returns at the first step that fails once the error reply is written.
 * Configuration bodies go through BindConfiguration and FromRequest on the way in and ToDTO on the
 * way out. The analyse route checks the workflow ID, the form and the file part in that order,
 * then hands the service an open stream instead of the file's bytes.
 */
#include "hub/api/workflow_config_controllers.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/reply.h"
#include "hub/clients/service_calls.h"
#include "hub/logger/logger.h"
#include "platform/http/mime_types.h"
#include "platform/http/multipart.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kConfigTag[] = "config_controller";
constexpr char kAnalyzeTag[] = "workflow_analyze_controller";
// Plays two parts in UploadContentType: as a part's own type it counts as no type at all, and it
// is the last fallback.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Copies member by member, so a member added to WorkflowConfiguration shows in replies only once
// it is also named here.
dtos::ConfigurationResponseDTO ToDTO(const clients::WorkflowConfiguration& c) {
  return {.ID = c.ID,
          .Name = c.Name,
          .Prompt = c.Prompt,
          .SourcePrompt = c.SourcePrompt,
          .JsonSchema = c.JsonSchema,
          .AiModelID = c.AiModelID,
          .MaxTokens = c.MaxTokens,
          .TopK = c.TopK,
          .Temperature = c.Temperature,
          .TopP = c.TopP};
}

// The body bound into T with the non-empty text member required (named json); answers 400
// "Invalid request body: <why>" and returns none when it does not bind.
template <class T>
std::optional<T> BindConfiguration(const http::ServerRequest& req, http::ServerResponse& resp,
                                   std::string T::*required, std::string_view json) {
  // A body that does not bind and a required member left empty end up in the same error, so one
  // branch logs and answers both.
  Result<T> body = dtos::Bind<T>(req.body());
  // The test of body must come first, since there is no value to look into when binding failed.
  // {"name":""} and a body without "name" both become "name is required".
  if (body && ((*body).*required).empty()) body = errors::Errorf("{} is required", json);
  if (!body) {
    logger::Error(kConfigTag, "Invalid request body: {}", body.error());
    RespondError(resp, 400, fmt::format("Invalid request body: {}", body.error()));
    return std::nullopt;
  }
  // A returned value means resp is still untouched; after none the caller must just return, as the
  // reply is already written.
  return std::move(*body);
}

// The configuration a request describes; without ID or source prompt.
clients::WorkflowConfiguration FromRequest(const dtos::ConfigurationSettingsDTO& body) {
  // Create and update both pass their DTO as the common settings type, so the two operations map
  // these fields alike.
  return {.Name = body.Name,
          .Prompt = body.Prompt,
          .JsonSchema = body.JsonSchema,
          .AiModelID = body.AiModelID,
          .MaxTokens = body.MaxTokens,
          .TopK = body.TopK,
          .Temperature = body.Temperature,
          .TopP = body.TopP};
}

// The extension of a file name: from its last "." on, unless a "/" or "\" stands after it.
std::string_view Extension(std::string_view name) {
  // "clip.mp4" gives ".mp4" and "noextension" gives nothing. The result is a view into name and
  // must not outlive it.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // In "dir.png/clip" the last dot belongs to the folder: ".png/clip" contains a slash, so the
  // name has no extension.
  return ext.find_first_of("/\\") == std::string_view::npos ? ext : std::string_view();
}

// The type an uploaded part is stored with.
std::string UploadContentType(const http::MultipartPart& part) {
  std::string type(part.content_type());
  // A specific type sent with the part wins over the file name: "clip.mp4" sent as video/quicktime
  // stays video/quicktime.
  if (type.empty() || type == kOctetStream) {
    std::string by_extension = http::TypeByExtension(Extension(part.file_name));
    // An unknown extension leaves type as it was, either empty or the octet-stream the part came
    // with.
    if (!by_extension.empty()) type = std::move(by_extension);
  }
  return type.empty() ? std::string(kOctetStream) : type;
}

}  // namespace

WorkflowConfigurationController::WorkflowConfigurationController(
    std::shared_ptr<clients::WorkflowConfigurationClientInterface> config_client)
    : config_client_(std::move(config_client)) {}

void WorkflowConfigurationController::HandleCreateConfiguration(http::ServerRequest& req,
                                                                http::ServerResponse& resp) const {
  using D = dtos::CreateConfigurationRequestDTO;
  auto body = BindConfiguration<D>(req, resp, &D::Name, "name");
  if (!body) return;
  // The request's source prompt is not passed on: the platform gets it as null.
  clients::WorkflowConfiguration config = FromRequest(*body);
  auto id = config_client_->Create(req.context(), config);
  if (!id) {
    return RespondServiceError(resp, kConfigTag, "Failed to create configuration", id.error());
  }
  // The reply is the configuration as sent plus the new ID; it is not read back from the platform.
  config.ID = *id;
  resp.JSON(201, dtos::ToJSON(ToDTO(config)));
}

void WorkflowConfigurationController::HandleGetConfigurations(http::ServerRequest& req,
                                                              http::ServerResponse& resp) const {
  auto configs = config_client_->List(req.context());
  if (!configs) {
    return RespondServiceError(resp, kConfigTag, "Failed to list configurations", configs.error());
  }
  // Starting from an explicit array makes an empty list answer [] with 200.
  json::Value out = json::Value::array();
  for (const auto& config : *configs) out.push_back(dtos::ToJSON(ToDTO(config)));
  resp.JSON(200, out);
}

void WorkflowConfigurationController::HandleGetConfiguration(http::ServerRequest& req,
                                                             http::ServerResponse& resp) const {
  std::string_view id = req.Param("id");
  auto config = config_client_->Get(req.context(), id);
  if (!config) {
    logger::Error(kConfigTag, "Failed to get configuration {}: {}", id, config.error());
    return RespondClassified(resp, "Failed to get configuration", config.error());
  }
  // The outer result tells whether the call worked, the inner optional whether the configuration
  // exists. Both must be tested before the double dereference below.
  if (!*config) return RespondError(resp, 404, "Configuration not found");
  resp.JSON(200, dtos::ToJSON(ToDTO(**config)));
}

void WorkflowConfigurationController::HandleUpdateConfiguration(http::ServerRequest& req,
                                                                http::ServerResponse& resp) const {
  using D = dtos::UpdateConfigurationRequestDTO;
  auto body = BindConfiguration<D>(req, resp, &D::ID, "id");
  if (!body) return;
  // Nothing stored is read or merged first: {"id":"x","topK":7} goes out with an empty name and
  // prompt and the other limits unset.
  clients::WorkflowConfiguration config = FromRequest(*body);
  config.ID = body->ID;
  if (Status updated = config_client_->Update(req.context(), config); !updated) {
    logger::Error(kConfigTag, "Failed to update configuration {}: {}", body->ID, updated.error());
    return RespondClassified(resp, "Failed to update configuration", updated.error());
  }
  RespondSuccess(resp, "Configuration updated");
}

void WorkflowConfigurationController::HandleDeleteConfiguration(http::ServerRequest& req,
                                                                http::ServerResponse& resp) const {
  std::string_view id = req.Param("id");
  if (Status deleted = config_client_->Delete(req.context(), id); !deleted) {
    logger::Error(kConfigTag, "Failed to delete configuration {}: {}", id, deleted.error());
    return RespondClassified(resp, "Failed to delete configuration", deleted.error());
  }
  RespondSuccess(resp, "Configuration deleted");
}

// The constants come to 536870912 bytes in all, of which 33554432 stay in memory.
http::BodyLimit AnalyzeBodyLimit() {
  return {.max_bytes = kAnalyzeMaxBodyBytes, .memory_bytes = kAnalyzeMemoryBytes};
}

WorkflowAnalyzeController::WorkflowAnalyzeController(
    std::shared_ptr<services::WorkflowAnalyzeServiceInterface> analyze_service)
    : analyze_service_(std::move(analyze_service)) {}

void WorkflowAnalyzeController::HandleAnalyze(http::ServerRequest& req,
                                              http::ServerResponse& resp) const {
  std::string_view workflow_id = req.Param("id");
  // Runs before the form is parsed, so a bad ID answers 400 even when the body is over the limit.
  if (!clients::ParseUUID(workflow_id)) {
    return RespondError(resp, 400, "Invalid workflow ID format");
  }
  // The form and every stream opened on it share the body, whose temporary file goes with the
  // request once the reply is written.
  Result<http::MultipartForm> form = http::ParseMultipartForm(req);
  // A form that did not parse and a form without the part both give null here; the branch below
  // tells them apart by testing form again.
  const http::MultipartPart* file = form ? form->File("file") : nullptr;
  if (file == nullptr) {
    std::string why = form ? "no file part named \"file\"" : form.error().message();
    // A body over the route's limit was not read past it: 413, as for any other route.
    const int status = !form && errors::Is(form.error(), http::ErrBodyTooLarge) ? 413 : 400;
    return RespondError(resp, status, fmt::format("Missing multipart file field 'file': {}", why));
  }
  // Must stand before the peek below: an empty file also peeks as end of file and would be
  // answered as a read failure with 500.
  if (file->size == 0) return RespondError(resp, 400, "Uploaded file must not be empty");

  std::unique_ptr<std::istream> in = form->Open(*file);
  // peek takes nothing from the stream, so the service still gets the file from its first byte.
  if (in->peek() == std::char_traits<char>::eof()) {
    logger::Error(kAnalyzeTag, "open uploaded file: {}", "the stored part cannot be read");
    return RespondError(resp, 500, "Failed to read uploaded file");
  }
  const std::string content_type = UploadContentType(*file);
  // Doubled braces are how fmt writes a single one. text::Quote supplies the quotes around the ID,
  // so the pattern has none there.
  const std::string metadata =
      fmt::format(R"({{"source":"cli-analyze","workflowId":{}}})", text::Quote(workflow_id));
  // The service borrows the stream and the strings for the length of the call; form is declared
  // before in, so it outlives the stream that reads from it.
  auto result = analyze_service_->AnalyzeUpload(req.context(), workflow_id, file->file_name,
                                                content_type, metadata, *in, file->size);
  if (!result) {
    logger::Error(kAnalyzeTag, "analyze upload failed: {}", result.error());
    return RespondClassified(resp, "Failed to analyze upload", result.error());
  }
  resp.JSON(201, dtos::ToJSON(dtos::AnalyzeWorkflowResponseDTO{.AssetID = result->AssetID,
                                                               .SessionID = result->SessionID,
                                                               .Status = result->Status}));
}

}  // namespace tamblo::api
