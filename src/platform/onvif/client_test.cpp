/*
 * Runs onvif::Device against small HTTP servers on the loopback interface and checks what the
 * client sends as well as what it returns. A test builds a FakeCamera around a reply callback,
 * opens a Device on its address with Options, makes calls, then reads back the recorded requests
 * to see which paths, Authorization headers and bodies arrived. The callback runs inside the
 * server's handler, so state it shares with the test body is set before the first request or
 * guarded by a mutex. ConfineXAddr is tested directly with a table of addresses and needs no
 * server.
 */
#include "platform/onvif/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/server.h"

namespace tamblo::platform::onvif {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Shared by Options and DigestCamera, so a Device opened with the default options knows the
// password the camera checks against.
constexpr char kPassword[] = "pa55-w0rd";

std::string Soap(std::string_view body) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)"
         "<s:Body>" +
         std::string(body) + "</s:Body></s:Envelope>";
}

// An empty address leaves out its whole element, so CapabilitiesReply("", "") is a valid reply of
// a camera that lists no services.
std::string CapabilitiesReply(std::string_view device_xaddr, std::string_view media_xaddr) {
  std::string caps = "<GetCapabilitiesResponse><Capabilities>";
  if (!device_xaddr.empty())
    caps += "<Device><XAddr>" + std::string(device_xaddr) + "</XAddr></Device>";
  if (!media_xaddr.empty())
    caps += "<Media><XAddr>" + std::string(media_xaddr) + "</XAddr></Media>";
  return Soap(caps + "</Capabilities></GetCapabilitiesResponse>");
}

// What one request to the camera carried.
struct Seen {
  std::string path;
  // Empty when the request had no Authorization header; the tests rely on this to show that
  // nothing was sent.
  std::string authorization;
  std::string body;
};

// A camera on 127.0.0.1: answers with what reply returns and records every request.
class FakeCamera {
 public:
  using Reply = std::function<void(const http::ServerRequest&, http::ServerResponse&)>;

  explicit FakeCamera(Reply reply)
      : reply_(std::move(reply)),
        server_(
            [this](http::ServerRequest& req, http::ServerResponse& resp) {
              {
                // The lock covers only the recording. Were it held during reply_ as well, a
                // callback that stalls would block seen() for as long.
                std::lock_guard lock(mu_);
                // Recorded before the reply is written, so a request whose answer the client has
                // received is already in the list.
                seen_.push_back({req.path(), std::string(req.Header("Authorization")), req.body()});
              }
              reply_(req, resp);
            },
            {.shutdown_grace = 100ms}) {
    // Port 0 lets the system pick a free port, which address() then reads from the server. EXPECT
    // is used since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server_.Listen({"127.0.0.1:0"}));
    EXPECT_TRUE(server_.Start());
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<Seen> seen() const {
    // Returns a copy made under the lock, so a test can walk the list while the server still runs.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Reply reply_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it is built after and destroyed before the callback, the mutex and the list
  // that its handler uses.
  http::Server server_;
};

// Limits, clock and nonce keep their defaults; a test that needs others changes the returned value
// before it opens the Device.
DeviceOptions Options(const FakeCamera& camera, std::string password = kPassword) {
  return {.address = camera.address(),
          .username = "admin",
          .password = std::move(password),
          .http = http::NewClient()};
}

// A camera that wants HTTP Digest (offered beside Basic) on top of WS-Security, with
// kPassword.
void DigestCamera(const http::ServerRequest& req, http::ServerResponse& resp,
                  const std::string& address) {
  std::string_view auth = req.Header("Authorization");
  auto challenge = [&] {
    // Basic is offered first, so a client that simply took the first challenge would be caught by
    // the checks on the recorded headers.
    resp.headers().Add("WWW-Authenticate", R"(Basic realm="cam")");
    resp.headers().Add("WWW-Authenticate", R"(Digest realm="cam", nonce="n0nce", qop="auth")");
    resp.Text(401, "");
  };
  if (!auth.starts_with("Digest ")) return challenge();
  // A Digest answer has the same form as a challenge, a scheme followed by name=value parameters,
  // so the challenge parser can read it. Anything but exactly one entry is challenged again.
  auto parsed = rtsp::ParseChallenges(auth);
  if (!parsed || parsed->size() != 1) return challenge();
  const rtsp::Challenge& c = (*parsed)[0];
  auto param = [&](std::string_view name) { return std::string(c.Param(name).value_or("")); };
  // The expected response is worked out from the camera's own realm, nonce and password together
  // with the values the client chose (cnonce, nc, uri). nc is hexadecimal: "0000000a" is use 10,
  // and a missing one counts as 0.
  auto want = rtsp::DigestResponse({.user = "admin",
                                    .password = kPassword,
                                    .realm = "cam",
                                    .nonce = "n0nce",
                                    .qop = "auth",
                                    .cnonce = param("cnonce"),
                                    .nonce_count = static_cast<uint32_t>(std::stoul(
                                        param("nc").empty() ? "0" : param("nc"), nullptr, 16)),
                                    .method = "POST",
                                    .uri = param("uri")});
  // Comparing uri with the request path refuses an answer computed for another path. A wrong
  // password yields a different response and so ends in a further 401.
  if (!want || *want != param("response") || param("uri") != req.path()) return challenge();
  // The request is told by its body, not its path, so the reply does not depend on which service
  // address was used.
  if (req.body().find("GetCapabilities") != std::string::npos) {
    return resp.Data(200, "application/soap+xml",
                     CapabilitiesReply("http://" + address + "/onvif/device_service",
                                       "http://" + address + "/onvif/media"));
  }
  resp.Data(200, "application/soap+xml", Soap("<GetProfilesResponse/>"));
}

TEST(DeviceTest, AnswersDigestNeverBasicAndNeverSendsThePassword) {
  std::string address;
  // The callback takes address by reference because the port is known only once the camera
  // listens. It is filled in on the next line, before Open sends the first request.
  FakeCamera camera([&](const auto& req, auto& resp) { DigestCamera(req, resp, address); });
  address = camera.address();
  auto device = Device::Open(Context(), Options(camera));
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->endpoint(Service::kMedia), "http://" + address + "/onvif/media");
  auto res = (*device)->Call(Context(), Service::kMedia, GetProfilesRequest());
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);

  auto seen = camera.seen();
  // Challenged once; the next request answers the known challenge at once.
  ASSERT_EQ(seen.size(), 3u);
  // Nothing is known of the camera's challenge yet, so the first request goes out without an
  // Authorization header.
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_THAT(seen[1].authorization, HasSubstr("Digest "));
  // The repeated GetCapabilities was the first use of nonce "n0nce", so this request is the
  // second. A count that restarted at 1 for each call would fail here.
  EXPECT_THAT(seen[2].authorization, HasSubstr("nc=00000002"));
  EXPECT_EQ(seen[2].path, "/onvif/media");
  for (const Seen& s : seen) {
    EXPECT_THAT(s.authorization, Not(HasSubstr("Basic"))) << s.path;
    // The UsernameToken is in the body from the first request on, whether or not HTTP Digest is
    // also in use.
    EXPECT_THAT(s.body, HasSubstr("#PasswordDigest")) << s.path;
    EXPECT_THAT(s.body, Not(HasSubstr(kPassword))) << s.path;
  }

  // The same camera with the wrong password: refused, told apart from an unreachable one.
  auto wrong = Device::Open(Context(), Options(camera, "guess"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrNotAuthorized)) << wrong.error();
}

TEST(DeviceTest, RefusalsOfTheCredentials) {
  struct Case {
    std::string name;
    FakeCamera::Reply reply;
  };
  const std::vector<Case> cases = {
      {"Basic only",
       [](const auto&, auto& resp) {
         resp.headers().Add("WWW-Authenticate", R"(Basic realm="cam")");
         resp.Text(401, "");
       }},
      {"401 without a challenge", [](const auto&, auto& resp) { resp.Text(401, ""); }},
      {"NotAuthorized fault",
       [](const auto&, auto& resp) {
         // The refusal comes with status 400, not 401, so it can be recognised only by reading the
         // fault in the body.
         resp.Data(400, "application/soap+xml",
                   Soap("<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>"
                        "ter:NotAuthorized</s:Value></s:Subcode></s:Code></s:Fault>"));
       }},
  };
  for (const auto& c : cases) {
    FakeCamera camera(c.reply);
    auto device = Device::Open(Context(), Options(camera));
    ASSERT_FALSE(device) << c.name;
    EXPECT_TRUE(errors::Is(device.error(), ErrNotAuthorized)) << c.name << ": " << device.error();
    // None of these cameras offers Digest, so no request may carry an Authorization header, a
    // Basic one least of all.
    for (const Seen& s : camera.seen()) EXPECT_EQ(s.authorization, "") << c.name;
  }
}

TEST(DeviceTest, CamerasThatAreNotThere) {
  struct Case {
    std::string name;
    FakeCamera::Reply reply;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"status 500", [](const auto&, auto& resp) { resp.Text(500, "busy"); },
       "GetCapabilities answered status 500"},
      {"not SOAP", [](const auto&, auto& resp) { resp.Text(200, "<html/>"); },
       "not a SOAP envelope"},
  };
  for (const auto& c : cases) {
    FakeCamera camera(c.reply);
    auto device = Device::Open(Context(), Options(camera));
    ASSERT_FALSE(device) << c.name;
    // The outer message is the same for both cases and names the address; what went wrong is found
    // only in the wrapped cause checked below.
    EXPECT_EQ(device.error().message(), "camera is not available at " + camera.address() +
                                            " or it does not support ONVIF services")
        << c.name;
    EXPECT_THAT(device.error().causes()[0].message(), HasSubstr(c.cause)) << c.name;
  }
}

// A camera that accepts the request and never answers holds the call only for the limit.
TEST(DeviceTest, EveryCallHasATimeLimit) {
  // False while the Device is opened, so that GetCapabilities is answered, and true afterwards, so
  // that the next requests stall. The handler and the test body both use it, hence the mutex.
  bool hold = false;
  std::mutex mu;
  std::string address;
  FakeCamera camera([&](const http::ServerRequest& req, http::ServerResponse& resp) {
    bool stall;
    {
      std::lock_guard lock(mu);
      stall = hold;
    }
    if (stall) {
      // Far longer than the 300 ms limit and the 10 s bound below, so the test cannot pass because
      // the camera gave up first.
      req.context().WaitFor(30s);
      return;
    }
    resp.Data(200, "application/soap+xml", CapabilitiesReply("", "http://" + address + "/media"));
  });
  address = camera.address();
  DeviceOptions options = Options(camera);
  options.limits.call_timeout = 300ms;
  auto device = Device::Open(Context(), options);
  ASSERT_TRUE(device) << device.error();
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto start = std::chrono::steady_clock::now();
  auto res = (*device)->Call(Context(), Service::kMedia, GetProfilesRequest());
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), http::ErrTimeout)) << res.error();
  // The bound lies between the 300 ms limit and the 30 s stall: wide enough for a slow machine,
  // yet exceeded if only the camera ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Open takes its options by value, so the same options, short limit included, serve a second
  // time. Now GetCapabilities itself stalls.
  auto again = Device::Open(Context(), options);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), http::ErrTimeout)) << again.error();
}

// The other host is a second server on this machine, named "localhost" where the user named
// 127.0.0.1: it must hear nothing, the credentials go only to the address the user gave.
TEST(DeviceTest, ServiceAddressesOnAnotherHostAreMovedOntoTheCamerasAddress) {
  FakeCamera elsewhere([](const auto&, auto& resp) { resp.Text(500, ""); });
  const std::string other =
      "localhost:" + elsewhere.address().substr(elsewhere.address().find(':') + 1);
  FakeCamera camera([&](const http::ServerRequest& req, http::ServerResponse& resp) {
    if (req.body().find("GetCapabilities") != std::string::npos) {
      return resp.Data(200, "application/soap+xml",
                       CapabilitiesReply("http://" + other + "/onvif/device_service",
                                         "http://admin:x@" + other + "/media/svc?a=1"));
    }
    resp.Data(200, "application/soap+xml", Soap("<GetProfilesResponse/>"));
  });
  auto device = Device::Open(Context(), Options(camera));
  ASSERT_TRUE(device) << device.error();
  // The host, the port and the user info "admin:x@" of the listed address are gone; the path and
  // the query are kept.
  EXPECT_EQ((*device)->endpoint(Service::kMedia), "http://" + camera.address() + "/media/svc?a=1");
  auto res = (*device)->Call(Context(), Service::kMedia, GetProfilesRequest());
  ASSERT_TRUE(res) << res.error();
  res = (*device)->Call(Context(), Service::kDevice, GetDeviceInformationRequest());
  ASSERT_TRUE(res) << res.error();
  auto seen = camera.seen();
  // One request each for the capabilities, the profiles and the device information; this camera
  // sends no challenge, so none is repeated.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/media/svc");
  EXPECT_EQ(seen[2].path, "/onvif/device_service");
  EXPECT_THAT(elsewhere.seen(), IsEmpty());
}

TEST(ConfineXAddrTest, KeepsOnlyTheGivenHost) {
  struct Case {
    std::string xaddr;
    std::string want;
  };
  // A matching host keeps its own scheme and port, and its spelling (CAM.local). A name that
  // merely begins with the host does not match. An address with user info is rebuilt even on the
  // right host, which drops the "u:p@". Surrounding blanks are trimmed, and a bare path gives an
  // empty result.
  const std::vector<Case> cases = {
      {"http://cam.local:8000/onvif/media", "http://cam.local:8000/onvif/media"},
      {"https://CAM.local/onvif/media", "https://CAM.local/onvif/media"},
      {"http://10.0.0.9/onvif/media", "http://cam.local:80/onvif/media"},
      {"http://cam.local.evil.example/x?y=1", "http://cam.local:80/x?y=1"},
      {"http://u:p@cam.local/onvif/media", "http://cam.local:80/onvif/media"},
      {"ftp://cam.local/onvif/media", "http://cam.local:80/onvif/media"},
      {" http://cam.local/onvif/media\n", "http://cam.local/onvif/media"},
      {"", ""},
      {"/relative/only", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfineXAddr(c.xaddr, "cam.local", "cam.local:80"), c.want) << c.xaddr;
  }
}

TEST(DeviceTest, RefusesWhatIsNotAHostAndPortAndMissingServicesAndHugeReplies) {
  FakeCamera camera([](const http::ServerRequest& req, http::ServerResponse& resp) {
    if (req.body().find("GetCapabilities") != std::string::npos) {
      return resp.Data(200, "application/soap+xml", CapabilitiesReply("", ""));
    }
    // 64 KiB of blanks exceed the 16 KiB limit set below, while the capabilities reply stays well
    // under it, so Open succeeds and only the later call fails.
    resp.Data(200, "application/soap+xml", Soap(std::string(64 * 1024, ' ')));
  });
  // Each address has something a host and port may not have (a path, user info, a query, a
  // fragment) or is empty. All but the empty one name the running camera, so the check that it saw
  // no request shows they were refused before anything was sent.
  for (std::string address : {camera.address() + "/x", "admin:pw@" + camera.address(),
                              camera.address() + "?q", camera.address() + "#f", std::string()}) {
    DeviceOptions options = Options(camera);
    options.address = address;
    auto device = Device::Open(Context(), options);
    EXPECT_FALSE(device) << address;
  }
  EXPECT_THAT(camera.seen(), IsEmpty());

  DeviceOptions options = Options(camera);
  options.limits.max_reply_bytes = 16 * 1024;
  auto device = Device::Open(Context(), options);
  ASSERT_TRUE(device) << device.error();
  auto media = (*device)->Call(Context(), Service::kMedia, GetProfilesRequest());
  ASSERT_FALSE(media);
  EXPECT_TRUE(errors::Is(media.error(), ErrServiceNotFound));
  EXPECT_EQ(media.error().message(), "target endpoint service not found");
  // The camera listed no device address either, yet this call gets as far as reading a reply: the
  // device service has an address even when the capabilities name none.
  auto huge = (*device)->Call(Context(), Service::kDevice, GetDeviceInformationRequest());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(errors::Is(huge.error(), http::ErrResponseTooLarge)) << huge.error();
}

}  // namespace
}  // namespace tamblo::platform::onvif
