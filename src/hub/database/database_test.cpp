/*
 * Tests the store against real SQLite files in a temporary folder, mostly by writing through the
 * record functions and reading the result back with the sqlite3 shell, a separate process that
 * sees committed data alone. DatabaseTest gives every test its own folder, path, clock and
 * options; Init() opens and migrates the file and H() makes a handle on it. PreloadTest adds a DB
 * and handle that stay open through the test. Options are read when Init() is called, so a test
 * that needs other timeouts, readers or clocks sets them before that call.
 */
#include "hub/database/database.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "hub/models/records.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::database {
namespace {

namespace fs = std::filesystem;
using models::Timestamp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2026-03-01T08:15:02Z
constexpr int64_t kSample = 1772352902;

// The clock is a fake one, so times stamped by the store can be compared for equality. The path
// names a file that does not exist until Init() or Shell() creates it, which lets a test prepare
// an older schema first.
class DatabaseTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a string literal. The options keep a pointer to clock_, which therefore must live longer
  // than a DB opened with them.
  void SetUp() override {
    char tmpl[] = "/tmp/database_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/default.db";
    options_.clock = &clock_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sqlite3 shell's output for sql run on file.
  std::string Shell(const std::string& sql, const std::string& file = "") {
    // With no file given the command runs on the test's own database. A shell that cannot be run
    // and a shell that exits with an error are reported separately, and neither stops the test:
    // the caller goes on with the output there is, or with none.
    auto out = platform::process::Run({"/usr/bin/sqlite3", file.empty() ? path_ : file, sql},
                                      std::chrono::seconds(20));
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_TRUE(out->status.Success()) << out->err;
    return out->out;
  }

  // Uses options_ as they stand at the call. On failure it records the error and returns an empty
  // DB, which the callers catch with ASSERT_TRUE where they depend on it.
  DB Init() {
    auto db = InitDB(path_, options_);
    EXPECT_TRUE(db) << db.error();
    return db ? *db : DB();
  }

  // The handle belongs to no transaction, so each write through it commits on its own, and its
  // context sets no deadline.
  Handle H(const DB& db) const { return db.WithContext(Context::Background()); }

  // The newline that ends the shell's output adds no empty element: "a\nb\n" gives two lines, and
  // no output gives an empty list.
  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Keeps the permission bits and drops the file type. A file that cannot be examined gives -1,
  // which cannot be mistaken for a mode such as 0600.
  static int Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  }

  std::string dir_;
  std::string path_;
  FakeClock clock_{Time(std::chrono::seconds(kSample))};
  Options options_;
};

// Sorted as ORDER BY name returns them. The order is by byte value, where the underscore comes
// before the small letters, so hub_profiles stands before hubs.
const std::vector<std::string> kAllTables = {
    "auths",
    "channels",
    "channels_layouts",
    "cli_tokens",
    "configs",
    "devices",
    "event_recording_config",
    "frame_capture_configs",
    "frame_processing_configs",
    "hub_channel_configs",
    "hub_channels",
    "hub_devices",
    "hub_profiles",
    "hubs",
    "installations",
    "layouts",
    "profiles",
    "sync_items",
    "sync_states",
    "users",
};

// With a umask of 022 a file created with the usual mode would come out as 0644, so finding 0600
// shows that the store restricts the mode itself instead of relying on the process's umask.
TEST_F(DatabaseTest, InitDBCreatesTheSchemaInAnOwnerOnlyWALFile) {
  ::umask(022);
  DB db = Init();
  ASSERT_TRUE(db);

  // The database and SQLite's side files are readable by the owner alone.
  EXPECT_EQ(Mode(path_), 0600);
  // SQLite normally removes the two side files when the last connection closes, so they are
  // examined while db is still open.
  EXPECT_EQ(Mode(path_ + "-wal"), 0600);
  EXPECT_EQ(Mode(path_ + "-shm"), 0600);

  // An ordinary SQLite file, inspected by the sqlite3 shell while the hub has it open.
  EXPECT_EQ(Lines(Shell("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;")),
            kAllTables);
  EXPECT_EQ(Shell("PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(Shell("PRAGMA integrity_check;"), "ok\n");
  // The name pattern leaves out the indexes SQLite makes by itself for primary keys, whose names
  // start with sqlite_autoindex.
  EXPECT_EQ(Lines(Shell("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                        "'idx_%' ORDER BY name;")),
            (std::vector<std::string>{"idx_channels_device_id", "idx_cli_tokens_token_hash",
                                      "idx_hub_channel_configs_hub_channel_id",
                                      "idx_hub_channels_channel_id", "idx_hub_profiles_profile_id",
                                      "idx_profiles_channel_id"}));
  EXPECT_THAT(Shell("SELECT sql FROM sqlite_master WHERE name = 'idx_cli_tokens_token_hash';"),
              StartsWith("CREATE UNIQUE INDEX"));
  EXPECT_EQ(Lines(Shell("SELECT \"table\" || '.' || \"from\" FROM "
                        "pragma_foreign_key_list('hub_profiles') ORDER BY 1;")),
            (std::vector<std::string>{"hub_channels.hub_channel_id", "profiles.profile_id"}));
  // Each line is name, type, default and position in the primary key, with a dash for no default.
  // So "id uuid - 1" is the key column, and "deleted numeric false 0" has the default false and is
  // not part of the key.
  EXPECT_EQ(
      Lines(Shell("SELECT name || ' ' || lower(type) || ' ' || ifnull(dflt_value, '-') || ' ' || "
                  "pk FROM pragma_table_info('hub_channels');")),
      (std::vector<std::string>{
          "id uuid - 1", "created_at datetime - 0", "modified_at datetime - 0",
          "updated_at datetime - 0", "deleted numeric false 0", "hub_id text - 0", "name text - 0",
          "channel_id text - 0", "is_device_recording_enabled numeric true 0",
          "is_motion_detection_enabled numeric true 0", "allow_remote_access numeric true 0",
          "external_workflow_id text - 0", "is_event_analysis_notification_enabled numeric false 0",
          "is_motion_detection_notification_enabled numeric false 0"}));
  // A link table is keyed by the pair of ids, which is what lets a repeated link be recognised as
  // a duplicate.
  EXPECT_EQ(Shell("SELECT group_concat(name) FROM pragma_table_info('hub_devices') WHERE pk > 0;"),
            "hub_id,device_id\n");
}

// Covers the branch of the migration that adds columns. The old tables hold rows before the first
// open, so lost rows, wrong defaults and missing indexes would all show up in the queries that
// follow.
TEST_F(DatabaseTest, MigratesAFileOfAnOlderSchemaWithoutLosingRows) {
  // An older hub: three tables, each lacking columns, with rows in them.
  Shell(
      "CREATE TABLE hub_channels (id uuid, created_at datetime, name text, hub_id text, "
      "  PRIMARY KEY (id));"
      "INSERT INTO hub_channels VALUES ('hc-1', '2025-01-02 03:04:05+00:00', 'Door', 'hub-1');"
      "INSERT INTO hub_channels VALUES ('hc-2', NULL, 'Yard', 'hub-1');"
      "CREATE TABLE configs (id uuid PRIMARY KEY, auto_update_enabled numeric, "
      "  auto_update_time text);"
      "INSERT INTO configs VALUES ('cfg-1', 1, '04:30');"
      "CREATE TABLE event_recording_config (id uuid PRIMARY KEY, enabled numeric);"
      "INSERT INTO event_recording_config VALUES ('er-1', 0);");
  {
    // The inner scope closes this DB before the file is opened a second time below, as a restart
    // of the hub would.
    DB db = Init();
    ASSERT_TRUE(db);
    EXPECT_EQ(Lines(Shell("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;")),
              kAllTables);

    // Old rows stay; new columns hold their default, or NULL where there is none.
    EXPECT_EQ(Lines(Shell("SELECT id, name, deleted, is_device_recording_enabled, "
                          "allow_remote_access, is_motion_detection_notification_enabled, "
                          "ifnull(external_workflow_id, 'NULL') FROM hub_channels ORDER BY id;")),
              (std::vector<std::string>{"hc-1|Door|0|1|1|0|NULL", "hc-2|Yard|0|1|1|0|NULL"}));
    // update_channel was added without a default, so the old row has NULL there, while the value
    // it already had is untouched.
    EXPECT_EQ(Shell("SELECT auto_update_time, ifnull(update_channel, 'NULL') FROM configs;"),
              "04:30|NULL\n");
    // The old row keeps its own 0 for enabled; max_segments and output_path did not exist before
    // and show the defaults they were added with.
    EXPECT_EQ(Shell("SELECT enabled, max_segments, output_path FROM event_recording_config;"),
              "0|5|./event_clips\n");
    EXPECT_EQ(Shell("SELECT count(*) FROM sqlite_master WHERE name = "
                    "'idx_hub_channels_channel_id';"),
              "1\n");

    // Reads the migrated row through the record type as well, since a value that looks right in
    // the shell could still fail to convert. 1735787045 is 2025-01-02 03:04:05 UTC, the text
    // inserted above.
    auto hc = First<models::HubChannel>(H(db), "id = ?", {"hc-1"});
    ASSERT_TRUE(hc) << hc.error();
    EXPECT_EQ(hc->Name, "Door");
    EXPECT_EQ(hc->CreatedAt.UnixSeconds(), 1735787045);
    // The old table had no modified_at, so the added column is NULL, and NULL reads as the zero
    // time.
    EXPECT_TRUE(hc->ModifiedAt.IsZero());
    EXPECT_TRUE(hc->IsDeviceRecordingEnabled);
    auto er = First<models::EventRecordingConfig>(H(db));
    ASSERT_TRUE(er) << er.error();
    EXPECT_FALSE(er->Enabled);
    EXPECT_EQ(er->MaxSegments, 5);
  }

  // A second start against the current schema changes nothing.
  const std::string schema = Shell(".schema");
  const std::string rows = Shell("SELECT * FROM hub_channels ORDER BY id;");
  { ASSERT_TRUE(Init()); }
  EXPECT_EQ(Shell(".schema"), schema);
  EXPECT_EQ(Shell("SELECT * FROM hub_channels ORDER BY id;"), rows);
}

// Builds a chain in which just the device is marked deleted: d-gone, its channel c-gone, that
// channel's profile p-gone and the hub profile hp-gone that uses it. The second Init() must follow
// the whole chain in one run and leave the live counterparts alone.
TEST_F(DatabaseTest, MigrationDeletesWhatStillPointsAtADeletedOrMissingRecord) {
  // A store written by a version whose deletions left dependants behind.
  {
    DB db = Init();
    ASSERT_TRUE(db);
    Handle h = H(db);
    // Takes the record by value, so the id and times that Insert fills in stay in the copy and the
    // caller's object is unchanged.
    auto put = [&](auto record) { ASSERT_TRUE(Insert(h, record)); };
    models::Hub hub;
    hub.ID = "hub";
    put(hub);
    for (auto [id, deleted] : {std::pair{"d-gone", true}, {"d-live", false}}) {
      models::Device d;
      d.ID = id;
      d.Deleted = deleted;
      put(d);
      ASSERT_TRUE(InsertJoinRow(h, models::HubDevice{"hub", id}));
    }
    // A link to a device that was never stored, beside the link to one that is stored but deleted:
    // both kinds of missing parent must be cleared.
    ASSERT_TRUE(InsertJoinRow(h, models::HubDevice{"hub", "d-never"}));
    for (auto [id, device] : {std::pair{"c-gone", "d-gone"}, {"c-live", "d-live"}}) {
      models::Channel c;
      c.ID = id;
      c.DeviceID = device;
      put(c);
    }
    models::Profile p;
    p.ID = "p-gone";
    p.ChannelID = "c-gone";
    put(p);
    // The four cases are a parent that the migration itself marks during this run, a parent that
    // was never stored, a live parent whose id is written in another case, and no parent at all.
    // The first two must be marked deleted and the last two kept.
    for (auto [id, channel] : {std::pair{"hc-gone", "c-gone"},
                               {"hc-missing", "C-NEVER"},
                               {"hc-live", "C-LIVE"},
                               {"hc-unlinked", ""}}) {
      models::HubChannel hc;
      hc.ID = id;
      hc.HubID = "hub";
      hc.ChannelID = channel;
      put(hc);
    }
    // Its hub channel is live, so the rule on hub_channel_id passes it by; it is the rule on
    // profile_id that has to catch it, after p-gone has been marked.
    models::HubProfile hp;
    hp.ID = "hp-gone";
    hp.HubChannelID = "hc-live";
    hp.ProfileID = "p-gone";
    put(hp);
    models::Layout layout;
    layout.ID = "l";
    put(layout);
    ASSERT_TRUE(InsertJoinRow(h, models::ChannelLayout{"c-gone", "l"}));
    ASSERT_TRUE(InsertJoinRow(h, models::ChannelLayout{"c-live", "l"}));
    for (const char* id : {"hc-live", "hc-never"}) {
      models::HubChannelConfig settings;
      settings.HubChannelID = id;
      put(settings);
    }
  }
  clock_.Advance(std::chrono::seconds(5));

  DB db = Init();
  ASSERT_TRUE(db);

  // Marked deleted (not removed, so that the sync can tell the cloud) and journalled.
  EXPECT_EQ(Lines(Shell("SELECT 'channels', id FROM channels WHERE deleted = 1 UNION ALL "
                        "SELECT 'profiles', id FROM profiles WHERE deleted = 1 UNION ALL "
                        "SELECT 'hub_channels', id FROM hub_channels WHERE deleted = 1 UNION ALL "
                        "SELECT 'hub_profiles', id FROM hub_profiles WHERE deleted = 1 "
                        "ORDER BY 1, 2;")),
            (std::vector<std::string>{"channels|c-gone", "hub_channels|hc-gone",
                                      "hub_channels|hc-missing", "hub_profiles|hp-gone",
                                      "profiles|p-gone"}));
  // One item for each row marked by this run. The device d-gone is not among them, because it was
  // deleted before the migration began and is only looked at as a parent.
  EXPECT_EQ(
      Lines(Shell("SELECT object_type, object_id FROM sync_items ORDER BY 1, 2;")),
      (std::vector<std::string>{"channel|c-gone", "hubChannel|hc-gone", "hubChannel|hc-missing",
                                "hubProfile|hp-gone", "profile|p-gone"}));
  // Links and settings of what is gone are removed; the rest stays.
  EXPECT_EQ(Lines(Shell("SELECT hub_id, device_id FROM hub_devices;")),
            (std::vector<std::string>{"hub|d-live"}));
  // The layout is live in both links, so the row for c-gone is removed on account of its channel
  // alone, which this same run has just marked.
  EXPECT_EQ(Lines(Shell("SELECT channel_id, layout_id FROM channels_layouts;")),
            (std::vector<std::string>{"c-live|l"}));
  // The settings of hc-never go because no such hub channel is stored; those of hc-live stay.
  EXPECT_EQ(Lines(Shell("SELECT hub_channel_id FROM hub_channel_configs;")),
            (std::vector<std::string>{"hc-live"}));
  EXPECT_EQ(Lines(Shell("SELECT id FROM hub_channels WHERE deleted = 0 ORDER BY id;")),
            (std::vector<std::string>{"hc-live", "hc-unlinked"}));

  // Once clean, a start changes nothing.
  const std::string items = Shell("SELECT * FROM sync_items;");
  // Assigning an empty DB lets go of the earlier one before the file is opened again.
  db = DB();
  ASSERT_TRUE(Init());
  EXPECT_EQ(Shell("SELECT * FROM sync_items;"), items);
}

// cli_tokens is the last table of Schema(), so the other 19 have already been created in the
// transaction when its index fails. Finding none of them afterwards shows that the whole migration
// was undone, not just the last statement.
TEST_F(DatabaseTest, AFailedMigrationLeavesTheFileAsItWas) {
  // Two tokens with one hash: the unique index cannot be built.
  Shell(
      "CREATE TABLE cli_tokens (id uuid PRIMARY KEY, token_hash text);"
      "INSERT INTO cli_tokens VALUES ('t1', 'same'), ('t2', 'same');");
  auto db = InitDB(path_, options_);
  ASSERT_FALSE(db);
  // The two prefixes come from OpenAndMigrate and MigrateModels, outermost first, and SQLite's own
  // message follows them unchanged.
  EXPECT_THAT(db.error().message(),
              StartsWith("database migration failed: automigration failed: UNIQUE constraint "
                         "failed: cli_tokens.token_hash"));
  // The second name is the index SQLite made for the uuid primary key when the shell created the
  // table, so it was there before the migration too.
  EXPECT_EQ(Shell("SELECT name FROM sqlite_master ORDER BY name;"),
            "cli_tokens\nsqlite_autoindex_cli_tokens_1\n");
  EXPECT_EQ(Shell("SELECT count(*) FROM cli_tokens;"), "2\n");
}

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsUUIDv4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group and holds the version; index 19 is the first
  // digit of the fourth group. The variant fixes the top two bits of that digit to 1 and 0, which
  // leaves 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Has the single method that the constraint on the InitDB template asks for. The stored Result is
// returned as it is, so a test chooses between a path and a failure by what it puts in.
struct FakeFiles {
  Result<std::string> path;
  Result<std::string> GetDatabasePath() { return path; }
};

// Checks that errors from opening carry both the path and the cause, and do not get the prefix of
// a failed migration. The three paths fail for different reasons: content that is no database, a
// folder in place of a file, and a parent folder that does not exist.
TEST_F(DatabaseTest, OpenFailuresNameThePath) {
  std::ofstream(dir_ + "/garbage.db") << std::string(4096, 'x');
  fs::create_directory(dir_ + "/folder.db");
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {dir_ + "/garbage.db", "file is not a database"},
      {dir_ + "/folder.db", ""},
      {dir_ + "/missing/default.db", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto db = InitDB(c.path, options_);
    ASSERT_FALSE(db) << c.path;
    EXPECT_THAT(db.error().message(), StartsWith("failed to open database at " + c.path + ": "));
    EXPECT_THAT(db.error().message(), HasSubstr(c.cause));
  }

  // Here the folder service fails, so InitDB returns before it has a path to open and the message
  // has no path in it.
  FakeFiles broken{errors::New("no data folder")};
  auto db = InitDB(broken, options_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "failed to get database path: no data folder");

  // The template takes the service by non-const reference, so it needs a named object and not a
  // temporary.
  FakeFiles files{path_};
  ASSERT_TRUE(InitDB(files, options_));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(DatabaseTest, InsertGivesIDAndTimesButNeverStampsModifiedAt) {
  DB db = Init();
  Handle h = H(db);
  // The clock is not advanced in this test, so the stamps made by both inserts must equal this
  // value exactly.
  const Timestamp now = Timestamp::FromTime(clock_.Now());

  models::Device fresh;
  fresh.Name = "Cam";
  ASSERT_TRUE(Insert(h, fresh));
  EXPECT_TRUE(IsUUIDv4(fresh.ID)) << fresh.ID;

  // A record that arrives with its own id and creation time, as one from the cloud would: both
  // must be kept, while the update time is still stamped.
  models::Device given;
  given.ID = "cloud-id-1";
  given.CreatedAt = Timestamp::FromUnix(1000, 0, 0);
  ASSERT_TRUE(Insert(h, given));
  EXPECT_EQ(given.ID, "cloud-id-1");

  auto a = First<models::Device>(h, "id = ?", {fresh.ID});
  auto b = First<models::Device>(h, "id = ?", {"cloud-id-1"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->CreatedAt, now);
  EXPECT_EQ(a->UpdatedAt, now);
  EXPECT_TRUE(a->ModifiedAt.IsZero());
  EXPECT_EQ(b->CreatedAt.UnixSeconds(), 1000);  // a time given by the caller stays
  EXPECT_EQ(b->UpdatedAt, now);
  // An unset time is stored as the text of the zero time and not as NULL, and it reads back as
  // zero. Insert leaves it so because a modification time is not its to invent.
  EXPECT_EQ(Shell("SELECT modified_at FROM devices WHERE id = 'cloud-id-1';"),
            "0001-01-01 00:00:00+00:00\n");
}

TEST_F(DatabaseTest, InsertStoresValuesThatWereSetAndDefaultsForTheRest) {
  DB db = Init();
  Handle h = H(db);

  models::HubChannel untouched;
  untouched.ID = "hc-default";
  // These flags have the column default true. Setting them to false must store 0; if Insert
  // treated false as "not set" and left the column out, the row would come back as true.
  models::HubChannel off;
  off.ID = "hc-off";
  off.IsDeviceRecordingEnabled = false;
  off.IsMotionDetectionEnabled = false;
  off.AllowRemoteAccess = false;
  ASSERT_TRUE(Insert(h, untouched));
  ASSERT_TRUE(Insert(h, off));
  EXPECT_EQ(Lines(Shell("SELECT id, is_device_recording_enabled, is_motion_detection_enabled, "
                        "allow_remote_access, is_event_analysis_notification_enabled, "
                        "is_motion_detection_notification_enabled FROM hub_channels ORDER BY id;")),
            (std::vector<std::string>{"hc-default|1|1|1|0|0", "hc-off|0|0|0|0|0"}));
  auto read = First<models::HubChannel>(h, "id = ?", {"hc-off"});
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->IsDeviceRecordingEnabled);

  // An absent optional value with a declared default takes it, in the row and in memory.
  models::Device device;
  // is_demo declares a default and port does not, so an absent is_demo becomes 0 in the row and
  // false in the record, while an absent port stays NULL.
  ASSERT_TRUE(Insert(h, device));
  EXPECT_EQ(device.IsDemo, std::optional<bool>(false));
  EXPECT_EQ(Shell("SELECT is_demo, ifnull(port, 'NULL') FROM devices;"), "0|NULL\n");

  // These records are inserted as constructed, so the queries below pin down the complete set of
  // defaults. A changed default in a record or a descriptor fails here with the number visible.
  models::FrameCaptureConfig capture;
  models::FrameProcessingConfig processing;
  models::EventRecordingConfig recording;
  models::HubChannelConfig channel_config;
  channel_config.HubChannelID = "hc-default";
  ASSERT_TRUE(Insert(h, capture));
  ASSERT_TRUE(Insert(h, processing));
  ASSERT_TRUE(Insert(h, recording));
  ASSERT_TRUE(Insert(h, channel_config));
  EXPECT_EQ(Shell("SELECT max_concurrent_streams, circular_buffer_size, channel_buffer_size, "
                  "default_frame_rate, default_target_width FROM frame_capture_configs;"),
            "10|10|50|2|320\n");
  EXPECT_EQ(Shell("SELECT channel_buffer_size, max_processors_per_stream, "
                  "enable_performance_monitoring, use_gpu FROM frame_processing_configs;"),
            "10|3|1|1\n");
  EXPECT_EQ(Shell("SELECT enabled, pre_buffer_duration_seconds, post_buffer_duration_seconds, "
                  "debounce_timeout_seconds, min_clip_duration_seconds, "
                  "max_clip_duration_seconds, output_path, upload_path, "
                  "segment_duration_seconds, max_segments, delete_after_upload "
                  "FROM event_recording_config;"),
            "1|5|5|5|3|300|./event_clips|./upload_clips|5|5|1\n");
  // quote() prints NULL as a word, which shows that the two optional values are stored as NULL and
  // not as zero or empty text.
  EXPECT_EQ(Shell("SELECT quote(frame_rate), quote(target_width), motion_detection_enabled, "
                  "max_processing_time_ms, history, var_threshold FROM hub_channel_configs;"),
            "NULL|NULL|1|200|500|16.0\n");

  // A stored zero reads as the read default (10), not the column default (5).
  ASSERT_TRUE(h.Exec("UPDATE event_recording_config SET max_segments = 0"));
  auto er = First<models::EventRecordingConfig>(h);
  ASSERT_TRUE(er);
  EXPECT_EQ(er->MaxSegments, 10);
}

// The defaults a record starts with must be its columns' declared defaults, or rows made by
// the hub and rows made by migration or by hand would differ.
template <models::Record R>
void ExpectRecordDefaultsMatchColumns(const Handle& h) {
  // Stores one row from a freshly constructed record and one that names nothing but its id, then
  // compares the two column by column. The trace names the table, since the same checks run for
  // several record types.
  SCOPED_TRACE(std::string(R::TableName()));
  R record;
  record.ID = "from-record";
  ASSERT_TRUE(Insert(h, record));
  const std::string table = std::string(R::TableName());
  // With only the id given, SQLite fills in every other column itself, from the declared default
  // or with NULL.
  ASSERT_TRUE(h.Exec(Sql::Trusted("INSERT INTO `" + table + "` (id) VALUES ('from-default')")));
  int checked = 0;
  models::ForEachColumn<R>([&](const auto& f) {
    // Columns without a declared default are skipped: there SQLite stores NULL, while a record may
    // well write a value such as an empty text or a zero time.
    if (f.spec.default_sql.empty()) return;
    std::vector<std::string> values;
    // quote() returns an SQL literal, so values of different types do not compare equal by
    // accident: the number 5 gives 5, the text gives '5' in quotes, and NULL gives NULL.
    const std::string sql = "SELECT quote(`" + std::string(f.spec.name) + "`) FROM `" + table +
                            "` WHERE id IN ('from-record', 'from-default') ORDER BY id";
    // A failed ASSERT inside the lambda leaves the lambda alone, so the remaining columns are
    // still checked.
    ASSERT_TRUE(h.Query(Sql::Trusted(sql), {}, [&](const Row& row) -> Status {
      values.push_back(row.Text(0));
      return OkStatus();
    }));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], values[1]) << f.spec.name;
    ++checked;
  });
  // Guards against passing without a comparison, which would happen if no column of the type
  // declared a default.
  EXPECT_GT(checked, 0);
}

// Each type has its own table, so the same two fixed ids can be used for all of them in one
// database.
TEST_F(DatabaseTest, RecordDefaultsMatchDeclaredColumnDefaults) {
  DB db = Init();
  Handle h = H(db);
  ExpectRecordDefaultsMatchColumns<models::User>(h);
  ExpectRecordDefaultsMatchColumns<models::Device>(h);
  ExpectRecordDefaultsMatchColumns<models::HubChannel>(h);
  ExpectRecordDefaultsMatchColumns<models::EventRecordingConfig>(h);
  ExpectRecordDefaultsMatchColumns<models::FrameCaptureConfig>(h);
  ExpectRecordDefaultsMatchColumns<models::FrameProcessingConfig>(h);
  ExpectRecordDefaultsMatchColumns<models::HubChannelConfig>(h);
}

TEST_F(DatabaseTest, TimestampColumnsKeepTheInstantAndAcceptHandEdits) {
  DB db = Init();
  Handle h = H(db);
  models::Device device;
  device.ID = "d1";
  // The offsets of plus one and minus four hours must not change the instant. The first is
  // 09:15:02 on the local clock but is stored as 08:15:02 with the offset +00:00.
  device.CreatedAt = Timestamp::FromUnix(kSample, 123'456'789, 3600);
  device.ModifiedAt = Timestamp::FromUnix(kSample, 1, -4 * 3600);
  ASSERT_TRUE(Insert(h, device));
  // Stored in UTC, read back as the same instant to the nanosecond.
  EXPECT_EQ(Shell("SELECT created_at, typeof(created_at) FROM devices;"),
            "2026-03-01 08:15:02.123456789+00:00|text\n");
  auto back = First<models::Device>(h);
  ASSERT_TRUE(back) << back.error();
  // Holds although the stored text carries another offset than the original, so equality of
  // timestamps is about the instant and not about the zone.
  EXPECT_EQ(back->CreatedAt, device.CreatedAt);
  EXPECT_EQ(back->CreatedAt.Nanoseconds(), 123'456'789);
  EXPECT_EQ(back->ModifiedAt, device.ModifiedAt);

  struct Edit {
    const char* value;  // SQL expression stored in modified_at
    const char* error;  // empty: readable
    int64_t seconds = 0;
  };
  // Each value is put into the column by the shell and then read through the record. The first two
  // both mean 08:00:00 UTC, which lies 15 minutes and 2 seconds before the sample time of
  // 08:15:02.
  const Edit edits[] = {
      {"'2026-03-01T10:00:00+02:00'", "", kSample - 15 * 60 - 2},
      {"'2026-03-01 08:00:00'", "", kSample - 15 * 60 - 2},  // CURRENT_TIMESTAMP's form: UTC
      {"NULL", "", Timestamp().UnixSeconds()},               // NULL leaves the zero time
      {"1.5", "cannot scan real into Timestamp"},
      {"x'00'", "cannot scan blob into Timestamp"},
      {"42", "cannot scan integer into Timestamp"},
      {"'yesterday'", "parsing time \"yesterday\""},
      // Older builds wrote times beyond the four-digit years so; such a row reads back as it is.
      {"'10000-01-01 00:00:00+00:00'", "", 253402300800},
      {"'-001-12-31 23:59:59+00:00'", "", -62167219201},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.value);
    Shell(std::string("UPDATE devices SET modified_at = ") + e.value + ";");
    auto read = First<models::Device>(h);
    if (e.error[0] == '\0') {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->ModifiedAt.UnixSeconds(), e.seconds);
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().message(), HasSubstr(e.error));
      // The message must name the column too; without it a bad value in a row with several times
      // would be hard to find.
      EXPECT_THAT(read.error().message(), HasSubstr("modified_at"));
    }
  }
}

// A time outside the years 0000 to 9999 has no database text that reads back (or sorts among
// the others): writing one is refused with an error that says so, and the row keeps what it had.
TEST_F(DatabaseTest, TimesOutsideTheStoredYearsAreRefusedAtWrite) {
  DB db = Init();
  Handle h = H(db);
  models::Device stored;
  stored.ID = "d1";
  // 253402300799 is 9999-12-31 23:59:59 UTC. At an offset of one hour the local clock already
  // shows the year 10000, yet the value is accepted, so the limit applies to the UTC time that is
  // stored.
  stored.ModifiedAt = Timestamp::FromUnix(253402300799, 999'999'999, 3600);  // the last one kept
  ASSERT_TRUE(Insert(h, stored));
  auto back = First<models::Device>(h);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ModifiedAt, stored.ModifiedAt);

  // The first two values lie one second beyond either end of the range; the third is the largest
  // millisecond count, far outside it.
  const Timestamp refused[] = {
      Timestamp::FromUnix(253402300800, 0, 0),  // 10000-01-01
      Timestamp::FromUnix(-62167219201, 0, 0),  // the second before 0000-01-01
      Timestamp::FromUnixMillis(std::numeric_limits<int64_t>::max()),
  };
  for (const Timestamp& bad : refused) {
    SCOPED_TRACE(bad.UTC().ToDatabaseText());
    // Tries the three ways of writing in turn: Insert with a bad creation time, UpdateColumns with
    // a bad modification time, and Save of the whole record. Each must refuse by itself and with
    // the same error.
    models::Device fresh;
    fresh.CreatedAt = bad;
    Status inserted = Insert(h, fresh);
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(errors::Is(inserted.error(), models::ErrTimeOutOfRange)) << inserted.error();

    models::Device edit = stored;
    edit.ModifiedAt = bad;
    auto updated = UpdateColumns(h, edit, {"modified_at"});
    ASSERT_FALSE(updated);
    EXPECT_TRUE(errors::Is(updated.error(), models::ErrTimeOutOfRange)) << updated.error();
    Status saved = Save(h, edit);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(errors::Is(saved.error(), models::ErrTimeOutOfRange)) << saved.error();
  }
  // A single row with its first value shows both that no refused insert left a row behind and that
  // no refused update touched the stored time.
  EXPECT_EQ(Shell("SELECT id, modified_at FROM devices;"),
            "d1|9999-12-31 23:59:59.999999999+00:00\n");
}

// The store stamps records in local time. Across the end of summer time a later local time
// reads earlier on the clock face (02:30 CEST, then 02:10 CET); stored times must still compare
// and sort in time order, or the sync journal would miss the later change.
TEST_F(DatabaseTest, StoredTimesCompareInTimeOrderAcrossAZoneChange) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once, because the setenv call that follows may invalidate the pointer returned by
  // getenv.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Replaces the fixture's clock for this test. It is declared before db, so it is destroyed after
  // it, and the pointer in the options stays valid as long as the DB exists.
  FakeClock clock(Time(std::chrono::seconds(1792888200)));  // 2026-10-25 00:30Z, 02:30 CEST
  options_.clock = &clock;
  DB db = Init();
  Handle h = H(db);
  models::SyncItem before;
  before.ObjectId = "before";
  ASSERT_TRUE(Insert(h, before));
  // Two hours, then one hour further down, confirm that the stamps really carry the local offset
  // on both sides of the change; without that the comparisons below would prove nothing.
  EXPECT_EQ(before.UpdatedAt.OffsetSeconds(), 7200);
  clock.Advance(std::chrono::minutes(40));  // 01:10Z, 02:10 CET
  models::SyncItem after;
  after.ObjectId = "after";
  ASSERT_TRUE(Insert(h, after));
  EXPECT_EQ(after.UpdatedAt.OffsetSeconds(), 3600);

  // As local text the first time would be 02:30 and the second 02:10, and the query would find
  // nothing. Stored in UTC they are 00:30 and 01:10, so comparing text agrees with the order in
  // time.
  auto newer = Find<models::SyncItem>(h, "WHERE updated_at > ?", {before.UpdatedAt});
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_EQ(newer->size(), 1u);
  EXPECT_EQ((*newer)[0].ObjectId, "after");
  auto ordered = Find<models::SyncItem>(h, "ORDER BY created_at DESC");
  ASSERT_TRUE(ordered);
  EXPECT_EQ((*ordered)[0].ObjectId, "after");

  // The zone is a setting of the whole process, so it is put back for the tests that run after
  // this one, including the case where TZ was not set at all.
  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(DatabaseTest, ArrayStringColumnHoldsJSONBytes) {
  DB db = Init();
  Handle h = H(db);
  struct Case {
    const char* id;
    models::ArrayString list;
    const char* stored;
  };
  // A null list and an empty list are different values, stored as null and [], and each must come
  // back as what it was.
  const std::vector<Case> cases = {
      {"a", models::ArrayString(), "null"},
      {"b", models::ArrayString(std::vector<std::string>{}), "[]"},
      {"c", models::ArrayString{"user-1", "user-2"}, "[\"user-1\",\"user-2\"]"},
  };
  for (const Case& c : cases) {
    models::Layout layout;
    layout.ID = c.id;
    layout.ResourceUsers = c.list;
    ASSERT_TRUE(Insert(h, layout));
  }
  // typeof shows that the bytes are stored as a blob and not as text; the cast just makes them
  // printable.
  EXPECT_EQ(Lines(Shell("SELECT typeof(resource_users), CAST(resource_users AS TEXT) FROM layouts "
                        "ORDER BY id;")),
            (std::vector<std::string>{"blob|null", "blob|[]", "blob|[\"user-1\",\"user-2\"]"}));
  for (const Case& c : cases) {
    auto read = First<models::Layout>(h, "id = ?", {c.id});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->ResourceUsers, c.list) << c.id;
  }

  // Simulates edits by hand. JSON typed as text is accepted although the store itself writes
  // blobs, and an SQL NULL reads as the null list.
  Shell(
      "UPDATE layouts SET resource_users = '[\"typed\"]' WHERE id = 'a';"
      "UPDATE layouts SET resource_users = NULL WHERE id = 'b';");
  EXPECT_EQ(First<models::Layout>(h, "id = 'a'")->ResourceUsers, models::ArrayString{"typed"});
  EXPECT_TRUE(First<models::Layout>(h, "id = 'b'")->ResourceUsers.IsNull());
  // A number cannot be a list, so the read fails with a message instead of returning an empty list
  // that a later save would write back.
  Shell("UPDATE layouts SET resource_users = 5 WHERE id = 'c';");
  auto bad = First<models::Layout>(h, "id = 'c'");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("cannot scan integer into ArrayString"));
}

TEST_F(DatabaseTest, UpdateColumnsWritesOnlyTheNamedColumns) {
  DB db = Init();
  Handle h = H(db);
  models::Device device;
  device.ID = "d1";
  device.Name = "old";
  device.URL = "rtsp://old";
  device.Password = "secret";
  ASSERT_TRUE(Insert(h, device));
  // Kept from the record after Insert has stamped it, so the checks below can tell whether an
  // update touched the creation time.
  const Timestamp created = device.CreatedAt;

  clock_.Advance(std::chrono::minutes(5));
  device.Name = "new";
  device.URL = "rtsp://new";  // not named: stays as stored
  device.Password.reset();    // named and absent: NULL
  // Three fields were changed but two are named, so the URL must stay as stored. Password is named
  // and absent, which writes NULL instead of leaving the old value.
  auto changed = UpdateColumns(h, device, {"name", "password"});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1);
  // updated_at is written although it is not named, and the record in memory gets the same time as
  // the row.
  EXPECT_EQ(device.UpdatedAt, Timestamp::FromTime(clock_.Now()));
  auto read = First<models::Device>(h);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "new");
  EXPECT_EQ(read->URL, "rtsp://old");
  EXPECT_FALSE(read->Password);
  EXPECT_EQ(read->CreatedAt, created);
  EXPECT_EQ(read->UpdatedAt, Timestamp::FromTime(clock_.Now()));

  // A partial record without its creation time never wipes the stored one.
  models::Device edit;
  edit.ID = "d1";
  edit.Name = "edited";
  // created_at is named here but unset in the record; the stored time wins over the zero time.
  ASSERT_TRUE(UpdateColumns(h, edit, {"name", "created_at"}));
  EXPECT_EQ(First<models::Device>(h)->CreatedAt, created);

  models::Device missing;
  missing.ID = "nope";
  // An id that matches no row is not an error. The caller has to look at the count, which is 0, to
  // learn that nothing was written.
  auto none = UpdateColumns(h, missing, {"name"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // A misspelt column is refused instead of being ignored, and so is the id, which selects the row
  // to update and cannot itself be changed this way.
  for (std::string_view bad : {"nmae", "id"}) {
    auto r = UpdateColumns(h, device, {bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("unknown column")) << bad;
  }
}

TEST_F(DatabaseTest, SaveReplacesTheWholeRowOrInserts) {
  DB db = Init();
  Handle h = H(db);
  models::SyncState state;
  state.ID = "s1";
  ASSERT_TRUE(Save(h, state));  // no row yet: inserted
  EXPECT_EQ(Shell("SELECT id, last_update_time FROM sync_states;"), "s1|0\n");

  clock_.Advance(std::chrono::seconds(30));
  state.LastUpdateTime = 77;
  // Save writes the creation time as given, so the stored one becomes five seconds after 1970
  // began. UpdateColumns, by contrast, protects the stored time from an unset one.
  state.CreatedAt = Timestamp::FromUnix(5, 0, 0);
  ASSERT_TRUE(Save(h, state));
  EXPECT_EQ(Shell("SELECT id, last_update_time, created_at FROM sync_states;"),
            "s1|77|1970-01-01 00:00:05+00:00\n");

  // Without an id there is no row to replace: Save makes up an id of 36 characters and inserts,
  // which brings the count to 2.
  models::SyncState unnamed;
  ASSERT_TRUE(Save(h, unnamed));
  EXPECT_EQ(unnamed.ID.size(), 36u);
  EXPECT_EQ(*Count<models::SyncState>(h), 2);
}

TEST_F(DatabaseTest, UniqueIndexesAndPrimaryKeysRefuseDuplicates) {
  DB db = Init();
  Handle h = H(db);
  // Both records get their own generated ids, so the primary key does not clash; it is the unique
  // index on hub_channel_id that refuses the second.
  models::HubChannelConfig first;
  first.HubChannelID = "hc-1";
  models::HubChannelConfig second;
  second.HubChannelID = "hc-1";
  ASSERT_TRUE(Insert(h, first));
  Status dup = Insert(h, second);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraintViolation(dup.error()));
  // SQLite's message comes through without a prefix, and callers can recognise the kind of failure
  // with IsConstraintViolation instead of matching text.
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: hub_channel_configs.hub_channel_id");

  models::CliToken a;
  a.TokenHash = "abc";
  models::CliToken b;
  b.TokenHash = "abc";
  ASSERT_TRUE(Insert(h, a));
  EXPECT_TRUE(IsConstraintViolation(Insert(h, b).error()));

  models::Device d;
  d.ID = "same";
  ASSERT_TRUE(Insert(h, d));
  // The record still has the id it was stored under, so inserting it again hits the primary key.
  // Insert never turns into an update; that is what Save is for.
  Status again = Insert(h, d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: devices.id");
}

TEST_F(DatabaseTest, ReferencesAreDeclaredButNotEnforced) {
  DB db = Init();
  Handle h = H(db);
  // A child may be stored before its parent, or without it, because SQLite does not enforce the
  // declared references on this connection.
  models::Channel orphan;
  orphan.DeviceID = "no-such-device";
  ASSERT_TRUE(Insert(h, orphan));

  models::Device device;
  ASSERT_TRUE(Insert(h, device));
  models::Channel channel;
  channel.DeviceID = device.ID;
  ASSERT_TRUE(Insert(h, channel));
  // Deleting the parent neither fails nor removes the channel, so dependants are left for other
  // code to handle; at the next start the migration marks such rows deleted.
  ASSERT_TRUE(h.Exec("DELETE FROM devices WHERE id = ?", {device.ID}));
  EXPECT_EQ(*Count<models::Channel>(h), 2);
  // The check reports broken references even when they are not enforced. Each line gives the
  // table, the rowid, the referenced table and the number of the foreign key.
  EXPECT_EQ(Shell("PRAGMA foreign_key_check;"), "channels|1|devices|0\nchannels|2|devices|0\n");
}

// Opens the DB in SetUp and keeps it with one handle for the whole test, so the tests below can
// add rows and load relations without repeating the opening steps.
class PreloadTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    db_ = Init();
    h_ = std::make_unique<Handle>(H(db_));
  }

  // Inserts a copy and returns it with the id and times that Insert filled in, so a caller that
  // needs the generated id can take it from the result.
  template <class R>
  R Add(R record) {
    EXPECT_TRUE(Insert(*h_, record));
    return record;
  }
  models::Channel AddChannel(const std::string& id, const std::string& device, bool deleted) {
    models::Channel c;
    c.ID = id;
    c.DeviceID = device;
    c.Deleted = deleted;
    return Add(c);
  }
  models::Profile AddProfile(const std::string& id, const std::string& channel, bool deleted) {
    models::Profile p;
    p.ID = id;
    p.ChannelID = channel;
    p.Deleted = deleted;
    return Add(p);
  }

  // Sorted, so the expectations do not depend on the order in which a relation was loaded.
  static std::vector<std::string> IDs(const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.ID);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the handle goes before the DB. The fixture removes
  // the folder while both are still alive, which Linux allows for open files.
  DB db_;
  std::unique_ptr<Handle> h_;
};

// The rows are laid out so that each filter matters: p2 is a deleted profile of a live channel, p3
// a live profile of a deleted channel, and the channel "other" belongs to a device that is never
// loaded.
TEST_F(PreloadTest, HasManyTwoLevelsWithAndWithoutDeletedRows) {
  models::Device d;
  d.ID = "d";
  Add(d);
  AddChannel("c1", "d", false);
  AddChannel("c2", "d", true);
  AddChannel("other", "d2", false);
  AddProfile("p1", "c1", false);
  AddProfile("p2", "c1", true);
  AddProfile("p3", "c2", false);

  for (bool filtered : {true, false}) {
    SCOPED_TRACE(filtered);
    // The devices are read anew for each round, so relations filled in the first round cannot
    // carry over into the second.
    auto devices = Find<models::Device>(*h_);
    ASSERT_TRUE(devices);
    auto targets = Ptrs(*devices);
    ASSERT_TRUE(PreloadMany(*h_, targets, &models::Device::Channels, "device_id",
                            filtered ? kNotDeleted : Sql("")));
    // The second level has to come after the first, because Flatten gathers the channels that the
    // first call has just placed in the devices.
    ASSERT_TRUE(PreloadMany(*h_, Flatten(targets, &models::Device::Channels),
                            &models::Channel::Profiles, "channel_id",
                            filtered ? kNotDeleted : Sql("")));
    const models::Device& got = (*devices)[0];
    if (filtered) {
      ASSERT_THAT(IDs(got.Channels), ElementsAre("c1"));
      EXPECT_THAT(IDs(got.Channels[0].Profiles), ElementsAre("p1"));
    } else {
      ASSERT_THAT(IDs(got.Channels), ElementsAre("c1", "c2"));
      for (const auto& c : got.Channels) {
        const std::vector<std::string> want =
            c.ID == "c1" ? std::vector<std::string>{"p1", "p2"} : std::vector<std::string>{"p3"};
        EXPECT_EQ(IDs(c.Profiles), want);
      }
    }
  }
}

TEST_F(PreloadTest, BelongsToLeavesFilteredRelationAbsent) {
  AddChannel("live", "d", false);
  AddChannel("gone", "d", true);
  AddProfile("p", "live", false);
  // Three hub channels for three outcomes: a channel that is live, one that is marked deleted and
  // one that was never stored.
  models::HubChannel a;
  a.ID = "a";
  a.ChannelID = "live";
  models::HubChannel b;
  b.ID = "b";
  b.ChannelID = "gone";
  models::HubChannel c;
  c.ID = "c";
  c.ChannelID = "never-stored";
  Add(a);
  Add(b);
  Add(c);
  models::HubProfile hp;
  hp.HubChannelID = "a";
  hp.ProfileID = "p";
  Add(hp);

  auto hubs = Find<models::HubChannel>(*h_, "ORDER BY id");
  ASSERT_TRUE(hubs);
  auto targets = Ptrs(*hubs);
  // The filter applies to the related channel and not to the hub channels, so all three stay in
  // the result, and two of them simply have no channel set.
  ASSERT_TRUE(PreloadOne(*h_, targets, &models::HubChannel::Channel, &models::HubChannel::ChannelID,
                         kNotDeleted));
  ASSERT_TRUE(PreloadMany(*h_, targets, &models::HubChannel::HubProfiles, "hub_channel_id"));
  // Follows a mixed path: from each hub channel to its many hub profiles, and from each of those
  // to its one profile.
  ASSERT_TRUE(PreloadOne(*h_, Flatten(targets, &models::HubChannel::HubProfiles),
                         &models::HubProfile::Profile, &models::HubProfile::ProfileID));
  ASSERT_EQ(hubs->size(), 3u);
  ASSERT_TRUE((*hubs)[0].Channel);
  EXPECT_EQ((*hubs)[0].Channel->ID, "live");
  EXPECT_FALSE((*hubs)[1].Channel);  // soft-deleted
  EXPECT_FALSE((*hubs)[2].Channel);  // not stored
  ASSERT_EQ((*hubs)[0].HubProfiles.size(), 1u);
  ASSERT_TRUE((*hubs)[0].HubProfiles[0].Profile);
  EXPECT_EQ((*hubs)[0].HubProfiles[0].Profile->ID, "p");
}

TEST_F(PreloadTest, JoinTableRowsAreAddedOnceAndLoadBothWays) {
  models::Hub hub;
  hub.ID = "hub";
  Add(hub);
  for (const char* id : {"d1", "d2", "d3"}) {
    models::Device d;
    d.ID = id;
    d.Deleted = std::string(id) == "d3";
    Add(d);
    auto added = InsertJoinRow(*h_, models::HubDevice{"hub", id});
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 1);
  }
  // Linking the same pair again is not an error. It reports 0 rows added, so a caller can tell a
  // new link from one that was there.
  auto again = InsertJoinRow(*h_, models::HubDevice{"hub", "d1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Shell("SELECT count(*) FROM hub_devices;"), "3\n");

  auto hubs = Find<models::Hub>(*h_);
  ASSERT_TRUE(hubs);
  // All three devices are linked, but d3 is marked deleted. The filter leaves it out of the loaded
  // list while its link row stays in the table.
  ASSERT_TRUE(PreloadJoin<models::HubDevice>(*h_, Ptrs(*hubs), &models::Hub::Devices, "hub_id",
                                             "device_id", kNotDeleted));
  EXPECT_THAT(IDs((*hubs)[0].Devices), ElementsAre("d1", "d2"));

  auto devices = Find<models::Device>(*h_, "WHERE id = 'd2'");
  ASSERT_TRUE(devices);
  // The same link table read from the other end: swapping the two column names turns the devices
  // of a hub into the hubs of a device.
  ASSERT_TRUE(PreloadJoin<models::HubDevice>(*h_, Ptrs(*devices), &models::Device::Hubs,
                                             "device_id", "hub_id"));
  EXPECT_THAT(IDs((*devices)[0].Hubs), ElementsAre("hub"));
}

TEST_F(PreloadTest, ManyParentsAreLoadedAcrossQueryChunks) {
  std::vector<models::Channel> channels;
  // Makes the channels c1 to c1234 in one statement, since inserting so many one at a time would
  // be slow.
  ASSERT_TRUE(
      h_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
               "INSERT INTO channels (id, device_id, deleted) SELECT 'c' || i, 'd', 0 FROM n"));
  // Gives each channel one profile with the same number: substr drops the leading c, so c17 gets
  // p17.
  ASSERT_TRUE(
      h_->Exec("INSERT INTO profiles (id, channel_id, deleted) SELECT 'p' || substr(id, 2), id, 0 "
               "FROM channels"));
  auto found = Find<models::Channel>(*h_);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1234u);
  ASSERT_TRUE(PreloadMany(*h_, Ptrs(*found), &models::Channel::Profiles, "channel_id"));
  // Exactly one child for every parent: a chunk that was skipped would give 0, and an id sent in
  // two chunks would give 2.
  for (const auto& c : *found) {
    ASSERT_EQ(c.Profiles.size(), 1u) << c.ID;
    EXPECT_EQ(c.Profiles[0].ChannelID, c.ID);
  }
}

TEST_F(PreloadTest, InsertAssociatedOnlyMovesAnExistingChildToItsNewParent) {
  models::Channel existing = AddChannel("c1", "old-device", false);
  existing.Name = "kept";
  // Changes the stored name directly, so that it differs from the incoming one and the result
  // shows which of the two survived.
  ASSERT_TRUE(h_->Exec("UPDATE channels SET name = 'stored name' WHERE id = 'c1'"));

  models::Channel incoming;
  incoming.ID = "c1";
  incoming.Name = "ignored";
  incoming.DeviceID = "new-device";
  // c1 already exists, so just its device_id changes and the name "ignored" is not written. c2,
  // added next, does not exist and is inserted whole.
  ASSERT_TRUE(InsertAssociated(*h_, incoming, "device_id"));
  models::Channel brand_new;
  brand_new.ID = "c2";
  brand_new.DeviceID = "new-device";
  ASSERT_TRUE(InsertAssociated(*h_, brand_new, "device_id"));
  EXPECT_EQ(Lines(Shell("SELECT id, name, device_id FROM channels ORDER BY id;")),
            (std::vector<std::string>{"c1|stored name|new-device", "c2||new-device"}));
  EXPECT_FALSE(InsertAssociated(*h_, brand_new, "no_such_column"));
}

TEST_F(DatabaseTest, FirstFindAndCount) {
  DB db = Init();
  Handle h = H(db);
  // Inserted out of order, so that a First which returned the oldest row instead of the lowest id
  // would give b and fail.
  for (const char* id : {"b", "a", "c"}) {
    models::Profile p;
    p.ID = id;
    p.ChannelID = "ch";
    p.Width = 640;
    ASSERT_TRUE(Insert(h, p));
  }
  auto first = First<models::Profile>(h, "channel_id = ?", {"ch"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "a");  // lowest id
  EXPECT_EQ(first->Width, std::optional<int>(640));

  ::testing::internal::CaptureStderr();
  // The log goes to standard error, so it is captured around this one call. The statement text may
  // appear in it, but a bound value may hold private data and must not.
  auto none = First<models::Profile>(h, "channel_id = ?", {"other"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), models::ErrRecordNotFound));
  EXPECT_THAT(log, HasSubstr("record not found"));  // logged like a failed statement
  EXPECT_THAT(log, HasSubstr("channel_id = ?"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("other")));  // bound values never reach the log

  // Find takes everything that follows the table name, so the word WHERE is part of the argument;
  // First and Count take the bare condition.
  auto found = Find<models::Profile>(h, "WHERE id <> ? ORDER BY id DESC", {"b"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].ID, "c");
  EXPECT_EQ(*Count<models::Profile>(h, "width = ?", {640}), 3);
  // A null parameter binds as SQL NULL, and comparing with NULL by = is never true, so even rows
  // without a width would not be counted.
  EXPECT_EQ(*Count<models::Profile>(h, "width = ?", {nullptr}), 0);
}

TEST_F(DatabaseTest, SnapshotIsAnOwnerOnlyCopy) {
  DB db = Init();
  models::Auth auth;
  auth.AccessToken = "token";
  ASSERT_TRUE(Insert(H(db), auth));
  const std::string copy = dir_ + "/snapshot.db";
  // Taken while the DB is open. The copy is a complete database with all 20 tables, which the
  // shell can read by itself.
  ASSERT_TRUE(db.Snapshot(Context::Background(), copy));
  EXPECT_EQ(Mode(copy), 0600);
  EXPECT_EQ(Shell("SELECT access_token FROM auths;", copy), "token\n");
  EXPECT_EQ(Shell("SELECT count(*) FROM sqlite_master WHERE type = 'table';", copy), "20\n");

  // An existing target is refused and not overwritten, and the count below confirms that the
  // earlier copy is still intact.
  Status again = db.Snapshot(Context::Background(), copy);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("File exists"));
  EXPECT_EQ(Shell("SELECT count(*) FROM auths;", copy), "1\n");
}

TEST_F(DatabaseTest, ReadsDoNotWaitForAnOpenTransactionWhileWritesTimeOut) {
  // Short enough to keep the test quick, and long enough to tell a call that waited from one that
  // did not.
  options_.busy_timeout = std::chrono::milliseconds(300);
  DB db = Init();
  models::User user;
  ASSERT_TRUE(Insert(H(db), user));

  auto tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error();
  models::User pending;
  ASSERT_TRUE(Insert((*tx)->WithContext(Context::Background()), pending));

  // Readers see the last commit at once, in this process and in another.
  auto start = std::chrono::steady_clock::now();
  // Sees one user, because the second is not committed yet. Taking less than 250 ms shows that the
  // read did not sit out the 300 ms a writer would wait.
  EXPECT_EQ(*Count<models::User>(H(db)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(Shell("SELECT count(*) FROM users;"), "1\n");
  // A read through the transaction's own handle does include its uncommitted row.
  EXPECT_EQ(*Count<models::User>((*tx)->WithContext(Context::Background())), 2);

  // A writer outside the transaction gives up after the busy timeout.
  start = std::chrono::steady_clock::now();
  models::User blocked;
  Status st = Insert(H(db), blocked);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsBusy(st.error()));
  EXPECT_EQ(st.error().message(), "database is locked");
  // The lower bound shows that the writer really waited before giving up; it is 50 ms below the
  // timeout to allow for inexact timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(*Count<models::User>(H(db)), 2);
  // A finished transaction cannot be finished again, and the error tells this apart from a commit
  // that failed.
  EXPECT_TRUE(errors::Is((*tx)->Commit().error(), ErrTxDone));
  ASSERT_TRUE(Insert(H(db), blocked));
}

// Turns at the writer and at the reader connections go in the order they were asked for: under
// load an operation that waits is not overtaken by those that ask after it (the one that just
// had a turn and asks again at once among them), so no request waits past its bound while
// others are served.
TEST_F(DatabaseTest, TurnsAtTheWriterAndTheReadersGoInTheOrderAsked) {
  // With a single reader connection, reads have to queue just as writes do, so both cases can be
  // tested in the same way.
  options_.readers = 1;
  DB db = Init();
  struct Case {
    const char* name;
    // Takes a turn, calls during() while holding it, and gives it back.
    std::function<Status(const std::function<void()>& during)> turn;
  };
  const Case cases[] = {
      {"writer",
       [&](const std::function<void()>& during) -> Status {
         auto tx = db.Begin(Context::Background());
         if (!tx) return tx.error();
         during();
         return (*tx)->Commit();
       }},
      {"reader",
       [&](const std::function<void()>& during) -> Status {
         // The callback runs while the statement is still delivering its row, so the reader
         // connection is held until during() returns.
         return H(db).Query("SELECT 1", {}, [&](const Row&) -> Status {
           during();
           return OkStatus();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int> order;
    auto served = [&](int who) {
      std::lock_guard lock(mu);
      order.push_back(who);
    };
    std::atomic<bool> release{false};
    // Takes the first turn and holds it until the test has lined up the waiters, then asks again
    // straight away as the rival that must not overtake them.
    std::thread holder([&] {
      Status st = c.turn([&] {
        served(0);
        while (!release) std::this_thread::yield();
      });
      EXPECT_TRUE(st) << st.error();
      // Asks again at once, after the four that wait.
      st = c.turn([&] { served(0); });
      EXPECT_TRUE(st) << st.error();
    });
    // No waiter is started until the holder has its turn, as otherwise one of them might be served
    // first.
    ASSERT_TRUE(tamblo::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return order.size() == 1;
    }));
    std::vector<std::thread> waiters;
    for (int who = 1; who <= 4; ++who) {
      waiters.emplace_back([&, who] {
        Status st = c.turn([&] { served(who); });
        EXPECT_TRUE(st) << st.error();
      });
      // Waits until this thread is counted as waiting before starting the next, which fixes the
      // order of the requests as 1, 2, 3, 4 instead of leaving it to the scheduler.
      ASSERT_TRUE(tamblo::testing::Eventually([&] { return db.Waiting() == size_t(who); }));
    }
    release = true;
    holder.join();
    for (std::thread& t : waiters) t.join();
    // The holder's second request comes last. If whoever asked most recently could grab a freed
    // turn, the list might begin 0, 0 instead.
    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 0));
  }
}

TEST_F(DatabaseTest, TheLogStaysSmallWhileReadsKeepOverlappingWrites) {
  DB db = Init();
  ASSERT_TRUE(db);
  // Readers that follow one another without a pause keep the log in use at every commit.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  // Several readers, so that when one finishes a read another is probably still in the middle of
  // one.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Short reads, as the hub's are: a scan of the whole table would last longer than the
        // truncation waits for readers on a busy machine.
        Status st = H(db).Query("SELECT max(rowid), length(name) FROM devices", {},
                                [](const Row&) -> Status { return OkStatus(); });
        EXPECT_TRUE(st) << st.error();
        ++reads;
      }
    });
  }
  // 80 MiB written in units of 400 KiB, with the reads under way throughout.
  const std::string name(4096, 'x');
  const std::string wal = path_ + "-wal";
  uintmax_t largest = 0;
  // 200 units of 100 rows make the 20000 rows counted at the end. The size of the log is sampled
  // after each commit, and the largest value seen is what counts.
  for (int unit = 0; unit < 200; ++unit) {
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx) << tx.error();
    Handle h = (*tx)->WithContext(Context::Background());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(h.Exec("INSERT INTO devices (id, name) VALUES (?, ?)",
                         {fmt::format("d-{}-{}", unit, i), name}));
    }
    ASSERT_TRUE((*tx)->Commit());
    std::error_code ec;
    largest = std::max(largest, fs::file_size(wal, ec));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  // More than 200 reads for 200 units makes it plain that the readers were active during the
  // writing; otherwise a small log would say little.
  EXPECT_GT(reads.load(), 200);
  // The limit is 32 MiB. A log that could never be reset while readers overlap would instead grow
  // with the roughly 80 MiB written.
  EXPECT_LT(largest, uintmax_t{32} << 20) << "the log reached " << (largest >> 20) << " MiB";
  EXPECT_EQ(Shell("SELECT count(*) FROM devices;"), "20000\n");
}

TEST_F(DatabaseTest, AnAbandonedTransactionIsRolledBackAndReleasesTheWriter) {
  // If the abandoned transaction kept the writer, the insert at the end would fail after 300 ms,
  // so the fault would show quickly.
  options_.busy_timeout = std::chrono::milliseconds(300);
  DB db = Init();
  {
    auto tx = db.Begin(Context::Background());
    ASSERT_TRUE(tx);
    models::User user;
    ASSERT_TRUE(Insert((*tx)->WithContext(Context::Background()), user));
  }
  // The transaction went out of scope with neither Commit nor Rollback, and its row is gone.
  EXPECT_EQ(*Count<models::User>(H(db)), 0);
  models::User user;
  EXPECT_TRUE(Insert(H(db), user));
}

// SQLite ends a transaction on its own when some statements fail: a write interrupted because
// its context ended, or a row that does not fit into a database that may not grow (a full disk).
// The statements that follow must not run on their own, each committed at once: the transaction
// refuses them, its Commit fails with what ended it, and its Rollback has nothing left to undo.
TEST_F(DatabaseTest, ATransactionTheDatabaseEndedRefusesItsLaterStatements) {
  DB db = Init();
  struct Trigger {
    const char* name;
    std::function<Error(Tx&)> fail;  // runs a statement of the transaction that ends it
    std::function<bool(const Error&)> is_cause;
  };
  // Turns an unexpected success into an error that matches neither cause, so the check on the
  // cause fails with a readable message.
  auto error_of = [](const Status& st) {
    return st ? errors::New("the statement succeeded") : st.error();
  };
  const Trigger triggers[] = {
      {"full database",
       [&](Tx& tx) {
         Handle h = tx.WithContext(Context::Background());
         // SQLite keeps the limit at the file's current size.
         EXPECT_TRUE(h.Exec("PRAGMA max_page_count = 1"));
         models::Device big;
         big.Name = std::string(64 * 1024, 'x');
         return error_of(Insert(h, big));
       },
       [](const Error& err) { return IsSQLiteCode(err, SQLITE_FULL); }},
      {"interrupted write",
       [&](Tx& tx) {
         // The recursive query has no end, so the deadline is the one thing that stops it. It
         // feeds an INSERT because the interruption of a write is what makes SQLite end the
         // transaction.
         auto [ctx, done] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
         auto r = tx.WithContext(ctx).Exec(
             "INSERT INTO users (id) SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION "
             "ALL SELECT i + 1 FROM n) SELECT i FROM n)");
         done();
         return error_of(r ? OkStatus() : Status(r.error()));
       },
       [](const Error& err) { return errors::Is(err, errors::DeadlineExceeded); }},
  };
  for (const Trigger& t : triggers) {
    // Each failure is followed once by Commit and once by Rollback, since the two must report
    // differently on a transaction that is already over.
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (commit ? ", then Commit" : ", then Rollback"));
      auto tx = db.Begin(Context::Background());
      ASSERT_TRUE(tx) << tx.error();
      Handle h = (*tx)->WithContext(Context::Background());
      // This insert succeeds before the failure. The count of 0 at the end of each round shows
      // that it was undone with the rest.
      models::User early;
      ASSERT_TRUE(Insert(h, early));
      Error cause = t.fail(**tx);
      EXPECT_TRUE(t.is_cause(cause)) << cause;

      models::User late;
      Status refused = Insert(h, late);
      ASSERT_FALSE(refused) << "a statement after the end ran on its own";
      // The refusal matches two errors at once: that the transaction was aborted, and the original
      // cause, so a caller can still learn why.
      EXPECT_TRUE(errors::Is(refused.error(), ErrTxAborted)) << refused.error();
      EXPECT_TRUE(t.is_cause(refused.error())) << refused.error();
      // Reads are refused as well, because they would otherwise run outside the transaction and
      // show a state the caller does not expect.
      EXPECT_TRUE(errors::Is(Count<models::User>(h), ErrTxAborted));

      Status end = commit ? (*tx)->Commit() : (*tx)->Rollback();
      if (commit) {
        ASSERT_FALSE(end);
        EXPECT_TRUE(errors::Is(end.error(), ErrTxAborted)) << end.error();
        EXPECT_TRUE(t.is_cause(end.error())) << end.error();
      } else {
        EXPECT_TRUE(end) << end.error();
      }
      // After either ending the transaction counts as finished, even though the Commit failed, so
      // no second call is needed to release it.
      EXPECT_TRUE(errors::Is((*tx)->Rollback(), ErrTxDone));
      // The limit is the writer connection's: lift it for the next case.
      EXPECT_TRUE(H(db).Exec("PRAGMA max_page_count = 1073741823"));
      EXPECT_EQ(Shell("SELECT count(*) FROM users;"), "0\n");
    }
  }
  // The writer was given back each time.
  auto tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error();
  models::User user;
  ASSERT_TRUE(Insert((*tx)->WithContext(Context::Background()), user));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(Shell("SELECT count(*) FROM users;"), "1\n");
}

TEST_F(DatabaseTest, AnEndedContextStopsTheStatement) {
  DB db = Init();
  auto [canceled, cancel] = Context::Background().WithCancel();
  cancel();
  // The context has ended before the call, so the statement is refused with Canceled.
  auto r = db.WithContext(canceled).Exec("DELETE FROM users");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), errors::Canceled));

  auto [short_ctx, done] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // The count is never complete, so no row reaches the callback. The deadline therefore has to
  // interrupt SQLite while it is computing, and not between rows.
  Status st = db.WithContext(short_ctx).Query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n", {},
      [](const Row&) { return OkStatus(); });
  done();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errors::DeadlineExceeded));
  // A generous bound for a 100 ms deadline: it catches a statement that ignores the deadline
  // without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The DB stays usable after the interruption.
  EXPECT_TRUE(db.WithContext(Context::Background()).Exec("DELETE FROM users"));
}

TEST_F(DatabaseTest, RefusesStatementsThatWouldBreakTheWriter) {
  DB db = Init();
  Handle h = H(db);
  struct Case {
    Sql sql;
    Params params;
    const char* error;
  };
  // The cases are a second statement after the first, which might otherwise go unnoticed, a
  // transaction opened behind the back of DB::Begin, a parameter count that does not match, and a
  // plain SQL error.
  const Case cases[] = {
      {"DELETE FROM users; DELETE FROM devices", {}, "only one statement"},
      {"BEGIN", {}, "not allowed outside DB::Begin"},
      {"DELETE FROM users WHERE id = ?", {}, "takes 1 parameters, 0 given"},
      {"SELECT * FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    auto r = h.Exec(c.sql, c.params);
    ASSERT_FALSE(r) << c.sql.text();
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // The stray BEGIN was undone: a real transaction can still begin and commit.
  auto tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_TRUE((*tx)->Commit());

  // A COMMIT sent as a statement of a transaction ends it like a failure would: nothing more
  // runs in its name, and the writer is free again once it is rolled back.
  tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error();
  Handle in_tx = (*tx)->WithContext(Context::Background());
  // The handle's transaction must be ended through Commit() or Rollback(). A COMMIT sent as text
  // would leave the object believing it is still open, with later statements each committing at
  // once.
  auto stray = in_tx.Exec("COMMIT");
  ASSERT_FALSE(stray);
  EXPECT_TRUE(errors::Is(stray.error(), ErrTxAborted)) << stray.error();
  EXPECT_THAT(stray.error().message(), HasSubstr("not allowed inside DB::Begin"));
  EXPECT_TRUE(errors::Is(in_tx.Exec("DELETE FROM users"), ErrTxAborted));
  // Rollback succeeds because nothing is left to undo, and it gives the writer back, as the next
  // Begin confirms.
  EXPECT_TRUE((*tx)->Rollback());
  tx = db.Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_TRUE((*tx)->Commit());
}

}  // namespace
}  // namespace tamblo::database
