// Small reply helpers shared by the controllers of the local API.
#pragma once

#include <string_view>

#include "base/context.h"
#include "hub/api/dtos/dtos.h"
#include "hub/models/errors.h"
#include "platform/http/message.h"

namespace tamblo::api {

// status with ResponseDTO {message, "error"[, code]}.
inline void RespondError(platform::http::ServerResponse& resp, int status, std::string_view message,
                         std::string_view code = {}) {
  resp.JSON(status, dtos::ToJSON(dtos::ResponseDTO{.Message = std::string(message),
                                                   .Status = std::string(dtos::StatusError),
                                                   .Code = std::string(code)}));
}

// The status of a failed service call: 404 when it names a record that does not exist (or is
// deleted), so that a client's unknown ID is not reported as a fault of the hub; else 500.
inline int ServiceErrorStatus(const Error& err) {
  return errors::Is(err, models::ErrRecordNotFound) ? 404 : 500;
}

// 200 with ResponseDTO {message, "success"}.
inline void RespondSuccess(platform::http::ServerResponse& resp, std::string_view message) {
  resp.JSON(200, dtos::ToJSON(dtos::ResponseDTO{.Message = std::string(message),
                                                .Status = std::string(dtos::StatusSuccess)}));
}

// The answer of a fault behind the request guard: 500 {"error": "Internal server error"}.
inline void RespondInternalError(platform::http::ServerResponse& resp) {
  resp.JSON(500, json::Value{{"error", "Internal server error"}});
}

// The context handed to services: the request's values, but not ended when the client goes
// away, so that an operation once started runs to its end.
inline Context ServiceContext(const platform::http::ServerRequest& req) {
  return req.context().WithoutCancel();
}

}  // namespace tamblo::api
