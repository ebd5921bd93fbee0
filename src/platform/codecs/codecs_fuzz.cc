// libFuzzer entry point: feeds arbitrary bytes to every parser of this folder. Built on request
// as `platform_codecs_fuzz` (tools/fuzz builds it with clang, libFuzzer and the sanitizers and
// runs it over fuzz_corpus/).
//
// With g++ alone, CODECS_FUZZ_MAIN (set by the target when the compiler is not clang) adds a
// small driver of its own that mutates a few real parameter sets and random byte strings
// (arguments: iterations, seed).
#include <cstddef>
#include <cstdint>

#include "platform/codecs/bitreader.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"
#include "platform/codecs/nalu.h"

using namespace tamblo::platform::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);

  if (auto nalus = SplitAnnexB(input)) {
    (void)h264::SplitAccessUnits(*nalus);
    (void)h265::SplitAccessUnits(*nalus);
    (void)JoinAnnexB(*nalus);
  }
  if (auto nalus = SplitAVCC(input)) (void)JoinAVCC(*nalus);
  (void)RemoveEmulationPrevention(input);

  BitReader reader(input);
  while (reader.ReadUE() && reader.ReadSE() && reader.ReadBits(7)) {
  }

  // Each parser sees the input as its own kind of unit, whatever the header byte says.
  if (size >= 1) {
    Bytes sps(input.begin(), input.end());
    sps[0] = 0x67;
    if (auto parsed = h264::ParseSPS(sps)) {
      (void)parsed->Width();
      (void)parsed->Height();
      (void)parsed->FrameRate();
    }
    (void)h264::ParseNALUHeader(input);
    (void)h264::StartsAccessUnit(input);
    (void)h264::IsRandomAccess(input);
  }
  if (size >= 2) {
    Bytes sps(input.begin(), input.end());
    sps[0] = 0x42;
    sps[1] = 0x01;
    if (auto parsed = h265::ParseSPS(sps)) {
      (void)parsed->Width();
      (void)parsed->Height();
    }
    (void)h265::ParseNALUHeader(input);
    (void)h265::StartsAccessUnit(input);
    (void)h265::IsRandomAccess(input);
  }
  return 0;
}

#ifdef CODECS_FUZZ_MAIN
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const std::vector<Bytes> seeds = {
      {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
       0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20},
      {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00, 0x03, 0x00, 0x00,
       0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d, 0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80},
      {0x00, 0x00, 0x00, 0x01, 0x09, 0xf0, 0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x00, 0x01,
       0x41, 0x9a},
      {0x00, 0x00, 0x00, 0x02, 0x65, 0x88, 0x00, 0x00, 0x00, 0x01, 0x41},
  };
  for (long i = 0; i < iterations; ++i) {
    Bytes input;
    if (rng() % 4 == 0) {
      input.resize(rng() % 96);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    } else {
      input = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0:
            input[at] = static_cast<uint8_t>(rng());
            break;
          case 1:
            input[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 2:
            input.resize(at);
            break;
          default:
            input.insert(input.begin() + at, static_cast<uint8_t>(rng() % 4));
            break;
        }
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs\n", iterations);
  return 0;
}
#endif
