// The wire rules of the cloud API records: how each field type is written and read, how a
// record's presence rules apply, and the problem-details record both APIs share.
//
// The generated clients (tools/apigen.py) describe each record once and call into this file:
//
//   void WriteJSON(runtime::Writer& w, const UserSignInDto& v) {
//     w.BeginObject();
//     w.Required<codec::Text>("\"email\":", v.Email);          // always written
//     w.Optional<codec::UUID>("\"organizationId\":", v.OrganizationId);  // null when unset
//     w.EndObject();
//   }
//
// A codec is a struct with `using type`, `Write(Writer&, const type&)` and
// `Read(const JSON&, type&)`; scalar codecs also give the `Text` of a value for paths and
// queries. Writing never throws: a value that cannot be written (an e-mail field that holds no
// address) records the first error in the Writer and the encoding fails. Reading is strict: a
// value of the wrong JSON kind, an integer out of its field's range or with a fraction, a
// malformed UUID, time, address or base64 text fails the whole decoding with an error that
// names the record and key it was found in. Keys a record does not list are ignored; a key
// matches its field exactly or, failing that, ignoring ASCII letter case.
//
// Everything here is stateless and safe to use from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tamblo::clients::runtime {

// A parsed JSON value. Objects keep their members sorted by name, which is also the order in
// which free-form objects are written.
using JSON = nlohmann::json;
// A JSON object of any values, kept as read ("additionalInfo").
using Object = nlohmann::json;
// Any JSON value.
using Any = nlohmann::json;
// A JSON object of text values; written with its keys in byte order.
using TextMap = std::map<std::string, std::string>;

// A UUID. Its text is the canonical form: 36 characters, lower-case hex digits grouped
// 8-4-4-4-12. A default-constructed UUID is the nil UUID (all zero).
class UUID {
 public:
  constexpr UUID() = default;
  // Parses the canonical form in either letter case; fails on anything else, empty text
  // included.
  static Result<UUID> Parse(std::string_view text);

  std::string String() const;
  bool IsNil() const { return bytes_ == std::array<uint8_t, 16>{}; }
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A point in time with the zone offset it is written in: none writes "Z" (UTC).
struct Time {
  tamblo::Time at{};
  std::optional<int> offset_seconds;  // east of UTC

  // Parses RFC 3339 ("2024-01-02T00:00:03.5Z", "...+01:00"), keeping the offset.
  static Result<Time> Parse(std::string_view text);
  // RFC 3339 with the fractional seconds that are not zero (at most nine digits) and the
  // zone as "Z" or a signed hours-and-minutes offset.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;
};

// The error of an e-mail field that does not hold one address: "email: failed to pass regex
// validation". Recognise it with errors::Is.
extern const Error ErrInvalidEmail;

// The bare address of one RFC 5322 mailbox ("Ann <ann@example.com>" gives
// "ann@example.com"), or ErrInvalidEmail.
Result<std::string> ParseEmailAddress(std::string_view text);

// The JSON writer of records: compact, keys in the order written, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026. Keys are passed quoted and with their colon ("\"id\":"), as the
// generated code spells them.
class Writer {
 public:
  void BeginObject() { out_.push_back('{'); }
  void EndObject() { out_.push_back('}'); }
  void BeginArray() { out_.push_back('['); }
  void EndArray() { out_.push_back(']'); }
  // A "," unless the last thing written opened an object or array.
  void Separator() {
    if (!out_.empty() && out_.back() != '{' && out_.back() != '[') out_.push_back(',');
  }

  template <class C>
  void Required(std::string_view key, const typename C::type& v) {
    Separator();
    out_.append(key);
    C::Write(*this, v);
  }
  template <class C>
  void Optional(std::string_view key, const std::optional<typename C::type>& v) {
    Separator();
    out_.append(key);
    if (v) {
      C::Write(*this, *v);
    } else {
      out_.append("null");
    }
  }
  template <class C>
  void Omitted(std::string_view key, const std::optional<typename C::type>& v) {
    if (v) Required<C>(key, *v);
  }

  void Raw(std::string_view text) { out_.append(text); }
  void String(std::string_view s);
  void Value(const JSON& v);  // any JSON value; object members in byte order

  // Keeps the first failure; the encoding then fails with it.
  void Fail(Error err) {
    if (!error_) error_ = std::move(err);
  }
  // The text written so far, failures or not (for frames of records that cannot fail).
  std::string& out() { return out_; }
  // The text written, or the first failure; the writer is spent.
  Result<std::string> Finish() && {
    if (error_) return *error_;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::optional<Error> error_;
};

// The JSON kind of a value in errors: "string", "number", "object", ...
std::string_view KindName(const JSON& v);

namespace codec {

struct Text {
  using type = std::string;
  static void Write(Writer& w, const type& v) { w.String(v); }
  static Status Read(const JSON& j, type& v);
  static std::string ToText(const type& v) { return v; }
};
struct Bool {
  using type = bool;
  static void Write(Writer& w, type v) { w.Raw(v ? "true" : "false"); }
  static Status Read(const JSON& j, type& v);
  static std::string ToText(type v) { return v ? "true" : "false"; }
};
struct Int32 {
  using type = int32_t;
  static void Write(Writer& w, type v) { w.Raw(std::to_string(v)); }
  static Status Read(const JSON& j, type& v);
  static std::string ToText(type v) { return std::to_string(v); }
};
struct Int64 {
  using type = int64_t;
  static void Write(Writer& w, type v) { w.Raw(std::to_string(v)); }
  static Status Read(const JSON& j, type& v);
  static std::string ToText(type v) { return std::to_string(v); }
};
// Milliseconds since the Unix epoch: a 64-bit integer on the wire.
struct Millis : Int64 {};
struct Float64 {
  using type = double;
  static void Write(Writer& w, type v);
  static Status Read(const JSON& j, type& v);
  static std::string ToText(type v);
};
struct UUID {
  using type = runtime::UUID;
  static void Write(Writer& w, const type& v);
  static Status Read(const JSON& j, type& v);
  static std::string ToText(const type& v) { return v.String(); }
};
struct Time {
  using type = runtime::Time;
  static void Write(Writer& w, const type& v) { w.String(v.String()); }
  static Status Read(const JSON& j, type& v);
  static std::string ToText(const type& v) { return v.String(); }
};
// One mail address, written and read as its bare address.
struct Email {
  using type = std::string;
  static void Write(Writer& w, const type& v);
  static Status Read(const JSON& j, type& v);
  static std::string ToText(const type& v) { return v; }
};
// Bytes as standard base64 text.
struct File {
  using type = std::string;
  static void Write(Writer& w, const type& v);
  static Status Read(const JSON& j, type& v);
};
struct Object {
  using type = runtime::Object;
  static void Write(Writer& w, const type& v) { w.Value(v); }
  static Status Read(const JSON& j, type& v);
};
struct Any {
  using type = runtime::Any;
  static void Write(Writer& w, const type& v) { w.Value(v); }
  static Status Read(const JSON& j, type& v) {
    v = j;
    return {};
  }
};
struct TextMap {
  using type = runtime::TextMap;
  static void Write(Writer& w, const type& v);
  static Status Read(const JSON& j, type& v);
};
template <class C>
struct List {
  using type = std::vector<typename C::type>;
  static void Write(Writer& w, const type& v) {
    w.BeginArray();
    for (const auto& e : v) {
      w.Separator();
      C::Write(w, e);
    }
    w.EndArray();
  }
  static Status Read(const JSON& j, type& v);
};
// A generated record: the WriteJSON and ReadJSON of R, found by argument-dependent lookup.
template <class R>
struct Record {
  using type = R;
  static void Write(Writer& w, const type& v) { WriteJSON(w, v); }
  static Status Read(const JSON& j, type& v) { return ReadJSON(j, v); }
};
struct Problem;

}  // namespace codec

// A JSON null leaves a required field at what it holds (its zero in a fresh record).
template <class C>
Status ReadRequired(const JSON& j, typename C::type& v) {
  if (j.is_null()) return {};
  return C::Read(j, v);
}
// A JSON null leaves an optional field unset.
template <class C>
Status ReadOptional(const JSON& j, std::optional<typename C::type>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  v.emplace();
  return C::Read(j, *v);
}

// Reads the members of object j into a record named record (for errors) whose JSON keys are
// keys: read(i, value) reads the member matched to keys[i]. A JSON null is an empty record;
// anything else that is not an object fails.
template <size_t N, class F>
Status ReadObject(const JSON& j, std::string_view record,
                  const std::array<std::string_view, N>& keys, F&& read);

// The index of key among keys (exact match first, then ignoring ASCII case), or N; hint is the
// index to try first.
template <size_t N>
size_t MatchKey(const std::array<std::string_view, N>& keys, std::string_view key, size_t hint);

// The JSON text of v, or the first error a value of it gave.
template <class C>
Result<std::string> Encode(const typename C::type& v) {
  Writer w;
  C::Write(w, v);
  return std::move(w).Finish();
}

// Parses text as JSON; errors are the parser's ("unexpected end of input" for empty text).
Result<JSON> ParseJSON(std::string_view text);

// Decodes text as one C value.
template <class C>
Result<typename C::type> Decode(std::string_view text) {
  TAMBLO_ASSIGN_OR_RETURN(JSON j, ParseJSON(text));
  typename C::type v{};
  if (!j.is_null()) TAMBLO_RETURN_IF_ERROR(C::Read(j, v));
  return v;
}

// The problem-details record of RFC 7807 (type, title, status, detail, instance) with its
// extension members, each of which is a JSON object (or null). Written with all members
// sorted by name, extension members replacing named ones of the same name.
struct ProblemDetails {
  std::optional<std::string> Detail;
  std::optional<std::string> Instance;
  std::optional<int32_t> Status;
  std::optional<std::string> Title;
  std::optional<std::string> Type;
  // Extension members by name; a null member is held as a null value.
  std::optional<std::map<std::string, JSON>> AdditionalProperties;

  // The extension member name: whether it exists, and its value in *value when given.
  bool Get(std::string_view name, JSON* value = nullptr) const;
  // Stores an extension member (an object, or null), replacing one of the same name.
  void Set(std::string name, JSON value);

  friend bool operator==(const ProblemDetails&, const ProblemDetails&) = default;
};

namespace codec {
struct Problem {
  using type = ProblemDetails;
  static void Write(Writer& w, const type& v);
  static Status Read(const JSON& j, type& v);
};
}  // namespace codec

// ---- implementation of the templates above ----

Error ReadError(std::string_view record, std::string_view key, const Error& cause);

template <size_t N>
size_t MatchKey(const std::array<std::string_view, N>& keys, std::string_view key, size_t hint) {
  if (hint < N && keys[hint] == key) return hint;
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (text::EqualsIgnoreCase(keys[i], key)) return i;
  }
  return N;
}

template <size_t N, class F>
Status ReadObject(const JSON& j, std::string_view record,
                  const std::array<std::string_view, N>& keys, F&& read) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return errors::Errorf("cannot decode {} as {}", KindName(j), record);
  }
  size_t hint = 0;
  for (const auto& [key, value] : j.items()) {
    size_t i = MatchKey(keys, key, hint);
    if (i == N) continue;
    hint = i + 1;
    if (auto st = read(i, value); !st) return ReadError(record, keys[i], st.error());
  }
  return {};
}

template <class C>
Status codec::List<C>::Read(const JSON& j, type& v) {
  if (!j.is_array()) return errors::Errorf("cannot decode {} as a list", KindName(j));
  v.clear();
  v.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    const JSON& e = j[i];
    if (e.is_null()) continue;
    if (auto st = C::Read(e, v[i]); !st) return errors::Errorf("[{}]: {}", i, st.error());
  }
  return {};
}

}  // namespace tamblo::clients::runtime
