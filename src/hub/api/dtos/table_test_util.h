// Test helpers over the field tables of the API's records (fields.h).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "hub/api/dtos/fields.h"

namespace tamblo::api::dtos::testing {

// Sets every field of value (and of the records inside it) to a value of its own: the k-th
// scalar field gets the text "vk" or the number k; optionals are present and lists hold one
// item. A boolean is true, or with bool_bit >= 0 bit bool_bit of its k; running bool_bit over
// 0..6 gives any two of the first 127 booleans different values at least once. So a field
// copied into the wrong member shows.
template <class T>
void FillDistinct(T& value, int* n, int bool_bit = -1) {
  if constexpr (IsOptional<T>::value) {
    FillDistinct(value.emplace(), n, bool_bit);
  } else if constexpr (IsVector<T>::value) {
    value.clear();
    FillDistinct(value.emplace_back(), n, bool_bit);
  } else if constexpr (ApiRecord<T>) {
    ForEachField<T>([&](const auto& field) { FillDistinct(field.Of(value), n, bool_bit); });
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = "v" + std::to_string(++*n);
  } else if constexpr (std::is_same_v<T, bool>) {
    ++*n;
    value = bool_bit < 0 || ((*n >> bool_bit) & 1) == 1;
  } else {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, int64_t>);
    value = static_cast<T>(++*n);
  }
}

// A record filled by FillDistinct.
template <ApiRecord R>
R Distinct(int bool_bit = -1) {
  R record;
  int n = 0;
  FillDistinct(record, &n, bool_bit);
  return record;
}

}  // namespace tamblo::api::dtos::testing
