// Fuzz entry point: arbitrary bytes as one WS-Discovery reply datagram, through the reply
// parser and, for each probe match it finds, the XAddrs and scopes readers the service applies
// to it. A reply either parses or gives an error; what parses must hold together: input over
// the datagram bound is refused, a chosen XAddr is one of those parsed, and a Probe we send
// parses back as a reply with our message ID and no matches.
//
// With clang (tools/fuzz): the libFuzzer binary, with the sanitizers. Built with
// -DDISCOVERY_FUZZ_STANDALONE it runs each argument as an input file, and "-random N" runs random
// edits of them (base/fuzz_standalone.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/services/discovery/discovery.h"
#include "hub/services/discovery/wsd_message.h"

namespace {

using namespace tamblo::discovery;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto reply = internal::ParseReply(datagram);
  if (!reply) return 0;
  Check(datagram.size() <= internal::kMaxReplyBytes);
  for (const internal::ProbeMatch& match : reply->matches) {
    auto xaddrs = internal::ParseXAddrs(match.xaddrs);
    if (!xaddrs.empty()) {
      const auto& chosen = internal::MatchXAddr(xaddrs, "127.0.0.1");
      Check(&chosen >= xaddrs.data() && &chosen < xaddrs.data() + xaddrs.size());
      (void)chosen.Hostname();
      (void)chosen.Port();
    }
    Scopes scopes = ParseScopes(match.scopes);
    Onvif camera{.URN = match.address, .MAC = scopes.MAC, .Types = scopes.Types};
    (void)ToJSON(camera);
  }
  // A probe carrying the reply's message ID parses back, when the ID is of the URN characters
  // our own IDs use.
  if (reply->message_id.find_first_not_of("0123456789abcdefABCDEFurnid:-") == std::string::npos) {
    auto echoed = internal::ParseReply(internal::ProbeMessage(reply->message_id, "Device"));
    Check(echoed.has_value() && echoed->matches.empty());
  }
  return 0;
}

#ifdef DISCOVERY_FUZZ_STANDALONE
#include "base/fuzz_standalone.h"

int main(int argc, char** argv) {
  return tamblo::fuzzing::RunFuzzStandalone(argc, argv, "<Envelope><Header/><Body/></Envelope>",
                                            "<>/:=\"&; 0aZ");
}
#endif
