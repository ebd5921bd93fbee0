// ArrayString: a list of texts kept in one column.
//
// The column (declared type blob) holds the JSON text of the list: an array of JSON strings, the
// four characters null for an absent list, [] for an empty one. In a record's JSON form the list
// is a JSON array, or null when absent. "No list" and "an empty list" are different values.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamblo::models {

class ArrayString {
 public:
  // No list.
  ArrayString() = default;
  // A list (possibly empty).
  ArrayString(std::vector<std::string> items) : items_(std::move(items)) {}  // NOLINT
  ArrayString(std::initializer_list<std::string> items) : items_(std::vector<std::string>(items)) {}

  // True when there is no list.
  bool IsNull() const { return !items_.has_value(); }
  // The texts; empty when there is no list.
  const std::vector<std::string>& Items() const;

  // The stored bytes: "null" or the JSON array.
  std::string ToDatabaseBytes() const;
  // Reads stored bytes: a JSON array of strings, or null for no list.
  static Result<ArrayString> FromDatabaseBytes(std::string_view bytes);

  json::Value ToJSON() const;
  // Reads a JSON array of strings, or null for no list.
  static Result<ArrayString> FromJSON(const json::Value& value);

  friend bool operator==(const ArrayString&, const ArrayString&) = default;

 private:
  std::optional<std::vector<std::string>> items_;
};

}  // namespace tamblo::models
