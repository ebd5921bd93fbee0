/*
 * Checks the message code from both ends: probes are built and read back, and sample replies are
 * parsed and compared field by field. Further tables cover splitting and choosing XAddrs, decoding
 * scopes and the JSON form of a camera. Most tests loop over a local Case table and print the
 * case's name or input on failure, so a new input usually needs just one more row. The sample
 * datagrams come from the testdata namespace.
 */
#include "hub/services/discovery/wsd_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "hub/services/discovery/discovery.h"
#include "hub/services/discovery/wsd_message_test_util.h"

namespace tamblo::discovery::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the probe back through ParseReply, which accepts it because a probe is also an envelope
// with a Header and a Body. With no ProbeMatches element in the body, the list of matches stays
// empty.
TEST(ProbeMessageTest, IsAProbeWithOurMessageIDAndType) {
  const std::string id = NewMessageID();
  EXPECT_TRUE(id.starts_with("urn:uuid:"));
  // "urn:uuid:" has 9 characters, and a UUID in text form has 36: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 9u + 36u);
  EXPECT_NE(NewMessageID(), id);
  for (std::string_view type : kProbeTypes) {
    const std::string probe = ProbeMessage(id, type);
    EXPECT_TRUE(probe.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?>)"));
    EXPECT_THAT(probe, HasSubstr("<d:Types>dn:" + std::string(type) + "</d:Types>"));
    EXPECT_THAT(probe, HasSubstr("discovery/Probe</a:Action>"));
    EXPECT_THAT(probe, HasSubstr(">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"));
    auto parsed = ParseReply(probe);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->message_id, id);
    EXPECT_TRUE(parsed->matches.empty());
  }
}

// Probe matches as cameras of different makes write them.
TEST(ParseReplyTest, ProbeMatchesOfSeveralStyles) {
  // Fields that a wanted ProbeMatch does not name stay empty strings, so the CDATA case also
  // checks that absent Types and MetadataVersion elements read as empty.
  struct Case {
    const char* name;
    std::string datagram;
    std::vector<ProbeMatch> want;
  };
  const Case cases[] = {
      {"prefixed SOAP 1.2 with two XAddrs",
       testdata::kPrefixedMatch,
       {{.address = "urn:uuid:4d454930-0000-1000-8000-a0b1c2d3e4f5",
         .types = "dn:NetworkVideoTransmitter tds:Device",
         .scopes = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/ptz "
                   "onvif://www.onvif.org/name/Front+Door onvif://www.onvif.org/hardware/CAM-2000 "
                   "onvif://www.onvif.org/location/country/city "
                   "onvif://www.onvif.org/MAC/a0:b1:c2:d3:e4:f5",
         .xaddrs = "http://[fe80::a2b1:c2ff:fed3:e4f5]/onvif/device_service "
                   "http://127.0.0.1:8080/onvif/device_service",
         .metadata_version = "1"}}},
      {"default namespace, no prefixes",
       testdata::kDefaultNamespaceMatch,
       {{.address = "uuid:00000000-0000-0000-0000-000000000042",
         .types = "NetworkVideoTransmitter",
         .scopes = "onvif://www.onvif.org/name/Yard",
         .xaddrs = "http://127.0.0.7/onvif/device_service",
         .metadata_version = "10"}}},
      {"scopes as CDATA, two matches in one reply",
       testdata::kTwoMatchesCData,
       {{.address = "urn:uuid:aaaa",
         .scopes = "onvif://www.onvif.org/name/One",
         .xaddrs = "http://127.0.0.2/onvif/device_service"},
        {.address = "urn:uuid:bbbb",
         .scopes = "onvif://www.onvif.org/name/Two",
         .xaddrs = "http://127.0.0.3:81/dev"}}},
  };
  for (const Case& c : cases) {
    auto reply = ParseReply(c.datagram);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_FALSE(reply->relates_to.empty()) << c.name;
    // This must be an ASSERT: the loop below indexes reply->matches by the wanted count and would
    // run past its end if there were fewer.
    ASSERT_EQ(reply->matches.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(reply->matches[i].address, c.want[i].address) << c.name;
      EXPECT_EQ(reply->matches[i].types, c.want[i].types) << c.name;
      EXPECT_EQ(reply->matches[i].scopes, c.want[i].scopes) << c.name;
      EXPECT_EQ(reply->matches[i].xaddrs, c.want[i].xaddrs) << c.name;
      EXPECT_EQ(reply->matches[i].metadata_version, c.want[i].metadata_version) << c.name;
    }
  }
}

// An announcement answers no probe, so relates_to is empty. The address and XAddrs inside the
// Hello element are not turned into a match.
TEST(ParseReplyTest, HelloIsRecognisedAndCarriesNoMatches) {
  auto reply = ParseReply(testdata::kHello);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->hello);
  EXPECT_TRUE(reply->relates_to.empty());
  EXPECT_TRUE(reply->matches.empty());
}

TEST(ParseReplyTest, BrokenRepliesAreErrors) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<Envelope>";
  // The match at the front is well formed and trailing spaces are allowed in XML, so only the
  // length limit can make this one fail.
  const std::string huge = testdata::Match("urn:uuid:x", "urn:uuid:id", "http://127.0.0.1/") +
                           std::string(kMaxReplyBytes, ' ');
  struct Case {
    const char* name;
    std::string datagram;
  };
  // The cases stop at different checks of ParseReply. The truncated one is cut inside the root's
  // start tag and is malformed XML, while "<Body><ProbeMatches/></Body>" is good XML and fails on
  // the root's name.
  const Case cases[] = {
      {"empty", ""},
      {"not XML", "hello camera"},
      {"truncated", testdata::kPrefixedMatch.substr(0, 300)},
      {"root is not Envelope", "<Body><ProbeMatches/></Body>"},
      {"no Body", "<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>"},
      {"no Header", "<s:Envelope xmlns:s=\"x\"><s:Body/></s:Envelope>"},
      {"deeply nested and unclosed", deep},
      {"longer than a datagram", huge},
      {"external entity", "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><e>&x;</e>"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseReply(c.datagram).has_value()) << c.name;
  }
}

TEST(ParseReplyTest, WrongShapesGiveEmptyFieldsNotCrashes) {
  // ProbeMatches as text, a match whose children are elements where text belongs, and a match
  // with nothing in it: the reply parses; what is missing reads as empty.
  const std::string datagram =
      "<e:Envelope xmlns:e=\"x\"><e:Header><MessageID>m</MessageID><RelatesTo>r</RelatesTo>"
      "</e:Header><e:Body><ProbeMatches>text<ProbeMatch><EndpointReference><Address><b>deep</b>"
      "</Address></EndpointReference><XAddrs><x>http://127.0.0.1/</x></XAddrs></ProbeMatch>"
      "<ProbeMatch/></ProbeMatches></e:Body></e:Envelope>";
  auto reply = ParseReply(datagram);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Two matches: the bare "text" inside ProbeMatches is skipped, and the empty ProbeMatch element
  // still counts.
  ASSERT_EQ(reply->matches.size(), 2u);
  for (const ProbeMatch& m : reply->matches) {
    // "deep" sits inside a b element, not directly in Address, so it is not part of the address
    // text. The same holds for the URL inside the x element.
    EXPECT_EQ(m.address, "");
    EXPECT_EQ(m.xaddrs, "");
  }
}

// The rows cover a match on a later entry, host names that fall back to the first entry, surplus
// spaces, an IPv6 entry that differs from the source, and a URL with a bad port, which is dropped
// before the choice is made.
TEST(XAddrsTest, ParseAndChoose) {
  struct Case {
    const char* xaddrs;
    const char* source;
    std::vector<std::string> parsed;  // hosts, in order
    std::string chosen;               // host and port
  };
  const Case cases[] = {
      {"http://127.0.0.9/a http://127.0.0.1:8080/b",
       "127.0.0.1",
       {"127.0.0.9", "127.0.0.1:8080"},
       "127.0.0.1:8080"},
      {"http://cam-a.local/a http://cam-b.local/b",
       "127.0.0.1",
       {"cam-a.local", "cam-b.local"},
       "cam-a.local"},
      {"  http://127.0.0.1/x  ", "127.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
      {"http://[fe80::1]/a http://127.0.0.1/b",
       "127.0.0.1",
       {"[fe80::1]", "127.0.0.1"},
       "127.0.0.1"},
      {"http://127.0.0.1:bad/ http://127.0.0.2/", "127.0.0.2", {"127.0.0.2"}, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    auto xaddrs = ParseXAddrs(c.xaddrs);
    std::vector<std::string> hosts;
    for (const auto& x : xaddrs) hosts.push_back(x.host);
    EXPECT_EQ(hosts, c.parsed) << c.xaddrs;
    // MatchXAddr falls back to the first element, so it may not be called with an empty list.
    if (!xaddrs.empty()) {
      EXPECT_EQ(MatchXAddr(xaddrs, c.source).host, c.chosen) << c.xaddrs;
    }
  }
  EXPECT_TRUE(ParseXAddrs("").empty());
  EXPECT_TRUE(ParseXAddrs("   ").empty());
}

}  // namespace
}  // namespace tamblo::discovery::internal

namespace tamblo::discovery {
namespace {

// Values are decoded twice, once as part of the URL path and once as a query value: "My%2520Cam"
// becomes "My%20Cam" and then "My Cam". The table also shows that the key's case does not matter
// ("MAC"), that an unknown key such as "Profile" is ignored, and that the second of two names
// replaces the first.
TEST(ParseScopesTest, Values) {
  struct Case {
    const char* scopes;
    std::string mac, hardware, name, location;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"onvif://www.onvif.org/name/Front+Door", "", "", "Front Door", "", {}},
      {"onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/ptz",
       "",
       "",
       "",
       "",
       {"video_encoder", "ptz"}},
      {"onvif://www.onvif.org/MAC/a0:b1:c2:d3:e4:f5", "a0:b1:c2:d3:e4:f5", "", "", "", {}},
      {"onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/hardware/X1",
       "",
       "X1",
       "",
       "",
       {}},
      {"onvif://www.onvif.org/location/country/city", "", "", "", "country/city", {}},
      {"onvif://www.onvif.org/name/My%2520Cam", "", "", "My Cam", "", {}},
      // A bad escape after the path's own decoding keeps the value as it was.
      {"onvif://www.onvif.org/name/100%25", "", "", "100%", "", {}},
      {"onvif://www.onvif.org/name/A onvif://www.onvif.org/name/B", "", "", "B", "", {}},
      // Empty pieces and a path without a key/value slash are skipped.
      {"onvif://h/lonely  onvif://www.onvif.org/type/x", "", "", "", "", {"x"}},
      {"", "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    Scopes s = ParseScopes(c.scopes);
    EXPECT_EQ(s.MAC, c.mac) << c.scopes;
    EXPECT_EQ(s.Hardware, c.hardware) << c.scopes;
    EXPECT_EQ(s.Name, c.name) << c.scopes;
    EXPECT_EQ(s.Location, c.location) << c.scopes;
    EXPECT_EQ(s.Types, c.types) << c.scopes;
  }
}

// The JSON is compared as exact text, so the order of the keys matters as well as their presence.
// Port and path are not optional and appear as empty strings in the bare record.
TEST(OnvifTest, JSONOmitsEmptyOptionalFields) {
  Onvif bare{.Hostname = "127.0.0.1", .URN = "urn:uuid:1"};
  EXPECT_EQ(json::Marshal(ToJSON(bare)),
            R"({"hostname":"127.0.0.1","port":"","path":"","urn":"urn:uuid:1"})");
  Onvif full{.Hostname = "h",
             .Port = "80",
             .Path = "/p",
             .URN = "u",
             .MAC = "m",
             .Hardware = "hw",
             .Name = "n",
             .Location = "l",
             .Types = {"a", "b"}};
  EXPECT_EQ(json::Marshal(ToJSON(full)),
            R"({"hostname":"h","port":"80","path":"/p","urn":"u","mac":"m","hardware":"hw",)"
            R"("name":"n","location":"l","types":["a","b"]})");
}

}  // namespace
}  // namespace tamblo::discovery
