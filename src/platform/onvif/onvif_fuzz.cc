// Fuzz entry point: arbitrary bytes as a camera's SOAP reply, through every reader of
// messages.h. Each must return a value or an error, never crash, hang or leak; a reader that
// succeeds on an input must succeed on it again with the same result (the readers are pure).
//
// With clang (tools/fuzz): the libFuzzer binary, with the sanitizers. Built with
// -DONVIF_FUZZ_STANDALONE it has a driver of its own, for compilers without libFuzzer: each
// argument is an input file (e.g. fuzz_corpus/*), or "-random N", which runs N random edits of
// the files named before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/onvif/messages.h"

namespace {

using namespace tamblo::platform::onvif;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto caps = ParseCapabilities(xml);
  auto info = ParseDeviceInformation(xml);
  auto profiles = ParseProfiles(xml);
  auto uri = ParseMediaUri(xml);
  auto fault = ParseFault(xml);
  // Every reader decodes the same envelope: they agree on whether it is one.
  Check(caps.has_value() == info.has_value());
  Check(caps.has_value() == uri.has_value());
  Check(caps.has_value() == fault.has_value());
  if (!caps) Check(!profiles.has_value());
  if (fault && *fault) (void)(*fault)->NotAuthorized();
  if (profiles) {
    auto again = ParseProfiles(xml);
    Check(again.has_value() && again->size() == profiles->size());
    for (size_t i = 0; i < profiles->size(); ++i) {
      Check((*again)[i].token == (*profiles)[i].token);
      Check((*again)[i].width == (*profiles)[i].width);
    }
  }
  return 0;
}

#ifdef ONVIF_FUZZ_STANDALONE
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// One random edit: a byte changed, inserted or removed, or a run of another input spliced in.
void Edit(std::string& input, const std::vector<std::string>& inputs, std::mt19937& rng) {
  size_t at = input.empty() ? 0 : rng() % input.size();
  switch (rng() % 4) {
    case 0:
      if (!input.empty()) input[at] = static_cast<char>(rng());
      break;
    case 1:
      input.insert(at, 1, "<>/:=\"&; 0aZ"[rng() % 12]);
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

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-random" && i + 1 < argc) {
      long runs = std::atol(argv[++i]);
      if (inputs.empty()) inputs.push_back("<Envelope><Body/></Envelope>");
      std::mt19937 rng(20240601);
      for (long r = 0; r < runs; ++r) {
        std::string input = inputs[rng() % inputs.size()];
        for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
          Edit(input, inputs, rng);
        }
        Run(input);
      }
      std::cout << "ran " << runs << " random inputs\n";
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Run(inputs.back());
  }
  return 0;
}
#endif
