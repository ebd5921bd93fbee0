/*
 * Turns errors of the local API client into message text, an exit code and advice. The exit code
 * follows from the error's kind, and most hints follow from the exit code. HintFor looks at the
 * payload first where the kind is too coarse, and PrintError joins the message, the hint and a
 * code chosen by its caller.
 */
#include "hub/cli/client/errors.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace tamblo::cli::client {

std::string APIError::Text() const {
  if (Message.empty()) return fmt::format("API error {}", Status);
  return fmt::format("API error {}: {}", Status, Message);
}

std::string NoAnswerError::Message() const {
  return fmt::format("the daemon did not answer {} {} within {}", Method, Path, Limit);
}

std::string AmbiguousNameError::Message() const {
  return fmt::format("{} is ambiguous — matches {} items: {}", text::Quote(Name), Candidates.size(),
                     fmt::join(Candidates, ", "));
}

std::string NameNotFoundError::Message() const {
  if (ListHint.empty()) return fmt::format("no item matches {}", text::Quote(Name));
  return fmt::format("no item matches {} — run '{}'", text::Quote(Name), ListHint);
}

Error NewAPIError(int status, std::string message, std::string code) {
  APIError payload{.Status = status, .Message = std::move(message), .Code = std::move(code)};
  // Built before the next line moves payload away; afterwards its strings could no longer be
  // relied on.
  std::string text = payload.Text();
  return errors::Make(errors::KindOfStatus(status), std::move(payload), std::move(text));
}

int ExitCodeFor(const Error& err) { return errors::InfoOf(errors::KindOf(err)).exit_code; }

int ExitCodeFor(const Status& status) { return status ? 0 : ExitCodeFor(status.error()); }

std::string HintFor(const Error& err) {
  // Tested before the exit code: a 401 with code "hub_required" has exit code 4 and would
  // otherwise get the login advice.
  if (const auto* api = errors::As<APIError>(err); api != nullptr && api->Code == "hub_required") {
    return "run 'tamblo hub create --name <name>'";
  }
  // This error's exit code is 1, which the switch below answers with no hint.
  if (errors::As<NoAnswerError>(err) != nullptr) {
    return "the hub is running but busy; check 'tamblo status' and the hub's log";
  }
  switch (ExitCodeFor(err)) {
    case 3:
      return "start the hub with 'tamblo serve' (or check 'tamblo status')";
    case 4:
      return "run 'tamblo auth login'";
    case 7:
      return "the hub could not get an answer from Tamblo cloud; try again later, or see the "
             "hub's log";
    default:
      return "";
  }
}

void PrintError(std::FILE* out, const Error& err, std::string_view format, int code) {
  std::string hint = HintFor(err);
  if (format == "json") {
    // The same shape as every JSON document the command line prints: two-blank indentation,
    // "<", ">" and "&" escaped, one line feed at the end.
    std::string doc = "{\n  \"error\": ";
    json::AppendQuoted(doc, err.message(), /*escape_html=*/true);
    // Prints the caller's code unchanged, while the hint still follows err itself.
    doc += fmt::format(",\n  \"code\": {}", code);
    if (!hint.empty()) {
      doc += ",\n  \"hint\": ";
      json::AppendQuoted(doc, hint, /*escape_html=*/true);
    }
    doc += "\n}\n";
    // Passed as an argument, because the braces in doc would be read as replacement fields in a
    // format string.
    fmt::print(out, "{}", doc);
    return;
  }
  fmt::print(out, "Error: {}\n", err.message());
  if (!hint.empty()) fmt::print(out, "Hint: {}\n", hint);
}

}  // namespace tamblo::cli::client
