#include "hub/logger/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tamblo::logger {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Cases where the text must come back exactly as it went in.
const Case kUnchanged[] = {
    {"empty", "", ""},
    {"plain text", "hello world", "hello world"},
    {"empty token", R"({"token":"", "b": 1})", R"({"token":"", "b": 1})"},
    {"null token", R"({ "token" : null })", R"({ "token" : null })"},
    {"no sensitive key keeps layout", "{\"b\": 1, \"a\": [1.50, 2e3]}\n",
     "{\"b\": 1, \"a\": [1.50, 2e3]}\n"},
    {"access_token is not a JSON key", R"({"access_token":"x","userPassword":"y"})",
     R"({"access_token":"x","userPassword":"y"})"},
    {"invalid JSON", R"({"password":"x")", R"({"password":"x")"},
    {"two values are not one", R"({"password":"x"} {})", R"({"password":"x"} {})"},
    {"URL without password", "rtsp://admin@10.0.0.5:554/s", "rtsp://admin@10.0.0.5:554/s"},
    {"URL without user", "rtsp://10.0.0.5:554/s?x=1", "rtsp://10.0.0.5:554/s?x=1"},
    {"other scheme", "ftp://u:p@host/", "ftp://u:p@host/"},
    {"harmless query", "https://h/p?name=cam&tokens_left=3", "https://h/p?name=cam&tokens_left=3"},
    {"name must start a parameter", "https://h/p?mytoken=abc", "https://h/p?mytoken=abc"},
    {"empty parameter value", "https://h/p?token=&x=1", "https://h/p?token=&x=1"},
};

TEST(RedactTest, LeavesTextWithoutSecretsByteForByte) {
  for (const Case& c : kUnchanged) EXPECT_EQ(Redact(c.in), c.want) << c.name;
}

const Case kRedacted[] = {
    // JSON bodies.
    {"capital P, compact and sorted", "{ \"Password\": \"hunter2\", \"b\": 1, \"a\": \"x\" }",
     R"({"Password":"REDACTED","a":"x","b":1})"},
    {"member name in any case", R"({"ACCESSTOKEN":"t","refreshToken":"r"})",
     R"({"ACCESSTOKEN":"REDACTED","refreshToken":"REDACTED"})"},
    {"whole object replaced", R"({"apiKey":{"id":"k","secret":"s"}})", R"({"apiKey":"REDACTED"})"},
    {"number and boolean replaced", R"({"password":1234,"secret":true,"n":[1.50,-0,2E+3]})",
     R"({"n":[1.50,-0,2E+3],"password":"REDACTED","secret":"REDACTED"})"},
    {"deep inside arrays", R"({"a":[{"b":[{"c":{"secret":"s","d":1}}]}]})",
     R"({"a":[{"b":[{"c":{"d":1,"secret":"REDACTED"}}]}]})"},
    {"top-level array", R"([{"token":"t"},{"token":""}])",
     R"([{"token":"REDACTED"},{"token":""}])"},
    {"html characters stay", R"({"token":"t","m":"a<b>&c","e":"\u003c"})",
     R"({"e":"<","m":"a<b>&c","token":"REDACTED"})"},
    {"escapes written canonically", R"({"token":"t","s":"\/\u00e9\ud83d\ude00\n\u0001"})",
     "{\"s\":\"/\u00e9\U0001F600\\n\\u0001\",\"token\":\"REDACTED\"}"},
    {"duplicate names keep the last", R"({"a":1,"token":"t","a":2})",
     R"({"a":2,"token":"REDACTED"})"},
    {"x-amz member names", R"({"X-Amz-Signature":"abc","signature":"d"})",
     R"({"X-Amz-Signature":"REDACTED","signature":"REDACTED"})"},
    // Signed URLs, in any text.
    {"signed URL keeps other parameters",
     "https://b.s3/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F20250307&X-Amz-Date=1&"
     "X-Amz-Signature=deadbeef&X-Amz-SignedHeaders=host",
     "https://b.s3/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=REDACTED&X-Amz-Date=1&"
     "X-Amz-Signature=REDACTED&X-Amz-SignedHeaders=host"},
    {"lower-case signature", "u?signature=abc def", "u?signature=REDACTED def"},
    {"name ending in Signature", "u?X-Goog-Signature=abc", "u?X-Goog-Signature=REDACTED"},
    {"security token", "x-amz-security-token=FQo//yz'", "x-amz-security-token=REDACTED'"},
    {"signed URL inside a JSON string", R"({"url":"https://h/k?X-Amz-Signature=abc&a=1"})",
     R"({"url":"https://h/k?X-Amz-Signature=REDACTED&a=1"})"},
    // Query parameters.
    {"token parameter", "GET /ws?token=eyJhbGci.x.y HTTP/1.1", "GET /ws?token=REDACTED HTTP/1.1"},
    {"snake and upper case names", "cb#access_token=a&Refresh_Token=b&ID_TOKEN=c&state=s",
     "cb#access_token=REDACTED&Refresh_Token=REDACTED&ID_TOKEN=REDACTED&state=s"},
    {"jwt and secrets", "?jwt=abc&client_secret=s&api_key=k&x=1",
     "?jwt=REDACTED&client_secret=REDACTED&api_key=REDACTED&x=1"},
    {"bare query string", "password=p&user=u", "password=REDACTED&user=u"},
    {"escaped ampersand of JSON", R"({"u":"https://h/p?a=1\u0026token=t"})",
     R"({"u":"https://h/p?a=1\u0026token=REDACTED"})"},
    // RTSP URLs.
    {"camera password", "rtsp://admin:s3cret@10.0.0.5:554/Streaming/101?x=1",
     "rtsp://admin:REDACTED@10.0.0.5:554/Streaming/101?x=1"},
    {"jwt user of the relay", "rtsps://jwt:eyJhbGci.x.y@relay.local:322/a/b",
     "rtsps://jwt:REDACTED@relay.local:322/a/b"},
    {"any letter case of the scheme", "RTSP://u:p@h/ and Rtsps://u:p@h/",
     "RTSP://u:REDACTED@h/ and Rtsps://u:REDACTED@h/"},
    {"password holding @ and :", "rtsp://admin:p@ss:w@h/s", "rtsp://admin:REDACTED@h/s"},
    {"empty password", "rtsp://admin:@h/s", "rtsp://admin:REDACTED@h/s"},
    {"URL inside JSON", R"({"url":"rtsp://u:p@h/s","n":1})",
     R"({"url":"rtsp://u:REDACTED@h/s","n":1})"},
    {"snapshot URL inside JSON", R"({"snapshotUrl":"http://u:p@h/snap.jpg"})",
     R"({"snapshotUrl":"http://u:REDACTED@h/snap.jpg"})"},
};

TEST(RedactTest, ReplacesSecrets) {
  for (const Case& c : kRedacted) EXPECT_EQ(Redact(c.in), c.want) << c.name;
}

TEST(RedactTest, RecordSeparatorsSplitAndSurvive) {
  const std::string rs = "\x1e";
  EXPECT_EQ(Redact(R"({"token":"a","x":1})" + rs + R"({"b":2, "secret":"s"})" + rs),
            R"({"token":"REDACTED","x":1})" + rs + R"({"b":2,"secret":"REDACTED"})" + rs);
  // A record that needs no change keeps its bytes; an empty part stays empty.
  EXPECT_EQ(Redact(rs + R"({"type":6} )" + rs + rs + R"({"password":"p"})"),
            rs + R"({"type":6} )" + rs + rs + R"({"password":"REDACTED"})");
  // The whole text with separators inside is not one JSON value; each part is.
  EXPECT_EQ(Redact(R"({"a":")" + rs + R"("})"), R"({"a":")" + rs + R"("})");
}

TEST(RedactTest, RedactingTwiceEqualsOnce) {
  std::vector<std::string> inputs;
  for (const Case& c : kRedacted) inputs.push_back(c.in);
  for (const Case& c : kUnchanged) inputs.push_back(c.in);
  // Texts where one mask could uncover another's match.
  inputs.push_back("rtsp://u:p&token=a/b&c@h/s");
  inputs.push_back(R"({"?token=b":1,"password":"x","a?token=z":2})");
  inputs.push_back("rtsp://u:tok=1@h/?Signature=x@y&password=z'rtsp://a:b@c");
  for (const std::string& in : inputs) {
    std::string once = Redact(in);
    EXPECT_EQ(Redact(once), once) << in;
  }
}

TEST(RedactTest, DeepNestingIsBoundedAndSafe) {
  auto nest = [](int depth) {
    return std::string(depth, '[') + R"({"token":"t"})" + std::string(depth, ']');
  };
  // Run on a thread with an ordinary stack to show the recursion fits.
  std::string deep_result, too_deep_result;
  std::thread([&] {
    deep_result = Redact(nest(999));
    too_deep_result = Redact(nest(100000));
  }).join();
  EXPECT_EQ(deep_result, std::string(999, '[') + R"({"token":"REDACTED"})" + std::string(999, ']'));
  EXPECT_EQ(too_deep_result, nest(100000)) << "too deep to take apart: returned unchanged";
}

TEST(RedactTest, LongValuesAreHandledInLinearTime) {
  std::string value(2 * 1024 * 1024, 'a');
  EXPECT_EQ(Redact("?token=" + value), "?token=REDACTED");
  EXPECT_EQ(RedactURLCredentials("rtsp://u:" + value + "@h/"), "rtsp://u:REDACTED@h/");
}

TEST(RedactURLCredentialsTest, Table) {
  const Case cases[] = {
      {"password replaced", "rtsp://admin:12345@192.168.1.64:554/h264/ch1",
       "rtsp://admin:REDACTED@192.168.1.64:554/h264/ch1"},
      {"rtsps", "rtsps://u:p@h/a", "rtsps://u:REDACTED@h/a"},
      {"upper-case scheme", "RTSP://u:p@h/a", "RTSP://u:REDACTED@h/a"},
      {"inside a decoder line", "[rtsp @ 0x1] method DESCRIBE failed on rtsp://u:p@h:554/x: 401",
       "[rtsp @ 0x1] method DESCRIBE failed on rtsp://u:REDACTED@h:554/x: 401"},
      {"two URLs", "rtsp://a:b@h1/ rtsp://c:d@h2/", "rtsp://a:REDACTED@h1/ rtsp://c:REDACTED@h2/"},
      {"no password", "rtsp://admin@h/", "rtsp://admin@h/"},
      {"no user information", "rtsp://127.0.0.1:8554/a/b", "rtsp://127.0.0.1:8554/a/b"},
      {"@ only in the path", "rtsp://h:554/a@b:c", "rtsp://h:554/a@b:c"},
      {"snapshot URL over HTTP", "http://admin:12345@192.168.1.64/snap.jpg",
       "http://admin:REDACTED@192.168.1.64/snap.jpg"},
      {"HTTPS in any letter case", "HTTPS://u:p@h/", "HTTPS://u:REDACTED@h/"},
      {"other scheme", "ftp://u:p@h/", "ftp://u:p@h/"},
      {"query token", "rtsp://relay:322/a/b?jwt=eyJ", "rtsp://relay:322/a/b?jwt=REDACTED"},
      {"JSON is not taken apart", R"({"password":"p"})", R"({"password":"p"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLCredentials(c.in), c.want) << c.name;
}

TEST(SensitiveKeysTest, AllTwentyFour) {
  const char* keys[] = {"password",
                        "newpassword",
                        "oldpassword",
                        "currentpassword",
                        "confirmpassword",
                        "accesstoken",
                        "refreshtoken",
                        "token",
                        "idtoken",
                        "localaccesstoken",
                        "sourcetoken",
                        "firebasetoken",
                        "huaweitoken",
                        "appletoken",
                        "credential",
                        "secret",
                        "clientsecret",
                        "apikey",
                        "fullkey",
                        "authorization",
                        "x-amz-signature",
                        "x-amz-credential",
                        "x-amz-security-token",
                        "signature"};
  for (const char* k : keys) EXPECT_TRUE(IsSensitiveKey(k)) << k;
  for (const char* k : {"Password", "access_token", "userpassword", "key", "jwt", ""}) {
    EXPECT_FALSE(IsSensitiveKey(k)) << k;
  }
}

}  // namespace
}  // namespace tamblo::logger
