#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamblo::platform::url {

// Readable failure output for URL comparisons.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{scheme=" << u.scheme << " opaque=" << u.opaque << " user="
      << (u.user ? u.user->String() + (u.user->has_password() ? "" : " (no password)") : "-")
      << " host=" << u.host << " path=" << u.path << " raw_path=" << u.raw_path
      << " omit_host=" << u.omit_host << " force_query=" << u.force_query
      << " raw_query=" << u.raw_query << " fragment=" << u.fragment
      << " raw_fragment=" << u.raw_fragment << "}";
}

namespace {

struct ParseCase {
  std::string raw;
  URL want;
  std::string written;  // String() of the parsed URL; empty: same as raw
};

URL Make(std::string scheme, std::optional<Userinfo> user, std::string host, std::string path,
         std::string raw_query = "") {
  URL u;
  u.scheme = std::move(scheme);
  u.user = std::move(user);
  u.host = std::move(host);
  u.path = std::move(path);
  u.raw_query = std::move(raw_query);
  return u;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FieldsAndStandardForm) {
  const ParseCase& c = GetParam();
  auto u = Parse(c.raw);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(*u, c.want);
  EXPECT_EQ(u->String(), c.written.empty() ? c.raw : c.written);
  // The standard form parses back to the same URL.
  auto again = Parse(u->String());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *u);
}

URL WithFragment(URL u, std::string fragment, std::string raw_fragment = "") {
  u.fragment = std::move(fragment);
  u.raw_fragment = std::move(raw_fragment);
  return u;
}

URL WithRawPath(URL u, std::string raw_path) {
  u.raw_path = std::move(raw_path);
  return u;
}

URL Opaque(std::string scheme, std::string opaque, std::string raw_query = "") {
  URL u;
  u.scheme = std::move(scheme);
  u.opaque = std::move(opaque);
  u.raw_query = std::move(raw_query);
  return u;
}

URL OmitHost(std::string scheme, std::string path) {
  URL u = Make(std::move(scheme), {}, "", std::move(path));
  u.omit_host = true;
  return u;
}

URL ForceQuery(URL u) {
  u.force_query = true;
  return u;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    testing::Values(
        ParseCase{"rtsp://192.168.1.10:554/Streaming/Channels/101",
                  Make("rtsp", {}, "192.168.1.10:554", "/Streaming/Channels/101")},
        ParseCase{"rtsp://admin:secret@cam.local/live?channel=1&subtype=0",
                  Make("rtsp", Userinfo::UserPassword("admin", "secret"), "cam.local", "/live",
                       "channel=1&subtype=0")},
        // Reserved characters of the password are decoded on parse and escaped again on write.
        ParseCase{"rtsp://admin:p%40ss%3Aw%2Frd%3F@10.0.0.2:8554/stream",
                  Make("rtsp", Userinfo::UserPassword("admin", "p@ss:w/rd?"), "10.0.0.2:8554",
                       "/stream")},
        // "@" in the password unescaped: the last "@" ends the user information.
        ParseCase{"rtsp://admin:p@ss@10.0.0.2/stream",
                  Make("rtsp", Userinfo::UserPassword("admin", "p@ss"), "10.0.0.2", "/stream"),
                  "rtsp://admin:p%40ss@10.0.0.2/stream"},
        // Sub-delimiters in user information are left as they are.
        ParseCase{"rtsp://us%20er:a;b=c&d+e$,@h/",
                  Make("rtsp", Userinfo::UserPassword("us er", "a;b=c&d+e$,"), "h", "/")},
        ParseCase{"rtsp://viewer@h/s", Make("rtsp", Userinfo::User("viewer"), "h", "/s")},
        ParseCase{"rtsp://viewer:@h/s",
                  Make("rtsp", Userinfo::UserPassword("viewer", ""), "h", "/s")},
        ParseCase{"rtsp://[fe80::1]:554/live", Make("rtsp", {}, "[fe80::1]:554", "/live")},
        ParseCase{"http://[2001:db8::7]/onvif/device_service",
                  Make("http", {}, "[2001:db8::7]", "/onvif/device_service")},
        ParseCase{"rtsp://u:p@[fe80::1%25eth0]:554/",
                  Make("rtsp", Userinfo::UserPassword("u", "p"), "[fe80::1%eth0]:554", "/")},
        // Upper-case scheme is lower-cased; host case is kept.
        ParseCase{"RTSP://Cam.Local/a", Make("rtsp", {}, "Cam.Local", "/a"), "rtsp://Cam.Local/a"},
        ParseCase{"http://h:8080", Make("http", {}, "h:8080", "")},
        ParseCase{"https://h/a%20b/c", Make("https", {}, "h", "/a b/c")},
        // A non-default but valid path encoding is kept as written.
        ParseCase{"http://h/a%2Fb", WithRawPath(Make("http", {}, "h", "/a/b"), "/a%2Fb")},
        ParseCase{"http://h/p?q=1#frag%20x",
                  WithFragment(Make("http", {}, "h", "/p", "q=1"), "frag x")},
        ParseCase{"http://h/p#a%2Fb", WithFragment(Make("http", {}, "h", "/p"), "a/b", "a%2Fb")},
        ParseCase{"http://h/p?", ForceQuery(Make("http", {}, "h", "/p"))},
        ParseCase{"mailto:someone@example.com", Opaque("mailto", "someone@example.com")},
        ParseCase{"urn:x:y?z", Opaque("urn", "x:y", "z")},
        ParseCase{"file:/etc/hosts", OmitHost("file", "/etc/hosts")},
        ParseCase{"file:///etc/hosts", Make("file", {}, "", "/etc/hosts")},
        ParseCase{"/relative/path?x=1", Make("", {}, "", "/relative/path", "x=1")},
        ParseCase{"//h.example/p", Make("", {}, "h.example", "/p")},
        ParseCase{"a/b", Make("", {}, "", "a/b")}, ParseCase{"*", Make("", {}, "", "*")}));

TEST(ParseTest, Errors) {
  struct Case {
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
      {"://h/p", R"(parse "://h/p": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h o/", R"(parse "http://h o/": invalid character " " in host name)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://a b@h/", R"(parse "http://a b@h/": net/url: invalid userinfo)"},
      {"a:b/c:d", ""},  // a scheme: opaque, not an error
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(u.has_value()) << c.raw;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.raw;
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(ParseTest, ErrorTextMasksPassword) {
  auto u = Parse("rtsp://admin:hunter2@cam:bad/x");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(),
            R"(parse "rtsp://admin:xxxxx@cam:bad/x": invalid port ":bad" after host)");
  // An unescaped "/" in the password ends the authority early; it is masked all the same.
  u = Parse("rtsp://admin:pa/ss@cam/x");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(),
            R"(parse "rtsp://admin:xxxxx@cam/x": invalid port ":pa" after host)");
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    std::string raw, hostname, port;
  };
  const Case cases[] = {
      {"rtsp://10.0.0.1:554/x", "10.0.0.1", "554"},
      {"rtsp://10.0.0.1/x", "10.0.0.1", ""},
      {"rtsp://10.0.0.1:/x", "10.0.0.1", ""},
      {"rtsp://[fe80::1]:8554/x", "fe80::1", "8554"},
      {"rtsp://[fe80::1]/x", "fe80::1", ""},
      {"rtsp://u:p@cam.local:10554", "cam.local", "10554"},
      {"/just/a/path", "", ""},
  };
  for (const Case& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
  }
}

TEST(URLTest, WritesCredentialsEscaped) {
  URL u = *Parse("rtsp://10.0.0.5:554/live");
  struct Case {
    std::string user, password, written;
  };
  const Case cases[] = {
      {"admin", "p@ss:word", "rtsp://admin:p%40ss%3Aword@10.0.0.5:554/live"},
      {"ad:min", "a/b?c#d", "rtsp://ad%3Amin:a%2Fb%3Fc%23d@10.0.0.5:554/live"},
      {"admin", "50% off", "rtsp://admin:50%25%20off@10.0.0.5:554/live"},
      {"admin", "!$&'()*+,;=", "rtsp://admin:%21$&%27%28%29%2A+,;=@10.0.0.5:554/live"},
      {"ädmin", "", "rtsp://%C3%A4dmin:@10.0.0.5:554/live"},
  };
  for (const Case& c : cases) {
    u.user = Userinfo::UserPassword(c.user, c.password);
    EXPECT_EQ(u.String(), c.written);
    auto back = Parse(u.String());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->user, u.user) << c.written;
  }
}

TEST(URLTest, RedactedHidesOnlyThePassword) {
  EXPECT_EQ(Parse("rtsp://admin:p%40ss@h/x")->Redacted(), "rtsp://admin:xxxxx@h/x");
  EXPECT_EQ(Parse("rtsp://admin@h/x")->Redacted(), "rtsp://admin@h/x");
  EXPECT_EQ(Parse("rtsp://h/x")->Redacted(), "rtsp://h/x");
}

TEST(URLTest, WritesConstructedURLs) {
  URL u;
  u.scheme = "http";
  u.host = "fe80::1%eth0";  // as decoded from a zone; "%" is escaped again on write
  u.host = "[" + u.host + "]:80";
  u.path = "a b?";  // no leading "/" while a host is set
  EXPECT_EQ(u.String(), "http://[fe80::1%25eth0]:80/a%20b%3F");

  URL relative;
  relative.path = "c:d/e";  // would read as a scheme without "./"
  EXPECT_EQ(relative.String(), "./c:d/e");
}

TEST(URLTest, RequestURI) {
  EXPECT_EQ(Parse("rtsp://h:554")->RequestURI(), "/");
  EXPECT_EQ(Parse("rtsp://h/a%20b/track1?x=1")->RequestURI(), "/a%20b/track1?x=1");
  EXPECT_EQ(Parse("http://h/p?")->RequestURI(), "/p?");
  EXPECT_EQ(Parse("urn:a:b")->RequestURI(), "a:b");
}

TEST(URLTest, ResolveReference) {
  // RFC 3986 section 5.4 examples, and the shapes the cloud clients rely on.
  struct Case {
    std::string_view base, ref, want;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"https://h:9990/", "./api/v2/sync", "https://h:9990/api/v2/sync"},
      {"https://h/prefix/", "./api/x/a%2Fb", "https://h/prefix/api/x/a%2Fb"},
      {"https://h/prefix", "./api/x", "https://h/api/x"},  // without "/" the last segment goes
  };
  for (const auto& c : cases) {
    auto base = Parse(c.base);
    auto ref = Parse(c.ref);
    ASSERT_TRUE(base && ref) << c.base << " " << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(QueryTest, ParseAndEncode) {
  auto v = ParseQuery("b=2&a=1&b=1&c&d=x+y%26z&&e=");
  ASSERT_TRUE(v.has_value()) << v.error();
  std::vector<Values::Entry> want = {
      {"b", {"2", "1"}}, {"a", {"1"}}, {"c", {""}}, {"d", {"x y&z"}}, {"e", {""}}};
  EXPECT_EQ(v->entries(), want);
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_EQ(v->Get("missing"), "");
  EXPECT_FALSE(v->Has("missing"));
  // Sorted by key, each key's values in their order.
  EXPECT_EQ(v->Encode(), "a=1&b=2&b=1&c=&d=x+y%26z&e=");

  v->Set("b", "only");
  v->Del("c");
  v->Add("a", "é");
  EXPECT_EQ(v->Encode(), "a=1&a=%C3%A9&b=only&d=x+y%26z&e=");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(QueryTest, Errors) {
  EXPECT_EQ(ParseQuery("a=1;b=2").error().message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(ParseQuery("%g1=x").error().message(), R"(invalid URL escape "%g1")");
}

TEST(QueryTest, URLQuerySkipsMalformedPairs) {
  Values v = Parse("rtsp://h/x?jwt=abc&bad=%zz&x;y=1&k=v")->Query();
  std::vector<Values::Entry> want = {{"jwt", {"abc"}}, {"k", {"v"}}};
  EXPECT_EQ(v.entries(), want);
}

TEST(EscapeTest, Components) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"x=1&y=2", "x%3D1%26y%3D2", "x=1&y=2"},
      {"a;b,c:d@e", "a%3Bb%2Cc%3Ad%40e", "a%3Bb%2Cc:d@e"},
      {"-_.~", "-_.~", "-_.~"},
      {"100%", "100%25", "100%25"},
      {"ü", "%C3%BC", "%C3%BC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  EXPECT_FALSE(PathUnescape("%").has_value());
}

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", "554"), "10.0.0.1:554");
  EXPECT_EQ(JoinHostPort("fe80::1", "554"), "[fe80::1]:554");
  EXPECT_EQ(JoinHostPort("fe80::1", ""), "[fe80::1]");
  EXPECT_EQ(JoinHostPort("cam", ""), "cam");
}

TEST(SplitHostPortTest, SplitsEachFormAndKeepsOtherTextWhole) {
  struct Case {
    std::string_view in, host;
    std::optional<std::string_view> port;
  };
  const Case cases[] = {
      {"cam", "cam", std::nullopt},
      {"cam:554", "cam", "554"},
      {"cam:", "cam", ""},
      {":554", "", "554"},
      {"[fe80::1]", "fe80::1", std::nullopt},
      {"[fe80::1]:8554", "fe80::1", "8554"},
      {"[fe80::1]:", "fe80::1", ""},
      {"[fe80::1%25eth0]:80", "fe80::1%25eth0", "80"},
      // A bare IPv6 address names no port.
      {"fe80::1", "fe80::1", std::nullopt},
      {"::1", "::1", std::nullopt},
      // Forms of neither kind stay whole.
      {"[fe80::1", "[fe80::1", std::nullopt},
      {"[fe80::1]x:80", "[fe80::1]x:80", std::nullopt},
      {"[fe80::1]:80:90", "[fe80::1]:80:90", std::nullopt},
      {"[fe80::1]:80]", "[fe80::1]:80]", std::nullopt},
      {"[a[b]:80", "[a[b]:80", std::nullopt},
      {"a[b:80", "a[b:80", std::nullopt},
      {"a]:80", "a]:80", std::nullopt},
  };
  for (const Case& c : cases) {
    HostPort split = SplitHostPort(c.in);
    EXPECT_EQ(split.host, c.host) << c.in;
    EXPECT_EQ(split.port, c.port) << c.in;
  }
}

TEST(SplitHostPortTest, ReversesJoinHostPort) {
  for (std::string_view host : {"cam.local", "10.0.0.1", "fe80::1"}) {
    for (std::string_view port : {"554", ""}) {
      const std::string joined = JoinHostPort(host, port);
      HostPort split = SplitHostPort(joined);
      EXPECT_EQ(split.host, host);
      EXPECT_EQ(split.port.value_or(""), port);
    }
  }
}

}  // namespace
}  // namespace tamblo::platform::url
