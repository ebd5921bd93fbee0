// The record framing of JSON hub protocols over WebSocket: every record is one JSON text ended
// by the byte 0x1E, a sender may put any number of records in one text message.
//
//   for (std::string_view record : http::SplitRecords(msg->data)) { ... parse record ... }
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tamblo::platform::http {

// The byte that ends each record.
inline constexpr char kRecordSeparator = '\x1e';

// The records of one message, in order: the message split at every separator (a last piece
// without one counts too), each piece trimmed of ASCII white space, empty pieces left out. The
// views point into message.
std::vector<std::string_view> SplitRecords(std::string_view message);

}  // namespace tamblo::platform::http
