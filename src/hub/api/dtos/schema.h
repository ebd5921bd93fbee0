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
// Definitions are named "dtos." and the record's TypeName(). Plain functions of constant
// tables; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "hub/api/dtos/fields.h"

namespace tamblo::api::dtos {

// A record as the document refers to it: its type name and the function that adds its
// definition (and those of the records inside it) to a "definitions" object. A default value
// names no record.
struct RecordSchema {
  std::string_view type_name;
  void (*define)(json::Value& definitions) = nullptr;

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

// The schema handle of R.
template <ApiRecord R>
constexpr RecordSchema SchemaOf() {
  return RecordSchema{R::TypeName(), &DefineRecord<R>};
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
