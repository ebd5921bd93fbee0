#include "hub/utils/stream_url.h"

#include <gtest/gtest.h>

namespace tamblo::utils {
namespace {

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
      // Other schemes come back byte for byte, credentials or not.
      {"http unchanged", "HTTP://Cam/snap%7e.jpg?a=1", "admin", "secret",
       "HTTP://Cam/snap%7e.jpg?a=1"},
      {"https unchanged", "https://u:p@cam/x", "admin", "secret", "https://u:p@cam/x"},
  };
  for (const Case& c : cases) {
    auto got = BuildStreamURL(c.raw, c.user, c.password);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(BuildStreamURLTest, ParseFailure) {
  auto got = BuildStreamURL("rtsp://cam:port/s", "admin", "secret");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(parse "rtsp://cam:port/s": invalid port ":port" after host)");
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
