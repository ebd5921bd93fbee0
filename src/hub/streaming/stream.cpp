#include "hub/streaming/stream.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

#include "base/task.h"
#include "hub/logger/logger.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"

namespace tamblo::streaming {

namespace rtsp = platform::rtsp;
namespace codecs = platform::codecs;

namespace {

// One delivery job: the unit, its size and the reader's read function; for a unit the format
// kept, the reader's kept function and where the unit stands among those kept.
struct Job {
  std::shared_ptr<const unit::Unit> unit;  // null: the slot is free
  uint64_t size = 0;
  std::shared_ptr<const ReadFunc> read;
  std::shared_ptr<const KeptFunc> kept;
  KeptUnit place;
};

// A reader's ring: a fixed number of slots (a power of two), a read and a write index. Push
// never blocks and fails when the slot at the write index is still occupied (the ring holds
// `size` jobs); Pull waits for the slot at the read index; Close drops every queued job and
// wakes the puller.
//
// Queued jobs become ready for the puller together: when a job that ends a picture (`wake`) is
// pushed, or once the ring holds `wake_threshold` jobs. So the packets of one picture cost the
// puller one wake, and only when it waits: a busy puller is never signalled, it takes what is
// ready before it waits again.
class Ring {
 public:
  explicit Ring(size_t size)
      : slots_(size), mask_(size - 1), wake_threshold_(std::clamp<size_t>(size / 2, 1, 32)) {}

  bool Push(const std::shared_ptr<const unit::Unit>& u, uint64_t size,
            const std::shared_ptr<const ReadFunc>& read, bool wake,
            const std::shared_ptr<const KeptFunc>& kept = nullptr, KeptUnit place = {}) {
    bool notify = false;
    {
      MutexLock lock(mu_);
      Job& slot = slots_[write_];
      if (closed_ || slot.unit) return false;
      slot.unit = u;
      slot.size = size;
      slot.read = read;
      slot.kept = kept;
      slot.place = place;
      write_ = (write_ + 1) & mask_;
      ++queued_;
      if (wake || queued_ >= wake_threshold_) {
        ready_ = queued_;
        notify = waiting_;
        waiting_ = false;  // one signal until the puller waits again
      }
    }
    if (notify) cv_.notify_one();
    return true;
  }

  // The next job; nullopt once the ring is closed.
  std::optional<Job> Pull() {
    MutexLock lock(mu_);
    while (!closed_ && !interrupted_ && ready_ == 0) {
      waiting_ = true;
      mu_.Wait(cv_);
    }
    waiting_ = false;
    if (closed_ || interrupted_) return std::nullopt;
    Job job = std::move(slots_[read_]);
    slots_[read_] = Job{};
    read_ = (read_ + 1) & mask_;
    --queued_;
    --ready_;
    return job;
  }

  // Makes Pull return nullopt from now on while the ring keeps its jobs and takes new ones.
  void Interrupt() {
    {
      MutexLock lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

  void Close() {
    std::vector<Job> dropped;  // released outside the lock
    {
      MutexLock lock(mu_);
      closed_ = true;
      queued_ = 0;
      ready_ = 0;
      dropped.swap(slots_);
      slots_.resize(dropped.size());
    }
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> slots_ GUARDED_BY(mu_);
  const size_t mask_;
  const size_t wake_threshold_;
  size_t read_ GUARDED_BY(mu_) = 0;
  size_t write_ GUARDED_BY(mu_) = 0;
  size_t queued_ GUARDED_BY(mu_) = 0;     // jobs in the ring
  size_t ready_ GUARDED_BY(mu_) = 0;      // of those, the first ones the puller may take
  bool waiting_ GUARDED_BY(mu_) = false;  // the puller waits on cv_
  bool interrupted_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

bool IsPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The bytes of the unit's RTP packets.
uint64_t PacketBytes(const unit::Unit& u) {
  uint64_t size = 0;
  for (const auto& pkt : u.GetRTPPackets()) size += pkt.MarshalSize();
  return size;
}

// The NAL units of an H.264 or H.265 unit, and whether they hold a key frame; none for a unit
// of another codec or one that completed no access unit.
std::optional<std::pair<const std::vector<unit::Bytes>*, bool>> AccessUnit(const unit::Unit& u) {
  if (const auto* h264 = dynamic_cast<const unit::H264*>(&u); h264 != nullptr) {
    if (h264->au.empty()) return std::nullopt;
    return std::make_pair(&h264->au, codecs::h264::ContainsRandomAccess(h264->au));
  }
  if (const auto* h265 = dynamic_cast<const unit::H265*>(&u); h265 != nullptr) {
    if (h265->au.empty()) return std::nullopt;
    return std::make_pair(&h265->au, codecs::h265::ContainsRandomAccess(h265->au));
  }
  return std::nullopt;
}

}  // namespace

struct Stream::StreamReader {
  explicit StreamReader(size_t queue_size) : ring(queue_size) {}

  // Who drains the ring of a served reader (StartServedReader).
  enum class Serving { kNone, kNotYet, kRunning, kDone };

  Ring ring;
  bool started = false;                             // set by StartReader and StartServedReader
  std::unique_ptr<CounterDumper> discarded_frames;  // made when the reader starts
  std::shared_ptr<ReaderErrorQueue> err = std::make_shared<ReaderErrorQueue>(1);
  Task task;  // drains the ring once started by StartReader
  Mutex serving_mu;
  Serving serving GUARDED_BY(serving_mu) = Serving::kNone;
};

Stream::Stream() = default;

Stream::~Stream() {
  Close();
  WriterLock lock(mutex_);
  for (auto& [id, reader] : stream_readers_) StopReader(*reader);
  stream_readers_.clear();
}

Status Stream::Initialize() {
  if (!IsPowerOfTwo(write_queue_size)) {
    return errors::Errorf("write queue size {} is not a power of two", write_queue_size);
  }
  processing_errors_.OnReport = [](uint64_t n) {
    logger::Warning("stream", "{} processing errors", n);
  };
  processing_errors_.Start();

  for (const auto& media : desc.medias) {
    auto sm = std::make_unique<StreamMedia>();
    sm->media = media.get();
    sm->video = media->type == "video";
    for (const auto& format : media->formats) {
      auto proc = formatprocessor::New(udp_max_payload_size, format, generate_rtp_packets);
      if (!proc) {
        processing_errors_.Stop();
        return proc.error();
      }
      auto sf = std::make_unique<StreamFormat>();
      sf->format = format.get();
      sf->proc = std::move(*proc);
      const auto codec = format->codec();
      if (key_frame_bytes > 0 &&
          (codec == rtsp::format::Codec::kH264 || codec == rtsp::format::Codec::kH265)) {
        sf->kept = std::make_unique<KeptUnits>();
      }
      sm->formats.emplace(format.get(), std::move(sf));
    }
    stream_medias_.emplace(media.get(), std::move(sm));
  }
  return OkStatus();
}

void Stream::Close() {
  processing_errors_.Stop();
  WriterLock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (rtsp_stream_) rtsp_stream_->Close();
  if (rtsps_stream_) rtsps_stream_->Close();
}

Stream::StreamMedia* Stream::FindMedia(const rtsp::Media* media) const {
  auto it = stream_medias_.find(media);
  return it == stream_medias_.end() ? nullptr : it->second.get();
}

Stream::StreamFormat* Stream::FindFormat(const rtsp::Media* media,
                                         const rtsp::format::Format* format) const {
  StreamMedia* sm = FindMedia(media);
  if (sm == nullptr) return nullptr;
  auto it = sm->formats.find(format);
  return it == sm->formats.end() ? nullptr : it->second.get();
}

void Stream::WriteRTPPacket(const rtsp::Media* media, const rtsp::format::Format* format,
                            rtsp::RtpPacket pkt, unit::NTPTime ntp, int64_t pts) {
  StreamMedia* sm = FindMedia(media);
  StreamFormat* sf = FindFormat(media, format);
  if (sf == nullptr) return;

  ReaderLock lock(mutex_);
  // A format that keeps its units since the latest key frame needs them decoded.
  const bool has_readers =
      !sf->paused_readers.empty() || !sf->running_readers.empty() || sf->kept != nullptr;
  DeliverProcessed(*sm, *sf, sf->proc->ProcessRTPPacket(std::move(pkt), ntp, pts, has_readers));
}

void Stream::WriteRTPPacketFrom(const rtsp::Media* media, const rtsp::format::Format* format,
                                const rtsp::RtpPacket& pkt, unit::NTPTime ntp, int64_t pts) {
  StreamMedia* sm = FindMedia(media);
  StreamFormat* sf = FindFormat(media, format);
  if (sf == nullptr) return;

  ReaderLock lock(mutex_);
  // A format that keeps its units since the latest key frame needs them decoded.
  const bool has_readers =
      !sf->paused_readers.empty() || !sf->running_readers.empty() || sf->kept != nullptr;
  DeliverProcessed(*sm, *sf, sf->proc->ProcessRTPPacketFrom(pkt, ntp, pts, has_readers));
}

void Stream::DeliverProcessed(const StreamMedia& sm, const StreamFormat& sf,
                              Result<std::shared_ptr<unit::Unit>> u) {
  if (!u) {
    processing_errors_.Increase();
    return;
  }
  Deliver(sm, sf, std::move(*u));
}

void Stream::WriteUnit(const rtsp::Media* media, const rtsp::format::Format* format,
                       std::shared_ptr<unit::Unit> u) {
  StreamMedia* sm = FindMedia(media);
  StreamFormat* sf = FindFormat(media, format);
  if (sf == nullptr || !u) return;

  ReaderLock lock(mutex_);
  if (auto st = sf->proc->ProcessUnit(*u); !st) {
    processing_errors_.Increase();
    return;
  }
  Deliver(*sm, *sf, std::move(u));
}

void Stream::Keep(const StreamFormat& sf, const std::shared_ptr<const unit::Unit>& u) const {
  auto au = AccessUnit(*u);
  if (!au) return;
  uint64_t bytes = 0;
  for (const auto& nalu : *au->first) bytes += nalu.size();
  std::vector<std::shared_ptr<const unit::Unit>> dropped;  // released outside the lock
  MutexLock lock(sf.kept->mu);
  if (au->second) {
    dropped.swap(sf.kept->units);
    sf.kept->bytes = 0;
  } else if (sf.kept->units.empty()) {
    return;  // no key frame to start at yet
  }
  sf.kept->units.push_back(u);
  sf.kept->bytes += bytes;
  if (sf.kept->bytes > key_frame_bytes || sf.kept->units.size() > write_queue_size / 2) {
    // Too long a picture group to hand a reader at once: none until the next key frame.
    dropped.insert(dropped.end(), sf.kept->units.begin(), sf.kept->units.end());
    sf.kept->units.clear();
    sf.kept->bytes = 0;
  }
}

void Stream::Deliver(const StreamMedia& sm, const StreamFormat& sf,
                     std::shared_ptr<const unit::Unit> u) {
  const auto& pkts = u->GetRTPPackets();
  const uint64_t size = PacketBytes(*u);
  bytes_received_.fetch_add(size, std::memory_order_relaxed);
  if (sf.kept) Keep(sf, u);

  for (auto* server_stream : {rtsp_stream_.get(), rtsps_stream_.get()}) {
    if (server_stream == nullptr) continue;
    for (const auto& pkt : pkts) {
      (void)server_stream->WritePacketRTP(sm.media, pkt, u->GetNTP());  // errors are ignored
    }
  }

  // A video picture's packets wake a reader once, with its last (marked) packet; a unit
  // without packets is still collecting one and is handed on at once, like any other media's.
  const bool wake = !sm.video || pkts.empty() || pkts.back().marker;
  for (const ReaderEntry& entry : sf.running_readers) {
    if (!entry.reader->ring.Push(u, size, entry.read, wake)) {
      entry.reader->discarded_frames->Increase();
    }
  }
}

void Stream::AddReader(Reader reader, const rtsp::Media* media, const rtsp::format::Format* format,
                       ReadFunc read, KeptFunc kept) {
  StreamFormat* sf = FindFormat(media, format);
  if (sf == nullptr) return;

  WriterLock lock(mutex_);
  auto& r = stream_readers_[reader];
  if (!r) r = std::make_unique<StreamReader>(write_queue_size);
  auto fn = std::make_shared<const ReadFunc>(std::move(read));
  std::shared_ptr<const KeptFunc> kept_fn;
  if (kept) kept_fn = std::make_shared<const KeptFunc>(std::move(kept));
  for (ReaderEntry& entry : sf->paused_readers) {
    if (entry.reader == r.get()) {
      entry.read = std::move(fn);
      entry.kept = std::move(kept_fn);
      return;
    }
  }
  sf->paused_readers.push_back(ReaderEntry{r.get(), std::move(fn), std::move(kept_fn)});
}

void Stream::StartReader(Reader reader) {
  WriterLock lock(mutex_);
  auto it = stream_readers_.find(reader);
  if (it == stream_readers_.end() || it->second->started) return;
  StreamReader* r = it->second.get();
  r->task = Task::Start("stream_reader", Context::Background(),
                        [this, r](const Context&) { Offer(*r, Drain(*r)); });
  RunReaderLocked(r);
}

void Stream::StartServedReader(Reader reader) {
  WriterLock lock(mutex_);
  auto it = stream_readers_.find(reader);
  if (it == stream_readers_.end() || it->second->started) return;
  StreamReader* r = it->second.get();
  {
    MutexLock serving(r->serving_mu);
    r->serving = StreamReader::Serving::kNotYet;
  }
  RunReaderLocked(r);
}

Error Stream::ServeReader(Reader reader, const Context& ctx) {
  StreamReader* r = nullptr;
  {
    // Marked running under the lock: RemoveReader, which needs it exclusively, then waits for
    // the end of this call before it frees the reader.
    ReaderLock lock(mutex_);
    auto it = stream_readers_.find(reader);
    if (it == stream_readers_.end()) return ErrTerminated;
    MutexLock serving(it->second->serving_mu);
    if (it->second->serving != StreamReader::Serving::kNotYet) return ErrTerminated;
    it->second->serving = StreamReader::Serving::kRunning;
    r = it->second.get();
  }
  auto interrupt = ctx.OnDone([r] { r->ring.Interrupt(); });
  Error end = Drain(*r);
  interrupt.Reset();  // waits for a running Interrupt: r is not used after the error is offered
  Offer(*r, end);
  return end;
}

Error Stream::Drain(StreamReader& r) {
  while (auto job = r.ring.Pull()) {
    bytes_sent_.fetch_add(job->size, std::memory_order_relaxed);
    auto st = job->kept ? (*job->kept)(job->unit, job->place) : (*job->read)(job->unit);
    if (!st) return st.error();
  }
  return ErrTerminated;
}

void Stream::Offer(StreamReader& r, const Error& end) {
  r.err->TrySend(end);
  r.err->Close();
}

void Stream::RunReaderLocked(StreamReader* r) {
  r->started = true;
  r->discarded_frames = std::make_unique<CounterDumper>();
  r->discarded_frames->OnReport = [](uint64_t n) {
    logger::Warning("stream_reader", "connection is too slow, discarding {} frames", n);
  };
  r->discarded_frames->Start();

  for (auto& [media, sm] : stream_medias_) {
    for (auto& [format, sf] : sm->formats) {
      auto& paused = sf->paused_readers;
      auto entry = std::find_if(paused.begin(), paused.end(),
                                [&](const ReaderEntry& e) { return e.reader == r; });
      if (entry == paused.end()) continue;
      if (entry->kept && sf->kept) {
        // Queued before any live unit: writers wait for the exclusive lock held here.
        MutexLock kept_lock(sf->kept->mu);
        const auto& units = sf->kept->units;
        const int64_t newest = units.empty() ? 0 : units.back()->GetPTS();
        for (size_t i = 0; i < units.size(); ++i) {
          const KeptUnit place{.index = i, .count = units.size(), .newest_pts = newest};
          if (!r->ring.Push(units[i], PacketBytes(*units[i]), entry->read,
                            /*wake=*/i + 1 == units.size(), entry->kept, place)) {
            r->discarded_frames->Increase();
          }
        }
      }
      sf->running_readers.push_back(std::move(*entry));
      paused.erase(entry);
    }
  }
  reader_running_.Set();
}

void Stream::RemoveReader(Reader reader) {
  WriterLock lock(mutex_);
  auto it = stream_readers_.find(reader);
  if (it == stream_readers_.end()) return;
  std::unique_ptr<StreamReader> r = std::move(it->second);
  stream_readers_.erase(it);

  auto is_reader = [&](const ReaderEntry& e) { return e.reader == r.get(); };
  for (auto& [media, sm] : stream_medias_) {
    for (auto& [format, sf] : sm->formats) {
      std::erase_if(sf->paused_readers, is_reader);
      std::erase_if(sf->running_readers, is_reader);
    }
  }
  StopReader(*r);
}

void Stream::StopReader(StreamReader& r) {
  r.ring.Close();
  if (!r.started) return;
  r.discarded_frames->Stop();
  {
    MutexLock serving(r.serving_mu);
    // A served reader nobody serves has no error to wait for.
    if (r.serving == StreamReader::Serving::kNotYet) {
      r.serving = StreamReader::Serving::kDone;
      r.err->Close();
    }
  }
  (void)r.err->Receive();  // the task's error, or at once when the owner already took it
  r.task.Join();
}

std::shared_ptr<ReaderErrorQueue> Stream::ReaderError(Reader reader) const {
  ReaderLock lock(mutex_);
  auto it = stream_readers_.find(reader);
  return it == stream_readers_.end() ? nullptr : it->second->err;
}

std::vector<const rtsp::format::Format*> Stream::ReaderFormats(Reader reader) const {
  ReaderLock lock(mutex_);
  std::vector<const rtsp::format::Format*> out;
  auto it = stream_readers_.find(reader);
  if (it == stream_readers_.end()) return out;
  const StreamReader* r = it->second.get();
  auto is_reader = [&](const ReaderEntry& e) { return e.reader == r; };
  for (const auto& [media, sm] : stream_medias_) {
    for (const auto& [format, sf] : sm->formats) {
      if (std::ranges::any_of(sf->paused_readers, is_reader) ||
          std::ranges::any_of(sf->running_readers, is_reader)) {
        out.push_back(format);
      }
    }
  }
  return out;
}

void Stream::WaitRunningReader() const { reader_running_.Wait(); }

bool Stream::WaitRunningReader(const Context& ctx) const { return reader_running_.Wait(ctx); }

std::shared_ptr<rtsp::ServerStream> Stream::ServerStreamFor(bool secure, rtsp::Server& server) {
  WriterLock lock(mutex_);
  std::shared_ptr<rtsp::ServerStream>& slot = secure ? rtsps_stream_ : rtsp_stream_;
  if (!slot) {
    slot = rtsp::ServerStream::New(server, desc);
    // A stream asked for after Close serves nothing: no unit will reach it.
    if (slot && closed_) slot->Close();
  }
  return slot;
}

std::shared_ptr<rtsp::ServerStream> Stream::RTSPStream(rtsp::Server& server) {
  return ServerStreamFor(/*secure=*/false, server);
}

std::shared_ptr<rtsp::ServerStream> Stream::RTSPSStream(rtsp::Server& server) {
  return ServerStreamFor(/*secure=*/true, server);
}

uint64_t Stream::BytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }

uint64_t Stream::BytesSent() const {
  ReaderLock lock(mutex_);
  uint64_t n = bytes_sent_.load(std::memory_order_relaxed);
  if (rtsp_stream_) n += rtsp_stream_->BytesSent();
  if (rtsps_stream_) n += rtsps_stream_->BytesSent();
  return n;
}

void BindRTSPSource(rtsp::Client& client, const std::vector<std::shared_ptr<rtsp::Media>>& medias,
                    Stream& stream) {
  for (const auto& media : medias) {
    for (const auto& format : media->formats) {
      const rtsp::Media* m = media.get();
      const rtsp::format::Format* f = format.get();
      client.OnPacketRTP(m, f, [&stream, m, f](rtsp::RtpPacket& pkt, std::optional<int64_t> pts) {
        if (!pts) return;
        // Copied, not moved: the client parses every packet into this one and keeps its storage.
        stream.WriteRTPPacketFrom(m, f, pkt, std::chrono::system_clock::now(), *pts);
      });
    }
  }
}

}  // namespace tamblo::streaming
