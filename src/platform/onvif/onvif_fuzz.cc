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
#include "base/fuzz_standalone.h"

int main(int argc, char** argv) {
  return tamblo::fuzzing::RunFuzzStandalone(argc, argv, "<Envelope><Body/></Envelope>",
                                            "<>/:=\"&; 0aZ");
}
#endif
