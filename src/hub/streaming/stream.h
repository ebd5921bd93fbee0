// Stream: the in-memory meeting point of one camera connection.
//
// Every RTP packet the RTSP client reads from the camera is written into the Stream with its
// wall-clock time and presentation time. The Stream passes it through the processor of its
// format (formatprocessor.h), which makes the unit (unit.h), and hands that one unit object,
// never copied and without ever blocking the writer, to
//   - the loopback RTSP server's stream of this connection, once a loopback client has asked for
//     it (RTSPStream), and
//   - every started reader, through a fixed ring of its own (WriteQueueSize slots) that the
//     reader's own thread drains by calling the reader's read functions. A full ring drops the
//     unit for that reader alone ("connection is too slow, discarding N frames", once a second).
//     A reader of a video media is handed a picture's units together, once the picture's last
//     (marked) packet is written or its ring fills past a threshold: it is woken once per
//     picture, and never while it is busy.
//
// Usage: set the four settings, Initialize once, write for the life of the connection, Close
// once. A reader calls AddReader for each format it wants, then StartReader once, watches
// ReaderError, and calls RemoveReader once when done or when the queue yields an error.
//
// Thread safety: all operations may be called from any thread. Each format's packets must be
// written by one thread at a time, in order; writes of different formats may run side by side
// (they hold the shared lock). AddReader, StartReader, RemoveReader, RTSPStream and RTSPSStream
// hold the exclusive lock and hold writes back while they run. RemoveReader waits, under the
// exclusive lock, for the reader's thread to end: a read function must finish its unit without
// needing this Stream, and must never call RemoveReader itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "hub/streaming/counterdumper.h"
#include "hub/streaming/formatprocessor.h"
#include "hub/streaming/unit.h"
#include "platform/rtsp/client.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/rtp.h"
#include "platform/rtsp/server.h"

namespace tamblo::streaming {

// The error that ends the thread of a reader that was removed.
inline const Error ErrTerminated = errors::New("terminated");

// The identity of a reader: any address the caller owns (the recorder, the publisher, the
// live-view peer).
using Reader = const void*;

// Called on the reader's own thread with each unit of a format it registered for; an error ends
// the reader's thread and is offered on ReaderError.
using ReadFunc = std::function<Status(const std::shared_ptr<const unit::Unit>&)>;

// Receives the error that ended a reader's thread, once, and is closed after it.
using ReaderErrorQueue = Channel<Error>;

// Where a unit the Stream kept stands among those a starting reader is handed first.
struct KeptUnit {
  size_t index = 0;        // 0: the key frame
  size_t count = 0;        // how many units are handed, the key frame and those after it
  int64_t newest_pts = 0;  // the PTS of the last of them
};

// Called on the reader's own thread, before any live unit, with each unit the Stream kept since
// the format's most recent key frame, in order; an error ends the reader's thread like one of a
// ReadFunc.
using KeptFunc = std::function<Status(const std::shared_ptr<const unit::Unit>&, const KeptUnit&)>;

class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Settings, set before Initialize.
  size_t write_queue_size = 512;       // slots of each reader's ring; a power of two
  size_t udp_max_payload_size = 1472;  // largest marshalled RTP packet let through
  platform::rtsp::Description desc;    // the medias and formats, by identity
  bool generate_rtp_packets = false;   // processors build RTP packets of their own
  // The most bytes of access units an H.264 or H.265 format keeps from its most recent key frame
  // on, so that a reader may start at that key frame (AddReader with a KeptFunc); more than that,
  // or more units than half a reader's ring, and the format keeps nothing until its next key
  // frame. 0: nothing is kept. A format that keeps units decodes every packet, readers or not.
  size_t key_frame_bytes = 0;

  // Builds the media and format tables and one processor per format; fails with the first
  // processor that cannot be set up (or a write_queue_size that is not a power of two), and the
  // Stream must then be discarded.
  Status Initialize();
  // Stops the processing-error reporter and closes the server streams that were made. Readers
  // are left to their owners. Idempotent.
  void Close();

  // Delivers one packet read from the camera. pts is in the format's clock-rate units. A packet
  // the processor refuses is dropped and counted. media and format must belong to desc.
  void WriteRTPPacket(const platform::rtsp::Media* media,
                      const platform::rtsp::format::Format* format, platform::rtsp::RtpPacket pkt,
                      unit::NTPTime ntp, int64_t pts);
  // The same, leaving pkt to the caller: the unit takes a copy, into storage its processor
  // recycles, so a receiver that parses every packet into one object keeps that object's
  // storage.
  void WriteRTPPacketFrom(const platform::rtsp::Media* media,
                          const platform::rtsp::format::Format* format,
                          const platform::rtsp::RtpPacket& pkt, unit::NTPTime ntp, int64_t pts);
  // Delivers a unit that has no RTP packets yet; its processor packetises it first. Valid only
  // with generate_rtp_packets on.
  void WriteUnit(const platform::rtsp::Media* media, const platform::rtsp::format::Format* format,
                 std::shared_ptr<unit::Unit> u);

  // Registers reader on one format, paused (it receives nothing until started, but makes the
  // format's payloads decoded). Registering the same format again replaces the functions. With
  // kept, the reader starts at the format's most recent key frame: when it starts, the units
  // the format kept since then (see key_frame_bytes) go to kept before any live unit goes to
  // read.
  void AddReader(Reader reader, const platform::rtsp::Media* media,
                 const platform::rtsp::format::Format* format, ReadFunc read,
                 KeptFunc kept = nullptr);
  // Starts the reader's thread and makes all its formats running. Once per registered reader.
  void StartReader(Reader reader);
  // Makes all the reader's formats running like StartReader, but starts no thread: the reader's
  // owner runs the read functions on a thread of its own with ServeReader. Once per registered
  // reader, instead of StartReader.
  void StartServedReader(Reader reader);
  // Runs the read functions of a reader started with StartServedReader on the calling thread,
  // as its thread would, until a read function fails (that error), the reader is removed or ctx
  // ends (ErrTerminated); the error is also offered on ReaderError. Once per reader; at once
  // ErrTerminated for a reader unknown, not so started, or already served or removed. Must not
  // be called from a read function.
  Error ServeReader(Reader reader, const Context& ctx);
  // Unregisters the reader everywhere, drops what its ring holds and waits for its thread to
  // end. Once per registered reader.
  void RemoveReader(Reader reader);
  // The queue that yields the error that ended the reader's thread; nullptr for an unknown
  // reader.
  std::shared_ptr<ReaderErrorQueue> ReaderError(Reader reader) const;
  // Every format (of any media) the reader is registered on, paused or running, in no defined
  // order.
  std::vector<const platform::rtsp::format::Format*> ReaderFormats(Reader reader) const;
  // Waits until the first reader of the Stream has been started; at once after that.
  void WaitRunningReader() const;
  // The same until ctx ends; false when ctx ended first.
  bool WaitRunningReader(const Context& ctx) const;

  // The stream that re-serves this Stream on server, made on the first call; every unit
  // delivered from then on also goes to it.
  std::shared_ptr<platform::rtsp::ServerStream> RTSPStream(platform::rtsp::Server& server);
  // The same for a secure RTSP server.
  std::shared_ptr<platform::rtsp::ServerStream> RTSPSStream(platform::rtsp::Server& server);

  // Bytes of the RTP packets of all delivered units.
  uint64_t BytesReceived() const;
  // Bytes of the units handed to read functions (once per reader) plus what the server streams
  // sent.
  uint64_t BytesSent() const;

 private:
  struct StreamReader;
  struct ReaderEntry {
    StreamReader* reader;
    std::shared_ptr<const ReadFunc> read;
    std::shared_ptr<const KeptFunc> kept;  // null: the reader starts with the live units
  };
  // The access units of an H.264 or H.265 format since its most recent key frame. Changed by
  // the format's one writer (under the shared lock) and read by StartReader (under the
  // exclusive one); its own lock makes that plain.
  struct KeptUnits {
    Mutex mu;
    std::vector<std::shared_ptr<const unit::Unit>> units GUARDED_BY(mu);  // [0]: the key frame
    size_t bytes GUARDED_BY(mu) = 0;
  };
  struct StreamFormat {
    const platform::rtsp::format::Format* format = nullptr;
    std::unique_ptr<formatprocessor::Processor> proc;
    std::unique_ptr<KeptUnits> kept;           // null: the format keeps nothing
    std::vector<ReaderEntry> paused_readers;   // guarded by mutex_
    std::vector<ReaderEntry> running_readers;  // guarded by mutex_
  };
  struct StreamMedia {
    const platform::rtsp::Media* media = nullptr;
    bool video = false;  // readers are woken per picture, not per packet
    std::unordered_map<const platform::rtsp::format::Format*, std::unique_ptr<StreamFormat>>
        formats;
  };

  // The tables are complete after Initialize and never change: looked up without the lock.
  StreamMedia* FindMedia(const platform::rtsp::Media* media) const;
  StreamFormat* FindFormat(const platform::rtsp::Media* media,
                           const platform::rtsp::format::Format* format) const;
  // Hands a unit to the server streams and the running readers.
  void Deliver(const StreamMedia& sm, const StreamFormat& sf, std::shared_ptr<const unit::Unit> u)
      REQUIRES_SHARED(mutex_);
  // Delivers a processor's unit, or counts its error.
  void DeliverProcessed(const StreamMedia& sm, const StreamFormat& sf,
                        Result<std::shared_ptr<unit::Unit>> u) REQUIRES_SHARED(mutex_);
  // The server stream of RTSPStream (secure: of RTSPSStream), made on the first call.
  std::shared_ptr<platform::rtsp::ServerStream> ServerStreamFor(bool secure,
                                                                platform::rtsp::Server& server)
      EXCLUDES(mutex_);
  // Keeps u when it belongs to the format's units since its latest key frame.
  void Keep(const StreamFormat& sf, const std::shared_ptr<const unit::Unit>& u) const;
  // Makes the reader's formats running and starts its report of discarded units; a format the
  // reader wants to start at its key frame first queues what it kept.
  void RunReaderLocked(StreamReader* r) REQUIRES(mutex_);
  // Drains the reader's ring through its read functions until one fails (its error), the ring
  // closes or is interrupted (ErrTerminated).
  Error Drain(StreamReader& r);
  // Offers the error that ended the reader on its queue and closes the queue: from then on
  // RemoveReader may free the reader.
  static void Offer(StreamReader& r, const Error& end);
  // Ends a reader's ring and thread (or its ServeReader); called with the reader out of every
  // table.
  static void StopReader(StreamReader& r);

  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::unordered_map<const platform::rtsp::Media*, std::unique_ptr<StreamMedia>> stream_medias_;

  // Guards the reader tables (also the readers lists of every StreamFormat) and the two server
  // streams.
  mutable SharedMutex mutex_;
  std::shared_ptr<platform::rtsp::ServerStream> rtsp_stream_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::rtsp::ServerStream> rtsps_stream_ GUARDED_BY(mutex_);
  std::unordered_map<Reader, std::unique_ptr<StreamReader>> stream_readers_ GUARDED_BY(mutex_);

  CounterDumper processing_errors_;  // packets and units a processor refused
  Event reader_running_;             // set at the first StartReader
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Connects a playing RTSP client to stream: the RTP packets of every format of medias (medias of
// stream.desc) are written into it with the host's current time and the client's presentation
// time; a packet without one (no clock rate, time line not started) is dropped. Call after the
// last SETUP and before PLAY.
void BindRTSPSource(platform::rtsp::Client& client,
                    const std::vector<std::shared_ptr<platform::rtsp::Media>>& medias,
                    Stream& stream);

}  // namespace tamblo::streaming
