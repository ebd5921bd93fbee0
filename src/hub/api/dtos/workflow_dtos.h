// The JSON records of the local API's workflow routes (/api/v1/workflows): the request bodies
// of creating a workflow from a description, editing one and rewriting one from a new
// description, and the replies that show a workflow.
//
//   auto body = dtos::Bind<dtos::UpdateWorkflowRequestDTO>(req.body());
//   resp.JSON(200, ToJSON(dtos::WorkflowResponseDTO{.ID = id, .Name = name}));
//
// The field tables follow fields.h: members in wire order, "omitted when empty" as marked. No
// record checks its own rules; the controller requires what must be there. Plain values; safe
// to copy and to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hub/api/dtos/fields.h"

namespace tamblo::api::dtos {

// A trigger of a workflow: the predicate over the AI output and the push webhook fired when it
// holds. A listed workflow carries no notification texts, so both are then left out.
struct TriggerConditionDTO {
  std::string Condition;
  std::string WebhookID;
  std::string NotificationTitle;  // omitted when empty
  std::string NotificationBody;   // omitted when empty

  static constexpr std::string_view TypeName() { return "TriggerConditionDTO"; }
  static constexpr auto Fields() {
    using D = TriggerConditionDTO;
    return std::tuple{
        Member(&D::Condition, {.json = "condition"}),
        Member(&D::WebhookID, {.json = "webhookId"}),
        Member(&D::NotificationTitle, {.json = "notificationTitle", .omit_empty = true}),
        Member(&D::NotificationBody, {.json = "notificationBody", .omit_empty = true}),
    };
  }
};

// Which inputs a workflow takes; always written with all three flags, and a flag missing from
// a request is false.
struct IngestSettingsDTO {
  bool Video = false;
  bool Image = false;
  bool Stream = false;

  static constexpr std::string_view TypeName() { return "IngestSettingsDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&IngestSettingsDTO::Video, {.json = "video"}),
        Member(&IngestSettingsDTO::Image, {.json = "image"}),
        Member(&IngestSettingsDTO::Stream, {.json = "stream"}),
    };
  }
};

// Body of POST /api/v1/workflows. Description is required (present and not empty); without a
// hub channel ID (absent, null or empty) the AI workflow service picks the hub channel.
struct AICreateWorkflowRequestDTO {
  std::string Description;
  std::optional<std::string> HubChannelID;

  static constexpr std::string_view TypeName() { return "AICreateWorkflowRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&AICreateWorkflowRequestDTO::Description, {.json = "description"}),
        Member(&AICreateWorkflowRequestDTO::HubChannelID, {.json = "hubChannelId"}),
    };
  }
};

// Reply of POST /api/v1/workflows: the drafted workflow with its configuration's prompt and
// output schema.
struct AICreateWorkflowResponseDTO {
  std::string WorkflowID;
  std::string Name;
  std::string Prompt;
  std::string Schema;
  std::vector<TriggerConditionDTO> TriggerConditions;  // omitted when empty

  static constexpr std::string_view TypeName() { return "AICreateWorkflowResponseDTO"; }
  static constexpr auto Fields() {
    using D = AICreateWorkflowResponseDTO;
    return std::tuple{
        Member(&D::WorkflowID, {.json = "workflowId"}),
        Member(&D::Name, {.json = "name"}),
        Member(&D::Prompt, {.json = "prompt"}),
        Member(&D::Schema, {.json = "schema"}),
        Member(&D::TriggerConditions, {.json = "triggerConditions", .omit_empty = true}),
    };
  }
};

// A workflow as the workflow routes show it. SourcePrompt is the description it was generated
// from, when known.
struct WorkflowResponseDTO {
  std::string ID;
  std::string Name;
  std::string ConfigurationID;
  std::string SourcePrompt;  // omitted when empty
  IngestSettingsDTO Ingest;
  std::vector<TriggerConditionDTO> TriggerConditions;  // omitted when empty

  static constexpr std::string_view TypeName() { return "WorkflowResponseDTO"; }
  static constexpr auto Fields() {
    using D = WorkflowResponseDTO;
    return std::tuple{
        Member(&D::ID, {.json = "id"}),
        Member(&D::Name, {.json = "name"}),
        Member(&D::ConfigurationID, {.json = "configurationId"}),
        Member(&D::SourcePrompt, {.json = "sourcePrompt", .omit_empty = true}),
        Member(&D::Ingest, {.json = "ingest"}),
        Member(&D::TriggerConditions, {.json = "triggerConditions", .omit_empty = true}),
    };
  }
};

// Body of PUT /api/v1/workflows/:id; every member optional, null counting as absent. A present
// name replaces the name (an empty one too), a present ingest replaces all three flags, a
// present hub channel ID links the workflow to that hub channel as well.
struct UpdateWorkflowRequestDTO {
  std::optional<std::string> Name;
  std::optional<IngestSettingsDTO> Ingest;
  std::optional<std::string> HubChannelID;

  static constexpr std::string_view TypeName() { return "UpdateWorkflowRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&UpdateWorkflowRequestDTO::Name, {.json = "name"}),
        Member(&UpdateWorkflowRequestDTO::Ingest, {.json = "ingest"}),
        Member(&UpdateWorkflowRequestDTO::HubChannelID, {.json = "hubChannelId"}),
    };
  }
};

// Body of PATCH /api/v1/workflows/:id/generate: the new description, required.
struct RegenerateWorkflowRequestDTO {
  std::string UserPrompt;

  static constexpr std::string_view TypeName() { return "RegenerateWorkflowRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple{Member(&RegenerateWorkflowRequestDTO::UserPrompt, {.json = "userPrompt"})};
  }
};

}  // namespace tamblo::api::dtos
