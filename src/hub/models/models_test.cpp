/*
 * Pins the text, JSON and default rules of the records and their field types, many of them through
 * tables of cases walked in a loop. Timestamps are checked in two forms: database text, which
 * keeps the instant to the nanosecond with its offset, and JSON, which keeps whole milliseconds
 * and no zone. The record tests then follow the column lists through ToJSON and FromJSON, where
 * missing, null and present members act differently. LocalZone changes the TZ of the whole process
 * for its scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "hub/models/array_string.h"
#include "hub/models/errors.h"
#include "hub/models/records.h"
#include "hub/models/timestamp.h"

namespace tamblo::models {
namespace {

using ::testing::HasSubstr;

// 2026-03-01T08:15:02Z
constexpr int64_t kSample = 1772352902;

// Runs the test body with a fixed local zone so that "local" results are predictable.
class LocalZone {
 public:
  // setenv may invalidate the pointer getenv returned, so the old value is copied before TZ is
  // replaced. tzset makes the C library take up the new zone.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs also when an ASSERT leaves the test early, so the zone does not leak into later tests.
  ~LocalZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ, which must be unset again, from one set to an empty string; old_ alone
  // cannot show the difference.
  bool had_ = false;
};

// The third argument of FromUnix is the offset in seconds; it changes the clock time shown, not
// the instant. So 08:15:02 UTC reads 09:15:02+01:00, or 02:45:02 at -05:30. Trailing zeros of the
// fraction are dropped: 250'000'000 ns becomes .25, and 0 ns leaves no fraction.
TEST(TimestampTest, DatabaseTextForm) {
  struct Case {
    Timestamp ts;
    const char* want;
  };
  const Case cases[] = {
      {Timestamp::FromUnix(kSample, 250'000'000, 3600), "2026-03-01 09:15:02.25+01:00"},
      {Timestamp::FromUnix(kSample, 0, 3600), "2026-03-01 09:15:02+01:00"},
      {Timestamp::FromUnix(kSample, 1, 0), "2026-03-01 08:15:02.000000001+00:00"},
      {Timestamp::FromUnix(kSample, 123'456'789, -(5 * 3600 + 30 * 60)),
       "2026-03-01 02:45:02.123456789-05:30"},
      // The zone moves the date across midnight.
      {Timestamp::FromUnix(kSample + 16 * 3600, 0, 9 * 3600), "2026-03-02 09:15:02+09:00"},
      {Timestamp(), "0001-01-01 00:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ts.ToDatabaseText(), c.want);
}

// The offset must come back beside the instant: 10:15:02+02:00 and 08:15:02Z are one instant with
// two offsets. Missing seconds count as zero, so 08:15 is kSample - 2, and a bare date means
// midnight UTC.
TEST(TimestampTest, ParsesStoredFormRFC3339AndHandWrittenForms) {
  struct Case {
    const char* text;
    int64_t utc_seconds;
    int32_t nanos;
    int offset;
  };
  const Case cases[] = {
      {"2026-03-01 09:15:02.25+01:00", kSample, 250'000'000, 3600},
      {"2026-03-01T10:15:02+02:00", kSample, 0, 7200},
      {"2026-03-01T08:15:02Z", kSample, 0, 0},
      {"2026-03-01T08:15:02.5z", kSample, 500'000'000, 0},
      {"2026-03-01 02:45:02.123456789-05:30", kSample, 123'456'789, -19800},
      // More than nine fraction digits: the rest is dropped.
      {"2026-03-01 08:15:02.1234567891+00:00", kSample, 123'456'789, 0},
      // SQLite's CURRENT_TIMESTAMP form has no zone: UTC.
      {"2026-03-01 08:15:02", kSample, 0, 0},
      {"2026-03-01 08:15", kSample - 2, 0, 0},
      {"2026-03-01", kSample - (8 * 3600 + 15 * 60 + 2), 0, 0},
      {"0001-01-01 00:00:00+00:00", Timestamp().UnixSeconds(), 0, 0},
  };
  for (const Case& c : cases) {
    auto ts = Timestamp::ParseDatabaseText(c.text);
    // ASSERT, not EXPECT, because the lines below read the value, which a failed result does not
    // have. It ends the whole test, so the remaining cases are not tried.
    ASSERT_TRUE(ts) << c.text << ": " << ts.error();
    EXPECT_EQ(ts->UnixSeconds(), c.utc_seconds) << c.text;
    EXPECT_EQ(ts->Nanoseconds(), c.nanos) << c.text;
    EXPECT_EQ(ts->OffsetSeconds(), c.offset) << c.text;
  }
  EXPECT_TRUE(Timestamp::ParseDatabaseText("0001-01-01 00:00:00+00:00")->IsZero());
}

// The round-trip test needs years past 9999 and before 0, so the parser cannot simply demand four
// digits; a padded 02026 and a negative zero are still refused.
TEST(TimestampTest, RejectsMalformedText) {
  for (const char* text :
       {"", "garbage", "2026-02-30 00:00:00", "2026-13-01 00:00:00", "2026-03-01 24:00:00",
        "2026-03-01 08:15:02+0100", "2026-03-01 08:15:02.+00:00", "2026-03-01 08:15:02 junk",
        "26-03-01 08:15:02", "02026-03-01 08:15:02", "-000-01-01 00:00:00"}) {
    auto ts = Timestamp::ParseDatabaseText(text);
    ASSERT_FALSE(ts) << text;
    EXPECT_THAT(ts.error().message(), HasSubstr("parsing time")) << text;
  }
}

TEST(TimestampTest, DatabaseTextRoundTripKeepsInstantToTheNanosecond) {
  // Nanoseconds count forward from the second even before 1970: -1 s with 999'999'999 ns is one
  // nanosecond before the epoch.
  const Timestamp samples[] = {
      Timestamp::FromUnix(kSample, 987'654'321, 3600),
      Timestamp::FromUnix(-1, 999'999'999, -7 * 3600),   // just before the epoch
      Timestamp::FromUnix(4'102'444'800, 1, 14 * 3600),  // 2100
      Timestamp::Now(),
      Timestamp(),
      // Beyond the years the store writes, as older builds wrote them: read back exactly.
      Timestamp::FromUnix(253402300800, 5, 0),  // 10000-01-01
      Timestamp::FromUnix(-62167219201, 0, 0),  // -001-12-31
      Timestamp::FromUnixMillis(std::numeric_limits<int64_t>::max()).UTC(),
      Timestamp::FromUnixMillis(std::numeric_limits<int64_t>::min()).UTC(),
  };
  for (const Timestamp& ts : samples) {
    auto back = Timestamp::ParseDatabaseText(ts.ToDatabaseText());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->UnixSeconds(), ts.UnixSeconds()) << ts.ToDatabaseText();
    EXPECT_EQ(back->Nanoseconds(), ts.Nanoseconds()) << ts.ToDatabaseText();
    EXPECT_EQ(back->OffsetSeconds(), ts.OffsetSeconds()) << ts.ToDatabaseText();
  }
}

// Rounding goes toward the past, not toward zero: 1'999'999 ns gives 1 ms, but -0.5 ms gives -1.
// Seconds too large for 64-bit milliseconds stop at the largest value instead of wrapping.
TEST(TimestampTest, JSONIsWholeMillisecondsRoundedDown) {
  struct Case {
    Timestamp ts;
    int64_t want;
  };
  const Case cases[] = {
      {Timestamp::FromUnix(kSample, 999'999, 3600), kSample * 1000},
      {Timestamp::FromUnix(kSample, 1'999'999, 0), kSample * 1000 + 1},
      {Timestamp::FromUnix(-1, 999'500'000, 0), -1},  // -0.5 ms rounds down to -1
      {Timestamp::FromUnix(0, 0, 0), 0},
      {Timestamp(), -62135596800000},
      {Timestamp::FromUnixMillis(std::numeric_limits<int64_t>::max()),
       std::numeric_limits<int64_t>::max()},
      {Timestamp::FromUnixMillis(std::numeric_limits<int64_t>::min()),
       std::numeric_limits<int64_t>::min()},
      {Timestamp::FromUnix(std::numeric_limits<int64_t>::max(), 0, 0),
       std::numeric_limits<int64_t>::max()},  // beyond them: the end
  };
  for (const Case& c : cases) EXPECT_EQ(json::Marshal(c.ts.ToJSON()), std::to_string(c.want));
}

// JSON carries no zone, so a read takes the offset from the process's zone at that instant, here
// one hour. Null gives 1970, not the year-1 value that IsZero recognises.
TEST(TimestampTest, JSONReadGivesLocalTimeAndNullIsTheEpoch) {
  LocalZone zone("Europe/Berlin");
  auto ts = Timestamp::FromJSON(json::Value(kSample * 1000 + 42));
  ASSERT_TRUE(ts) << ts.error();
  EXPECT_EQ(ts->UnixMillis(), kSample * 1000 + 42);
  EXPECT_EQ(ts->OffsetSeconds(), 3600);  // CET in March

  auto null = Timestamp::FromJSON(json::Value(nullptr));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->IsZero());
  EXPECT_EQ(null->UnixMillis(), 0);

  // 1e3 is a whole number, but the JSON parser reads it as a floating one, and that type decides.
  for (const char* bad : {"1.5", "\"123\"", "true", "[1]", "1e3"}) {
    auto r = Timestamp::FromJSON(json::Value::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("cannot unmarshal")) << bad;
  }
}

// The database text form has four-digit years: a JSON time outside 0000-01-01T00:00:00Z ..
// 9999-12-31T23:59:59.999Z is refused where it comes in, rather than stored as text that
// cannot be read back (or changed into a time the sender did not give).
TEST(TimestampTest, JSONReadRefusesTimesOutsideTheYearsOfTheStore) {
  struct Case {
    int64_t ms;
    bool accepted;
  };
  // Both limits are tested from each side: 253402300799999 passes, and one millisecond more fails.
  const Case cases[] = {
      {-62167219200000, true},  // 0000-01-01T00:00:00Z
      {-62135596800000, true},  // the zero time
      {253402300799999, true},  // 9999-12-31T23:59:59.999Z
      {253402300800000, false},
      {-62167219200001, false},
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    auto ts = Timestamp::FromJSON(json::Value(c.ms));
    if (c.accepted) {
      ASSERT_TRUE(ts) << c.ms << ": " << ts.error();
      EXPECT_EQ(ts->UnixMillis(), c.ms);
      // UTC() keeps the text within four-digit years; in a local zone of +01:00 the last accepted
      // instant would print in the year 10000.
      EXPECT_TRUE(Timestamp::ParseDatabaseText(ts->UTC().ToDatabaseText())) << c.ms;
    } else {
      ASSERT_FALSE(ts) << c.ms;
      // Matching the cause by identity tells a time out of range from a value of the wrong JSON
      // type, although both messages say "cannot unmarshal".
      EXPECT_TRUE(errors::Is(ts.error(), ErrTimeOutOfRange)) << ts.error();
      EXPECT_THAT(ts.error().message(),
                  HasSubstr("cannot unmarshal number " + std::to_string(c.ms) + " into Timestamp"));
    }
  }
}

// ToTime drops the offset, so FromTime must be given 3600 again to produce the same text.
TEST(TimestampTest, ToTimeIsThePlainInstant) {
  Timestamp ts = Timestamp::FromUnix(kSample, 5, 3600);
  EXPECT_EQ(ts.ToTime().time_since_epoch(),
            std::chrono::seconds(kSample) + std::chrono::nanoseconds(5));
  EXPECT_EQ(Timestamp::FromTime(ts.ToTime(), 3600).ToDatabaseText(), ts.ToDatabaseText());
  EXPECT_EQ(Timestamp().ToTime(), Time::min());  // beyond the range of Time: clamped
}

// A null list and an empty one are different values with different stored forms, and neither may
// turn into the other on the way back.
TEST(ArrayStringTest, StoredFormsAndReadBack) {
  struct Case {
    ArrayString list;
    const char* stored;
  };
  const Case cases[] = {
      {ArrayString(), "null"},
      {ArrayString(std::vector<std::string>{}), "[]"},
      {ArrayString{"a", "b<c"}, R"(["a","b\u003cc"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.list.ToDatabaseBytes(), c.stored);
    auto back = ArrayString::FromDatabaseBytes(c.stored);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.list) << c.stored;
  }
  EXPECT_TRUE(ArrayString::FromDatabaseBytes("null")->IsNull());
  EXPECT_FALSE(ArrayString::FromDatabaseBytes("[]")->IsNull());
  EXPECT_NE(ArrayString(), ArrayString(std::vector<std::string>{}));
  // An empty column value is an error, not a null list.
  for (const char* bad : {"", "[1]", "{}", "[\"a\"", "\"a\""}) {
    EXPECT_FALSE(ArrayString::FromDatabaseBytes(bad)) << bad;
  }
}

// Comparing the marshalled text pins member order and escaping as well as values. modifiedAt is
// not UpdatedAt: it stays at the zero time, -62135596800000, although UpdatedAt is set.
TEST(RecordJSONTest, MembersInTableOrderWithoutUpdatedAt) {
  Hub hub;
  hub.ID = "h1";
  hub.CreatedAt = Timestamp::FromUnix(kSample, 0, 0);
  hub.UpdatedAt = Timestamp::FromUnix(kSample, 0, 0);
  hub.Name = "Home & <office>";
  EXPECT_EQ(json::Marshal(ToJSON(hub)),
            R"({"id":"h1","createdAt":1772352902000,"modifiedAt":-62135596800000,)"
            R"("deleted":false,"name":"Home \u0026 \u003coffice\u003e","hubChannelOrder":"",)"
            R"("role":""})");
}

// omit_empty decides what an absent optional becomes: User's password has it and vanishes,
// Device's has not and is written as null.
TEST(RecordJSONTest, OmittedWhenEmptyVersusNull) {
  User user;
  Device device;
  HubChannelConfig config;
  json::Value u = ToJSON(user);
  json::Value d = ToJSON(device);
  json::Value c = ToJSON(config);
  EXPECT_FALSE(u.contains("password"));
  EXPECT_FALSE(u.contains("firstName"));
  EXPECT_TRUE(d.contains("password"));
  EXPECT_TRUE(d["password"].is_null());
  EXPECT_TRUE(d["port"].is_null());
  EXPECT_FALSE(d.contains("isDemo"));
  EXPECT_FALSE(c.contains("frameRate"));
  EXPECT_FALSE(c.contains("targetWidth"));

  user.Password = "$2b$10$hash";
  // Presence counts, not truth: an optional that holds false is still written.
  device.IsDemo = false;
  config.FrameRate = 5;
  EXPECT_EQ(ToJSON(user)["password"], "$2b$10$hash");
  EXPECT_EQ(ToJSON(device)["isDemo"], false);
  EXPECT_EQ(ToJSON(config)["frameRate"], 5);
  EXPECT_EQ(json::Marshal(ToJSON(config)["varThreshold"]), "16");
}

TEST(RecordJSONTest, SpecialMemberNames) {
  SyncItem item;
  item.ObjectId = "x";
  item.ObjectType = ObjectTypeHubChannel;
  json::Value j = ToJSON(item);
  EXPECT_EQ(j["ObjectId"], "x");
  EXPECT_EQ(j["ObjectType"], "hubChannel");

  // The token_hash column names no JSON member, and EncodeColumns skips such columns. Searching
  // the whole text would also catch the hash under another member name.
  CliToken token;
  token.TokenHash = "secret-hash";
  EXPECT_THAT(json::Marshal(ToJSON(token)), ::testing::Not(HasSubstr("secret-hash")));

  FrameProcessingConfig fp;
  EXPECT_TRUE(ToJSON(fp).contains("useGPU"));
  Installation inst;
  EXPECT_TRUE(ToJSON(inst).contains("udid"));
}

TEST(RecordJSONTest, LayoutChannelsAreNullUntilGiven) {
  // Both members start as null, for different reasons: the channel list is empty, while a default
  // ArrayString is itself null.
  Layout layout;
  EXPECT_TRUE(ToJSON(layout)["channels"].is_null());
  EXPECT_TRUE(ToJSON(layout)["resourceUsers"].is_null());
  Channel channel;
  channel.ID = "c1";
  channel.Profiles.push_back(Profile{});  // relations of the channel are not serialised
  layout.Channels.push_back(channel);
  layout.ResourceUsers = ArrayString{"u1"};
  json::Value j = ToJSON(layout);
  ASSERT_TRUE(j["channels"].is_array());
  EXPECT_EQ(j["channels"][0]["id"], "c1");
  EXPECT_FALSE(j["channels"][0].contains("profiles"));
  EXPECT_EQ(j["resourceUsers"], json::Value::parse(R"(["u1"])"));

  Layout back;
  ASSERT_TRUE(FromJSON(j, &back));
  ASSERT_EQ(back.Channels.size(), 1u);
  EXPECT_EQ(back.Channels[0].ID, "c1");
  EXPECT_EQ(back.ResourceUsers, layout.ResourceUsers);
}

// What null does depends on the field type: it leaves a plain string alone, clears an optional and
// sets a Timestamp to the epoch.
TEST(RecordJSONTest, DecodingKeepsDefaultsOfMissingMembers) {
  HubChannel hc;
  ASSERT_TRUE(FromJSON(json::Value::parse(
                           R"({"name":"cam","isMotionDetectionEnabled":false,"createdAt":null,
                               "unknown":1})"),
                       &hc));
  EXPECT_EQ(hc.Name, "cam");
  EXPECT_TRUE(hc.IsDeviceRecordingEnabled);   // missing: the column default
  EXPECT_FALSE(hc.IsMotionDetectionEnabled);  // given: kept as given
  EXPECT_EQ(hc.CreatedAt.UnixMillis(), 0);    // null is the epoch, not the zero time

  Device device;
  device.Port = 554;
  device.Password = "pw";
  ASSERT_TRUE(FromJSON(json::Value::parse(R"({"port":null,"name":null})"), &device));
  EXPECT_FALSE(device.Port);         // null clears an optional value
  EXPECT_EQ(device.Password, "pw");  // missing: unchanged

  struct Bad {
    const char* json;
    const char* want;
  };
  // Each message must name the faulty member. 4294967296 is 2^32, an integer too large for int,
  // and is refused rather than cut down to 0. The two numeric times lie one millisecond outside
  // the accepted years. The array fails before any column is tried, so its message has no member.
  const Bad bad[] = {
      {R"({"port":"554"})", "\"port\""},
      {R"({"port":5.5})", "\"port\""},
      {R"({"port":4294967296})", "\"port\""},
      {R"({"name":1})", "\"name\""},
      {R"({"createdAt":"yesterday"})", "\"createdAt\""},
      {R"({"createdAt":253402300800000})", "\"createdAt\""},
      {R"({"modifiedAt":-62167219200001})", "\"modifiedAt\""},
      {R"([])", "cannot unmarshal"},
  };
  for (const Bad& b : bad) {
    Device d;
    Status st = FromJSON(json::Value::parse(b.json), &d);
    ASSERT_FALSE(st) << b.json;
    EXPECT_THAT(st.error().message(), HasSubstr(b.want)) << b.json;
  }
}

TEST(HubChannelTest, Predicates) {
  struct Case {
    bool recording, motion, notify;
    const char* workflow;
    bool runs_motion, records, segments, alerts;
  };
  // An attached workflow alone turns on motion detection and recording but no alerts, as the first
  // row shows. Alerts need both the motion and the notification flag, so notify without motion, in
  // the second and third rows, sends none.
  const Case cases[] = {
      {false, false, false, "wf-1", true, true, true, false},
      {false, false, true, "", false, false, false, false},
      {true, false, true, "", false, true, true, false},
      {false, true, false, "", true, false, false, false},
      {false, true, true, "", true, false, false, true},
      {true, true, true, "wf-1", true, true, true, true},
  };
  for (const Case& c : cases) {
    HubChannel hc;
    hc.IsDeviceRecordingEnabled = c.recording;
    hc.IsMotionDetectionEnabled = c.motion;
    hc.IsMotionDetectionNotificationEnabled = c.notify;
    hc.ExternalWorkflowId = c.workflow;
    SCOPED_TRACE(testing::Message() << c.recording << c.motion << c.notify << c.workflow);
    EXPECT_EQ(hc.HasAnalysis(), std::string(c.workflow) != "");
    EXPECT_EQ(hc.RunsMotionDetection(), c.runs_motion);
    EXPECT_EQ(hc.RecordsEvents(), c.records);
    EXPECT_EQ(hc.NeedsSegmentRecorder(), c.segments);
    EXPECT_EQ(hc.SendsMotionAlerts(), c.alerts);
  }
}

// Fields are zeroed by hand because a fresh record already holds non-zero defaults, which would
// hide the replacement. The 7 and "/up" play stored values that must survive. Booleans stay false,
// since false may be a deliberate setting.
TEST(AfterFindTest, ZeroFieldsTakeReadDefaults) {
  EventRecordingConfig er;
  er.Enabled = false;
  er.DeleteAfterUpload = false;
  er.MaxSegments = er.MinClipDurationSeconds = er.MaxClipDurationSeconds = 0;
  er.PreBufferDurationSeconds = er.PostBufferDurationSeconds = er.DebounceTimeoutSeconds = 0;
  er.SegmentDurationSeconds = 7;
  er.OutputPath.clear();
  er.UploadPath = "/up";
  er.AfterFind();
  EXPECT_EQ(er.MaxSegments, 10);  // not the column default 5
  EXPECT_EQ(er.MinClipDurationSeconds, 3);
  EXPECT_EQ(er.MaxClipDurationSeconds, 300);
  EXPECT_EQ(er.PreBufferDurationSeconds, 5);
  EXPECT_EQ(er.PostBufferDurationSeconds, 5);
  EXPECT_EQ(er.DebounceTimeoutSeconds, 5);
  EXPECT_EQ(er.SegmentDurationSeconds, 7);
  EXPECT_EQ(er.OutputPath, "./event_clips");
  EXPECT_EQ(er.UploadPath, "/up");
  EXPECT_FALSE(er.Enabled);
  EXPECT_FALSE(er.DeleteAfterUpload);

  FrameCaptureConfig fc{};
  fc.MaxConcurrentStreams = fc.CircularBufferSize = fc.ChannelBufferSize = 0;
  fc.DefaultFrameRate = fc.DefaultTargetWidth = 0;
  fc.AfterFind();
  EXPECT_EQ(std::vector<int>({fc.MaxConcurrentStreams, fc.CircularBufferSize, fc.ChannelBufferSize,
                              fc.DefaultFrameRate, fc.DefaultTargetWidth}),
            std::vector<int>({10, 10, 50, 2, 320}));

  FrameProcessingConfig fp;
  fp.ChannelBufferSize = fp.MaxProcessorsPerStream = 0;
  fp.UseGPU = fp.EnablePerformanceMonitoring = false;
  fp.AfterFind();
  EXPECT_EQ(fp.ChannelBufferSize, 10);
  EXPECT_EQ(fp.MaxProcessorsPerStream, 3);
  EXPECT_FALSE(fp.UseGPU);

  HubChannelConfig hc;
  hc.MaxProcessingTimeMs = 0;
  hc.History = 0;
  hc.VarThreshold = 0.0;
  hc.FrameSkipCount = 0;
  hc.MotionDetectionEnabled = false;
  hc.AfterFind();
  EXPECT_EQ(hc.MaxProcessingTimeMs, 200);
  EXPECT_EQ(hc.History, 500);
  EXPECT_EQ(hc.VarThreshold, 16.0);
  // Zero is this column's own default, so it has no replacement.
  EXPECT_EQ(hc.FrameSkipCount, 0);
  EXPECT_FALSE(hc.MotionDetectionEnabled);
  // A threshold between 0 and 1 must not be taken for zero, as a conversion to an integer would
  // do.
  hc.VarThreshold = 0.5;
  hc.AfterFind();
  EXPECT_EQ(hc.VarThreshold, 0.5);
}

// Wrapping through Errorf adds text but keeps the cause findable, while a new error with the very
// same text does not match.
TEST(RecordsTest, SharedNotFoundErrorIsRecognisedByIdentity) {
  Error wrapped = errors::Errorf("failed to get frame capture config: {}", ErrRecordNotFound);
  EXPECT_TRUE(errors::Is(wrapped, ErrRecordNotFound));
  EXPECT_FALSE(errors::Is(errors::New("record not found"), ErrRecordNotFound));
  EXPECT_EQ(ErrRecordNotFound.message(), "record not found");
}

}  // namespace
}  // namespace tamblo::models
