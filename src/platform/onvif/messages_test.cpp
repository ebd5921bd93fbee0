/*
 * Checks the request text and the reply readers on fixed strings, with no network. The digest is
 * compared with a known value first, so the envelope test can use PasswordDigest itself to see
 * that the right digest is in place. The reader tests wrap hand-written bodies with Soap and
 * compare the parsed fields, covering several ways of writing the same reply, faults, and input
 * that is malformed or very deep. Most are tables of named cases, and the name is printed when a
 * check fails.
 */
#include "platform/onvif/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"

namespace tamblo::platform::onvif {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A SOAP 1.2 envelope with body as its Body's content.
std::string Soap(std::string_view body) {
  // The prefix here is env, while Envelope writes s, so a reader that compared whole names instead
  // of local ones would fail. The tds, trt and tt prefixes are declared once for the bodies the
  // tests pass in.
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl" )"
         R"(xmlns:trt="http://www.onvif.org/ver10/media/wsdl" )"
         R"(xmlns:tt="http://www.onvif.org/ver10/schema"><env:Body>)" +
         std::string(body) + "</env:Body></env:Envelope>";
}

TEST(PasswordDigestTest, IsBase64OfSha1OfNonceCreatedAndPassword) {
  // SHA-1 over the raw nonce bytes, then the creation time, then the password, worked out
  // apart from this code.
  auto nonce = base64::Decode("LKqI6G/AikKCQrN0zqZFlg==");
  // Stops the test here, as the next lines read the decoded bytes.
  ASSERT_TRUE(nonce);
  EXPECT_EQ(PasswordDigest(*nonce, "2010-09-16T07:50:45Z", "userpassword"),
            "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
  // One second later and otherwise the same: the digest must change, which shows that the creation
  // time is part of what is hashed.
  EXPECT_NE(PasswordDigest(*nonce, "2010-09-16T07:50:46Z", "userpassword"),
            "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(EnvelopeTest, CarriesTheDigestNeverThePasswordAndEscapesOutsideText) {
  // The user name holds characters that would break the XML if they were copied as they are.
  UsernameToken token{.username = "ad<min>&",
                      .password = "s3cret!",
                      .nonce = "0123456789abcdef",
                      .created = "2024-05-01T10:00:00Z"};
  // This profile token tries to close its own element and open another, which works only if the
  // builder forgets to escape it.
  std::string xml = Envelope(GetStreamUriRequest("tok\"</trt:ProfileToken><x>"), token);
  EXPECT_THAT(xml, Not(HasSubstr("s3cret!")));
  // Shows that the digest of exactly this nonce, time and password is in the envelope; whether the
  // digest itself is right is settled by the test above.
  EXPECT_THAT(xml, HasSubstr(PasswordDigest(token.nonce, token.created, token.password)));
  EXPECT_THAT(xml, HasSubstr("#PasswordDigest"));
  EXPECT_THAT(xml, HasSubstr("<wsse:Username>ad&lt;min&gt;&amp;</wsse:Username>"));
  EXPECT_THAT(xml, HasSubstr("<wsse:Nonce EncodingType="));
  // The nonce is sent in Base64, although the digest is taken over its raw bytes.
  EXPECT_THAT(xml, HasSubstr(base64::Encode(token.nonce)));
  EXPECT_THAT(xml, HasSubstr("<tt:Stream>RTP-Unicast</tt:Stream>"));
  EXPECT_THAT(xml, HasSubstr("<tt:Protocol>RTSP</tt:Protocol>"));
  // The profile token stays text: the request has exactly one ProfileToken element.
  EXPECT_THAT(xml, HasSubstr("tok&quot;&lt;/trt:ProfileToken&gt;&lt;x&gt;"));
  // Without a token there must be no security header, not even an empty one.
  EXPECT_THAT(Envelope(GetProfilesRequest(), std::nullopt), Not(HasSubstr("Security")));
}

// Replies in the styles of several cameras: prefixes, a default namespace, SOAP 1.1, CDATA,
// attributes and elements the reader does not know.
TEST(ParseProfilesTest, ReadsProfilesOfSeveralStyles) {
  struct Case {
    std::string name;
    std::string xml;
    // Written by position in the tables below: token, name, video source token, width, height.
    std::vector<MediaProfile> want;
  };
  // Some details matter here. The width " 640 " has blanks that must be trimmed; the video source
  // has a Name of its own that must not replace the profile's; and a resolution without a height
  // leaves only the height unset. A fault gives an empty list and no error.
  const std::vector<Case> cases = {
      {"prefixed, two sources",
       Soap(R"(<trt:GetProfilesResponse>
         <trt:Profiles token="main" fixed="true"><tt:Name>Main</tt:Name>
           <tt:VideoSourceConfiguration token="vs0"><tt:Name>src</tt:Name></tt:VideoSourceConfiguration>
           <tt:VideoEncoderConfiguration token="e0"><tt:Encoding>H264</tt:Encoding>
             <tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>
           </tt:VideoEncoderConfiguration></trt:Profiles>
         <trt:Profiles token="sub"><tt:Name>Sub</tt:Name>
           <tt:VideoSourceConfiguration token="vs1"/>
           <tt:VideoEncoderConfiguration><tt:Resolution><tt:Width> 640 </tt:Width>
             <tt:Height>360</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>
         </trt:GetProfilesResponse>)"),
       {{"main", "Main", "vs0", 1920, 1080}, {"sub", "Sub", "vs1", 640, 360}}},
      {"default namespace, CDATA name, no encoder",
       R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Body>
         <GetProfilesResponse xmlns="http://www.onvif.org/ver10/media/wsdl">
         <Profiles token="p1"><Name><![CDATA[Cam & Co]]></Name>
           <VideoSourceConfiguration token="v"/></Profiles></GetProfilesResponse></Body></Envelope>)",
       {{"p1", "Cam & Co", "v", std::nullopt, std::nullopt}}},
      {"SOAP 1.1 prefix, resolution without height, no source",
       R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">
         <SOAP-ENV:Header/><SOAP-ENV:Body><m:GetProfilesResponse xmlns:m="urn:x">
         <m:Profiles token="only"><m:Name>Only</m:Name><m:VideoEncoderConfiguration>
         <m:Resolution><m:Width>800</m:Width></m:Resolution></m:VideoEncoderConfiguration>
         </m:Profiles></m:GetProfilesResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)",
       {{"only", "Only", std::nullopt, 800, std::nullopt}}},
      {"no profiles", Soap("<trt:GetProfilesResponse/>"), {}},
      {"a fault",
       Soap("<env:Fault><env:Code><env:Value>env:Receiver</env:Value></env:Code></env:Fault>"),
       {}},
  };
  for (const auto& c : cases) {
    auto got = ParseProfiles(c.xml);
    // ASSERT rather than EXPECT, because the lines below read the parsed value, which is there
    // only on success.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // Ends the test on a wrong count, so the loop below cannot index past the end of the parsed
    // list.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // The fields are compared one by one, so a failure names the field as well as the case and
      // the index.
      const MediaProfile& g = (*got)[i];
      const MediaProfile& w = c.want[i];
      EXPECT_EQ(g.token, w.token) << c.name << " #" << i;
      EXPECT_EQ(g.name, w.name) << c.name << " #" << i;
      EXPECT_EQ(g.video_source_token, w.video_source_token) << c.name << " #" << i;
      EXPECT_EQ(g.width, w.width) << c.name << " #" << i;
      EXPECT_EQ(g.height, w.height) << c.name << " #" << i;
    }
  }
}

TEST(ParseRepliesTest, DeviceInformationCapabilitiesAndUris) {
  // The five values differ from one another, so two fields that were swapped in the reader would
  // show.
  auto info = ParseDeviceInformation(Soap(R"(<tds:GetDeviceInformationResponse>
      <tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>X1</tds:Model>
      <tds:FirmwareVersion>1.2.3</tds:FirmwareVersion><tds:SerialNumber>SN9</tds:SerialNumber>
      <tds:HardwareId>hw-7</tds:HardwareId></tds:GetDeviceInformationResponse>)"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->manufacturer, "Acme");
  EXPECT_EQ(info->model, "X1");
  EXPECT_EQ(info->firmware_version, "1.2.3");
  EXPECT_EQ(info->serial_number, "SN9");
  EXPECT_EQ(info->hardware_id, "hw-7");

  // A fault in place of the information: every value empty.
  auto none = ParseDeviceInformation(Soap("<env:Fault/>"));
  // A fault is a valid envelope, so the reader succeeds and leaves it to ParseFault to tell what
  // happened.
  ASSERT_TRUE(none);
  // Joining the five strings lets one comparison show that all of them are empty.
  EXPECT_EQ(none->manufacturer + none->model + none->firmware_version + none->serial_number +
                none->hardware_id,
            "");

  auto caps = ParseCapabilities(Soap(R"(<tds:GetCapabilitiesResponse><tds:Capabilities>
      <tt:Analytics><tt:XAddr>http://h/a</tt:XAddr></tt:Analytics>
      <tt:Device><tt:XAddr>http://h/onvif/device_service</tt:XAddr></tt:Device>
      <tt:Media><tt:XAddr>http://h/onvif/media</tt:XAddr></tt:Media>
      </tds:Capabilities></tds:GetCapabilitiesResponse>)"));
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->device_xaddr, "http://h/onvif/device_service");
  EXPECT_EQ(caps->media_xaddr, "http://h/onvif/media");
  // Here the Capabilities element itself is missing, one level above the addresses, and the result
  // is still an empty address rather than an error.
  auto no_media = ParseCapabilities(Soap("<tds:GetCapabilitiesResponse/>"));
  ASSERT_TRUE(no_media);
  EXPECT_EQ(no_media->media_xaddr, "");

  auto stream = ParseMediaUri(Soap(R"(<trt:GetStreamUriResponse><trt:MediaUri>
      <tt:Uri>rtsp://h:554/s?a=1&amp;b=2</tt:Uri><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>
      </trt:GetStreamUriResponse>)"));
  ASSERT_TRUE(stream);
  // The reply spells the separator "&amp;"; the caller must get a plain "&", or the address would
  // not work as a URL.
  EXPECT_EQ(*stream, "rtsp://h:554/s?a=1&b=2");
  // The same reader serves both kinds of reply, so the snapshot response must be recognised as
  // well as the stream one.
  auto snapshot = ParseMediaUri(
      Soap("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://h/snap.jpg</tt:Uri>"
           "</trt:MediaUri></trt:GetSnapshotUriResponse>"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, "http://h/snap.jpg");
  auto faulted = ParseMediaUri(Soap("<env:Fault/>"));
  ASSERT_TRUE(faulted);
  // Empty means that the reply named no address; it is not a decode error.
  EXPECT_EQ(*faulted, "");
}

TEST(ParseFaultTest, TellsARefusalOfTheCredentials) {
  struct Case {
    std::string name;
    std::string xml;
    bool fault;
    bool not_authorized;
  };
  // In "deeper subcode" the codes read are env:Sender, ter:InvalidArgVal and ter:NotAuthorized, so
  // the refusal is found only at the third level. The SOAP 1.1 case has a faultcode directly under
  // Fault and no Code element. "another fault" shows that a fault alone does not count as a
  // refusal.
  const std::vector<Case> cases = {
      {"SOAP 1.2 subcode",
       Soap("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode>"
            "<env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Code>"
            "<env:Reason><env:Text xml:lang=\"en\">Sender not authorized</env:Text></env:Reason>"
            "</env:Fault>"),
       true, true},
      {"deeper subcode",
       Soap("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>"
            "ter:InvalidArgVal</env:Value><env:Subcode><env:Value>ter:NotAuthorized</env:Value>"
            "</env:Subcode></env:Subcode></env:Code></env:Fault>"),
       true, true},
      {"WS-Security failure, SOAP 1.1",
       Soap("<env:Fault><faultcode>wsse:FailedAuthentication</faultcode>"
            "<faultstring>bad</faultstring></env:Fault>"),
       true, true},
      {"another fault",
       Soap("<env:Fault><env:Code><env:Value>env:Receiver</env:Value><env:Subcode><env:Value>"
            "ter:ActionNotSupported</env:Value></env:Subcode></env:Code></env:Fault>"),
       true, false},
      {"no fault", Soap("<tds:GetDeviceInformationResponse/>"), false, false},
  };
  for (const auto& c : cases) {
    auto got = ParseFault(c.xml);
    // A reply without a fault still succeeds; only text that cannot be decoded makes ParseFault
    // fail.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // Must hold before the fault is read below, since reading an empty optional is undefined.
    ASSERT_EQ(got->has_value(), c.fault) << c.name;
    if (c.fault) {
      EXPECT_EQ((*got)->NotAuthorized(), c.not_authorized) << c.name;
    }
  }
}

// Outside input that is not what was asked for gives an error, never a crash.
TEST(ParseRepliesTest, MalformedRepliesGiveDecodeErrors) {
  std::string deep;
  // 200000 open tags that are never closed. Code that called itself once per level could run out
  // of stack here; the parser has to come back with an ordinary error.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  struct Case {
    std::string name;
    std::string xml;
    std::string error;
  };
  // Text without any element ("camera says hi") gives the same message as an empty reply. The
  // first 150 characters of the truncated envelope end inside its start tag, among the namespace
  // declarations. The height 99999999999 is all digits but too large for an int, so it is refused
  // like "wide" instead of being cut down to some other number.
  const std::vector<Case> cases = {
      {"empty", "", "No document element found"},
      {"not XML", "camera says hi", "No document element found"},
      {"HTML", "<html><body>401</body></html>", "root element is <html>, not a SOAP envelope"},
      {"truncated", Soap("<trt:GetProfilesResponse>").substr(0, 150), "XML syntax error"},
      {"mismatched tags", "<s:Envelope><s:Body></s:Envelope>", "XML syntax error"},
      {"deep nesting", Soap(deep), "XML syntax error"},
      {"width not a number",
       Soap("<trt:GetProfilesResponse><trt:Profiles token=\"a\"><tt:VideoEncoderConfiguration>"
            "<tt:Resolution><tt:Width>wide</tt:Width></tt:Resolution>"
            "</tt:VideoEncoderConfiguration></trt:Profiles></trt:GetProfilesResponse>"),
       "Width: \"wide\" is not an integer"},
      {"height out of range",
       Soap("<trt:GetProfilesResponse><trt:Profiles token=\"a\"><tt:VideoEncoderConfiguration>"
            "<tt:Resolution><tt:Height>99999999999</tt:Height></tt:Resolution>"
            "</tt:VideoEncoderConfiguration></trt:Profiles></trt:GetProfilesResponse>"),
       "Height: \"99999999999\" is not an integer"},
  };
  for (const auto& c : cases) {
    // ParseProfiles stands for the other readers in the envelope cases, as they share the same
    // decoding; the two number cases concern it alone.
    auto got = ParseProfiles(c.xml);
    ASSERT_FALSE(got) << c.name;
    // Only a part of the message is compared, so the offset in a syntax error may differ without
    // failing the test.
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
  // A declared entity is never expanded (no entity bombs, no outside files): it stays text.
  auto entity = ParseMediaUri(
      "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><s:Envelope><s:Body>"
      "<GetStreamUriResponse><MediaUri><Uri>&x;</Uri></MediaUri></GetStreamUriResponse>"
      "</s:Body></s:Envelope>");
  // A DOCTYPE does not make the reply fail; it is skipped, and the envelope after it is read as
  // usual.
  ASSERT_TRUE(entity) << entity.error();
  // With its declaration skipped, x is an unknown name, so the reference is left as the three
  // characters written.
  EXPECT_EQ(*entity, "&x;");
  // The other readers judge the envelope the same way.
  EXPECT_FALSE(ParseDeviceInformation("<html/>"));
  // The very deep document again, through another reader.
  EXPECT_FALSE(ParseCapabilities(Soap(deep)));
  EXPECT_FALSE(ParseMediaUri("not xml"));
  // An empty reply must be an error and not "no fault", or a caller could take it for a success.
  EXPECT_FALSE(ParseFault(""));
}

}  // namespace
}  // namespace tamblo::platform::onvif
