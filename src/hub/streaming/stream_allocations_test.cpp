// What the stream allocates per packet in steady state, counted with the counting operator new
// of the RTSP tests (included here, so this binary counts the same way).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "hub/streaming/stream.h"
#include "testing/allocations/allocations.h"

namespace tamblo::streaming {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using ::tamblo::testing::allocations::OfThisThread;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// The packets of one H.264 picture: a non-IDR slice cut into `fragments` FU-A packets of
// 1000 payload bytes, the last one marked.
std::vector<rtsp::RtpPacket> Picture(int fragments, uint16_t* seq, uint32_t timestamp) {
  std::vector<rtsp::RtpPacket> pkts(fragments);
  for (int i = 0; i < fragments; ++i) {
    rtsp::RtpPacket& pkt = pkts[i];
    pkt.payload_type = 96;
    pkt.sequence_number = (*seq)++;
    pkt.timestamp = timestamp;
    pkt.ssrc = 0xCAFE;
    pkt.marker = i == fragments - 1;
    pkt.payload.assign(1000, 0x22);
    pkt.payload[0] = 0x60 | 28;  // FU-A, NRI 3
    pkt.payload[1] = (i == 0 ? 0x80 : 0) | (i == fragments - 1 ? 0x40 : 0) | 1;
  }
  return pkts;
}

// Counts the units a running reader was handed and lets the test wait for them.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  size_t units = 0;

  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return units >= n; });
  }
};

enum class Feed { kMovedIn, kCopiedFrom };

struct Case {
  const char* name;
  bool running_reader;  // else a paused one: the payload is decoded, nobody holds units
  Feed feed;
  bool keep_first = false;  // the reader keeps the first unit it gets till the end
};

// The writer thread's allocations for `pictures` pictures of `fragments` packets each, after
// as many pictures again to reach the steady state.
uint64_t AllocationsOfPictures(const Case& c, int pictures, int fragments) {
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(h264);
  Stream stream;
  stream.desc.medias.push_back(media);
  EXPECT_TRUE(stream.Initialize().has_value());

  Counter counter;
  std::shared_ptr<const unit::Unit> kept;
  int reader = 0;
  stream.AddReader(&reader, media.get(), h264.get(),
                   [&](const std::shared_ptr<const unit::Unit>& u) {
                     std::lock_guard lock(counter.mu);
                     if (c.keep_first && !kept) kept = u;
                     ++counter.units;
                     counter.cv.notify_all();
                     return OkStatus();
                   });
  if (c.running_reader) stream.StartReader(&reader);

  uint16_t seq = 1;
  std::vector<std::vector<rtsp::RtpPacket>> all;
  for (int p = 0; p < 2 * pictures; ++p) all.push_back(Picture(fragments, &seq, 3000u * p));

  size_t written = 0;
  uint64_t before = 0;
  for (int p = 0; p < 2 * pictures; ++p) {
    if (p == pictures) before = OfThisThread();
    for (rtsp::RtpPacket& pkt : all[p]) {
      if (c.feed == Feed::kMovedIn) {
        stream.WriteRTPPacket(media.get(), h264.get(), std::move(pkt), kNow, 3000 * p);
      } else {
        stream.WriteRTPPacketFrom(media.get(), h264.get(), pkt, kNow, 3000 * p);
      }
      ++written;
    }
    // The reader is let to finish the picture, as a live one keeps up with the camera.
    if (c.running_reader) counter.WaitFor(written);
  }
  const uint64_t allocations = OfThisThread() - before;
  stream.RemoveReader(&reader);
  return allocations;
}

// A picture's packets cost the writer nothing beyond what the picture itself costs (its access
// unit): pictures of 16 packets allocate what pictures of 2 do.
TEST(StreamAllocationsTest, PacketsOfAPictureAllocateNothingInSteadyState) {
  const Case cases[] = {
      {"paused reader, packets moved in", false, Feed::kMovedIn},
      {"running reader, packets moved in", true, Feed::kMovedIn},
      {"running reader, packets copied from the receiver's", true, Feed::kCopiedFrom},
      {"running reader keeping its first unit", true, Feed::kCopiedFrom, /*keep_first=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kPictures = 50;
    const uint64_t short_pictures = AllocationsOfPictures(c, kPictures, 2);
    const uint64_t long_pictures = AllocationsOfPictures(c, kPictures, 16);
    // Each picture's access unit is allocated: none counted means no counting allocator.
    EXPECT_GT(short_pictures, 0u);
    // A running reader may still hold the unit it has just been handed when the next packet
    // comes (on a slow machine), and the pool then makes one more: at most one per picture.
    // Allocating per packet would cost fourteen more per picture.
    EXPECT_LE(long_pictures, short_pictures + kPictures);
  }
}

}  // namespace
}  // namespace tamblo::streaming
