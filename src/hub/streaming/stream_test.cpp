#include "hub/streaming/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtsp/rtpcodec.h"
#include "platform/url/url.h"
#include "testing/log_capture.h"

namespace tamblo::streaming {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using UnitPtr = std::shared_ptr<const unit::Unit>;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

rtsp::RtpPacket Packet(size_t payload_size, uint16_t seq = 1, uint8_t first = 0x41) {
  rtsp::RtpPacket pkt;
  pkt.payload_type = 96;
  pkt.marker = true;
  pkt.sequence_number = seq;
  pkt.timestamp = 9000u * seq;
  pkt.ssrc = 0xCAFE;
  pkt.payload.assign(payload_size, 0x11);
  if (payload_size > 0) pkt.payload[0] = first;
  return pkt;
}

// A Stream of one video media with one format.
struct OneFormat {
  explicit OneFormat(std::shared_ptr<format::Format> f, size_t queue_size = 512,
                     std::string media_type = "video")
      : format(f) {
    media = std::make_shared<rtsp::Media>();
    media->type = std::move(media_type);
    f->payload_type = 96;
    media->formats.push_back(std::move(f));
    stream.desc.title = "test";
    stream.desc.medias.push_back(media);
    stream.write_queue_size = queue_size;
    auto st = stream.Initialize();
    EXPECT_TRUE(st.has_value()) << st.error();
  }
  void Write(rtsp::RtpPacket pkt, int64_t pts = 0) {
    stream.WriteRTPPacket(media.get(), format.get(), std::move(pkt), kNow, pts);
  }

  std::shared_ptr<format::Format> format;
  std::shared_ptr<rtsp::Media> media;
  Stream stream;
};

// Collects what a reader's read function receives; optionally holds the first call until
// released.
class Collector {
 public:
  ReadFunc Func(bool block_first = false) {
    block_ = block_first;
    return [this](const UnitPtr& u) -> Status {
      std::unique_lock lock(mu_);
      units_.push_back(u);
      cv_.notify_all();
      if (block_) cv_.wait(lock, [&] { return released_; });
      if (fail_) return errors::New("boom");
      return OkStatus();
    };
  }
  void FailAlways() { fail_ = true; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return units_.size() >= n; });
  }
  std::vector<UnitPtr> Units() {
    std::lock_guard lock(mu_);
    return units_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UnitPtr> units_;
  bool block_ = false;
  bool released_ = false;
  std::atomic<bool> fail_{false};
};

// True when a line with tag and message shows up within timeout.
bool WaitForLine(const testing::LogCapture& log, std::string_view tag, std::string_view message,
                 std::chrono::milliseconds timeout = 2500ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log.Has(tag, message)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(StreamTest, WithoutReadersPacketsAreOnlyProcessedAndCounted) {
  OneFormat s(std::make_shared<format::Generic>());
  auto pkt = Packet(100);
  pkt.padding_size = 8;
  s.Write(pkt);
  EXPECT_EQ(s.stream.BytesReceived(), 112u);  // padding stripped
  EXPECT_EQ(s.stream.BytesSent(), 0u);
}

TEST(StreamTest, StartedReadersShareEveryUnitPausedOnesGetNothing) {
  OneFormat s(std::make_shared<format::Generic>());
  Collector a, b, paused;
  int ra = 0, rb = 0, rp = 0;
  s.stream.AddReader(&ra, s.media.get(), s.format.get(), a.Func());
  s.stream.AddReader(&rb, s.media.get(), s.format.get(), b.Func());
  s.stream.AddReader(&rp, s.media.get(), s.format.get(), paused.Func());
  s.stream.StartReader(&ra);
  s.stream.StartReader(&rb);
  EXPECT_EQ(s.stream.ReaderFormats(&rp), std::vector<const format::Format*>{s.format.get()});
  EXPECT_EQ(s.stream.ReaderFormats(&ra), std::vector<const format::Format*>{s.format.get()});

  for (uint16_t i = 1; i <= 3; ++i) s.Write(Packet(88, i), 100 * i);
  ASSERT_TRUE(a.WaitFor(3));
  ASSERT_TRUE(b.WaitFor(3));
  auto ua = a.Units(), ub = b.Units();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ua[i].get(), ub[i].get()) << "one unit object for all readers";
    EXPECT_EQ(ua[i]->GetPTS(), 100 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(ua[i]->GetNTP(), kNow);
    EXPECT_NE(dynamic_cast<const unit::Generic*>(ua[i].get()), nullptr);
  }
  s.stream.RemoveReader(&ra);
  s.stream.RemoveReader(&rb);
  EXPECT_TRUE(paused.Units().empty());
  EXPECT_EQ(s.stream.BytesReceived(), 300u);
  EXPECT_EQ(s.stream.BytesSent(), 600u);  // once per reader
  s.stream.RemoveReader(&rp);
  EXPECT_TRUE(s.stream.ReaderFormats(&rp).empty());
}

TEST(StreamTest, AFullRingDropsUnitsForThatReaderOnly) {
  testing::LogCapture log;
  OneFormat s(std::make_shared<format::Generic>(), 4);
  Collector slow, fast;
  int rs = 0, rf = 0;
  s.stream.AddReader(&rs, s.media.get(), s.format.get(), slow.Func(/*block_first=*/true));
  s.stream.AddReader(&rf, s.media.get(), s.format.get(), fast.Func());
  s.stream.StartReader(&rs);
  s.stream.StartReader(&rf);

  s.Write(Packet(10, 1));
  ASSERT_TRUE(slow.WaitFor(1));  // the slow reader is now busy with its first unit
  for (uint16_t i = 2; i <= 10; ++i) {
    s.Write(Packet(10, i));
    ASSERT_TRUE(fast.WaitFor(i)) << "the other reader must get every unit";
  }
  EXPECT_TRUE(WaitForLine(log, "stream_reader", "connection is too slow, discarding 5 frames"))
      << log.Dump();

  slow.Release();
  EXPECT_TRUE(slow.WaitFor(5));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.Units().size(), 5u);  // the first one and the 4 the ring held
  s.stream.RemoveReader(&rs);
  s.stream.RemoveReader(&rf);
}

TEST(StreamTest, AReadErrorEndsTheReaderAndIsOfferedOnce) {
  testing::LogCapture log;
  OneFormat s(std::make_shared<format::Generic>(), 4);
  Collector c;
  c.FailAlways();
  int r = 0;
  s.stream.AddReader(&r, s.media.get(), s.format.get(), c.Func());
  s.stream.StartReader(&r);
  auto errs = s.stream.ReaderError(&r);
  ASSERT_NE(errs, nullptr);

  s.Write(Packet(10, 1));
  Error err = errors::New("none");
  ASSERT_EQ(errs->ReceiveFor(&err, 2s), RecvStatus::kOk);
  EXPECT_EQ(err.message(), "boom");
  EXPECT_EQ(errs->ReceiveFor(&err, 100ms), RecvStatus::kClosed);

  // The ended reader stays registered: its ring fills up, then units are discarded.
  for (uint16_t i = 2; i <= 7; ++i) s.Write(Packet(10, i));
  EXPECT_TRUE(WaitForLine(log, "stream_reader", "connection is too slow, discarding 2 frames"))
      << log.Dump();
  EXPECT_EQ(c.Units().size(), 1u);

  s.stream.RemoveReader(&r);  // the owner took the error: returns at once
  EXPECT_EQ(s.stream.ReaderError(&r), nullptr);
}

TEST(StreamTest, RemoveReaderWaitsForTheRunningUnitAndDropsTheQueue) {
  OneFormat s(std::make_shared<format::Generic>());
  Collector c;
  int r = 0;
  s.stream.AddReader(&r, s.media.get(), s.format.get(), c.Func(/*block_first=*/true));
  s.stream.StartReader(&r);
  for (uint16_t i = 1; i <= 3; ++i) s.Write(Packet(10, i));
  ASSERT_TRUE(c.WaitFor(1));

  auto removed = std::async(std::launch::async, [&] { s.stream.RemoveReader(&r); });
  EXPECT_EQ(removed.wait_for(150ms), std::future_status::timeout)
      << "RemoveReader returned while the read function was still running";
  c.Release();
  EXPECT_EQ(removed.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(c.Units().size(), 1u) << "queued units must be dropped";
  EXPECT_EQ(s.stream.ReaderError(&r), nullptr);
}

TEST(StreamTest, WaitRunningReaderReturnsOnceAReaderWasStarted) {
  OneFormat s(std::make_shared<format::Generic>());
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
    EXPECT_FALSE(s.stream.WaitRunningReader(ctx));
    cancel();
  }
  int r = 0;
  s.stream.AddReader(&r, s.media.get(), s.format.get(), [](const UnitPtr&) { return OkStatus(); });
  s.stream.StartReader(&r);
  s.stream.RemoveReader(&r);
  auto waited = std::async(std::launch::async, [&] { s.stream.WaitRunningReader(); });
  EXPECT_EQ(waited.wait_for(1s), std::future_status::ready);
}

TEST(StreamTest, RefusedPacketsAreDroppedAndCounted) {
  testing::LogCapture log;
  OneFormat s(std::make_shared<format::Generic>());
  Collector c;
  int r = 0;
  s.stream.AddReader(&r, s.media.get(), s.format.get(), c.Func());
  s.stream.StartReader(&r);
  s.Write(Packet(1461));
  s.Write(Packet(1500));
  s.Write(Packet(1460));
  EXPECT_TRUE(c.WaitFor(1));
  EXPECT_TRUE(WaitForLine(log, "stream", "2 processing errors")) << log.Dump();
  EXPECT_EQ(c.Units().size(), 1u);
  EXPECT_EQ(s.stream.BytesReceived(), 1472u);
  s.stream.RemoveReader(&r);
}

// A re-packetising H.264 processor still collecting an access unit yields a unit without
// packets: it adds no bytes and still reaches the readers.
TEST(StreamTest, UnitsWithoutPacketsReachReaders) {
  OneFormat s(std::make_shared<format::H264>());
  Collector c;
  int r = 0;
  s.stream.AddReader(&r, s.media.get(), s.format.get(), c.Func());
  s.stream.StartReader(&r);
  auto start = Packet(1500, 1, 0x7C);  // FU-A start of an IDR, larger than the limit
  start.payload[1] = 0x85;
  start.marker = false;
  s.Write(start);
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_TRUE(c.Units()[0]->GetRTPPackets().empty());
  EXPECT_EQ(s.stream.BytesReceived(), 0u);
  s.stream.RemoveReader(&r);
}

// A video reader is woken at the end of a picture (the marker packet) or when its ring fills past
// a threshold, not for every packet of the picture; other medias wake it for every unit.
TEST(StreamTest, VideoReadersAreWokenPerPictureOrWhenTheRingFills) {
  struct Case {
    const char* name;
    const char* media_type;
    size_t queue_size;
    int packets_without_marker;
    bool delivered_before_marker;
  } cases[] = {
      {"video, part of a picture", "video", 512, 3, false},
      {"video, ring past its threshold", "video", 8, 4, true},
      {"audio, every unit", "audio", 512, 1, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OneFormat s(std::make_shared<format::Generic>(), tc.queue_size, tc.media_type);
    Collector c;
    int r = 0;
    s.stream.AddReader(&r, s.media.get(), s.format.get(), c.Func());
    s.stream.StartReader(&r);
    const auto n = static_cast<uint16_t>(tc.packets_without_marker);
    for (uint16_t i = 1; i <= n; ++i) {
      auto pkt = Packet(10, i);
      pkt.marker = false;
      s.Write(pkt);
    }
    if (tc.delivered_before_marker) {
      EXPECT_TRUE(c.WaitFor(n));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(c.Units().empty()) << "woken before the picture's end";
    }
    s.Write(Packet(10, n + 1));  // the picture's last packet
    ASSERT_TRUE(c.WaitFor(n + 1u));
    auto units = c.Units();
    for (uint16_t i = 0; i <= n; ++i) {
      EXPECT_EQ(units[i]->GetRTPPackets()[0].sequence_number, i + 1) << "order kept";
    }
    s.stream.RemoveReader(&r);
  }
}

// A served reader runs its read functions on its owner's thread, and ends as a reader thread
// would: on a read error, on its removal, and (its own) when the owner's context ends.
TEST(StreamTest, AServedReaderReadsOnItsOwnersThreadUntilItEnds) {
  OneFormat s(std::make_shared<format::Generic>());
  int r = 0;
  std::atomic<std::thread::id> read_on;
  std::atomic<int> reads = 0;
  s.stream.AddReader(&r, s.media.get(), s.format.get(), [&](const UnitPtr& u) -> Status {
    read_on = std::this_thread::get_id();
    ++reads;
    if (u->GetRTPPackets()[0].sequence_number == 3) return errors::New("boom");
    return OkStatus();
  });
  s.stream.StartServedReader(&r);
  for (uint16_t i = 1; i <= 3; ++i) s.Write(Packet(10, i));  // queued before it is served
  Error end = s.stream.ServeReader(&r, Context::Background());
  EXPECT_EQ(end.message(), "boom");
  EXPECT_EQ(read_on.load(), std::this_thread::get_id());
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(s.stream.BytesSent(), 66u);  // three packets of 12 + 10 bytes
  Error offered = errors::New("none");
  EXPECT_EQ(s.stream.ReaderError(&r)->ReceiveFor(&offered, 1s), RecvStatus::kOk);
  EXPECT_EQ(offered.message(), "boom");
  EXPECT_TRUE(errors::Is(s.stream.ServeReader(&r, Context::Background()), ErrTerminated))
      << "served once";
  s.stream.RemoveReader(&r);

  // The owner's context ends it; the reader stays registered until removed.
  int c = 0;
  s.stream.AddReader(&c, s.media.get(), s.format.get(), [](const UnitPtr&) { return OkStatus(); });
  s.stream.StartServedReader(&c);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto served = std::async(std::launch::async, [&] { return s.stream.ServeReader(&c, ctx); });
  EXPECT_EQ(served.wait_for(100ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(served.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(served.get(), ErrTerminated));
  EXPECT_NE(s.stream.ReaderError(&c), nullptr);
  s.stream.RemoveReader(&c);

  // Removal ends a reader being served, and does not wait for one nobody serves.
  int d = 0, e = 0;
  for (int* reader : {&d, &e}) {
    s.stream.AddReader(reader, s.media.get(), s.format.get(),
                       [](const UnitPtr&) { return OkStatus(); });
    s.stream.StartServedReader(reader);
  }
  auto serving = std::async(std::launch::async,
                            [&] { return s.stream.ServeReader(&d, Context::Background()); });
  std::this_thread::sleep_for(50ms);
  s.stream.RemoveReader(&d);
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(serving.get(), ErrTerminated));
  auto removed = std::async(std::launch::async, [&] { s.stream.RemoveReader(&e); });
  EXPECT_EQ(removed.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(s.stream.ServeReader(&e, Context::Background()), ErrTerminated));
}

// An H.264 Stream that keeps its units since the latest key frame, written one NAL unit a
// picture.
struct KeyFrameStream {
  explicit KeyFrameStream(size_t key_frame_bytes) {
    media = std::make_shared<rtsp::Media>();
    media->type = "video";
    format = std::make_shared<format::H264>();
    format->payload_type = 96;
    media->formats.push_back(format);
    stream.desc.medias.push_back(media);
    stream.key_frame_bytes = key_frame_bytes;
    auto st = stream.Initialize();
    EXPECT_TRUE(st.has_value()) << st.error();
  }
  // One picture of the NAL unit header byte (0x65: IDR, 0x41: non-IDR), size bytes long.
  void Picture(uint8_t header, size_t size = 20) {
    ++seq;
    auto pkt = Packet(size, seq, header);
    pkt.timestamp = 3600u * seq;
    stream.WriteRTPPacket(media.get(), format.get(), std::move(pkt), kNow, 3600 * seq);
  }
  std::shared_ptr<format::Format> format;
  std::shared_ptr<rtsp::Media> media;
  Stream stream;
  uint16_t seq = 0;
};

// The first NAL unit header byte of an H.264 unit's access unit.
uint8_t FirstNALU(const UnitPtr& u) {
  const auto* h264 = dynamic_cast<const unit::H264*>(u.get());
  if (h264 == nullptr || h264->au.empty() || h264->au[0].empty()) return 0;
  return h264->au[0][0];
}

// A reader that asks to start at the key frame gets the pictures since the latest key frame the
// stream kept, from that key frame on, before the live ones; a reader that does not ask starts
// with the live ones.
TEST(StreamTest, AReaderMayStartAtTheKeptKeyFrame) {
  KeyFrameStream s(1 << 20);
  s.Picture(0x41);  // before any key frame: not kept
  s.Picture(0x65);  // an older picture group
  s.Picture(0x41);
  s.Picture(0x65);  // the latest key frame
  s.Picture(0x41, 30);
  s.Picture(0x41, 40);

  Collector live;
  std::mutex mu;
  std::vector<std::pair<UnitPtr, KeptUnit>> kept;
  int starter = 0;
  int other = 0;
  Collector other_live;
  s.stream.AddReader(&starter, s.media.get(), s.format.get(), live.Func(),
                     [&](const UnitPtr& u, const KeptUnit& place) -> Status {
                       std::lock_guard lock(mu);
                       kept.emplace_back(u, place);
                       return OkStatus();
                     });
  s.stream.AddReader(&other, s.media.get(), s.format.get(), other_live.Func());
  s.stream.StartReader(&starter);
  s.stream.StartReader(&other);
  s.Picture(0x41, 50);  // live
  ASSERT_TRUE(live.WaitFor(1));
  ASSERT_TRUE(other_live.WaitFor(1));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), 3u);
    const int64_t newest = kept.back().first->GetPTS();
    EXPECT_EQ(newest, 3600 * 6);
    for (size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(kept[i].second.index, i);
      EXPECT_EQ(kept[i].second.count, 3u);
      EXPECT_EQ(kept[i].second.newest_pts, newest);
      EXPECT_EQ(kept[i].first->GetPTS(), 3600 * int64_t(4 + i));
    }
    // The first is the kept key frame, not the camera's next one.
    EXPECT_EQ(FirstNALU(kept[0].first), 0x65);
    EXPECT_EQ(FirstNALU(kept[1].first), 0x41);
  }
  // The live units follow, once each: the last kept one is not handed again.
  ASSERT_EQ(live.Units().size(), 1u);
  EXPECT_EQ(live.Units()[0]->GetPTS(), 3600 * 7);
  ASSERT_EQ(other_live.Units().size(), 1u);
  EXPECT_EQ(other_live.Units()[0]->GetPTS(), 3600 * 7);
  s.stream.RemoveReader(&starter);
  s.stream.RemoveReader(&other);
}

// A picture group larger than the bound is not kept, and a reader then starts with the live
// units; the next key frame is kept again. A stream that keeps nothing hands nothing.
TEST(StreamTest, APictureGroupBeyondTheBoundIsNotKept) {
  struct Case {
    const char* name;
    size_t bound;
    std::vector<std::pair<uint8_t, size_t>> pictures;  // header, size
    size_t want_kept;
  };
  const Case cases[] = {
      {"within the bound", 100, {{0x65, 40}, {0x41, 40}}, 2},
      {"beyond it", 100, {{0x65, 40}, {0x41, 40}, {0x41, 40}}, 0},
      {"beyond it, then a new key frame", 100, {{0x65, 60}, {0x41, 60}, {0x65, 30}}, 1},
      {"nothing kept", 0, {{0x65, 40}, {0x41, 40}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFrameStream s(c.bound);
    for (const auto& [header, size] : c.pictures) s.Picture(header, size);
    Collector live;
    std::atomic<size_t> kept{0};
    int reader = 0;
    s.stream.AddReader(&reader, s.media.get(), s.format.get(), live.Func(),
                       [&](const UnitPtr&, const KeptUnit&) -> Status {
                         ++kept;
                         return OkStatus();
                       });
    s.stream.StartReader(&reader);
    s.Picture(0x41);
    ASSERT_TRUE(live.WaitFor(1));
    EXPECT_EQ(kept.load(), c.want_kept);
    s.stream.RemoveReader(&reader);
  }
}

TEST(StreamTest, InitializeRefusesAQueueSizeThatIsNotAPowerOfTwo) {
  Stream s;
  s.write_queue_size = 500;
  EXPECT_FALSE(s.Initialize().has_value());
}

// A client stand-in that hands packets to the registered callbacks.
class FakeClient : public rtsp::Client {
 public:
  Result<rtsp::Response> Options(const platform::url::URL&) override { return Unsupported(); }
  Result<rtsp::Description> Describe(const platform::url::URL&) override { return Unsupported(); }
  Result<rtsp::Response> Setup(const std::string&, const rtsp::Media*) override {
    return Unsupported();
  }
  Result<rtsp::Response> Play(std::optional<std::string>) override { return Unsupported(); }
  Result<rtsp::Response> Announce(const platform::url::URL&, const rtsp::Description&) override {
    return Unsupported();
  }
  Result<rtsp::Response> Record() override { return Unsupported(); }
  Status WritePacketRTP(const rtsp::Media*, const rtsp::RtpPacket&) override {
    return Unsupported();
  }
  void OnPacketRTP(const rtsp::Media* media, const format::Format* format,
                   PacketCallback cb) override {
    callbacks[{media, format}] = std::move(cb);
  }
  Error Wait() override { return rtsp::ErrClientTerminated; }
  void Close() override {}

  std::map<std::pair<const rtsp::Media*, const format::Format*>, PacketCallback> callbacks;

 private:
  static Error Unsupported() { return errors::New("not supported by the fake"); }
};

TEST(StreamTest, BindRTSPSourceWritesPacketsWithTheirPTS) {
  OneFormat s(std::make_shared<format::Generic>());
  auto second = std::make_shared<format::Generic>();
  second->payload_type = 97;
  // A second format on the same media, added before Initialize of a fresh stream.
  Stream stream;
  auto media = std::make_shared<rtsp::Media>(*s.media);
  media->formats.push_back(second);
  stream.desc.medias.push_back(media);
  ASSERT_TRUE(stream.Initialize().has_value());

  FakeClient client;
  BindRTSPSource(client, stream.desc.medias, stream);
  ASSERT_EQ(client.callbacks.size(), 2u);

  Collector c;
  int r = 0;
  stream.AddReader(&r, media.get(), second.get(), c.Func());
  stream.StartReader(&r);
  auto before = std::chrono::system_clock::now();
  auto& cb = client.callbacks.at({media.get(), second.get()});
  auto no_pts = Packet(20, 1);
  cb(no_pts, std::nullopt);  // dropped: no time line
  auto pkt = Packet(20, 2);
  cb(pkt, 2 * 18000);
  ASSERT_TRUE(c.WaitFor(1));
  std::this_thread::sleep_for(20ms);
  auto units = c.Units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]->GetPTS(), 2 * 18000);
  EXPECT_GE(units[0]->GetNTP(), before);
  ASSERT_EQ(units[0]->GetRTPPackets().size(), 1u);
  EXPECT_EQ(units[0]->GetRTPPackets()[0].sequence_number, 2);
  stream.RemoveReader(&r);
}

}  // namespace
}  // namespace tamblo::streaming
