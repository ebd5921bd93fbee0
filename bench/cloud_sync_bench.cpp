// Decoding and encoding one sync reply of a large account (1,000 devices, each with two
// channels of two profiles, and their hub records) with the generated core API records, against
// nlohmann/json's own parse and dump of the same bytes: the floor that any decoder built on it
// pays. Prints both and their ratio (records / floor, in time).
//
//   build/bench/cloud_sync_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "hub/clients/core_api/core_api.gen.h"
#include "times_reporter.h"

namespace {

namespace core = tamblo::clients::core_api;
namespace runtime = tamblo::clients::runtime;
using SyncCodec = runtime::codec::Record<core::SyncDtoV2>;

// Puts kind in the first group and n in the last, so IDs of different kinds cannot clash even when
// they share a number: MakeID(2, 5) is 00000002-0000-4000-8000-000000000005. The text is always 36
// characters, which with the terminator fills the buffer.
runtime::UUID MakeID(uint32_t kind, uint32_t n) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", kind, n);
  return runtime::UUID::Parse(text).value();
}

// The reply: every entity with the members a real account fills in.
std::string MakeReply() {
  core::SyncDtoV2 sync;
  // These members are optionals, so each list must be made present, though empty, before the loops
  // below push into it through ->.
  sync.Devices.emplace();
  sync.Channels.emplace();
  sync.Profiles.emplace();
  sync.HubChannels.emplace();
  sync.HubProfiles.emplace();
  sync.DeviceIds.emplace();
  sync.ChannelIds.emplace();
  sync.ProfileIds.emplace();
  sync.HubChannelIds.emplace();
  sync.HubProfileIds.emplace();
  // A fixed time, with no clock or random input in this function, gives every run the same
  // records, so figures of separate runs compare.
  const int64_t t = 1735300000000;
  const runtime::UUID hub = MakeID(9, 1);
  for (uint32_t d = 0; d < 1000; ++d) {
    core::DeviceDtoV2 dev;
    dev.Id = MakeID(1, d);
    dev.CreatedAt = t;
    dev.ModifiedAt = t + d;
    dev.Deleted = false;
    dev.DeviceType = "onvif";
    dev.Name = "Camera " + std::to_string(d);
    // The last part of the address runs from 0 to 249 and then starts over, so devices 0 and 250
    // share a host; the ID, name and serial number stay distinct.
    dev.Host = "192.168.1." + std::to_string(d % 250);
    dev.Port = 80;
    dev.Scheme = "rtsp";
    dev.Path = "/onvif/device_service";
    dev.Url = "http://192.168.1." + std::to_string(d % 250) + "/onvif/device_service";
    dev.Manufacturer = "Acme";
    dev.Model = "Dome 4K";
    dev.Firmware = "V5.7.3 build 230412";
    dev.SerialNumber = "SN" + std::to_string(100000 + d);
    dev.MacAddress = "00:11:22:33:44:55";
    dev.Username = "admin";
    dev.Password = "s3cr3t&<pass>";
    dev.HubId = hub;
    dev.Urn = "urn:uuid:" + MakeID(1, d).String();
    sync.DeviceIds->push_back(*dev.Id);
    for (uint32_t c = 0; c < 2; ++c) {
      // Numbers children densely from their parent's number, so no two of a kind share an ID:
      // device 3 has channels 6 and 7, and channel 7 has profiles 14 and 15. The last profile is
      // 3999.
      const uint32_t cn = d * 2 + c;
      core::ChannelDtoV2 ch;
      ch.Id = MakeID(2, cn);
      ch.DeviceId = dev.Id;
      ch.CreatedAt = t;
      ch.ModifiedAt = t;
      ch.Deleted = false;
      ch.Name = "Channel " + std::to_string(c + 1);
      ch.SourceToken = "VideoSource_" + std::to_string(c + 1);
      ch.IsMotionDetectionEnabled = true;
      ch.IsMotionDetectionNotificationEnabled = true;
      ch.IsDeviceRecordingEnabled = false;
      ch.MotionDetectionSensitivity = 0.65;
      ch.ExternalWorkflowIds = std::vector<runtime::UUID>{MakeID(7, cn)};
      sync.ChannelIds->push_back(*ch.Id);
      core::HubChannelDtoV2 hc;
      hc.Id = MakeID(4, cn);
      hc.ChannelId = ch.Id;
      hc.HubId = hub;
      hc.CreatedAt = t;
      hc.ModifiedAt = t;
      hc.Name = *ch.Name;
      hc.IsMotionDetectionEnabled = true;
      hc.MotionDetectionSensitivity = 0.5;
      hc.AllowRemoteAccess = true;
      sync.HubChannelIds->push_back(*hc.Id);
      for (uint32_t p = 0; p < 2; ++p) {
        const uint32_t pn = cn * 2 + p;
        core::ProfileDtoV2 prof;
        prof.Id = MakeID(3, pn);
        prof.ChannelId = ch.Id;
        prof.CreatedAt = t;
        prof.ModifiedAt = t;
        prof.Name = p == 0 ? "mainStream" : "subStream";
        prof.Token = "Profile_" + std::to_string(p + 1);
        prof.Url = "rtsp://192.168.1." + std::to_string(d % 250) + ":554/Streaming/Channels/" +
                   std::to_string(101 + p);
        prof.Width = p == 0 ? 3840 : 640;
        prof.Height = p == 0 ? 2160 : 360;
        prof.Transport = "tcp";
        sync.ProfileIds->push_back(*prof.Id);
        core::HubProfileDtoV2 hp;
        hp.Id = MakeID(5, pn);
        hp.HubChannelId = hc.Id;
        hp.ProfileId = prof.Id;
        hp.CreatedAt = t;
        hp.ModifiedAt = t;
        hp.Name = prof.Name;
        hp.RtspUrl = "rtsp://cloud.example/" + hp.Id->String();
        hp.WebRtcUrl = "https://cloud.example/webrtc/" + hp.Id->String();
        hp.Width = prof.Width;
        hp.Height = prof.Height;
        sync.HubProfileIds->push_back(*hp.Id);
        // Moved only now, since hp above copies the ID, name and size out of prof. The channel and
        // the device wait for the same reason: their children read ch.Id, ch.Name and dev.Id until
        // the inner loops end.
        sync.Profiles->push_back(std::move(prof));
        sync.HubProfiles->push_back(std::move(hp));
      }
      sync.Channels->push_back(std::move(ch));
      sync.HubChannels->push_back(std::move(hc));
    }
    sync.Devices->push_back(std::move(dev));
  }
  sync.Timestamp = t;
  return runtime::Encode<SyncCodec>(sync).value();
}

// Builds the text at the first call and hands out the same string afterwards, so the records and
// the floor work on identical bytes.
const std::string& Reply() {
  static const std::string reply = MakeReply();
  return reply;
}

// Bytes are counted once per iteration though the text is both read and written; BM_FloorParseDump
// counts the same way, so the two throughputs compare directly.
void BM_RecordsDecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto sync = runtime::Decode<SyncCodec>(Reply());
    if (!sync) {
      state.SkipWithError(sync.error().message().c_str());
      return;
    }
    auto text = runtime::Encode<SyncCodec>(*sync);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}

// The decoded records are also freed inside the loop body, so each timed iteration includes
// tearing them down.
void BM_RecordsDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto sync = runtime::Decode<SyncCodec>(Reply());
    benchmark::DoNotOptimize(sync);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}

void BM_RecordsEncode(benchmark::State& state) {
  // Decoded before the loop, where the timer is not yet running, so that only encoding is timed.
  auto sync = runtime::Decode<SyncCodec>(Reply()).value();
  for (auto _ : state) {
    auto text = runtime::Encode<SyncCodec>(sync);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}

void BM_FloorParseDump(benchmark::State& state) {
  for (auto _ : state) {
    // Parses into a generic tree and dumps that tree, without filling typed records; the
    // difference from BM_RecordsDecodeEncode is what the records add.
    auto j = nlohmann::json::parse(Reply());
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Records/DecodeEncode", BM_RecordsDecodeEncode)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Records/Decode", BM_RecordsDecode)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Records/Encode", BM_RecordsEncode)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Floor/ParseDump", BM_FloorParseDump)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  tamblo::bench::TimesReporter reporter;
  if (!tamblo::bench::RunBenchmarks(&argc, argv, reporter)) return 1;

  // UseRealTime adds /real_time to the name a benchmark reports under, so these strings have to
  // follow the names registered above. If either figure is absent, the summary is left out.
  const auto ours = reporter.Real("Records/DecodeEncode/real_time");
  const auto floor = reporter.Real("Floor/ParseDump/real_time");
  if (ours && floor) {
    std::printf("\nsync reply of 1000 devices, 2000 channels, 4000 profiles: %.1f MB\n",
                static_cast<double>(Reply().size()) / 1e6);
    // Above 1 the records are slower: 30 ms against 20 ms prints 1.50.
    std::printf("ratio records decode+encode / nlohmann parse+dump: %.2f\n", *ours / *floor);
  }
  return 0;
}
