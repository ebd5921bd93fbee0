/*
 * Checks the JSON side of the API records in both directions: ToJSON followed by Marshal must give
 * exact text, and Bind must either fill a record or fail with a message naming the field and its
 * type. Hand-written bodies pin the edge cases, such as null, wrong kinds, out-of-range integers
 * and secrets in errors. A typed suite then runs one round trip over each listed record, driven by
 * the same field table that the conversions use.
 */
#include "hub/api/dtos/dtos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/api/dtos/table_test_util.h"

namespace tamblo::api::dtos {
namespace {

TEST(DtosWriteTest, EnvelopesOmitAnEmptyCodeAndEscapeMarkup) {
  // ToJSON runs while the table is built, so records of different types fit in one list as plain
  // JSON values.
  struct Case {
    json::Value value;
    std::string want;
  };
  std::vector<Case> cases = {
      {ToJSON(ResponseDTO{.Message = "Device updated successfully", .Status = "success"}),
       R"({"message":"Device updated successfully","status":"success"})"},
      {ToJSON(
           ResponseDTO{.Message = "No hub configured", .Status = "error", .Code = "hub_required"}),
       R"({"message":"No hub configured","status":"error","code":"hub_required"})"},
      {ToJSON(ResponseDTO{.Message = "<a&b>", .Status = "error"}),
       R"({"message":"\u003ca\u0026b\u003e","status":"error"})"},
      {ToJSON(ErrorDTO{.Error = "Bad Request", .Message = "invalid event"}),
       R"({"error":"Bad Request","message":"invalid event"})"},
      {ToJSON(OnvifDeviceDTO{.Hostname = "10.0.0.5", .Port = "80"}),
       R"({"name":"","hostname":"10.0.0.5","port":"80","urn":"","mac":"","serialNumber":"",)"
       R"("username":"","password":"","path":""})"},
      {ToJSON(std::vector<HubDTO>{}), "[]"},
  };
  // The whole text is compared, so member order, left-out members and escapes all count.
  // OnvifDeviceDTO shows that an empty string without omit_empty is still written as "".
  for (const Case& c : cases) EXPECT_EQ(json::Marshal(c.value), c.want);
}

TEST(DtosBindTest, BindingFailures) {
  struct Case {
    std::string body;
    std::string want_error;  // empty: binds
  };
  // The port 4294967296 is 2^32, above the int maximum of 2147483647; Decode compares it as
  // uint64_t before narrowing, so it fails instead of wrapping to 0. List elements are decoded
  // under the list's own path, which is why the width error carries no index.
  std::vector<Case> cases = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{", "invalid JSON"},
      {"[1]", "json: cannot unmarshal array into value of type DeviceDTO"},
      {R"({"port":"80"})", "json: cannot unmarshal string into field DeviceDTO.port of type int"},
      {R"({"port":5.5})", "json: cannot unmarshal number into field DeviceDTO.port of type int"},
      {R"({"port":4294967296})", "into field DeviceDTO.port of type int"},
      {R"({"isDemo":"yes"})", "into field DeviceDTO.isDemo of type bool"},
      {R"({"createdAt":"today"})", "into field DeviceDTO.createdAt of type int64"},
      {R"({"channels":{}})", "json: cannot unmarshal object into field DeviceDTO.channels"},
      {R"({"channels":[{"profiles":[{"width":"wide"}]}]})",
       "into field DeviceDTO.channels.profiles.width of type int"},
      {R"({"unknown":[1,2],"name":"cam"})", ""},
      {"null", ""},
      {R"({"name":null,"port":null,"channels":null})", ""},
  };
  for (const Case& c : cases) {
    auto got = Bind<DeviceDTO>(c.body);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error();
    } else {
      // ASSERT leaves the test here, because the next check reads got.error(), which needs a
      // failed result.
      ASSERT_FALSE(got) << c.body;
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos)
          << c.body << ": " << got.error();
    }
  }
}

TEST(DtosBindTest, ErrorsNeverCarryTheValues) {
  // The first body is valid JSON of the wrong kind and fails in Decode; the other two are
  // malformed, so the parser's message must hide the text as well.
  for (const char* body :
       {R"({"password": 424242})", R"({"password":"424242" x})", R"({"password":"424242)"}) {
    auto got = Bind<DeviceDTO>(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message().find("424242"), std::string::npos) << got.error();
  }
}

TEST(DtosBindTest, HubChannelTakesOneChannelObjectUnderThePluralKey) {
  auto list = Bind<HubChannelDTO>(R"({"channels":[{"id":"c1"}]})");
  // Channel holds a single record, so an array under "channels" is refused rather than reduced to
  // its first element.
  ASSERT_FALSE(list);
  auto one = Bind<HubChannelDTO>(R"({"id":"hc1","channels":{"id":"c1","deviceId":"d1"}})");
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(one->Channel.has_value());
  EXPECT_EQ(one->Channel->ID, "c1");
  EXPECT_EQ(one->Channel->DeviceID, "d1");
}

TEST(DtosBindTest, OnvifPortIsText) {
  EXPECT_FALSE(Bind<OnvifDeviceDTO>(R"({"hostname":"h","port":80})"));
  auto ok = Bind<OnvifDeviceDTO>(R"({"hostname":"h","port":"8080","password":"p"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->Port, "8080");
  EXPECT_EQ(ok->Password, "p");
}

TEST(DtosBindTest, ReadsEveryDeviceMember) {
  auto d = Bind<DeviceDTO>(
      R"({"id":"d1","name":"Door","url":"rtsp://h/x","scheme":"rtsp","host":"h","port":554,)"
      R"("path":"/x","model":"M","manufacturer":"Acme","firmware":"1","hardwareId":"hw",)"
      R"("urn":"urn:1","mac":"aa","serialNumber":"s","username":"u","password":"p",)"
      R"("deviceType":"stream","isDemo":true,"color":"red","icon":"cam","isOnline":true,)"
      R"("deleted":true,"channels":[],"createdAt":1,"updatedAt":2})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Port, 554);
  EXPECT_EQ(d->Password, "p");
  EXPECT_EQ(d->IsDemo, true);
  EXPECT_TRUE(d->Deleted);
  // An empty array gives a present but empty list, whereas null would reset the optional.
  ASSERT_TRUE(d->Channels.has_value());
  EXPECT_TRUE(d->Channels->empty());
  EXPECT_EQ(d->UpdatedAt, 2);
}

// Every record type, through its field table.
template <class R>
class RecordTableTest : public ::testing::Test {};
using AllRecords =
    ::testing::Types<ResponseDTO, ErrorDTO, ProfileDTO, ChannelDTO, DeviceDTO, HubProfileDTO,
                     HubChannelDTO, HubDTO, HubCreateDTO, UserDTO, OnvifDeviceDTO, LoginDTO,
                     LoginResponseDTO, PasswordChangeDTO, CliTokenRequestDTO, CliTokenResponseDTO>;
// A record gets the round trip only when it is listed in AllRecords.
TYPED_TEST_SUITE(RecordTableTest, AllRecords);

TYPED_TEST(RecordTableTest, AFullRecordWritesEveryMemberInTableOrderAndBindsBackTheSame) {
  // Every omit_empty field needs a non-empty value here, or ToJSON would skip it and the name
  // lists would differ.
  const TypeParam full = testing::Distinct<TypeParam>();
  json::Value out = ToJSON(full);

  // One member per field, in table order: a name used twice or a field left out shows here.
  std::vector<std::string> want;
  ForEachField<TypeParam>([&](const auto& field) { want.emplace_back(field.spec.json); });
  std::vector<std::string> got;
  for (const auto& item : out.items()) got.push_back(item.key());
  // Two fields sharing a name would write one member twice, leaving got shorter than want.
  EXPECT_EQ(got, want);

  // What is written binds back into the same record, nested records and lists included.
  const std::string text = json::Marshal(out);
  auto bound = Bind<TypeParam>(text);
  ASSERT_TRUE(bound) << bound.error();
  // Comparing text needs no equality operator on the records; a member lost in binding would come
  // back with its default and change the text.
  EXPECT_EQ(json::Marshal(ToJSON(*bound)), text);
}

}  // namespace
}  // namespace tamblo::api::dtos
