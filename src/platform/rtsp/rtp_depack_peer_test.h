// Test support for the depacketiser tests: hand-built RTP packets, a runner of packet sequences
// with the outcome expected of each, and GStreamer payloaders run as real peers that send their
// RTP packets to a UDP socket of ours on 127.0.0.1. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process/process.h"
#include "platform/rtsp/rtp.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp::depack_test {

using Bytes = std::vector<uint8_t>;

inline RtpPacket MakePacket(uint16_t seq, bool marker, Bytes payload, uint32_t timestamp = 0) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence_number = seq;
  p.timestamp = timestamp;
  p.marker = marker;
  p.payload = std::move(payload);
  return p;
}

// What decoding one packet gives: what it completes (frame, access unit, temporal unit), one of
// the two sentinels, or some other error.
enum Outcome { kFrame, kMore, kNonStarting, kError };

template <class T>
Outcome Classify(const Result<T>& r) {
  if (r) return kFrame;
  if (errors::Is(r.error(), ErrMorePacketsNeeded)) return kMore;
  if (errors::Is(r.error(), ErrNonStartingPacketAndNoPrevious)) return kNonStarting;
  return kError;
}

// One packet of a sequence and what decoding it must give; out is what it completes (kFrame).
// Out is the decoder's result: Bytes or std::vector<Bytes>.
template <class Out>
struct Step {
  uint16_t seq;
  bool marker;
  Bytes payload;
  Outcome want;
  Out out;  // empty when not given
  uint32_t ts = 0;
};

template <class Out>
struct Sequence {
  const char* name;
  std::vector<Step<Out>> steps;
};

// Feeds the steps' packets to decoder in order and checks each outcome.
template <class Decoder, class Out>
void RunSteps(Decoder& decoder, const std::vector<Step<Out>>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step<Out>& st = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " (sequence number " << st.seq << ")");
    auto r = decoder.Decode(MakePacket(st.seq, st.marker, st.payload, st.ts));
    EXPECT_EQ(Classify(r), st.want);
    if (r && st.want == kFrame) {
      EXPECT_EQ(*r, st.out);
    }
  }
}

// Runs each sequence on a decoder of its own, just initialised.
template <class Decoder, class Out, size_t N>
void RunSequences(const Sequence<Out> (&sequences)[N]) {
  for (const Sequence<Out>& c : sequences) {
    SCOPED_TRACE(c.name);
    Decoder decoder;
    ASSERT_TRUE(decoder.Init().has_value());
    RunSteps(decoder, c.steps);
  }
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds every packet to decoder and returns what it completed, in order; the two sentinels are
// skipped, any other error ends the run.
template <class Decoder>
Result<std::vector<Bytes>> DecodeAll(Decoder& decoder, const std::vector<RtpPacket>& packets) {
  std::vector<Bytes> out;
  for (const RtpPacket& p : packets) {
    auto got = decoder.Decode(p);
    if (!got) {
      if (errors::Is(got.error(), ErrMorePacketsNeeded) ||
          errors::Is(got.error(), ErrNonStartingPacketAndNoPrevious)) {
        continue;
      }
      return errors::Errorf("packet {}: {}", p.sequence_number, got.error());
    }
    if constexpr (std::is_same_v<std::decay_t<decltype(*got)>, Bytes>) {
      out.push_back(std::move(*got));
    } else {
      for (Bytes& unit : *got) out.push_back(std::move(unit));
    }
  }
  return out;
}

inline Bytes Join(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) out.insert(out.end(), u.begin(), u.end());
  return out;
}

inline Bytes FileBytes(const std::string& path) {
  std::string s = testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// True when gst-launch-1.0 and every named element are installed.
inline bool HaveGstreamer(const std::vector<std::string>& elements) {
  if (!process::LookPath("gst-launch-1.0")) return false;
  for (const std::string& e : elements) {
    auto out = process::Run({"gst-inspect-1.0", "--exists", e}, std::chrono::seconds(20));
    if (!out || !out->status.Success()) return false;
  }
  return true;
}

// `<source> ! tee name=t t. ! queue ! <sink> location=<location> t. ! queue ! <rest>`: the
// stream that source makes is written to location (a file, or files with multifilesink) as well
// as given to rest.
inline std::vector<std::string> TeePipeline(std::vector<std::string> source,
                                            const std::string& location,
                                            const std::vector<std::string>& rest,
                                            const std::string& sink = "filesink") {
  for (std::string s : {"!", "tee", "name=t", "t.", "!", "queue", "!"}) source.push_back(s);
  source.push_back(sink);
  source.push_back("location=" + location);
  for (std::string s : {"t.", "!", "queue", "!"}) source.push_back(s);
  source.insert(source.end(), rest.begin(), rest.end());
  return source;
}

// Runs `gst-launch-1.0 <pipeline> ! udpsink sync=false host=127.0.0.1 port=<ours>` to its end (at
// most 60 s) and returns the RTP packets received, in order.
inline Result<std::vector<RtpPacket>> RunPayloader(const std::vector<std::string>& pipeline) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::New("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The payloaders send unpaced (some encoders' timestamps would stall a paced sink), so the
  // socket buffer holds a whole test stream.
  int rcvbuf = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::New("bind failed");
  }

  process::Options opts;
  opts.argv = {"gst-launch-1.0", "-q"};
  opts.argv.insert(opts.argv.end(), pipeline.begin(), pipeline.end());
  for (std::string s : {"!", "udpsink", "sync=false", "host=127.0.0.1"}) opts.argv.push_back(s);
  opts.argv.push_back("port=" + std::to_string(ntohs(addr.sin_port)));
  TAMBLO_ASSIGN_OR_RETURN(auto child, process::Start(opts));

  std::vector<RtpPacket> packets;
  std::vector<uint8_t> buf(65536);
  auto drain = [&]() -> Status {
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) return OkStatus();
      TAMBLO_ASSIGN_OR_RETURN(auto pkt,
                              RtpPacket::Parse(std::span(buf.data(), static_cast<size_t>(n))));
      packets.push_back(std::move(pkt));
    }
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 20);
    TAMBLO_RETURN_IF_ERROR(drain());
    TAMBLO_ASSIGN_OR_RETURN(auto status, child.WaitFor(std::chrono::milliseconds(0)));
    if (status) {
      TAMBLO_RETURN_IF_ERROR(drain());
      if (!status->Success()) {
        return errors::Errorf("gst-launch-1.0 ended with {}", status->String());
      }
      return packets;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      (void)child.Kill();
      return errors::New("gst-launch-1.0 did not end in time");
    }
  }
}

// Runs the payloader pipeline (RunPayloader) and decodes its packets with decoder (DecodeAll);
// decoded is what it completed. Call it in ASSERT_NO_FATAL_FAILURE.
template <class Decoder>
void PayloadAndDecode(Decoder& decoder, const std::vector<std::string>& pipeline,
                      std::vector<Bytes>& decoded) {
  auto packets = RunPayloader(pipeline);
  ASSERT_TRUE(packets.has_value()) << packets.error();
  auto frames = DecodeAll(decoder, *packets);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  decoded = std::move(*frames);
}

}  // namespace tamblo::platform::rtsp::depack_test
