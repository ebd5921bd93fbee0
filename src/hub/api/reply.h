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

// What a failed call is answered with, by the class of its cause: the one table from error to
// status for every controller.
//
//   class                  recognised by                                  status  code
//   unknown record         models::ErrRecordNotFound, the cloud said 404  404
//   refused input          models::ErrInvalidInput, clients::ErrInvalidID, 400
//                          services::ErrInvalidStreamURL, ErrInvalidRecordID
//   cloud unreachable      no reply (platform::http::ErrNetwork)          503     "cloud_unreachable"
//   cloud timed out        ErrTimeout, a passed deadline, the cloud's 504 504     "cloud_timeout"
//   cloud unavailable      the cloud said 503                             503     "cloud_unavailable"
//   cloud failed           any other status the call did not accept       502     "cloud_error"
//   fault of the hub       anything else                                  500
//
// A cloud class adds its cause in fixed words to the reply's message ("Failed to get workflow:
// the cloud could not be reached"), and refused input adds the error's own text, which names
// what was refused; nothing else of the error reaches the client.
struct FailureClass {
  int status = 500;
  std::string code;   // the reply's "code"; empty for the classes without one
  std::string cause;  // appended to the reply's message after ": "; empty: the message alone
};

inline FailureClass ClassifyFailure(const Error& err) {
  if (errors::Is(err, models::ErrRecordNotFound)) return {.status = 404};
  if (errors::Is(err, models::ErrInvalidInput)) return {.status = 400, .cause = err.message()};
  if (errors::Is(err, clients::ErrInvalidID) || errors::Is(err, services::ErrInvalidStreamURL) ||
      errors::Is(err, services::ErrInvalidRecordID)) {
    return {.status = 400};
  }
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
  if (const clients::CloudStatus* cloud = errors::As<clients::CloudStatus>(err);
      cloud != nullptr && cloud->code == 404) {
    return {.status = 404};
  }
  return {};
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
