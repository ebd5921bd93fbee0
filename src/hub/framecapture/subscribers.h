// The per-stream subscriber lists of the capture and processing services: stream ID to the
// queues handed out by Subscribe. Callers hold their service's lock.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace tamblo::framecapture {

template <class T>
using SubscriberLists = std::map<std::string, std::vector<std::shared_ptr<Channel<T>>>>;

// Closes queue and takes it off the stream's list. Errors: "stream S does not exist" (no list),
// "subscription does not exist" (not on it).
template <class T>
Status RemoveSubscriber(SubscriberLists<T>& lists, const std::string& stream_id,
                        const std::shared_ptr<Channel<T>>& queue) {
  auto it = lists.find(stream_id);
  if (it == lists.end()) return errors::Errorf("stream {} does not exist", stream_id);
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), queue);
  if (pos == list.end()) return errors::New("subscription does not exist");
  (*pos)->Close();
  list.erase(pos);
  return OkStatus();
}

}  // namespace tamblo::framecapture
