/*
 * Implements the error constructors, the table that ties each kind to its HTTP status and exit
 * code, and the walks over an error's causes. The building functions hand text and causes to
 * ErrorAccess::Build, which puts them in a fresh node that nothing here changes afterwards. KindOf
 * and Is recurse through those causes, so a kind or identity set deep inside is still found after
 * several wraps.
 */
#include "base/error.h"

namespace tamblo {

Error::Error(std::string message)
    : node_(ErrorAccess::Build(std::move(message), {}, nullptr, nullptr).node_) {}

Error::Error(errors::Kind kind, std::string message)
    : node_(ErrorAccess::Build(std::move(message), {}, nullptr, nullptr, kind).node_) {}

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.message(); }

namespace errors {
namespace {

// The one table of kinds, in the order of the enumeration. A status that two rows answer (400,
// 503) is read back as the first of them.
constexpr KindInfo kKinds[] = {
    {.kind = Kind::kUnknown, .name = "unknown", .http_status = 500, .exit_code = 1},
    {.kind = Kind::kInvalidArgument,
     .name = "invalid_argument",
     .http_status = 400,
     .exit_code = 6,
     .shown = true,
     .also = {422, 0}},
    {.kind = Kind::kMalformedArgument,
     .name = "malformed_argument",
     .http_status = 400,
     .exit_code = 6},
    {.kind = Kind::kUnauthenticated,
     .name = "unauthenticated",
     .http_status = 401,
     .exit_code = 4,
     .shown = true},
    {.kind = Kind::kPermissionDenied,
     .name = "permission_denied",
     .http_status = 403,
     .exit_code = 1},
    {.kind = Kind::kNotFound, .name = "not_found", .http_status = 404, .exit_code = 5},
    {.kind = Kind::kConflict, .name = "conflict", .http_status = 409, .exit_code = 6},
    {.kind = Kind::kResourceExhausted,
     .name = "resource_exhausted",
     .http_status = 429,
     .exit_code = 1},
    {.kind = Kind::kUnavailable,
     .name = "unavailable",
     .http_status = 503,
     .exit_code = 7,
     .also = {502, 504}},
    {.kind = Kind::kUnreachable,
     .name = "unreachable",
     .http_status = 503,
     .exit_code = 3,
     .shown = true},
    {.kind = Kind::kInternal, .name = "internal", .http_status = 500, .exit_code = 1},
};

}  // namespace

const KindInfo& InfoOf(Kind kind) {
  for (const KindInfo& row : kKinds) {
    if (row.kind == kind) return row;
  }
  // Reached only for a value with no row, such as a cast integer; it gets the kUnknown row, with
  // status 500 and exit code 1.
  return kKinds[0];
}

Kind KindOfStatus(int status) {
  // Zero fills the empty `also` slots, so without this check 0 would match kInvalidArgument, whose
  // `also` is {422, 0}.
  if (status == 0) return Kind::kUnknown;
  for (const KindInfo& row : kKinds) {
    // The kUnknown row also holds 500; skipping it lets a 500 reach the kInternal row.
    if (row.kind == Kind::kUnknown) continue;
    if (row.http_status == status || row.also[0] == status || row.also[1] == status) {
      return row.kind;
    }
  }
  return Kind::kUnknown;
}

Kind KindOf(const Error& err) {
  if (Kind own = ErrorAccess::node(err).kind; own != Kind::kUnknown) return own;
  for (const Error& cause : err.causes()) {
    if (Kind kind = KindOf(cause); kind != Kind::kUnknown) return kind;
  }
  return Kind::kUnknown;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return ErrorAccess::Build(std::move(text), {cause}, nullptr, nullptr);
}

Error WithCause(std::string message, const Error& cause) {
  return ErrorAccess::Build(std::move(message), {cause}, nullptr, nullptr);
}

// The list order becomes the cause order, which decides the kind KindOf picks. Even a single error
// gets a new node around it, so SameAs against the original is false while Is still finds it.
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
  // Compares node pointers, never text. The recursion ends because causes are fixed when a node is
  // built and so exist before it.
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
