// Field tables of the local API's JSON records: one list per record from which its JSON form,
// its binding from a request body and its mapping onto a stored record all come.
//
// Every record lists its fields once, in wire order, in a static `Fields()` function, and names
// itself for binding errors in `TypeName()`:
//
//   struct ProfileDTO {
//     std::string ID;
//     std::optional<int> Width;
//     int64_t CreatedAt = 0;
//     static constexpr std::string_view TypeName() { return "ProfileDTO"; }
//     static constexpr auto Fields() {
//       using R = models::Profile;
//       return std::tuple{
//           Member(&ProfileDTO::ID, {.json = "id"}, &R::ID),
//           Member(&ProfileDTO::Width, {.json = "width", .omit_empty = true}, &R::Width),
//           Member(&ProfileDTO::CreatedAt, {.json = "createdAt", .mapping = kToReply},
//                  &R::CreatedAt)};
//     }
//   };
//
// Writing (ToJSON): members in table order. A field marked omit_empty is left out when empty:
// an absent optional, an empty text or list, false, zero; a present optional is written even when
// its value is empty. An absent optional without omit_empty is written as null.
//
// Reading (FromJSON): the value must be a JSON object (null counts as an empty one); members the
// table does not name are ignored; a missing or null member leaves a plain field as it is, and a
// null one clears an optional or a list; a member of the wrong JSON type or an integer out of
// the field's range fails with "json: cannot unmarshal <kind> into field <path> of type <type>",
// where path runs from the top record ("DeviceDTO.channels.profiles.width"). Errors name JSON
// kinds, never values: a member may hold a secret.
//
// Mapping: a field given a stored record's member (the third argument of Member) is copied by
// the mappers (api/mappers) in the directions its `mapping` allows; what is not a plain copy
// (redaction, defaults, values derived from relations) is the mapper's own code.
//
// Field types understood here: std::string, bool, int, int64_t, double, records with a table, and
// std::optional and std::vector of those; json::Value keeps a member of any JSON kind as it came
// (null when missing), for the free-form members the controllers check themselves.
//
// Adding a record: declare its members, TypeName() and Fields(); ToJSON, FromJSON and Bind need
// nothing more. A record that maps onto a stored one gets its public conversions in the mappers
// as one-line calls of their table-driven copy, plus a finishing step there for whatever is not
// a plain copy.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/models/fields.h"

namespace tamblo::api::dtos {

// Which way the mappers copy a field bound to a stored record's member.
enum class Mapping {
  kBoth,      // into replies, and from requests into the record
  kToReply,   // into replies only (times, flags a request may not set)
  kToRecord,  // from requests only (secrets that never leave the hub)
};
inline constexpr Mapping kToReply = Mapping::kToReply;
inline constexpr Mapping kToRecord = Mapping::kToRecord;

// What one field is: its JSON member and, for a mapped field, how the mappers copy it.
// The rest describes the member in the API document only (schema.h); the program never reads it.
struct FieldSpec {
  std::string_view json;             // JSON member name
  bool omit_empty = false;           // leave the member out when the value is empty
  Mapping mapping = Mapping::kBoth;  // for a field bound to a stored record's member
  std::string_view example = {};     // an illustration: the text itself, or JSON for other types
  std::string_view format = {};      // a format word of the document ("date-time", "uri", ...)
  std::span<const std::string_view> enums = {};  // the values a text member takes
};

// One field bound to the member that holds it.
template <class Owner, class T>
struct Field {
  using value_type = T;
  FieldSpec spec;
  T Owner::*member;

  T& Of(Owner& record) const { return record.*member; }
  const T& Of(const Owner& record) const { return record.*member; }
};

// A field that also names the member of a stored record it corresponds to. RecordOwner may be a
// base of the stored record (models::Base).
template <class Owner, class T, class RecordOwner, class R>
struct MappedField : Field<Owner, T> {
  using record_type = R;
  R RecordOwner::*record_member;

  template <class Stored>
  R& In(Stored& record) const {
    return record.*record_member;
  }
  template <class Stored>
  const R& In(const Stored& record) const {
    return record.*record_member;
  }
};

// A field of the wire only.
template <class Owner, class T>
constexpr Field<Owner, T> Member(T Owner::*member, FieldSpec spec) {
  return Field<Owner, T>{spec, member};
}
// A field that corresponds to record_member of a stored record.
template <class Owner, class T, class RecordOwner, class R>
constexpr MappedField<Owner, T, RecordOwner, R> Member(T Owner::*member, FieldSpec spec,
                                                       R RecordOwner::*record_member) {
  return MappedField<Owner, T, RecordOwner, R>{{spec, member}, record_member};
}

// A record of the API: a type with a field table.
template <class R>
concept ApiRecord = requires {
  { R::TypeName() } -> std::convertible_to<std::string_view>;
  R::Fields();
};

// Calls fn(field) for every field of R, in table order.
template <ApiRecord R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, R::Fields());
}

// True for a field that names a stored record's member.
template <class F>
concept Mapped = requires(const F& f) {
  f.record_member;
};

// The field table of R as a constant.
template <ApiRecord R>
inline constexpr auto kFieldsOf = R::Fields();

namespace internal {
template <ApiRecord R, Mapping direction, size_t I, class Fn>
constexpr void VisitMapped(Fn& fn) {
  constexpr const auto& field = std::get<I>(kFieldsOf<R>);
  if constexpr (Mapped<std::remove_cvref_t<decltype(field)>>) {
    if constexpr (field.spec.mapping == Mapping::kBoth || field.spec.mapping == direction) {
      fn(field);
    }
  }
}
template <ApiRecord R, Mapping direction, class Fn, size_t... I>
constexpr void VisitAllMapped(Fn& fn, std::index_sequence<I...>) {
  (VisitMapped<R, direction, I>(fn), ...);
}
}  // namespace internal

// Calls fn(field) for every field of R that names a stored record's member and is copied in
// direction (kToReply: record to reply; kToRecord: request to record), in table order. The
// choice is made at compile time, so fn is only instantiated for the fields it is called with.
template <ApiRecord R, Mapping direction, class Fn>
constexpr void ForEachMappedField(Fn&& fn) {
  using Table = std::remove_cvref_t<decltype(kFieldsOf<R>)>;
  internal::VisitAllMapped<R, direction>(fn, std::make_index_sequence<std::tuple_size_v<Table>>{});
}

// Whether T is a std::optional, a std::vector.
using models::IsOptional;
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <ApiRecord R>
json::Value ToJSON(const R& record);
template <ApiRecord R>
Status FromJSON(const json::Value& in, R* record);

namespace internal {

// ---- writing ----

template <class T>
bool IsEmpty(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return value == T{};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
  } else {
    return false;  // a record
  }
}

template <class T>
json::Value Encode(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? Encode(*value) : json::Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(Encode(item));
    return out;
  } else if constexpr (ApiRecord<T>) {
    return ToJSON(value);
  } else {
    return json::Value(value);
  }
}

// ---- reading ----

// The JSON kind of v for an error: never the value itself.
inline std::string KindOf(const json::Value& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

inline Error TypeError(const json::Value& got, const std::string& path, std::string_view want) {
  return errors::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(got), path, want));
}

template <class R>
Status DecodeFields(const json::Value& in, const std::string& path, R* record);
template <class T>
Status Decode(const json::Value& j, const std::string& path, std::optional<T>* out);
template <class T>
Status Decode(const json::Value& j, const std::string& path, std::vector<T>* out);

inline Status Decode(const json::Value& j, const std::string& path, std::string* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_string()) return TypeError(j, path, "string");
  *out = j.get<std::string>();
  return OkStatus();
}
inline Status Decode(const json::Value& j, const std::string&, json::Value* out) {
  *out = j;
  return OkStatus();
}
inline Status Decode(const json::Value& j, const std::string& path, bool* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_boolean()) return TypeError(j, path, "bool");
  *out = j.get<bool>();
  return OkStatus();
}
template <class I>
requires(std::is_same_v<I, int> || std::is_same_v<I, int64_t>) Status
    Decode(const json::Value& j, const std::string& path, I* out) {
  if (j.is_null()) return OkStatus();
  std::string_view want = std::is_same_v<I, int> ? "int" : "int64";
  if (!j.is_number_integer()) return TypeError(j, path, want);
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(j, path, want);
    *out = static_cast<I>(u);
    return OkStatus();
  }
  auto v = j.get<int64_t>();
  if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
    return TypeError(j, path, want);
  }
  *out = static_cast<I>(v);
  return OkStatus();
}
inline Status Decode(const json::Value& j, const std::string& path, double* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_number()) return TypeError(j, path, "float64");
  *out = j.get<double>();
  return OkStatus();
}
template <ApiRecord R>
Status Decode(const json::Value& j, const std::string& path, R* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_object()) return TypeError(j, path, "object");
  return DecodeFields(j, path, out);
}
template <class T>
Status Decode(const json::Value& j, const std::string& path, std::optional<T>* out) {
  if (j.is_null()) {
    out->reset();
    return OkStatus();
  }
  T value{};
  TAMBLO_RETURN_IF_ERROR(Decode(j, path, &value));
  *out = std::move(value);
  return OkStatus();
}
template <class T>
Status Decode(const json::Value& j, const std::string& path, std::vector<T>* out) {
  if (j.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!j.is_array()) return TypeError(j, path, "array");
  std::vector<T> list;
  list.reserve(j.size());
  for (const json::Value& item : j) {
    T value{};
    TAMBLO_RETURN_IF_ERROR(Decode(item, path, &value));
    list.push_back(std::move(value));
  }
  *out = std::move(list);
  return OkStatus();
}

// Reads the members of in into record, stopping at the first failure; path names record.
template <class R>
Status DecodeFields(const json::Value& in, const std::string& path, R* record) {
  if (in.is_null()) return OkStatus();
  if (!in.is_object()) {
    return errors::New(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(in), path));
  }
  Status status = OkStatus();
  ForEachField<R>([&](const auto& field) {
    if (!status) return;
    auto it = in.find(std::string(field.spec.json));
    if (it == in.end()) return;
    status = Decode(*it, fmt::format("{}.{}", path, field.spec.json), &field.Of(*record));
  });
  return status;
}

}  // namespace internal

// The JSON form of record (see the top of this file).
template <ApiRecord R>
json::Value ToJSON(const R& record) {
  json::Value out = json::Value::object();
  ForEachField<R>([&](const auto& field) {
    const auto& value = field.Of(record);
    if (field.spec.omit_empty && internal::IsEmpty(value)) return;
    out[std::string(field.spec.json)] = internal::Encode(value);
  });
  return out;
}

// A JSON array of the records' forms, in order ([] when empty).
template <ApiRecord R>
json::Value ToJSON(const std::vector<R>& list) {
  return internal::Encode(list);
}

// Reads a decoded JSON value into record (see the top of this file); fields whose members are
// missing keep their value.
template <ApiRecord R>
Status FromJSON(const json::Value& in, R* record) {
  return internal::DecodeFields(in, std::string(R::TypeName()), record);
}

}  // namespace tamblo::api::dtos
