#include "hub/models/array_string.h"

#include <fmt/format.h>

namespace tamblo::models {

const std::vector<std::string>& ArrayString::Items() const {
  static const std::vector<std::string> kEmpty;
  return items_ ? *items_ : kEmpty;
}

json::Value ArrayString::ToJSON() const {
  if (!items_) return json::Value(nullptr);
  json::Value out = json::Value::array();
  for (const std::string& s : *items_) out.push_back(s);
  return out;
}

std::string ArrayString::ToDatabaseBytes() const { return json::Marshal(ToJSON()); }

Result<ArrayString> ArrayString::FromJSON(const json::Value& value) {
  if (value.is_null()) return ArrayString();
  if (!value.is_array()) {
    return errors::New(
        fmt::format("json: cannot unmarshal {} into ArrayString", value.type_name()));
  }
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const json::Value& item : value) {
    if (!item.is_string()) {
      return errors::New(
          fmt::format("json: cannot unmarshal {} into ArrayString element", item.type_name()));
    }
    items.push_back(item.get<std::string>());
  }
  return ArrayString(std::move(items));
}

Result<ArrayString> ArrayString::FromDatabaseBytes(std::string_view bytes) {
  json::Value parsed = json::Value::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    return errors::New(fmt::format(
        "ArrayString: stored value is not JSON: {}",
        bytes.size() > 64 ? std::string(bytes.substr(0, 64)) + "..." : std::string(bytes)));
  }
  return FromJSON(parsed);
}

}  // namespace tamblo::models
