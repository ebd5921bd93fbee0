/*
 * Runs the ONVIF service end to end against a small HTTP server on loopback that plays the camera.
 * A test sets the fake camera's public fields, calls the service with an input or stored record
 * naming that server, then checks the record or error it gets back and, where it matters how far
 * the service went, the operations the camera was asked for. Replies are SOAP text put together by
 * the helpers at the top, so a case can swap in a fault, broken XML or a missing element. The
 * server's handler reads the camera's fields without a lock, so they have to be set before a
 * request is under way.
 */
#include "hub/services/onvif_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "base/base64.h"
#include "platform/http/server.h"
#include "platform/onvif/messages.h"
#include "testing/log_capture.h"

namespace tamblo::services {
namespace {

namespace http = platform::http;
namespace onvif = platform::onvif;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kPassword[] = "Sup3r-secret";

// The prefixes tds, trt and tt used by the bodies below are declared here on the envelope, so a
// body that brings in another element prefix needs its declaration added too.
std::string Soap(std::string_view body) {
  return R"(<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" )"
         R"(xmlns:tt="http://www.onvif.org/ver10/schema"><env:Body>)" +
         std::string(body) + "</env:Body></env:Envelope>";
}

// Sent with HTTP 400 when the digest is wrong, and by one test with HTTP 200 in place of the
// device information. NotAuthorized sits in the subcode; the outer code says only that the sender
// is at fault.
const std::string kFault = Soap(
    "<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>"
    "ter:NotAuthorized</env:Value></env:Subcode></env:Code></env:Fault>");

// The values are the ones ReadsCamerasIntoDeviceRecords expects in the record, so change both
// together.
const std::string kInfo = Soap(
    "<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer>"
    "<tds:Model>X1</tds:Model><tds:FirmwareVersion>1.2.3</tds:FirmwareVersion>"
    "<tds:SerialNumber>CAM-SN</tds:SerialNumber><tds:HardwareId>hw7</tds:HardwareId>"
    "</tds:GetDeviceInformationResponse>");

// One media profile of a fake camera: token, video source token ("" for none), resolution
// (0 for none), and whether it has a snapshot address.
struct FakeProfile {
  std::string token;
  std::string source;
  // A width of 0 leaves out the whole encoder element, height included, whatever height says.
  int width = 0;
  int height = 0;
  bool snapshot = true;
};

// Keeps the order of profiles, which the tests depend on: channels are expected to be numbered by
// the first appearance of their source, so a(vs0), b(vs1), c(vs0) gives Camera 1 with a and c, and
// Camera 2 with b.
std::string ProfilesReply(const std::vector<FakeProfile>& profiles) {
  std::string out = "<trt:GetProfilesResponse>";
  for (const auto& p : profiles) {
    out += "<trt:Profiles token=\"" + p.token + "\"><tt:Name>" + p.token + " name</tt:Name>";
    if (!p.source.empty()) out += "<tt:VideoSourceConfiguration token=\"" + p.source + "\"/>";
    if (p.width != 0) {
      out += "<tt:VideoEncoderConfiguration><tt:Resolution><tt:Width>" + std::to_string(p.width) +
             "</tt:Width><tt:Height>" + std::to_string(p.height) +
             "</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration>";
    }
    out += "</trt:Profiles>";
  }
  return Soap(out + "</trt:GetProfilesResponse>");
}

// The text of the first element whose name ends with tag in body.
std::string Element(const std::string& body, const std::string& tag) {
  // The tag goes into the pattern unescaped, so pass plain names. It may be followed by
  // attributes, and the text runs up to the next "<": for "Created", <x:Created>T</x:Created>
  // gives "T". A missing element and an empty one both give "".
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(tag + "(?: [^>]*)?>([^<]*)<"))) return "";
  return m[1];
}

// A camera on 127.0.0.1 that checks the WS-Security digest against kPassword and answers a
// NotAuthorized fault to a wrong one (set deny_with_401 to answer HTTP 401 instead). It reports
// its streams on another address (192.0.2.10), as a camera behind address translation does;
// nothing is ever sent there.
class FakeCamera {
 public:
  FakeCamera()
      : server_([this](http::ServerRequest& req, http::ServerResponse& resp) { Serve(req, resp); },
                {.shutdown_grace = 100ms}) {
    // Port 0 lets the system pick a free port, so cameras don't collide; port() has the real
    // number once Listen has succeeded. These are EXPECTs because a fatal gtest assertion can't be
    // used in a constructor.
    EXPECT_TRUE(server_.Listen({"127.0.0.1:0"}));
    EXPECT_TRUE(server_.Start());
  }

  std::string port() const { return std::to_string(server_.port()); }
  OnvifCameraInput Input(std::string password = kPassword) const {
    return {.Name = "Porch",
            .Hostname = "127.0.0.1",
            .Port = port(),
            .URN = "urn:uuid:1",
            .MAC = "aa:bb",
            .SerialNumber = "ignored",
            .Username = "admin",
            .Password = std::move(password),
            .Path = "/onvif"};
  }
  // Returns a copy taken under the lock, since the handler appends from the server's side while
  // the test thread holds the camera.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Set before the first request.
  std::vector<FakeProfile> profiles;
  std::string info = kInfo;
  std::string profiles_reply;  // in place of ProfilesReply(profiles) when not empty
  // A fmt format string whose {} becomes the profile token, so any other brace in it would have to
  // be doubled.
  std::string stream_uri_format = "rtsp://192.0.2.10:554/{}";
  bool list_media = true;
  bool deny_with_401 = false;
  bool stall = false;

 private:
  // Notes the operation before looking at the credentials, so refused and stalled requests show up
  // in Asked() too. Then come the stall, the digest check and the reply for the operation, in that
  // order.
  void Serve(http::ServerRequest& req, http::ServerResponse& resp) {
    const std::string& body = req.body();
    std::smatch op;
    // Takes the name of the first element in the body, such as GetProfiles. It expects the
    // client's envelope to use the prefix "s" with nothing between the two tags; without a match
    // op[1] is empty. The match points into body, which has to outlive it.
    std::regex_search(body, op, std::regex("<s:Body><[a-z]+:([A-Za-z]+)"));
    {
      // The lock ends with this block, so a stalled request doesn't hold up Asked() or other
      // requests.
      std::lock_guard lock(mu_);
      asked_.push_back(op[1]);
    }
    // Leaves without writing a reply. The 30 s wait is far beyond the 300 ms limit the stall test
    // sets, so it is the client that has to give up.
    if (stall) {
      req.context().WaitFor(30s);
      return;
    }
    // The request carries a digest, not the password, so the camera computes its own from the
    // request's nonce and creation time with kPassword and compares. A nonce that doesn't decode
    // counts as refused, and testing it first keeps *nonce from being read then.
    auto nonce = base64::Decode(Element(body, "Nonce"));
    if (!nonce || Element(body, "Username") != "admin" ||
        Element(body, ":Password") !=
            onvif::PasswordDigest(*nonce, Element(body, "Created"), kPassword)) {
      if (deny_with_401) return resp.Text(401, "");
      return resp.Data(400, "application/soap+xml", kFault);
    }
    auto soap = [&](const std::string& xml) { resp.Data(200, "application/soap+xml", xml); };
    // Unlike the stream addresses, the service addresses lead back to this server, so a client
    // that follows them keeps talking to the fake.
    const std::string self = "http://127.0.0.1:" + port();
    if (op[1] == "GetCapabilities") {
      std::string media =
          list_media ? "<tt:Media><tt:XAddr>" + self + "/onvif/media</tt:XAddr></tt:Media>" : "";
      return soap(Soap("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" +
                       self + "/onvif/device_service</tt:XAddr></tt:Device>" + media +
                       "</tds:Capabilities></tds:GetCapabilitiesResponse>"));
    }
    if (op[1] == "GetDeviceInformation") return soap(info);
    if (op[1] == "GetProfiles") {
      return soap(profiles_reply.empty() ? ProfilesReply(profiles) : profiles_reply);
    }
    const std::string token = Element(body, "ProfileToken");
    if (op[1] == "GetStreamUri") {
      return soap(Soap("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" +
                       fmt::format(fmt::runtime(stream_uri_format), token) +
                       "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>"));
    }
    // Any operation not handled above is answered as a snapshot request. An unknown token, or a
    // profile with snapshot off, falls through to a fault without NotAuthorized, which must cost
    // the profile only its snapshot address and not fail the read.
    for (const auto& p : profiles) {
      if (p.token == token && p.snapshot) {
        return soap(
            Soap("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://192.0.2.10/snap/" +
                 token + ".jpg</tt:Uri></trt:MediaUri></trt:GetSnapshotUriResponse>"));
      }
    }
    soap(Soap("<env:Fault><env:Code><env:Value>env:Receiver</env:Value></env:Code></env:Fault>"));
  }

  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  // Declared last and so destroyed first, while the mutex and list its handler uses still exist.
  http::Server server_;
};

// Channels as "<source token>: <profile token>(<width>x<height> <snapshot URL>) ...".
std::vector<std::string> Shape(const models::Device& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Channels) {
    std::string line = c.Name + " " + c.SourceToken.value_or("<none>") + ":";
    for (const auto& p : c.Profiles) {
      line += fmt::format(" {}({}x{} {})", p.Token.value_or(""), p.Width.value_or(-1),
                          p.Height.value_or(-1), p.SnapshotURL.value_or("<none>"));
    }
    out.push_back(line);
  }
  return out;
}

TEST(OnvifServiceTest, ReadsCamerasIntoDeviceRecords) {
  struct Case {
    std::string name;
    std::vector<FakeProfile> profiles;
    std::vector<std::string> want;
  };
  const std::string snap = "http://127.0.0.1:{0}/snap/";
  // In the last case the profile without a source is not dropped but gets a channel of its own,
  // with an empty source token.
  const std::vector<Case> cases = {
      {"one source, three profiles",
       {{"main", "vs0", 1920, 1080}, {"sub", "vs0", 640, 360}, {"third", "vs0", 320, 180}},
       {"Camera 1 vs0: main(1920x1080 " + snap + "main.jpg) sub(640x360 " + snap +
        "sub.jpg) third(320x180 " + snap + "third.jpg)"}},
      {"two sources",
       {{"a", "vs0", 1280, 720}, {"b", "vs1", 800, 600}, {"c", "vs0", 640, 480}},
       {"Camera 1 vs0: a(1280x720 " + snap + "a.jpg) c(640x480 " + snap + "c.jpg)",
        "Camera 2 vs1: b(800x600 " + snap + "b.jpg)"}},
      {"no encoder, no snapshot, no source",
       {{"plain", "vs0", 0, 0, false}, {"loose", "", 0, 0, false}},
       {"Camera 1 vs0: plain(0x0 )", "Camera 2 : loose(0x0 )"}},
  };
  for (const auto& c : cases) {
    FakeCamera camera;
    camera.profiles = c.profiles;
    auto device = NewOnvifService(nullptr)->GetDevice(Context(), camera.Input());
    ASSERT_TRUE(device) << c.name << ": " << device.error();
    std::vector<std::string> want;
    for (const auto& line : c.want) want.push_back(fmt::format(fmt::runtime(line), camera.port()));
    EXPECT_EQ(Shape(*device), want) << c.name;

    const models::Device& d = *device;
    EXPECT_EQ(d.Name, "Porch");
    EXPECT_EQ(d.URL, "http://127.0.0.1:" + camera.port());
    EXPECT_EQ(d.Host, "127.0.0.1");
    EXPECT_EQ(d.Port, std::stoi(camera.port()));
    EXPECT_EQ(d.Path, "/onvif");
    EXPECT_EQ(d.Manufacturer, "Acme");
    EXPECT_EQ(d.Model, "X1");
    EXPECT_EQ(d.Firmware, "1.2.3");
    EXPECT_EQ(d.SerialNumber, "CAM-SN");  // the camera's, not the input's
    EXPECT_EQ(d.HardwareID, "hw7");
    EXPECT_EQ(d.URN, "urn:uuid:1");
    EXPECT_EQ(d.MAC, "aa:bb");
    EXPECT_EQ(d.Username, "admin");
    EXPECT_EQ(d.Password, kPassword);
    EXPECT_EQ(d.DeviceType, "onvif");
    EXPECT_TRUE(d.ID.empty());
    for (const auto& ch : d.Channels) {
      EXPECT_TRUE(ch.ID.empty());
      EXPECT_EQ(ch.DefaultProfileID, std::nullopt);
      for (const auto& p : ch.Profiles) {
        // Moved onto the host the user gave; the RTSP port stays the camera's.
        EXPECT_EQ(p.URL, "rtsp://127.0.0.1:554/" + *p.Token) << c.name;
        EXPECT_EQ(p.Name, *p.Token + " name");
        EXPECT_EQ(p.Transport, "udp");
      }
    }
  }
}

// The asked lists show where the service stops: a wrong password ends it at the first request,
// while the last case passes the digest check and is refused only at the device information.
TEST(OnvifServiceTest, RefusedCredentials) {
  struct Case {
    std::string name;
    std::string password;
    bool deny_with_401;
    std::string info;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"NotAuthorized fault", "wrong", false, kInfo, {"GetCapabilities"}},
      {"HTTP 401", "wrong", true, kInfo, {"GetCapabilities"}},
      {"empty device information",
       kPassword,
       false,
       kFault,
       {"GetCapabilities", "GetDeviceInformation"}},
  };
  for (const auto& c : cases) {
    FakeCamera camera;
    camera.deny_with_401 = c.deny_with_401;
    camera.info = c.info;
    camera.profiles = {{"main", "vs0", 1, 1}};
    auto device = NewOnvifService(nullptr)->GetDevice(Context(), camera.Input(c.password));
    ASSERT_FALSE(device) << c.name;
    EXPECT_TRUE(errors::Is(device.error(), ErrInvalidCredentials))
        << c.name << ": " << device.error();
    EXPECT_EQ(device.error().message(), "invalid username or password") << c.name;
    EXPECT_EQ(camera.Asked(), c.asked) << c.name;  // no profiles read
  }
}

// The credentials are right in each case, so none of these errors may pass for a refusal. "call:"
// marks a request that could not be made, "reply: decode:" an answer that could not be read.
TEST(OnvifServiceTest, FailuresOfTheRead) {
  struct Case {
    std::string name;
    std::function<void(FakeCamera&)> set_up;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"no media service", [](FakeCamera& c) { c.list_media = false; },
       "call: target endpoint service not found"},
      {"profiles not XML", [](FakeCamera& c) { c.profiles_reply = "oops"; },
       "reply: decode: XML syntax error"},
      {"width of the wrong type",
       [](FakeCamera& c) {
         c.profiles_reply = Soap(
             "<trt:GetProfilesResponse><trt:Profiles token=\"x\"><tt:VideoEncoderConfiguration>"
             "<tt:Resolution><tt:Width>1080p</tt:Width></tt:Resolution>"
             "</tt:VideoEncoderConfiguration></trt:Profiles></trt:GetProfilesResponse>");
       },
       "reply: decode: Width: \"1080p\" is not an integer"},
      {"device information of another kind", [](FakeCamera& c) { c.info = "<html/>"; },
       "reply: decode: root element is <html>"},
  };
  for (const auto& c : cases) {
    FakeCamera camera;
    camera.profiles = {{"main", "vs0", 1, 1}};
    // Runs after the default profile is set, so a case can override anything.
    c.set_up(camera);
    auto device = NewOnvifService(nullptr)->GetDevice(Context(), camera.Input());
    ASSERT_FALSE(device) << c.name;
    EXPECT_THAT(device.error().message(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_FALSE(errors::Is(device.error(), ErrInvalidCredentials)) << c.name;
  }
}

// A camera that accepts the connection and never answers holds the call only for the limit.
TEST(OnvifServiceTest, ACameraThatNeverAnswersFailsAfterTheLimit) {
  FakeCamera camera;
  camera.stall = true;
  OnvifServiceOptions options;
  options.limits.call_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto device = NewOnvifService(nullptr, options)->GetDevice(Context(), camera.Input());
  ASSERT_FALSE(device);
  // Loose enough for a slow machine, yet well under the camera's 30 s stall, so only the limit can
  // explain a pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The timeout stays findable in the error although the message doesn't mention it.
  EXPECT_TRUE(errors::Is(device.error(), http::ErrTimeout)) << device.error();
  EXPECT_EQ(device.error().message(), "camera is not available at 127.0.0.1:" + camera.port() +
                                          " or it does not support ONVIF services");
}

TEST(OnvifServiceTest, NoPasswordReachesTheLog) {
  testing::LogCapture logs;
  FakeCamera camera;
  camera.profiles = {{"main", "vs0", 1, 1}};
  // A stream address that cannot be moved, carrying the camera's password.
  camera.stream_uri_format = std::string("rtsp://admin:") + kPassword + "@[::1/{}";
  auto device = NewOnvifService(nullptr)->GetDevice(Context(), camera.Input());
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->Channels.at(0).Profiles.at(0).URL,
            std::string("rtsp://admin:") + kPassword + "@[::1/main");
  // Proves the warning was written, without which the next check would pass on an empty log.
  EXPECT_TRUE(logs.HasSubstring("onvif_service", "Failed to transform stream URL rtsp://admin:"))
      << logs.Dump();
  EXPECT_THAT(logs.Dump(), Not(HasSubstr(kPassword)));
}

TEST(OnvifServiceTest, CheckDeviceStatus) {
  FakeCamera camera;
  models::Device stored;
  stored.DeviceType = "onvif";
  stored.Host = "127.0.0.1";
  stored.Port = std::stoi(camera.port());
  stored.Username = "admin";
  stored.Password = kPassword;
  auto service = NewOnvifService(nullptr);
  EXPECT_TRUE(service->CheckDeviceStatus(Context(), stored));
  // One request opens the camera and one asks for the device information.
  EXPECT_EQ(camera.Asked().size(), 2u);

  struct Case {
    std::string name;
    std::function<void(models::Device&)> change;
  };
  const std::vector<Case> cases = {
      {"stream device", [](models::Device& d) { d.DeviceType = "stream"; }},
      {"no host", [](models::Device& d) { d.Host.reset(); }},
      {"no user name", [](models::Device& d) { d.Username = ""; }},
      {"no password", [](models::Device& d) { d.Password.reset(); }},
      {"wrong password", [](models::Device& d) { d.Password = "nope"; }},
  };
  // Each case changes a fresh copy of the working record. The first four must be turned down
  // before any request; the wrong password costs one, refused at opening, so the total goes from 2
  // to 3.
  for (const auto& c : cases) {
    models::Device d = stored;
    c.change(d);
    EXPECT_FALSE(service->CheckDeviceStatus(Context(), d)) << c.name;
  }
  // Only the wrong password reached the camera.
  EXPECT_EQ(camera.Asked().size(), 3u);
}

}  // namespace
}  // namespace tamblo::services
