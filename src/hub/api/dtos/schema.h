// The API document's form of the records: a Swagger 2.0 schema per record, made from the
// record's own field table (fields.h), so the document names the members the code writes.
//
//   json::Value definitions = json::Value::object();
//   DefineRecord<DeviceDTO>(definitions);   // adds "dtos.DeviceDTO" and the records inside it
//   json::Value ref = RefTo(SchemaOf<DeviceDTO>());  // {"$ref": "#/definitions/dtos.DeviceDTO"}
//
// Types: std::string is "string", bool "boolean", int "integer" (format "int32"), int64_t
// "integer" (format "int64"), double "number" (format "double"), a record a "$ref" to its
// definition, a list an "array" of its item's schema, json::Value a free-form "object"; an
// optional has the schema of its value. A field's example, format and enumeration (FieldSpec)
// are added to its schema (to the items' schema for a list). No member is marked required:
// binding accepts a record with any member missing.
//
// A record's check (RecordSchema::check) finds the documentation members that cannot stand as
// written, a programming error the schema would otherwise hide by leaving them out: an
// enumeration or a format on a member that is not text (a format would replace "int32" or
// "int64"), anything on a record member (a "$ref" takes no siblings), an example of a non-text
// member that is not JSON of the member's kind, and a text example outside the member's own
// enumeration. apidoc.h's CheckDocumentRecords runs it over the records of a route table.
//
// Definitions are named "dtos." and the record's TypeName(). Plain functions of constant
// tables; safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "hub/api/dtos/fields.h"

namespace tamblo::api::dtos {

// A record as the document refers to it: its type name, the function that adds its definition
// (and those of the records inside it) to a "definitions" object and the one that appends what
// is wrong with their documentation members to problems, skipping the records in seen (which it
// extends). A default value names no record.
struct RecordSchema {
  std::string_view type_name;
  void (*define)(json::Value& definitions) = nullptr;
  void (*check)(std::set<std::string_view>& seen, std::vector<std::string>& problems) = nullptr;

  explicit operator bool() const { return define != nullptr; }
};

// The name of a record's definition: "dtos." and type_name.
inline std::string DefinitionName(std::string_view type_name) {
  return "dtos." + std::string(type_name);
}

// A schema that refers to the definition of record.
inline json::Value RefTo(const RecordSchema& record) {
  return json::Value{{"$ref", "#/definitions/" + DefinitionName(record.type_name)}};
}

template <ApiRecord R>
void DefineRecord(json::Value& definitions);

namespace internal {
template <ApiRecord R>
void CollectProblems(std::set<std::string_view>& seen, std::vector<std::string>& problems);
}  // namespace internal

// The schema handle of R.
template <ApiRecord R>
constexpr RecordSchema SchemaOf() {
  return RecordSchema{R::TypeName(), &DefineRecord<R>, &internal::CollectProblems<R>};
}

namespace internal {

// The schema of a member of C++ type T; defines the records it refers to.
template <class T>
json::Value SchemaOfType(json::Value& definitions) {
  if constexpr (IsOptional<T>::value) {
    return SchemaOfType<typename T::value_type>(definitions);
  } else if constexpr (IsVector<T>::value) {
    return json::Value{{"type", "array"},
                       {"items", SchemaOfType<typename T::value_type>(definitions)}};
  } else if constexpr (ApiRecord<T>) {
    DefineRecord<T>(definitions);
    return RefTo(SchemaOf<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::Value{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::Value{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, int>) {
    return json::Value{{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return json::Value{{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<T, double>) {
    return json::Value{{"type", "number"}, {"format", "double"}};
  } else {
    static_assert(std::is_same_v<T, json::Value>, "a member type the document cannot describe");
    return json::Value{{"type", "object"}};
  }
}

// Adds the documentation members of spec to schema (a "$ref" takes no siblings).
inline void Describe(const FieldSpec& spec, json::Value& schema) {
  json::Value& target = schema.contains("items") ? schema["items"] : schema;
  if (target.contains("$ref")) return;
  if (!spec.format.empty()) target["format"] = spec.format;
  if (!spec.enums.empty()) {
    json::Value values = json::Value::array();
    for (std::string_view v : spec.enums) values.push_back(v);
    target["enum"] = std::move(values);
  }
  if (!spec.example.empty()) {
    if (target.value("type", "") == "string") {
      target["example"] = spec.example;
    } else {
      // Examples of other types are JSON texts; a malformed one is left out.
      json::Value parsed = json::Value::parse(spec.example, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) target["example"] = std::move(parsed);
    }
  }
}

// The type a member's documentation describes: the value of an optional, the item of a list.
template <class T>
struct Leaf {
  using type = T;
};
template <class T>
struct Leaf<std::optional<T>> : Leaf<T> {};
template <class T>
struct Leaf<std::vector<T>> : Leaf<T> {};

// What is wrong with the documentation members of spec for a member of C++ type T; empty when
// nothing is.
template <class T>
std::string SpecProblem(const FieldSpec& spec) {
  using L = typename Leaf<T>::type;
  const bool documented = !spec.example.empty() || !spec.format.empty() || !spec.enums.empty();
  if constexpr (ApiRecord<L>) {
    return documented ? "an example, format or enumeration on a record member" : "";
  } else if constexpr (std::is_same_v<L, std::string>) {
    if (spec.example.empty() || spec.enums.empty()) return "";
    for (std::string_view v : spec.enums) {
      if (v == spec.example) return "";
    }
    return "an example outside the enumeration";
  } else {
    if (!spec.enums.empty()) return "an enumeration on a member that is not text";
    if (!spec.format.empty()) return "a format on a member that is not text";
    if (spec.example.empty()) return "";
    json::Value parsed = json::Value::parse(spec.example, nullptr, /*allow_exceptions=*/false);
    bool fits = false;
    if constexpr (std::is_same_v<L, bool>) {
      fits = parsed.is_boolean();
    } else if constexpr (std::is_same_v<L, double>) {
      fits = parsed.is_number();
    } else if constexpr (std::is_integral_v<L>) {
      fits = parsed.is_number_integer();
    } else {
      fits = !parsed.is_discarded();  // json::Value: any JSON
    }
    return fits ? "" : "an example that is not JSON of the member's kind";
  }
}

// Appends the problems of R's fields, then those of the records inside it, unless R is in seen.
template <ApiRecord R>
void CollectProblems(std::set<std::string_view>& seen, std::vector<std::string>& problems) {
  if (!seen.insert(R::TypeName()).second) return;
  ForEachField<R>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::value_type;
    std::string problem = SpecProblem<T>(field.spec);
    if (!problem.empty()) {
      problems.push_back(fmt::format("{}.{}: {}", R::TypeName(), field.spec.json, problem));
    }
    using L = typename Leaf<T>::type;
    if constexpr (ApiRecord<L>) CollectProblems<L>(seen, problems);
  });
}

}  // namespace internal

// Adds the definition of R, and of every record inside it, to definitions (an object) unless
// it is there already.
template <ApiRecord R>
void DefineRecord(json::Value& definitions) {
  const std::string name = DefinitionName(R::TypeName());
  if (definitions.contains(name)) return;
  definitions[name] = json::Value::object();  // a record that holds itself stops here
  json::Value properties = json::Value::object();
  ForEachField<R>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::value_type;
    json::Value schema = internal::SchemaOfType<T>(definitions);
    internal::Describe(field.spec, schema);
    properties[std::string(field.spec.json)] = std::move(schema);
  });
  definitions[name] = json::Value{{"type", "object"}, {"properties", std::move(properties)}};
}

}  // namespace tamblo::api::dtos
