// Test support for the relay tests: a Stream as a connected H.264 camera's. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "hub/streaming/stream.h"
#include "platform/rtsp/formats.h"

namespace tamblo::media::relay_testing {

// An initialised Stream of one H.264 video media (payload type 96) that nothing writes to.
inline std::shared_ptr<streaming::Stream> H264Stream() {
  auto stream = std::make_shared<streaming::Stream>();
  auto media = std::make_shared<platform::rtsp::Media>();
  media->type = "video";
  auto format = std::make_shared<platform::rtsp::format::H264>();
  format->payload_type = 96;
  media->formats.push_back(std::move(format));
  stream->desc.medias.push_back(std::move(media));
  auto st = stream->Initialize();
  EXPECT_TRUE(st.has_value()) << st.error();
  return stream;
}

}  // namespace tamblo::media::relay_testing
