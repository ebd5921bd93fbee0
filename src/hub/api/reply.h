// Small reply helpers shared by the controllers of the local API: the fixed answers, binding a
// request body, and answering the result of a service call.
//
// Every failure answered here is logged first at level error under the controller's tag as
// "<message>: <error>"; the error itself never reaches the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "hub/api/dtos/dtos.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/services/device_service.h"
#include "platform/http/message.h"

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

// The status of a failed service call: 404 when it names a record that does not exist (or is
// deleted), so that a client's unknown ID is not reported as a fault of the hub; 400 when the
// service refused what the client sent; else 500.
inline int ServiceErrorStatus(const Error& err) {
  if (errors::Is(err, services::ErrInvalidStreamURL)) return 400;
  return errors::Is(err, models::ErrRecordNotFound) ? 404 : 500;
}

// Logs "<message>: <err>" under tag and answers status with ResponseDTO {message, "error"}.
inline void RespondFailure(platform::http::ServerResponse& resp, std::string_view tag, int status,
                           std::string_view message, const Error& err) {
  logger::Error(tag, "{}: {}", message, err);
  RespondError(resp, status, message);
}

// RespondFailure with the status of a failed service call (ServiceErrorStatus).
inline void RespondServiceError(platform::http::ServerResponse& resp, std::string_view tag,
                                std::string_view message, const Error& err) {
  RespondFailure(resp, tag, ServiceErrorStatus(err), message, err);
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
