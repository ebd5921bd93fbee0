#include "base/error.h"

namespace tamblo {

Error::Error(std::string message)
    : node_(ErrorAccess::Build(std::move(message), {}, nullptr, nullptr).node_) {}

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.message(); }

namespace errors {

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return ErrorAccess::Build(std::move(text), {cause}, nullptr, nullptr);
}

Error WithCause(std::string message, const Error& cause) {
  return ErrorAccess::Build(std::move(message), {cause}, nullptr, nullptr);
}

Status Join(const std::vector<Error>& errs) {
  if (errs.empty()) return OkStatus();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(errs[i].message());
  }
  return ErrorAccess::Build(std::move(text), errs, nullptr, nullptr);
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error FromException(const std::exception& e, std::string_view context) {
  return Error(fmt::format("{}: {}", context, e.what()));
}

}  // namespace errors
}  // namespace tamblo
