#include "hub/api/dtos/dtos.h"

#include <fmt/format.h>

#include <exception>

namespace tamblo::api::dtos {

Result<json::Value> ParseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("EOF");
  try {
    return json::Value::parse(body);
  } catch (const json::Value::parse_error& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
    // parsing value - invalid literal; last read: 'x'" without the tag and without the text
    // last read, which may be part of a secret.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (auto last = what.find("; last read:"); last != std::string_view::npos) {
      what = what.substr(0, last);
    }
    return errors::New(fmt::format("invalid JSON: {}", what));
  } catch (const std::exception& e) {
    return errors::New(fmt::format("invalid JSON: {}", e.what()));
  }
}

}  // namespace tamblo::api::dtos
