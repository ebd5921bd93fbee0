// Reply datagrams for the discovery tests: probe matches as cameras of several makes write
// them, a Hello, and a builder for a plain match.
#pragma once

#include <string>
#include <string_view>

namespace tamblo::discovery::testdata {

inline const std::string kPrefixedMatch = R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">
<SOAP-ENV:Header>
<wsa:MessageID>uuid:8f7c1a2e-0000-4000-8000-a0b1c2d3e4f5</wsa:MessageID>
<wsa:RelatesTo>urn:uuid:11111111-2222-4333-8444-555555555555</wsa:RelatesTo>
<wsa:To SOAP-ENV:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>
<wsa:Action SOAP-ENV:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>
<d:AppSequence SOAP-ENV:mustUnderstand="true" MessageNumber="68" InstanceId="1600000000"></d:AppSequence>
</SOAP-ENV:Header>
<SOAP-ENV:Body>
<d:ProbeMatches>
<d:ProbeMatch>
<wsa:EndpointReference><wsa:Address>urn:uuid:4d454930-0000-1000-8000-a0b1c2d3e4f5</wsa:Address></wsa:EndpointReference>
<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>
<d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/ptz onvif://www.onvif.org/name/Front+Door onvif://www.onvif.org/hardware/CAM-2000 onvif://www.onvif.org/location/country/city onvif://www.onvif.org/MAC/a0:b1:c2:d3:e4:f5</d:Scopes>
<d:XAddrs>http://[fe80::a2b1:c2ff:fed3:e4f5]/onvif/device_service http://127.0.0.1:8080/onvif/device_service</d:XAddrs>
<d:MetadataVersion>1</d:MetadataVersion>
</d:ProbeMatch>
</d:ProbeMatches>
</SOAP-ENV:Body>
</SOAP-ENV:Envelope>
)";

// No element has a prefix, so the names must match without a colon in them. The address starts
// with "uuid:" instead of "urn:uuid:" and is expected back unchanged. There is no Action element,
// so the parsed action is empty.
inline const std::string kDefaultNamespaceMatch =
    R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header>)"
    R"(<MessageID xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">uuid:1</MessageID>)"
    R"(<RelatesTo xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">urn:uuid:2</RelatesTo>)"
    R"(</Header><Body><ProbeMatches xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
    R"(<ProbeMatch><EndpointReference><Address>uuid:00000000-0000-0000-0000-000000000042)"
    R"(</Address></EndpointReference><Types>NetworkVideoTransmitter</Types>)"
    R"(<Scopes>onvif://www.onvif.org/name/Yard</Scopes>)"
    R"(<XAddrs>http://127.0.0.7/onvif/device_service</XAddrs>)"
    R"(<MetadataVersion>10</MetadataVersion></ProbeMatch></ProbeMatches></Body></Envelope>)";

// Scopes come as CDATA, which pugixml keeps as a different node type from plain text, so a reader
// that took only plain text would find them empty. Both matches share the one header and its
// RelatesTo. Types and MetadataVersion are left out on purpose of the table that expects them
// empty.
inline const std::string kTwoMatchesCData =
    R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" )"
    R"(xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
    R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><env:Header>)"
    R"(<a:MessageID>urn:uuid:3</a:MessageID><a:RelatesTo>urn:uuid:4</a:RelatesTo></env:Header>)"
    R"(<env:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:aaaa)"
    R"(</a:Address></a:EndpointReference><d:Scopes><![CDATA[onvif://www.onvif.org/name/One]]>)"
    R"(</d:Scopes><d:XAddrs>http://127.0.0.2/onvif/device_service</d:XAddrs></d:ProbeMatch>)"
    R"(<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:bbbb</a:Address>)"
    R"(</a:EndpointReference><d:Scopes><![CDATA[onvif://www.onvif.org/name/Two]]></d:Scopes>)"
    R"(<d:XAddrs>http://127.0.0.3:81/dev</d:XAddrs></d:ProbeMatch></d:ProbeMatches>)"
    R"(</env:Body></env:Envelope>)";

// The opening of an envelope with the prefixes s, a and d, up to its header's start tag.
inline const std::string kEnvelopeOpen =
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
    R"(xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
    R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>)";

// Built from kEnvelopeOpen during static initialization, so that string must stay defined above
// this one. The header has no RelatesTo, and the body has the same kind of address and XAddrs
// elements as a match, but under Hello, where ParseReply does not collect them.
inline const std::string kHello =
    kEnvelopeOpen +
    R"(<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello</a:Action>)"
    R"(<a:MessageID>urn:uuid:5</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery)"
    R"(</a:To></s:Header><s:Body><d:Hello><a:EndpointReference><a:Address>urn:uuid:hello)"
    R"(</a:Address></a:EndpointReference><d:XAddrs>http://127.0.0.1/onvif/device_service)"
    R"(</d:XAddrs></d:Hello></s:Body></s:Envelope>)";

// A probe match for urn answering relates_to, with the XAddrs and scopes given.
inline std::string Match(std::string_view urn, std::string_view relates_to, std::string_view xaddrs,
                         std::string_view scopes = "") {
  // The arguments are pasted in as raw XML, so characters special to XML must already be escaped.
  // The result has no Action, Types or MetadataVersion, and those fields parse as empty.
  std::string out = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
                    R"(xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
                    R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>)"
                    R"(<a:MessageID>urn:uuid:reply</a:MessageID><a:RelatesTo>)";
  out += relates_to;
  out +=
      "</a:RelatesTo></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference>"
      "<a:Address>";
  out += urn;
  out += "</a:Address></a:EndpointReference><d:Scopes>";
  // With the default argument the Scopes element is still written, just empty, and reads the same
  // as a missing one.
  out += scopes;
  out += "</d:Scopes><d:XAddrs>";
  // Several addresses go into this one element separated by spaces, which is how ParseXAddrs takes
  // them apart.
  out += xaddrs;
  out += "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
  return out;
}

}  // namespace tamblo::discovery::testdata
