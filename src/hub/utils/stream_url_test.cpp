#include "hub/utils/stream_url.h"

#include <gtest/gtest.h>

namespace tamblo::utils {
namespace {

std::string ErrText(const Status& st) { return st ? "ok" : st.error().message(); }

// The one rule for stream sources: what passes here is what the stream worker can open.
TEST(ValidateStreamURLTest, OnlyRTSPURLsWithAHost) {
  const std::string unsupported = " (only rtsp and rtsps are supported)";
  struct Case {
    std::string url;
    std::string want;  // "ok" or the error text
  };
  const Case cases[] = {
      {"rtsp://cam/stream", "ok"},
      {"rtsp://192.0.2.10:554/Streaming/101?transport=tcp", "ok"},
      {"rtsps://cam:322/stream", "ok"},
      {"RTSP://cam/stream", "ok"},
      {"rtsp://user:pass@cam/stream", "ok"},
      {"rtsp://[fe80::1]:554/s", "ok"},
      {"http://cam/stream", "unsupported URL scheme: http" + unsupported},
      {"HTTPS://cam/stream", "unsupported URL scheme: https" + unsupported},
      {"file:///var/video.mp4", "unsupported URL scheme: file" + unsupported},
      {"rtmp://cam/stream", "unsupported URL scheme: rtmp" + unsupported},
      {"cam/stream", "unsupported URL scheme:  (only rtsp and rtsps are supported)"},
      {"not a url at all", "unsupported URL scheme:  (only rtsp and rtsps are supported)"},
      {"", "unsupported URL scheme:  (only rtsp and rtsps are supported)"},
      {"rtsp:///stream", "URL must have a host"},
      {"rtsp://:554/stream", "URL must have a host"},
      {"rtsp://user:pw@/stream", "URL must have a host"},
      {"rtsp:cam/stream", "URL must have a host"},
      {"rtsp://[::1/stream",
       R"(invalid URL format: parse "rtsp://[::1/stream": missing ']' in host)"},
      {"://cam", R"(invalid URL format: parse "://cam": missing protocol scheme)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(ValidateStreamURL(c.url)), c.want) << c.url;

  // A refused URL's password never shows in the error.
  auto bad = ValidateStreamURL("rtsp://admin:hunter2@cam:x/stream");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error();
}

TEST(BuildStreamURLTest, Cases) {
  struct Case {
    std::string name, raw, user, password, want;
  };
  const Case cases[] = {
      {"credentials added", "rtsp://192.168.1.10:554/Streaming/101", "admin", "secret",
       "rtsp://admin:secret@192.168.1.10:554/Streaming/101"},
      {"reserved characters escaped in the password", "rtsp://10.0.0.2/live", "admin",
       "p@ss:w/rd?#", "rtsp://admin:p%40ss%3Aw%2Frd%3F%23@10.0.0.2/live"},
      {"user name escaped too", "rtsps://cam.local/s", "op:er@tor", "pw",
       "rtsps://op%3Aer%40tor:pw@cam.local/s"},
      {"replaces the URL's own credentials", "rtsp://old:creds@cam/s?x=1", "new", "pw",
       "rtsp://new:pw@cam/s?x=1"},
      {"empty password keeps the URL's own credentials", "rtsp://old:creds@cam/s", "admin", "",
       "rtsp://old:creds@cam/s"},
      {"empty user keeps the URL's own credentials", "rtsp://old@cam/s", "", "pw",
       "rtsp://old@cam/s"},
      {"no credentials: written in standard form", "RTSP://cam/a b", "", "", "rtsp://cam/a%20b"},
      {"IPv6 host", "rtsp://[fe80::1]:554/s", "u", "p@", "rtsp://u:p%40@[fe80::1]:554/s"},
  };
  for (const Case& c : cases) {
    auto got = BuildStreamURL(c.raw, c.user, c.password);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->String(), c.want) << c.name;
  }
  // The credentials stay apart from the rest, decoded, and out of the redacted form.
  auto built = BuildStreamURL("rtsp://10.0.0.2/live", "admin", "p@ss:w/rd");
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(built->user.has_value());
  EXPECT_EQ(built->user->username(), "admin");
  EXPECT_EQ(built->user->password(), "p@ss:w/rd");
  EXPECT_EQ(built->Redacted(), "rtsp://admin:xxxxx@10.0.0.2/live");
}

// What is no stream source is refused with the validation's error, credentials or not.
TEST(BuildStreamURLTest, RefusesWhatIsNoStreamSource) {
  for (const std::string raw : {"rtsp://cam:port/s", "HTTP://Cam/snap%7e.jpg?a=1",
                                "https://u:p@cam/x", "file:///video.mp4", "rtsp:///s"}) {
    auto got = BuildStreamURL(raw, "admin", "secret");
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().message(), ValidateStreamURL(raw).error().message()) << raw;
  }
}

TEST(TransformURLTest, Cases) {
  struct Case {
    std::string name, local, remote, want;
  };
  const Case cases[] = {
      // A stream URI keeps its own port: the remote port belongs to the ONVIF HTTP service.
      {"rtsp behind http: host replaced, RTSP port kept",
       "rtsp://192.168.1.10:554/Streaming/Channels/101?transport=tcp", "http://203.0.113.7:8080",
       "rtsp://203.0.113.7:554/Streaming/Channels/101?transport=tcp"},
      {"rtsp without port stays without port", "rtsp://u:p@192.168.1.10/live",
       "http://203.0.113.7:8080", "rtsp://u:p@203.0.113.7/live"},
      // Same scheme: the URI is served by the service the user entered, port included.
      {"http snapshot behind http: host and port replaced",
       "http://192.168.1.10/onvif/snapshot?channel=1", "http://203.0.113.7:8080/onvif",
       "http://203.0.113.7:8080/onvif/snapshot?channel=1"},
      {"same host: unchanged whatever the ports", "rtsp://192.168.1.10:554/s",
       "http://192.168.1.10:8080", "rtsp://192.168.1.10:554/s"},
      {"remote without port: unchanged", "rtsp://192.168.1.10:554/s", "http://203.0.113.7",
       "rtsp://192.168.1.10:554/s"},
      {"IPv6 remote host is bracketed", "rtsp://192.168.1.10:554/s", "http://[2001:db8::7]:80",
       "rtsp://[2001:db8::7]:554/s"},
      {"IPv6 remote host, same scheme", "http://[fe80::2]/snap", "http://[2001:db8::7]:8080",
       "http://[2001:db8::7]:8080/snap"},
      {"empty local", "", "http://203.0.113.7:8080", ""},
      {"empty remote", "rtsp://192.168.1.10:554/s", "", "rtsp://192.168.1.10:554/s"},
  };
  for (const Case& c : cases) {
    TransformResult got = TransformURL(c.local, c.remote);
    EXPECT_TRUE(got.status.has_value()) << c.name << ": " << got.status.error();
    EXPECT_EQ(got.url, c.want) << c.name;
  }
}

TEST(TransformURLTest, ParseFailuresReturnTheLocalURL) {
  TransformResult bad_local = TransformURL("rtsp://cam:x/s", "http://203.0.113.7:8080");
  ASSERT_FALSE(bad_local.status.has_value());
  EXPECT_EQ(bad_local.status.error().message(),
            R"(failed to parse local URL: parse "rtsp://cam:x/s": invalid port ":x" after host)");
  EXPECT_EQ(bad_local.url, "rtsp://cam:x/s");

  TransformResult bad_remote = TransformURL("rtsp://cam/s", "http://203.0.113.7:80%zz");
  ASSERT_FALSE(bad_remote.status.has_value());
  EXPECT_EQ(
      bad_remote.status.error().message(),
      R"(failed to parse remote URL: parse "http://203.0.113.7:80%zz": invalid port ":80%zz" after host)");
  EXPECT_EQ(bad_remote.url, "rtsp://cam/s");
}

}  // namespace
}  // namespace tamblo::utils
