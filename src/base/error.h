// Error values and results.
//
// An `Error` is an immutable value describing one failure: a message, the errors it wraps (its
// causes), and optionally a typed payload. Copies share one identity, so a sentinel declared once
// (`inline const Error ErrNotFound = errors::New("record not found");`) is recognised anywhere by
// `errors::Is`, also after it was wrapped any number of times. A typed error carries a value of
// its own type that `errors::As<T>` finds again through the wrapping.
//
// An error may also have a kind (`errors::Kind`): a small canonical code, set where a sentinel is
// made (`errors::New(errors::Kind::kNotFound, "record not found")`) and seen through every
// Wrap, Errorf, WithCause and Join that keeps it as a cause (`errors::KindOf`). A boundary tells
// its client what failed from the kind alone, through the one table `errors::InfoOf`: the HTTP
// status of the local API, the exit code of the command line, and whether the error's own text
// may be shown.
//
// `Result<T>` is `std::expected<T, Error>` that also converts from a bare `Error`, so a function
// returns either its value or `err`. `Status` is `Result<void>`. No exception crosses a module
// boundary: library exceptions are caught where the library is called and become errors.
//
// Errors are immutable after construction and may be shared freely between threads.
#pragma once

#include <fmt/format.h>

#include <array>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tamblo {

namespace errors {

// What kind of failure an error is, as a client is told it. kUnknown is the kind of an error
// made without one that wraps no error with one.
enum class Kind {
  kUnknown,
  kInvalidArgument,    // the caller sent something refused; the text says what, in our words
  kMalformedArgument,  // the same, but the text may echo what was sent (a URL, credentials)
  kUnauthenticated,    // the caller's (or the hub's) credentials were refused
  kPermissionDenied,   // known, but not allowed to do this
  kNotFound,           // the record or item named is not there
  kConflict,           // the request conflicts with the state (a name taken, a duplicate)
  kResourceExhausted,  // too many requests; try again later
  kUnavailable,        // the cloud could not give a usable answer (502, 503, 504)
  kUnreachable,        // the process asked (the hub's daemon) could not be reached at all
  kInternal,           // a fault of our own
};

// How each boundary reports a kind of failure.
struct KindInfo {
  Kind kind = Kind::kUnknown;
  std::string_view name;  // "not_found"
  int http_status = 500;  // the local API's status for it
  int exit_code = 1;      // the command line's exit code for it
  bool shown = false;     // whether the error's own text may reach the client or user
  // Further HTTP statuses of a reply that KindOfStatus reads as this kind (0: none).
  std::array<int, 2> also = {0, 0};
};

// The row of kind in the one table of kinds.
const KindInfo& InfoOf(Kind kind);
// The kind of a reply with an HTTP status (of the local API or of the cloud): the first row of
// the table that names status; kUnknown for a success and for a status no row names.
Kind KindOfStatus(int status);

}  // namespace errors

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  // A new error of a kind, with its own identity.
  Error(errors::Kind kind, std::string message);

  // The full text: for a wrapped error "context: cause", for joined errors one line each.
  const std::string& message() const { return node_->message; }
  // The errors this one wraps, in the order given.
  const std::vector<Error>& causes() const { return node_->causes; }

  // True when both values are copies of one error (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  friend struct ErrorAccess;
  struct Node {
    std::string message;
    errors::Kind kind = errors::Kind::kUnknown;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

std::ostream& operator<<(std::ostream& os, const Error& err);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error err) : Base(std::unexpect, std::move(err)) {}  // NOLINT: implicit by design
  Result(Base base) : Base(std::move(base)) {}                // NOLINT
};

using Status = Result<void>;

// A successful Status.
inline Status OkStatus() { return {}; }

struct ErrorAccess;

namespace errors {

// A new error (a sentinel when stored once and compared with Is).
inline Error New(std::string message) { return Error(std::move(message)); }
// A new error of a kind (a sentinel of that kind when stored once).
inline Error New(Kind kind, std::string message) { return Error(kind, std::move(message)); }

// The kind of err: its own, else the first kind found among its causes, depth first in the
// order given; kUnknown when none has one.
Kind KindOf(const Error& err);

// `context: cause`, wrapping cause.
Error Wrap(const Error& cause, std::string_view context);
// An error with the text message alone that wraps cause: for a message that already says in
// its own words what the cause (mostly a sentinel) says.
Error WithCause(std::string message, const Error& cause);

// A new error whose text is made from a format; every Error among the arguments becomes a
// wrapped cause (the `%w` of the format), so Is and As see through it.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args);

// An error wrapping the given causes, its text their texts joined by line feeds.
// Returns OkStatus when the list is empty.
Status Join(const std::vector<Error>& errs);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);
// True when a Status or Result failed with target at any depth.
template <class T>
bool Is(const Result<T>& result, const Error& target) {
  return !result.has_value() && Is(result.error(), target);
}

// A typed error: carries `payload`, its text payload.Message(). Its kind is T::kKind when T
// declares one (`static constexpr errors::Kind kKind = errors::Kind::kNotFound;`), else
// kUnknown.
template <class T>
Error Make(T payload);
// A typed error with its own text.
template <class T>
Error Make(T payload, std::string message);
// A typed error of a kind, its text payload.Message() or message.
template <class T>
Error Make(Kind kind, T payload);
template <class T>
Error Make(Kind kind, T payload, std::string message);

// The payload of the first error of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err);

// Turns a caught exception into an error: "context: what()".
Error FromException(const std::exception& e, std::string_view context);

// Collects the failures of a multi-step operation that tries every step.
class ErrorList {
 public:
  void Add(const Error& err) { errs_.push_back(err); }
  void Add(const Status& status) {
    if (!status) errs_.push_back(status.error());
  }
  bool empty() const { return errs_.empty(); }
  const std::vector<Error>& errors() const { return errs_; }
  Status ToStatus() const { return Join(errs_); }

 private:
  std::vector<Error> errs_;
};

}  // namespace errors

struct ErrorAccess {
  static Error Build(std::string message, std::vector<Error> causes,
                     std::shared_ptr<const void> payload, const std::type_info* type,
                     errors::Kind kind = errors::Kind::kUnknown) {
    auto node = std::make_shared<Error::Node>();
    node->message = std::move(message);
    node->kind = kind;
    node->causes = std::move(causes);
    node->payload = std::move(payload);
    node->payload_type = type;
    return Error(std::shared_ptr<const Error::Node>(std::move(node)));
  }
  static const Error::Node& node(const Error& e) { return *e.node_; }
};

namespace errors {
namespace internal {
template <class A>
void CollectCause(std::vector<Error>& out, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(arg);
}
}  // namespace internal

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return ErrorAccess::Build(std::move(text), std::move(causes), nullptr, nullptr);
}

namespace internal {
template <class T>
constexpr Kind KindOfType() {
  if constexpr (requires { T::kKind; }) {
    return T::kKind;
  } else {
    return Kind::kUnknown;
  }
}
}  // namespace internal

template <class T>
Error Make(T payload, std::string message) {
  auto ptr = std::make_shared<const T>(std::move(payload));
  return ErrorAccess::Build(std::move(message), {}, std::move(ptr), &typeid(T),
                            internal::KindOfType<T>());
}

template <class T>
Error Make(T payload) {
  std::string message = payload.Message();
  return Make<T>(std::move(payload), std::move(message));
}

template <class T>
Error Make(Kind kind, T payload, std::string message) {
  auto ptr = std::make_shared<const T>(std::move(payload));
  return ErrorAccess::Build(std::move(message), {}, std::move(ptr), &typeid(T), kind);
}

template <class T>
Error Make(Kind kind, T payload) {
  std::string message = payload.Message();
  return Make<T>(kind, std::move(payload), std::move(message));
}

template <class T>
const T* As(const Error& err) {
  const auto& node = ErrorAccess::node(err);
  if (node.payload_type != nullptr && *node.payload_type == typeid(T)) {
    return static_cast<const T*>(node.payload.get());
  }
  for (const Error& cause : node.causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

}  // namespace errors
}  // namespace tamblo

template <>
struct fmt::formatter<tamblo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamblo::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

// Returns the error of a failed Status or Result from the enclosing function.
#define TAMBLO_RETURN_IF_ERROR(expr)                           \
  do {                                                         \
    if (auto tamblo_status_ = (expr); !tamblo_status_) {       \
      return std::move(tamblo_status_).error();                \
    }                                                          \
  } while (false)

#define TAMBLO_CONCAT_INNER_(a, b) a##b
#define TAMBLO_CONCAT_(a, b) TAMBLO_CONCAT_INNER_(a, b)

// `TAMBLO_ASSIGN_OR_RETURN(auto value, Compute());` declares or assigns lhs from a Result, or
// returns its error from the enclosing function.
#define TAMBLO_ASSIGN_OR_RETURN(lhs, expr) \
  TAMBLO_ASSIGN_OR_RETURN_IMPL_(TAMBLO_CONCAT_(tamblo_result_, __LINE__), lhs, expr)
#define TAMBLO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return std::move(tmp).error();            \
  lhs = std::move(*tmp)
