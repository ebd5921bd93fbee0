// The driver of a fuzz target built without libFuzzer (a g++ build): each argument is an input
// file run once, and "-random N" runs N random edits of the inputs read so far (or of
// default_input when there are none): a byte changed, one of alphabet inserted, a run removed,
// or a run of another input spliced in. Header only, included by the target's own source:
//
//   #ifdef HTTP_FUZZ_STANDALONE
//   #include "base/fuzz_standalone.h"
//   int main(int argc, char** argv) {
//     return tamblo::fuzzing::RunFuzzStandalone(argc, argv, "GET / HTTP/1.1\r\n\r\n", "\r\n:/");
//   }
//   #endif
//
// The target's LLVMFuzzerTestOneInput must be declared before this header is included.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tamblo::fuzzing {

namespace fuzz_internal {

inline void RunInput(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

inline void Edit(std::string& input, const std::vector<std::string>& inputs,
                 std::string_view alphabet, std::mt19937& rng) {
  size_t at = input.empty() ? 0 : rng() % input.size();
  switch (rng() % 4) {
    case 0:
      if (!input.empty()) input[at] = static_cast<char>(rng());
      break;
    case 1:
      input.insert(at, 1,
                   alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()]);
      break;
    case 2:
      input.erase(at, 1 + rng() % 16);
      break;
    default: {
      const std::string& other = inputs[rng() % inputs.size()];
      size_t from = other.empty() ? 0 : rng() % other.size();
      input.insert(at, other.substr(from, rng() % 48));
      break;
    }
  }
}

}  // namespace fuzz_internal

inline int RunFuzzStandalone(int argc, char** argv, std::string_view default_input,
                             std::string_view alphabet) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-random" && i + 1 < argc) {
      long runs = std::atol(argv[++i]);
      if (inputs.empty()) inputs.emplace_back(default_input);
      std::mt19937 rng(20240601);
      for (long r = 0; r < runs; ++r) {
        std::string input = inputs[rng() % inputs.size()];
        for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
          fuzz_internal::Edit(input, inputs, alphabet, rng);
        }
        fuzz_internal::RunInput(input);
      }
      std::cout << "ran " << runs << " random inputs\n";
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fuzz_internal::RunInput(inputs.back());
  }
  return 0;
}

}  // namespace tamblo::fuzzing
