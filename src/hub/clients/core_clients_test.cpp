#include "hub/clients/core_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hub/clients/middleware/refresh_doer.h"
#include "hub/clients/runtime/operations_testing.h"
#include "testing/testing.h"

namespace tamblo::clients {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Well-formed UUID text, used alike as installation, device, channel and user ID, so that the
// clients' ID checks pass.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class CoreClientsTest : public runtime::testing::StandInTest {
 protected:
  CoreClientsTest() : StandInTest("core") {}

  // The base class goes first, because cloud_ and Sender() belong to it and the core client is
  // built from both.
  void SetUp() override {
    StandInTest::SetUp();
    auto core =
        core_api::NewClientWithResponses(cloud_->core_url(), {runtime::WithHTTPClient(Sender())});
    ASSERT_TRUE(core) << core.error();
    core_ = *core;
  }

  UploadOptions Uploads() const { return {.ca_file = cloud_->ca_file()}; }

  // No request reached the stand-in.
  void ExpectNothingSent() {
    auto got = cloud_->Requests();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }

  CoreClient core_;
};

// Only core_ is given, so sign-in and refresh use it too: NewAuthClient falls back to core when
// tokens is null.
TEST_F(CoreClientsTest, LoginRefreshAndPasswordChange) {
  auto auth = NewAuthClient(core_);
  Answer("POST", "/api/auth/signin", 200,
         R"({"accessToken":"at","email":"a@b.c","refreshToken":"rt"})");
  auto tokens = auth->Login(ctx_, "a@b.c", "pw");
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->AccessToken, "at");
  EXPECT_EQ(tokens->RefreshToken, "rt");
  // The Auth of a sign-in carries the two cloud tokens and nothing else; the hub's own ID and
  // local token stay unset.
  EXPECT_TRUE(tokens->ID.empty());
  EXPECT_FALSE(tokens->LocalAccessToken);
  // The body is compared as exact text: keys in alphabetical order, and organizationId sent as an
  // explicit null rather than left out.
  EXPECT_EQ(Received().body, R"({"email":"a@b.c","organizationId":null,"password":"pw"})");

  // One scripted sign-in reply and the exact error it must give. The content type matters: "{}" as
  // text/plain is not decoded and counts as a missing body, while "{}" as JSON is decoded and
  // fails later for its missing token. An empty token counts as missing too. Only 401 and 403 set
  // refused; a 500 or 503 must not look like a wrong password.
  struct Case {
    int status;
    std::string type, body, error;
    bool refused = false;  // the credentials, not a failure of the cloud
  } logins[] = {
      {200, "text/plain", "{}", "login response missing body"},
      {200, "application/json", "{}", "login response missing access token"},
      {200, "application/json", R"({"accessToken":"","refreshToken":"rt"})",
       "login response missing access token"},
      {401, "application/json", R"({"errorMessage":"bad"})",
       R"(login failed with status 401: {"errorMessage":"bad"})", true},
      {403, "application/json", R"({"errorMessage":"disabled"})",
       R"(login failed with status 403: {"errorMessage":"disabled"})", true},
      {500, "", "down", "login failed with status 500: down"},
      {503, "text/html", "<html>busy</html>", "login failed with status 503: <html>busy</html>"},
  };
  for (const auto& c : logins) {
    Answer("POST", "/api/auth/signin", c.status, c.body, c.type);
    auto got = auth->Login(ctx_, "a@b.c", "pw");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(errors::Is(got.error(), ErrSignInRefused), c.refused) << c.error;
  }

  // A refresh decodes the raw body whatever its type, and needs an access token in it.
  auto none = auth->RefreshToken(ctx_, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no refresh token and access token available");
  ASSERT_TRUE(cloud_->ClearRequests());
  ExpectNothingSent();
  Answer("POST", "/api/auth/refresh-token", 200, R"({"accessToken":"new"})", "text/plain");
  auto refreshed = auth->RefreshToken(ctx_, "", "old");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->AccessToken, "new");
  // A refresh token absent from the reply stays unset; the old one is not carried over into the
  // result.
  EXPECT_FALSE(refreshed->RefreshToken);
  // One token is enough for a refresh. The empty one is sent as "" and not as null.
  EXPECT_EQ(Received().body, R"({"accessToken":"old","refreshToken":""})");
  // Compared by prefix only, since the cause that follows a decoding failure is the JSON parser's
  // own wording.
  struct Refusal {
    int status;
    std::string body, error;
  } refusals[] = {
      {200, R"({"refreshToken":"r"})", "refresh token response missing access token"},
      {200, "nope", "failed to decode refresh token response: "},
      {403, "expired", "refresh token failed with status 403: expired"},
  };
  for (const auto& r : refusals) {
    Answer("POST", "/api/auth/refresh-token", r.status, r.body);
    auto got = auth->RefreshToken(ctx_, "r", "a");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(r.error));
  }

  Answer("POST", "/api/auth/password/change", 200, "", "");
  EXPECT_TRUE(auth->ChangePassword(ctx_, "old", "new"));
  EXPECT_EQ(Received().body, R"({"currentPassword":"old","newPassword":"new"})");
  // Only 200 counts as success here. A 204 is reported as a failure, and its empty body leaves the
  // message ending in a colon and a space.
  Answer("POST", "/api/auth/password/change", 204, "", "");
  auto odd = auth->ChangePassword(ctx_, "old", "new");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "change password failed with status 204: ");
}

// Nothing is expected to listen on port 1 of the loopback, so the call ends without a status. The
// prefix tells such a failure from a refusal, which reads "failed with status". Sign-in and
// profile each have their own prefix.
TEST_F(CoreClientsTest, ACallThatFailsIsReportedAsARequestError) {
  auto dead =
      core_api::NewClientWithResponses("https://127.0.0.1:1", {runtime::WithHTTPClient(Sender())});
  ASSERT_TRUE(dead);
  auto got = NewAuthClient(*dead)->Login(ctx_, "a@b.c", "pw");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("login request failed: "));
  auto user = NewUserClient(*dead)->GetUserProfile(ctx_);
  ASSERT_FALSE(user);
  EXPECT_THAT(user.error().message(), StartsWith("failed to get user profile: "));
}

TEST_F(CoreClientsTest, ICEServersOfTheRemoteConfiguration) {
  auto config = NewConfigClient(core_);
  // The first server has no username or credential, the second has both and two addresses. The
  // result must keep the reply's order and leave absent texts empty.
  Answer("GET", "/api/config", 200,
         R"({"webRTC":{"iceServers":[{"urls":["stun:s:3478"]},)"
         R"({"urls":["turn:t:3478","turns:t:5349"],"username":"u","credential":"c"}]}})");
  auto servers = config->GetICEServers(ctx_);
  ASSERT_TRUE(servers) << servers.error();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0], (ICEServer{.URLs = {"stun:s:3478"}}));
  EXPECT_EQ(
      (*servers)[1],
      (ICEServer{.URLs = {"turn:t:3478", "turns:t:5349"}, .Username = "u", .Credential = "c"}));
  // No webRTC object, no iceServers key and a null list all mean that there are no servers, which
  // is a success with an empty vector.
  for (std::string body : {"{}", R"({"webRTC":{}})", R"({"webRTC":{"iceServers":null}})"}) {
    Answer("GET", "/api/config", 200, body);
    auto empty = config->GetICEServers(ctx_);
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->empty());
  }
  // A 200 that is not JSON must be an error. Taken as an empty list, it would pass for a
  // configuration without servers.
  Answer("GET", "/api/config", 200, "<html/>", "text/html");
  auto html = config->GetICEServers(ctx_);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "failed to decode config response: empty or non-JSON body");
  // The message gives the status alone; the body "bad gateway" is left out, unlike in the sign-in
  // errors.
  Answer("GET", "/api/config", 502, "bad gateway", "text/plain");
  auto down = config->GetICEServers(ctx_);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "failed to get config: 502");
}

TEST_F(CoreClientsTest, InstallationRegistration) {
  auto client = NewInstallationClient(core_);
  models::Installation mine;
  mine.ID = kID;
  // An empty platform goes out as "", whereas fields never set, such as deviceModel, go out as
  // null. The exact body below pins both.
  mine.Platform = "";
  mine.AppVersion = "0.9.1";
  mine.OSVersion = "Debian 12";
  // The user ID is not part of the request body, so it shows which record comes back: the one
  // given still has it, one built from a reply does not.
  mine.UserID = "u1";
  Answer("POST", "/api/users/installation", 200, "", "");
  auto same = client->UpdateInstallation(ctx_, mine);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->UserID, "u1");  // the record given, unchanged
  EXPECT_EQ(Received().body,
            std::string(R"({"appVersion":"0.9.1","appleToken":null,"deviceModel":null,)"
                        R"("firebaseToken":null,"huaweiToken":null,"installationId":")") +
                kID +
                R"(","language":null,"locale":null,"osVersion":"Debian 12","platform":"",)"
                R"("udId":null})");

  // A reply with a record replaces the given one entirely, with no merging: the null
  // installationId becomes the nil UUID and not kID, and UserID ends up unset.
  Answer("POST", "/api/users/installation", 200,
         R"({"installationId":null,"platform":"linux","appVersion":"1.0.0","firebaseToken":"x"})");
  auto cloud = client->UpdateInstallation(ctx_, mine);
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_EQ(cloud->ID, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(cloud->Platform, "linux");
  EXPECT_EQ(cloud->AppVersion, "1.0.0");
  EXPECT_FALSE(cloud->UserID);

  // An ID that is no UUID does not stop the registration; it is sent as the nil UUID. The logs and
  // thumbnail clients refuse such an ID instead.
  models::Installation unnamed;
  unnamed.ID = "not-a-uuid";
  Answer("POST", "/api/users/installation", 200, "", "");
  ASSERT_TRUE(client->UpdateInstallation(ctx_, unnamed));
  EXPECT_THAT(Received().body,
              HasSubstr(R"("installationId":"00000000-0000-0000-0000-000000000000")"));
  // An accepted reply with broken JSON is an error, although one with an empty body is not. The
  // prefix match leaves the parser's wording open.
  for (auto [status, body, error] :
       {std::tuple{200, std::string("{bad"),
                   std::string("failed to decode installation response: ")},
        std::tuple{500, std::string("x"), std::string("failed to update installation: 500")}}) {
    Answer("POST", "/api/users/installation", status, body);
    auto got = client->UpdateInstallation(ctx_, mine);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(error));
  }
}

TEST_F(CoreClientsTest, LogsUploadAddressAndArchiveUpload) {
  auto logs = NewLogsClient(core_, Uploads());
  auto invalid = logs->GetUploadURL(ctx_, "abc");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), StartsWith("invalid installation ID \"abc\": "));
  // The ID is checked before the call, so a bad one costs no request. This is the first call of
  // the test, so the list must be empty.
  ExpectNothingSent();

  Answer("GET", "/api/logs/upload-url", 200, "  \"https://store/logs?sig=1\"\r\n", "text/plain");
  auto url = logs->GetUploadURL(ctx_, kID);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://store/logs?sig=1");
  EXPECT_EQ(Received().query, std::string("installationId=") + kID);
  Answer("GET", "/api/logs/upload-url", 200, R"("https://store/json")");
  EXPECT_EQ(logs->GetUploadURL(ctx_, kID).value_or(""), "https://store/json");

  Answer("GET", "/api/logs/upload-url", 401, R"({"errorMessage":"expired"})");
  auto unauthorized = logs->GetUploadURL(ctx_, kID);
  ASSERT_FALSE(unauthorized);
  // A plain 401 reply yields the very sentinel, hence SameAs. When the sender fails instead, as
  // below, the error wraps a cause and only errors::Is matches.
  EXPECT_TRUE(unauthorized.error().SameAs(ErrNotSignedIn));
  // Plays a refreshing sender that has given up: it returns an error in place of a 401 reply, and
  // nothing reaches the network. The client must recognise ErrUnauthorized inside it and wrap both
  // sentinels, so that callers can test for either.
  class Refused : public runtime::HttpRequestDoer {
   public:
    Result<runtime::HttpResponse> Do(const runtime::Request&) override {
      return errors::Errorf("{}: 401 received and no tokens available for refresh",
                            middleware::ErrUnauthorized);
    }
  };
  auto refused_core = core_api::NewClientWithResponses(
      cloud_->core_url(), {runtime::WithHTTPClient(std::make_shared<Refused>())});
  ASSERT_TRUE(refused_core);
  auto not_signed_in = NewLogsClient(*refused_core)->GetUploadURL(ctx_, kID);
  ASSERT_FALSE(not_signed_in);
  EXPECT_TRUE(errors::Is(not_signed_in.error(), ErrNotSignedIn));
  EXPECT_TRUE(errors::Is(not_signed_in.error(), middleware::ErrUnauthorized));
  EXPECT_EQ(not_signed_in.error().message(),
            "not signed in to Tamblo cloud: unauthorized: 401 received and no tokens available for "
            "refresh");
  Answer("GET", "/api/logs/upload-url", 404, "", "");
  auto unregistered = logs->GetUploadURL(ctx_, kID);
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(errors::Is(unregistered.error(), ErrInstallationNotRegistered));
  EXPECT_THAT(unregistered.error().message(), EndsWith(std::string("(installation ") + kID + ")"));
  // The body is just two quotes, which strip to nothing. That has to be an error, or the caller
  // would try to upload to an empty address.
  Answer("GET", "/api/logs/upload-url", 200, "\"\"", "text/plain");
  auto empty = logs->GetUploadURL(ctx_, kID);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "received empty logs upload URL from server");
  Answer("GET", "/api/logs/upload-url", 503, "later", "text/plain");
  EXPECT_EQ(logs->GetUploadURL(ctx_, kID).error().message(),
            "get logs upload URL failed with status 503: later");

  // The archive goes to the storage address as it is, with none of the cloud's headers.
  std::string archive(100000, '\0');
  // Gives binary content with every byte value, NUL included, since 7 and 256 share no factor;
  // byte 37 is 259 modulo 256, so 3. A body cut at a NUL or changed as text would not compare
  // equal.
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7);
  // The ends of the range and a value within it: an archive upload accepts statuses other than
  // 200, up to 299.
  for (int status : {200, 201, 299}) {
    ASSERT_TRUE(cloud_->ClearRequests());
    Answer("PUT", "/store/logs", status, "", "");
    // A new stream for each pass, because an upload reads its stream to the end. The size is
    // passed separately and must come out as the Content-Length.
    std::istringstream body(archive);
    auto st = logs->Upload(ctx_, cloud_->core_url() + "/store/logs?sig=1", body, archive.size());
    ASSERT_TRUE(st) << status << ": " << st.error();
    auto put = Received();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.query, "sig=1");
    EXPECT_EQ(put.body, archive);
    EXPECT_EQ(put.Header("Content-Type"), "application/zip");
    EXPECT_EQ(put.Header("Content-Length"), std::to_string(archive.size()));
    EXPECT_FALSE(put.Header("Authorization"));
  }
  // An error quotes at most the first 4096 bytes of the storage host's reply, so of these 10000
  // only 4096 appear in the message.
  Answer("PUT", "/store/logs", 403, std::string(10000, 'x'), "text/plain");
  std::istringstream body(archive);
  auto refused = logs->Upload(ctx_, cloud_->core_url() + "/store/logs", body, archive.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "logs upload failed with status 403: " + std::string(4096, 'x'));
  std::istringstream again(archive);
  auto unreachable =
      logs->Upload(ctx_, "https://127.0.0.1:1/store?sig=secret", again, archive.size());
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), StartsWith("upload logs: "));
  // The query of a presigned address carries its signature, which grants the upload, so it must
  // not leak into an error text that may be logged.
  EXPECT_THAT(unreachable.error().message(), Not(HasSubstr("sig=secret")));
}

TEST_F(CoreClientsTest, ThumbnailUploadAddressAndUpload) {
  auto thumbs = NewThumbnailsClient(core_, Uploads());
  // Each row has one bad ID beside a good one, so the two checks are proved apart. An empty ID is
  // as invalid as "x".
  for (auto [device, channel, error] : {std::tuple{"x", kID, "invalid device ID \"x\": "},
                                        std::tuple{kID, "", "invalid channel ID \"\": "}}) {
    auto got = thumbs->GetUploadURL(ctx_, device, channel, "t.jpg");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(error));
  }
  ExpectNothingSent();
  Answer("GET", "/api/thumbnails/upload-url", 200, R"("https://store/t")");
  // The file name, unlike the IDs, is not checked: an empty one is still sent, as a bare
  // "fileName=".
  auto url = thumbs->GetUploadURL(ctx_, kID, kID, "");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://store/t");
  EXPECT_EQ(Received().query, std::string("channelId=") + kID + "&deviceId=" + kID + "&fileName=");
  Answer("GET", "/api/thumbnails/upload-url", 403, "no", "text/plain");
  EXPECT_EQ(thumbs->GetUploadURL(ctx_, kID, kID, "t.jpg").error().message(),
            "failed to get upload URL with status 403: no");

  ::tamblo::testing::TempDir dir;
  const std::string path = dir.Sub("t.jpg");
  const std::string jpeg("\xff\xd8\xff\xe0 jpeg bytes \xff\xd9", 17);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the upload reads it. Binary mode keeps the bytes unchanged.
  std::ofstream(path, std::ios::binary) << jpeg;
  Answer("PUT", "/store/t", 204, "", "");
  ASSERT_TRUE(thumbs->UploadToURL(ctx_, cloud_->core_url() + "/store/t", path));
  auto put = Received();
  EXPECT_EQ(put.body, jpeg);
  EXPECT_EQ(put.Header("Content-Type"), "image/jpeg");
  // Narrower than the archive upload: 204 was accepted above, but 201 is a failure here.
  Answer("PUT", "/store/t", 201, "created?", "text/plain");
  EXPECT_EQ(thumbs->UploadToURL(ctx_, cloud_->core_url() + "/store/t", path).error().message(),
            "thumbnail upload failed with status 201: created?");
  auto missing = thumbs->UploadToURL(ctx_, cloud_->core_url() + "/store/t", dir.Sub("none.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to read thumbnail file: "));
}

TEST_F(CoreClientsTest, UserProfile) {
  auto users = NewUserClient(core_);
  // The unknown key "extra" must be ignored, and pictureUrl arrives as ProfileImage.
  Answer("GET", "/api/users/profile", 200,
         std::string(R"({"id":")") + kID +
             R"(","email":"a@b.c","name":"Ann","country":"NO","city":"Oslo","address":"Gate 1",)"
             R"("phoneNumber":"+47","pictureUrl":"https://p","extra":1})");
  auto user = users->GetUserProfile(ctx_);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->ID, kID);
  EXPECT_EQ(user->Email, "a@b.c");
  EXPECT_EQ(user->Name, "Ann");
  EXPECT_EQ(user->Country, "NO");
  EXPECT_EQ(user->City, "Oslo");
  EXPECT_EQ(user->Address, "Gate 1");
  EXPECT_EQ(user->PhoneNumber, "+47");
  EXPECT_EQ(user->ProfileImage, "https://p");
  EXPECT_FALSE(user->Password);
  // A profile without an id is accepted and gives an empty ID, not an error.
  Answer("GET", "/api/users/profile", 200, R"({"email":"a@b.c"})");
  EXPECT_EQ(users->GetUserProfile(ctx_).value().ID, "");
  // The profile is decoded only from a reply typed as JSON, unlike the refresh, which reads the
  // raw body whatever its type.
  Answer("GET", "/api/users/profile", 200, "{}", "text/plain");
  EXPECT_EQ(users->GetUserProfile(ctx_).error().message(), "user profile response missing body");
  Answer("GET", "/api/users/profile", 404, R"({"errorMessage":"no"})");
  EXPECT_EQ(users->GetUserProfile(ctx_).error().message(),
            R"(get user profile failed with status 404: {"errorMessage":"no"})");
}

}  // namespace
}  // namespace tamblo::clients
