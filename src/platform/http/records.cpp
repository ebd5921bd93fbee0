/*
 * Cuts one message into trimmed, non-empty views, without copying any text.
 */
#include "platform/http/records.h"

#include "base/text.h"

namespace tamblo::platform::http {

std::vector<std::string_view> SplitRecords(std::string_view message) {
  std::vector<std::string_view> records;
  while (!message.empty()) {
    size_t end = message.find(kRecordSeparator);
    std::string_view part = text::TrimSpace(message.substr(0, end));
    if (!part.empty()) records.push_back(part);
    // This must come before the removal below: npos + 1 wraps to 0, so the message would never
    // shrink and the loop would not end.
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return records;
}

}  // namespace tamblo::platform::http
