// Column descriptors: how the fields of a record map onto its table and its JSON form.
//
// Every record type lists its columns once, in table order, in a static `Columns()` function:
//
//   static constexpr auto Columns() {
//     return std::tuple_cat(Base::Columns(), std::tuple{
//         Col(&Device::Name, {.name = "name", .type = "text", .json = "name"}),
//         Col(&Device::Port, {.name = "port", .type = "integer", .json = "port"}), ...});
//   }
//
// The schema (database::MigrateModels), the insert, update and scan routines (database/records.h)
// and the JSON form below are all derived from that one list, so they cannot drift apart.
//
// Field types understood here: std::string, bool, int, int64_t, double, Timestamp, ArrayString,
// and std::optional of the scalar ones (absent = NULL in the table, null or omitted in JSON).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "hub/models/array_string.h"
#include "hub/models/timestamp.h"

namespace tamblo::models {

// Whether a column holds a secret, and which part of its value is one.
enum class Secret {
  kNone,
  kValue,        // the whole value (a password, a password hash, a token)
  kURLPassword,  // the password in the user information of the address it holds
};

// What one column is.
struct ColumnSpec {
  std::string_view name;          // column name
  std::string_view type;          // SQLite declared type: uuid, text, integer, numeric, real, ...
  std::string_view json = {};     // JSON member name; empty when the field is not serialised
  bool omit_empty = false;        // leave the JSON member out when the optional value is absent
  std::string_view default_sql;   // declared DEFAULT expression; empty when there is none
  bool primary_key = false;       // part of the primary key
  bool index = false;             // has an index of its own
  bool unique = false;            // has a unique index of its own
  std::string_view references;    // table whose `id` this column refers to; empty when none
  Secret secret = Secret::kNone;  // what of the value must never leave the hub
};

// One column bound to the member that holds it. Owner may be a base of the record (Base).
template <class Owner, class T>
struct Field {
  using value_type = T;
  ColumnSpec spec;
  T Owner::*member;

  template <class R>
  T& Of(R& record) const {
    return record.*member;
  }
  template <class R>
  const T& Of(const R& record) const {
    return record.*member;
  }
};

template <class Owner, class T>
constexpr Field<Owner, T> Col(T Owner::*member, ColumnSpec spec) {
  return Field<Owner, T>{spec, member};
}

// A type with a table and a column list.
template <class R>
concept Table = requires {
  { R::TableName() } -> std::convertible_to<std::string_view>;
  R::Columns();
};

// Calls fn(field) for every column of R, in table order.
template <Table R, class Fn>
constexpr void ForEachColumn(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, R::Columns());
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

namespace internal {

inline Error JSONTypeError(std::string_view member, const json::Value& got, std::string_view want) {
  std::string kind = got.is_number() ? "number " + json::Marshal(got) : got.type_name();
  return errors::New(
      fmt::format("json: cannot unmarshal {} into member \"{}\" of type {}", kind, member, want));
}

inline json::Value EncodeValue(const std::string& v) { return json::Value(v); }
inline json::Value EncodeValue(bool v) { return json::Value(v); }
inline json::Value EncodeValue(int v) { return json::Value(v); }
inline json::Value EncodeValue(int64_t v) { return json::Value(v); }
inline json::Value EncodeValue(double v) { return json::Value(v); }
inline json::Value EncodeValue(const Timestamp& v) { return v.ToJSON(); }
inline json::Value EncodeValue(const ArrayString& v) { return v.ToJSON(); }
template <class T>
json::Value EncodeValue(const std::optional<T>& v) {
  return v ? EncodeValue(*v) : json::Value(nullptr);
}

// Decoding follows the peers' rules: JSON null leaves a plain value as it is and clears an
// optional one; a value of the wrong JSON type is an error.
inline Status DecodeValue(std::string_view member, const json::Value& j, std::string* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_string()) return JSONTypeError(member, j, "string");
  *out = j.get<std::string>();
  return OkStatus();
}
inline Status DecodeValue(std::string_view member, const json::Value& j, bool* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_boolean()) return JSONTypeError(member, j, "bool");
  *out = j.get<bool>();
  return OkStatus();
}
template <class I>
requires(std::is_same_v<I, int> || std::is_same_v<I, int64_t>) Status
    DecodeValue(std::string_view member, const json::Value& j, I* out) {
  if (j.is_null()) return OkStatus();
  std::string_view want = std::is_same_v<I, int> ? "int" : "int64";
  if (!j.is_number_integer()) return JSONTypeError(member, j, want);
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return JSONTypeError(member, j, want);
    }
    *out = static_cast<I>(u);
    return OkStatus();
  }
  auto v = j.get<int64_t>();
  if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
    return JSONTypeError(member, j, want);
  }
  *out = static_cast<I>(v);
  return OkStatus();
}
inline Status DecodeValue(std::string_view member, const json::Value& j, double* out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_number()) return JSONTypeError(member, j, "float64");
  *out = j.get<double>();
  return OkStatus();
}
inline Status DecodeValue(std::string_view member, const json::Value& j, Timestamp* out) {
  auto ts = Timestamp::FromJSON(j);
  if (!ts) return errors::Errorf("member \"{}\": {}", member, ts.error());
  *out = *ts;
  return OkStatus();
}
inline Status DecodeValue(std::string_view member, const json::Value& j, ArrayString* out) {
  auto list = ArrayString::FromJSON(j);
  if (!list) return errors::Errorf("member \"{}\": {}", member, list.error());
  *out = std::move(*list);
  return OkStatus();
}
template <class T>
Status DecodeValue(std::string_view member, const json::Value& j, std::optional<T>* out) {
  if (j.is_null()) {
    out->reset();
    return OkStatus();
  }
  T value{};
  TAMBLO_RETURN_IF_ERROR(DecodeValue(member, j, &value));
  *out = std::move(value);
  return OkStatus();
}

}  // namespace internal

// Writes the serialised columns of record into out, in table order.
template <Table R>
void EncodeColumns(const R& record, json::Value& out) {
  ForEachColumn<R>([&](const auto& field) {
    if (field.spec.json.empty()) return;
    const auto& value = field.Of(record);
    if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
      if (field.spec.omit_empty && !value) return;
    }
    out[std::string(field.spec.json)] = internal::EncodeValue(value);
  });
}

// Reads the serialised columns of record from the members of in; members that are missing
// leave their field as it is, unknown members are ignored.
template <Table R>
Status DecodeColumns(const json::Value& in, R* record) {
  if (!in.is_object()) {
    return errors::New(
        fmt::format("json: cannot unmarshal {} into {} record", in.type_name(), R::TableName()));
  }
  Status status = OkStatus();
  ForEachColumn<R>([&](const auto& field) {
    if (!status || field.spec.json.empty()) return;
    auto it = in.find(std::string(field.spec.json));
    if (it == in.end()) return;
    status = internal::DecodeValue(field.spec.json, *it, &field.Of(*record));
  });
  return status;
}

}  // namespace tamblo::models
