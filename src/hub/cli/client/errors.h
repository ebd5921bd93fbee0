// The errors of the local API client and how the command line reports them.
//
// Every management command talks to the daemon through the local API client; whatever goes
// wrong there reaches the command tree as one of the errors below (found through any wrapping
// with errors::Is / errors::As), each of a kind (errors::KindOf). ExitCodeFor maps an error to
// the process exit code through the table of kinds (errors::InfoOf),
// HintFor to the advice printed after it, and PrintError writes both in the chosen output form:
//
//   Error: API error 401: invalid token        or   {
//   Hint: run 'tamblo auth login'                       "error": "API error 401: invalid token",
//                                                       "code": 4,
//                                                       "hint": "run 'tamblo auth login'"
//                                                     }
//
// Exit codes: 0 success, 1 other failure, 2 usage error (set by the command tree, never here),
// 3 daemon not running or unreachable, 4 unauthorised, 5 not found, 6 ambiguous name or
// rejected input, 7 the daemon could not get an answer from the cloud (502, 503, 504).
//
// Everything here is a value or a pure function and may be used from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamblo::cli::client {

// The daemon's lock record names no bound port, nobody holds the lock, or a request could not
// be sent or answered. Kind kUnreachable.
inline const Error ErrDaemonNotRunning =
    errors::New(errors::Kind::kUnreachable, "daemon is not running — start it with 'tamblo serve'");

// The daemon accepted a request but sent no complete reply within the client's time limit: it
// runs but is busy or stuck, so neither "not running" nor a refusal. Found with
// errors::As<NoAnswerError>; exit code 1.
struct NoAnswerError {
  std::string Method;
  std::string Path;
  std::string Limit;  // "30s"

  // "the daemon did not answer GET /api/v1/health within 30s"
  std::string Message() const;
};

// A reply of the local API with a status outside 200 to 299. NewAPIError gives it the kind of
// its status (errors::KindOfStatus).
struct APIError {
  int Status = 0;
  std::string Message;  // the reply's "message", else its "error"; may be empty
  std::string Code;     // the reply's machine-readable "code" ("hub_required"); may be empty

  // "API error 404: device not found", or "API error 500" without a message.
  std::string Text() const;
};

// A name given on the command line matches more than one item.
struct AmbiguousNameError {
  static constexpr errors::Kind kKind = errors::Kind::kInvalidArgument;

  std::string Name;
  std::vector<std::string> Candidates;  // "<id> (<name>)" each, in list order

  // "\"cam\" is ambiguous — matches 2 items: a (Cam), b (cam)"
  std::string Message() const;
};

// A name given on the command line matches no item.
struct NameNotFoundError {
  static constexpr errors::Kind kKind = errors::Kind::kNotFound;

  std::string Name;
  std::string ListHint;  // the command that lists the items ("tamblo cameras list"); may be empty

  // "no item matches \"cam\" — run 'tamblo cameras list'", or without the hint
  // "no item matches \"cam\"".
  std::string Message() const;
};

// An error carrying an APIError, its text APIError::Text(), of the kind of status.
Error NewAPIError(int status, std::string message, std::string code = "");

// The exit code of err's kind (errors::InfoOf): 3 daemon not running (kUnreachable), 6 ambiguous
// name (kInvalidArgument), 5 name not found (kNotFound); for API errors 6 (400, 409, 422), 4
// (401), 5 (404), 7 (502, 503, 504) or 1 (any other status); 1 for an error of no kind.
int ExitCodeFor(const Error& err);
// 0 for success, else ExitCodeFor of the error.
int ExitCodeFor(const Status& status);

// The advice for err, or the empty text: how to create a hub (API code "hub_required"), how to
// start the daemon (exit code 3), how to log in (exit code 4), that the cloud did not answer
// (exit code 7) or, for NoAnswerError, where to look.
std::string HintFor(const Error& err);

// Writes err to out: with format "json" one JSON object {"error", "code", "hint"} ("hint" left
// out when empty), two-blank indented with a final line feed; otherwise "Error: <text>" and,
// when there is one, "Hint: <hint>", one line each.
void PrintError(std::FILE* out, const Error& err, std::string_view format, int code);

}  // namespace tamblo::cli::client
