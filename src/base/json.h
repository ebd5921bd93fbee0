// JSON text as the system's peers write it.
//
//   json::Value body = {{"name", name}, {"tags", {"live"}}};
//   std::string wire = json::Marshal(body);   // {"name":"a\u0026b","tags":["live"]}
//
// Values are nlohmann::ordered_json, so object members keep the order in which they were
// inserted (the field order of a record). The writer follows the peers' wire rules, which differ
// from nlohmann's own dump():
//   - compact: no white space between tokens, no final line feed;
//   - "<", ">" and "&" are written as \u003c, \u003e and \u0026 (Marshal only), U+2028 and
//     U+2029 always as \u2028 and \u2029;
//   - control characters other than \n, \r and \t as \u00XX with lower-case hex digits;
//   - invalid UTF-8 bytes as \ufffd, one per byte;
//   - integers as integers; floating-point numbers in the shortest form that reads back to the
//     same value, in exponent form ("1e-7", "1e+21") only below 1e-6 and from 1e21 on;
//     NaN and infinities, which JSON cannot hold, as null;
//   - binary values as base64 text.
// Nothing here throws. All functions are pure and may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tamblo::json {

using Value = nlohmann::ordered_json;

// The compact wire text of value, with "<", ">" and "&" escaped.
std::string Marshal(const Value& value);

// The compact wire text of value, with "<", ">" and "&" written as they are.
std::string MarshalNoEscapeHTML(const Value& value);

// Appends the wire text of value (of either nlohmann type: an unordered object's members come
// out sorted by name).
void AppendValue(std::string& out, const Value& value, bool escape_html);
void AppendValue(std::string& out, const nlohmann::json& value, bool escape_html);

// Appends s as a double-quoted JSON string under the rules above.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html);

// Appends a floating-point number under the rules above.
void AppendFloat(std::string& out, double f);

// The length of the valid UTF-8 sequence that s starts with (1 to 4), or 0 when s is empty or
// does not start with one (bad lead byte, truncated or overlong sequence, surrogate, or a value
// past U+10FFFF).
size_t UTF8SequenceLength(std::string_view s);

}  // namespace tamblo::json
