// Small reply helpers shared by the controllers of the local API: the fixed answers, binding a
// request body, and answering the result of a service call.
//
// Every failure answered here is logged first at level error under the controller's tag as
// "<message>: <error>"; the error itself reaches the client only as its class says
// (ClassifyFailure).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/api/dtos/dtos.h"
#include "hub/clients/service_calls.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/services/device_service.h"
#include "platform/http/message.h"
#include "platform/httpclient/client.h"

namespace tamblo::api {

// status with ResponseDTO {message, "error"[, code]}.
inline void RespondError(platform::http::ServerResponse& resp, int status, std::string_view message,
                         std::string_view code = {}) {
  resp.JSON(status, dtos::ToJSON(dtos::ResponseDTO{.Message = std::string(message),
                                                   .Status = std::string(dtos::StatusError),
                                                   .Code = std::string(code)}));
}

// status with ErrorDTO {error, message}.
inline void RespondErrorDTO(platform::http::ServerResponse& resp, int status,
                            std::string_view error, std::string_view message) {
  resp.JSON(status, dtos::ToJSON(dtos::ErrorDTO{.Error = std::string(error),
                                                .Message = std::string(message)}));
}

// What a failed call is answered with, by the class of its cause, for every controller. A fault
// of the cloud (clients::CloudFaultOf) is told first, by its class:
//
//   class                  recognised by                                  status  code
//   cloud unreachable      no reply (platform::http::ErrNetwork)          503     "cloud_unreachable"
//   cloud timed out        ErrTimeout, a passed deadline, the cloud's 504 504     "cloud_timeout"
//   cloud unavailable      the cloud said 503                             503     "cloud_unavailable"
//   cloud failed           any other status the call did not accept       502     "cloud_error"
//
// Anything else is answered by its kind (errors::KindOf) through the table of kinds
// (errors::InfoOf): models::ErrRecordNotFound and the cloud's 404 are kNotFound (404);
// models::ErrInvalidInput is kInvalidArgument (400); clients::ErrInvalidID,
// services::ErrInvalidStreamURL and ErrInvalidRecordID are kMalformedArgument (400); an error
// of no kind is a fault of the hub (500).
//
// A cloud class adds its cause in fixed words to the reply's message ("Failed to get workflow:
// the cloud could not be reached"), and a kind whose text may be shown (refused input) adds the
// error's own text, which names what was refused; nothing else of the error reaches the client.
struct FailureClass {
  int status = 500;
  std::string code;   // the reply's "code"; empty for the classes without one
  std::string cause;  // appended to the reply's message after ": "; empty: the message alone
};

inline FailureClass ClassifyFailure(const Error& err) {
  switch (clients::CloudFaultOf(err)) {
    case clients::CloudFault::kNone:
      break;
    case clients::CloudFault::kUnreachable:
      return {.status = 503, .code = "cloud_unreachable", .cause = "the cloud could not be reached"};
    case clients::CloudFault::kTimeout:
      return {.status = 504, .code = "cloud_timeout", .cause = "the cloud did not answer in time"};
    case clients::CloudFault::kUnavailable:
      return {.status = 503, .code = "cloud_unavailable", .cause = "the cloud is unavailable"};
    case clients::CloudFault::kFailed:
      return {.status = 502,
              .code = "cloud_error",
              .cause = fmt::format("the cloud answered with status {}",
                                   errors::As<clients::CloudStatus>(err)->code)};
  }
  const errors::KindInfo& kind = errors::InfoOf(errors::KindOf(err));
  return {.status = kind.http_status, .cause = kind.shown ? err.message() : std::string()};
}

// The status of a failed service call (ClassifyFailure).
inline int ServiceErrorStatus(const Error& err) { return ClassifyFailure(err).status; }

// Answers a failed call whose error is already logged: ResponseDTO {message[: cause], "error"
// [, code]} with the status of its class (ClassifyFailure).
inline void RespondClassified(platform::http::ServerResponse& resp, std::string_view message,
                              const Error& err) {
  FailureClass c = ClassifyFailure(err);
  if (c.cause.empty()) return RespondError(resp, c.status, message, c.code);
  RespondError(resp, c.status, fmt::format("{}: {}", message, c.cause), c.code);
}

// Logs "<message>: <err>" under tag and answers status with ResponseDTO {message, "error"}.
inline void RespondFailure(platform::http::ServerResponse& resp, std::string_view tag, int status,
                           std::string_view message, const Error& err) {
  logger::Error(tag, "{}: {}", message, err);
  RespondError(resp, status, message);
}

// Logs "<message>: <err>" under tag and answers as RespondClassified.
inline void RespondServiceError(platform::http::ServerResponse& resp, std::string_view tag,
                                std::string_view message, const Error& err) {
  logger::Error(tag, "{}: {}", message, err);
  RespondClassified(resp, message, err);
}

// 200 with ResponseDTO {message, "success"}.
inline void RespondSuccess(platform::http::ServerResponse& resp, std::string_view message) {
  resp.JSON(200, dtos::ToJSON(dtos::ResponseDTO{.Message = std::string(message),
                                                .Status = std::string(dtos::StatusSuccess)}));
}

// Marks the reply as not to be kept by any cache: "Cache-Control: no-cache, no-store,
// must-revalidate", "Pragma: no-cache", "Expires: 0", and no "Last-Modified".
inline void SetNoCacheHeaders(platform::http::ServerResponse& resp) {
  resp.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  resp.SetHeader("Pragma", "no-cache");
  resp.SetHeader("Expires", "0");
  resp.headers().Del("Last-Modified");
}

// The answer of a fault behind the request guard: 500 {"error": "Internal server error"}.
inline void RespondInternalError(platform::http::ServerResponse& resp) {
  resp.JSON(500, json::Value{{"error", "Internal server error"}});
}

// The request body bound into a fresh T (dtos::Bind); when it does not bind, answers 400 with
// message (RespondFailure; the log line leads with log_message instead when that is given) and
// returns none.
template <class T>
std::optional<T> BindOrRespond(const platform::http::ServerRequest& req,
                               platform::http::ServerResponse& resp, std::string_view tag,
                               std::string_view message, std::string_view log_message = {}) {
  auto body = dtos::Bind<T>(req.body());
  if (!body) {
    logger::Error(tag, "{}: {}", log_message.empty() ? message : log_message, body.error());
    RespondError(resp, 400, message);
    return std::nullopt;
  }
  return std::move(*body);
}

// The body of an update of the record that the path's "id" names, bound into a fresh T whose
// ID member is the path's: a body without an id (or with an empty one) takes the path's, and
// one naming another record is refused, as is a body that is JSON null, since an update stores
// every field it does not carry as empty. Answers 400 "Invalid update request[: why]" (logging
// "Invalid update request: <why>" under tag) and returns none when the body is refused.
template <class T>
std::optional<T> BindPathRecord(const platform::http::ServerRequest& req,
                                platform::http::ServerResponse& resp, std::string_view tag,
                                std::string T::*id) {
  constexpr std::string_view kInvalid = "Invalid update request";
  auto refuse = [&](std::string_view why, bool show) {
    logger::Error(tag, "{}: {}", kInvalid, why);
    if (show) return RespondError(resp, 400, fmt::format("{}: {}", kInvalid, why));
    RespondError(resp, 400, kInvalid);
  };
  auto value = dtos::ParseBody(req.body());
  if (!value) {
    refuse(value.error().message(), false);
    return std::nullopt;
  }
  if (value->is_null()) {
    refuse("the body is null", true);
    return std::nullopt;
  }
  T record;
  if (Status bound = dtos::FromJSON(*value, &record); !bound) {
    refuse(bound.error().message(), false);
    return std::nullopt;
  }
  const std::string_view path_id = req.Param("id");
  if (!(record.*id).empty() && record.*id != path_id) {
    refuse("id in body does not match the path", true);
    return std::nullopt;
  }
  record.*id = std::string(path_id);
  return record;
}

// The fixed texts of an area that lists, reads and updates one kind of record.
struct Family {
  const char* tag;
  const char* list_failed;
  const char* read_failed;
  const char* update_failed;
};

// Answers a list: 200 with every record mapped, or 500 with the family's list message.
template <class Record, class Map>
void AnswerList(const Family& f, const Result<std::vector<Record>>& records, Map map,
                platform::http::ServerResponse& resp) {
  if (!records) return RespondFailure(resp, f.tag, 500, f.list_failed, records.error());
  json::Value out = json::Value::array();
  for (const Record& r : *records) out.push_back(dtos::ToJSON(map(r)));
  resp.JSON(200, out);
}

// Answers one record: 200 with it mapped, or the failed service call with message failed.
template <class Record, class Map>
void AnswerRecord(const Family& f, const char* failed, const Result<Record>& record, Map map,
                  platform::http::ServerResponse& resp) {
  if (!record) return RespondServiceError(resp, f.tag, failed, record.error());
  resp.JSON(200, dtos::ToJSON(map(*record)));
}

// The context handed to services: the request's values, but not ended when the client goes
// away, so that an operation once started runs to its end.
inline Context ServiceContext(const platform::http::ServerRequest& req) {
  return req.context().WithoutCancel();
}

}  // namespace tamblo::api
