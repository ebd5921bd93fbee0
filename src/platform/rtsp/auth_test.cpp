/*
 * Checks parsing, digest computation and scheme choice against fixed texts, from the free
 * functions up to Authenticator. The Authenticator tests pass real parser output to New, so a
 * parser error can surface there as well. Where a whole header is compared, a constant cnonce
 * source makes the result repeatable; the tests that use the random default look only at parts of
 * the header.
 */
#include "platform/rtsp/auth.h"

#include <gtest/gtest.h>

namespace tamblo::platform::rtsp {
namespace {

TEST(ParseChallenges, HeaderValues) {
  struct Case {
    const char* in;
    std::vector<Challenge> want;
    // True unless a row says otherwise, so only the rows that must be rejected spell it out.
    bool ok = true;
  };
  // The rejected rows are a parameter before any scheme, a quote that never closes, and text after
  // a value without a comma. An empty value is accepted and yields no challenges.
  const Case cases[] = {
      {"Digest realm=\"IP Camera(C1234)\", nonce=\"a1b2c3d4\", stale=\"FALSE\"",
       {{"Digest", {{"realm", "IP Camera(C1234)"}, {"nonce", "a1b2c3d4"}, {"stale", "FALSE"}}}}},
      {"Basic realm=\"Streaming Server\"", {{"Basic", {{"realm", "Streaming Server"}}}}},
      // Several challenges in one value, commas inside quotes, an escaped quote.
      {"Digest realm=\"a, b\", qop=\"auth,auth-int\", nonce=\"n\\\"1\", algorithm=MD5, "
       "Basic realm=\"a, b\"",
       {{"Digest",
         {{"realm", "a, b"}, {"qop", "auth,auth-int"}, {"nonce", "n\"1"}, {"algorithm", "MD5"}}},
        {"Basic", {{"realm", "a, b"}}}}},
      {"Digest realm=\"r\",nonce=\"n\",algorithm=\"SHA-256\"",
       {{"Digest", {{"realm", "r"}, {"nonce", "n"}, {"algorithm", "SHA-256"}}}}},
      {"Negotiate", {{"Negotiate", {}}}},
      {"Bearer abc.def==", {{"Bearer", {{"", "abc.def=="}}}}},
      {"", {}},
      {"realm=\"x\"", {}, false},
      {"Digest realm=\"unterminated", {}, false},
      {"Digest realm=\"r\" junk", {}, false},
  };
  for (const auto& c : cases) {
    auto got = ParseChallenges(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // A rejected value holds no list, so the comparisons below must not dereference it.
    if (!c.ok) continue;
    // Fatal on purpose: the loop indexes got by the expected size.
    ASSERT_EQ(got->size(), c.want.size()) << c.in;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].scheme, c.want[i].scheme) << c.in;
      EXPECT_EQ((*got)[i].params, c.want[i].params) << c.in;
    }
  }
}

TEST(DigestResponse, KnownVectors) {
  // The inputs are copies of two base cases with few fields changed, so a failing row points at
  // the branch responsible. nonce_count keeps its default of 1 throughout, which enters the qop
  // hashes as "00000001".
  DigestInput rfc2617;
  rfc2617.user = "Mufasa";
  rfc2617.password = "Circle Of Life";
  rfc2617.realm = "testrealm@host.com";
  rfc2617.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  rfc2617.qop = "auth";
  rfc2617.cnonce = "0a4f113b";
  rfc2617.method = "GET";
  rfc2617.uri = "/dir/index.html";
  DigestInput no_qop = rfc2617;
  no_qop.qop = "";
  no_qop.cnonce = "";
  DigestInput sess = rfc2617;
  // The lower-case suffix also checks that the algorithm is matched without regard to case.
  sess.algorithm = "MD5-sess";
  DigestInput rfc7616;
  rfc7616.user = "Mufasa";
  // Spelled "of" here but "Of" in the first input. The expected hashes depend on it, so the two
  // must not be made alike.
  rfc7616.password = "Circle of Life";
  rfc7616.realm = "http-auth@example.org";
  rfc7616.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  rfc7616.qop = "auth";
  rfc7616.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  rfc7616.method = "GET";
  rfc7616.uri = "/dir/index.html";
  DigestInput rfc7616_sha = rfc7616;
  rfc7616_sha.algorithm = "SHA-256";

  struct Case {
    const char* name;
    DigestInput in;
    const char* want;
  };
  const Case cases[] = {
      {"rfc2617", rfc2617, "6629fae49393a05397450978507c4ef1"},
      {"without_qop", no_qop, "670fd8c2df070c60b045671b8b24ff02"},
      {"md5_sess", sess, "8e3825c57e897f5a0dec6c2d4e5059d0"},
      {"rfc7616_md5", rfc7616, "8ca523f5e9506fed4657c9700eebdbec"},
      {"rfc7616_sha256", rfc7616_sha,
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    auto got = DigestResponse(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Starts from an input that is known to work, so only the changed field can cause the failure;
  // it is reset before the second change for the same reason.
  DigestInput bad = rfc2617;
  bad.qop = "auth-int";
  EXPECT_FALSE(DigestResponse(bad).has_value());
  bad = rfc2617;
  bad.algorithm = "SHA-512-256";
  EXPECT_FALSE(DigestResponse(bad).has_value());
}

TEST(Authenticator, AnswersTheStrongestOfferedSchemeAndCountsNonces) {
  // Basic comes first, so choosing Digest shows that rank decides and not position.
  auto challenges = ParseChallenges(
      "Basic realm=\"Streaming Server\", "
      "Digest realm=\"Streaming Server\", nonce=\"4e4f4e4345\", qop=\"auth,auth-int\", "
      "opaque=\"5ccc\"");
  ASSERT_TRUE(challenges.has_value());
  // With a constant cnonce the responses are fixed by method, uri and nonce count alone.
  auto auth = Authenticator::New("admin", "secret", *challenges, [] { return "cafebabe"; });
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE(auth->digest());
  // The full text also pins the parameter order and which values are quoted: qop and nc are not.
  EXPECT_EQ(*auth->Authorization("DESCRIBE", "rtsp://127.0.0.1:8554/cam"),
            "Digest username=\"admin\", realm=\"Streaming Server\", nonce=\"4e4f4e4345\", "
            "uri=\"rtsp://127.0.0.1:8554/cam\", response=\"9530a6a82685c2e6e22d443da110e97e\", "
            "opaque=\"5ccc\", qop=auth, nc=00000001, cnonce=\"cafebabe\"");
  // Uses the same Authenticator again, so nc moves to 00000002. Swapping the two calls, or adding
  // one before them, would change both expected responses.
  EXPECT_EQ(*auth->Authorization("SETUP", "rtsp://127.0.0.1:8554/cam/trackID=1"),
            "Digest username=\"admin\", realm=\"Streaming Server\", nonce=\"4e4f4e4345\", "
            "uri=\"rtsp://127.0.0.1:8554/cam/trackID=1\", "
            "response=\"5f875dbe1c004135b6c1c7dba70d2cd5\", opaque=\"5ccc\", qop=auth, "
            "nc=00000002, cnonce=\"cafebabe\"");
}

TEST(Authenticator, DigestWithoutQopAndQuotedUser) {
  auto challenges = ParseChallenges("Digest realm=\"IP Camera(C1234)\", nonce=\"a1b2c3d4\"");
  ASSERT_TRUE(challenges.has_value());
  // The quote in the user name must be escaped in the header, or it would end the username
  // parameter early. No cnonce source is given, so New installs the random default.
  auto auth = Authenticator::New("ad\"min", "pw", *challenges);
  ASSERT_TRUE(auth.has_value());
  auto header = auth->Authorization("DESCRIBE", "rtsp://127.0.0.1:554/ch1");
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(header->starts_with("Digest username=\"ad\\\"min\", realm=\"IP Camera(C1234)\""))
      << *header;
  // A server that offered no qop gets the older form, which has neither a count nor a cnonce in
  // the header.
  EXPECT_EQ(header->find("nc="), std::string::npos);
  EXPECT_EQ(header->find("cnonce="), std::string::npos);
}

TEST(Authenticator, SchemeChoice) {
  struct Case {
    const char* challenges;
    bool ok;
    // Only looked at when ok is true.
    bool digest;
  };
  const Case cases[] = {
      {"Basic realm=\"r\"", true, false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5, Digest realm=\"r\", nonce=\"n\", "
       "algorithm=SHA-256",
       true, true},
      // A Digest challenge that cannot be answered leaves Basic.
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", Basic realm=\"r\"", true, false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512, Basic realm=\"r\"", true, false},
      {"Digest realm=\"r\"", false, false},  // no nonce
      {"Negotiate", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseChallenges(c.challenges);
    ASSERT_TRUE(parsed.has_value()) << c.challenges;
    auto auth = Authenticator::New("u", "p", *parsed);
    ASSERT_EQ(auth.has_value(), c.ok) << c.challenges;
    if (c.ok) {
      EXPECT_EQ(auth->digest(), c.digest) << c.challenges;
    }
  }
  // digest() is true for MD5 and SHA-256 alike, so the choice between them has to be read from the
  // algorithm in the header. SHA-256 is listed second and must still win.
  auto sha = Authenticator::New(
      "u", "p",
      *ParseChallenges("Digest realm=\"r\", nonce=\"n\", algorithm=MD5, Digest realm=\"r\", "
                       "nonce=\"n\", algorithm=SHA-256"));
  EXPECT_NE(sha->Authorization("PLAY", "rtsp://127.0.0.1/")->find("algorithm=SHA-256"),
            std::string::npos);
}

TEST(Authenticator, ChallengesFromAllHeaders) {
  Headers h;
  h.Add("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\"");
  // The lower-case name checks that headers are found without regard to case.
  h.Add("www-authenticate", "Basic realm=\"r\"");
  auto c = ParseChallenges(h);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 2u);
  // Challenges keep the order of the headers they came from.
  EXPECT_EQ((*c)[1].scheme, "Basic");
  // The 19 input bytes leave one over after six groups of three, hence the "==" padding; the
  // comparison also shows that no trailing NUL remains.
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace tamblo::platform::rtsp
