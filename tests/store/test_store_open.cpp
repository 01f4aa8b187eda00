/*
 * Tests for how the store opens: the cases where it cannot be opened, retrying after a back-off,
 * the schema and migrations it builds, the permissions of its files, and whether rows survive a
 * killed process. Each test arranges files in the fixture's environment before its first call to
 * store(), using RawDatabase to write SQLite files directly and writeFile to place migration
 * scripts in the bundle's schema folder. When that folder holds scripts the store migrates with
 * them; otherwise it uses its built-in schema. Afterwards the tests inspect the console lines the
 * store logged and the database file itself.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "model/KelvaneTag.h"
#include "store/StoreFixture.h"
#include "support/CaseName.h"

using namespace kelvane;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

// Folder of the .sql migration scripts. The tests copy them into the bundle or count them.
const fs::path kSchemaSources = KELVANE_TEST_RESOURCES_DIR "/store";

// Reads in binary so the snapshot comparison sees every byte of a file as it is.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a bundle schema folder or store path can be written into a
// fresh environment.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int schemaFileCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(kSchemaSources)) n += e.path().extension() == ".sql";
  return n;
}

// Every file of a directory with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Lists only the top level of the folder. A directory is recorded as "<dir>", so the
  // PathIsADirectory case can be compared without reading it.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = e.is_regular_file() ? readFile(e.path()) : "<dir>";
  }
  return files;
}

// Scripts written here replace the built-in schema. ABundleWithoutSchemaUsesTheBuiltInOne shows a
// bundle that lacks this folder falling back to the built-in one.
fs::path bundleSchemaDir(const TestEnvironment& env) {
  return env.bundleDir / "KelvaneSDKResources.bundle" / "kelvanesdk";
}

// A store file at schema version 1 holding one tag "kept", as an earlier SDK left it.
void writeVersionOneStore(const fs::path& file) {
  // The whole setup is one transaction. Setting user_version to 1 makes the store treat the file
  // as already migrated to version 1, so only later scripts run on it.
  RawDatabase raw(file);
  raw.exec("BEGIN");
  raw.exec(readFile(kSchemaSources / "001_initial.sql"));
  raw.exec("PRAGMA user_version = 1");
  raw.exec("INSERT INTO KelvaneTag (name, operation, updated_at) VALUES ('kept', 'add', 5)");
  raw.exec("COMMIT");
}

// Calls every operation once; none may fail loudly on a store that is not there.
void useEveryOperation(KelvaneStoreController& store) {
  // Meant for a store that cannot open. Reads return nothing even right after the saves above, so
  // tags kept in memory while the store is off never show up in reads.
  KelvaneTag t("custom", "a tag");
  store.saveTag(t);
  store.saveNotification(KelvaneNotification::configurationFromDictionary({{"id", "m"}}));
  store.saveLocationEventTrigger(KLLocationEventTrigger::configurationFromDictionary({{"id", "m"}}));
  EXPECT_TRUE(store.getTags().empty());
  EXPECT_TRUE(store.getTagsWithOperation("add").empty());
  EXPECT_FALSE(store.hasTags());
  EXPECT_TRUE(store.getNotifications().empty());
  EXPECT_TRUE(store.getNotificationsWithTriggerType(std::string("open_app")).empty());
  EXPECT_FALSE(store.getNotificationWithIdentifier(std::string("m")));
  EXPECT_FALSE(store.getNotificationWithTriggerTag(std::string("m")));
  EXPECT_EQ(store.countNotificationsWithPredicate({}), 0u);
  EXPECT_TRUE(store.getLocationEventTriggers().empty());
  EXPECT_FALSE(store.getLocationEventTriggerWithIdentifier(std::string("m")));
  store.updateNotificationIsReadWithIdentifier(std::string("m"));
  store.updateNotificationTriggeredAtWithIdentifier(std::string("m"));
  // Names row 1 of a table the unopened store cannot reach. The call must simply do nothing.
  store.deleteTags({StoredObject("KelvaneTag", 1)});
  store.deleteAllTags();
  store.deleteTagsUpdatedBeforeDate(Date());
  store.deleteAllNotifications();
  store.deleteNotificationsWithIdentifier(std::string("m"));
  store.deleteLocationEventTriggersExpiredBeforeDate(Date());
  store.saveContext();
  // Still unavailable after every call, so none of the operations managed to open the store.
  EXPECT_FALSE(store.isAvailable());
}

// Start of the single line logged when opening fails. The underlying error differs per case and
// follows the prefix.
constexpr const char* kUnresolvedPrefix =
    "Unresolved error Error Domain=YOUR_ERROR_DOMAIN Code=9999 \"Failed to initialize the application's saved "
    "data\", {description = \"Failed to initialize the application's saved data\"; failure_reason = \"There was an "
    "error creating or loading the application's saved data.\"; underlying_error = Error Domain=";

}  // namespace

// --- a store that cannot be opened -----------------------------------------------------------

struct UnopenableCase {
  // Shown as the test's name by PrintTo and CaseName.
  const char* name;
  // Prepares the environment before the store is first used.
  std::function<void(TestEnvironment&)> arrange;
  const char* underlying;  // a fragment of the underlying error
};

// Lets gtest print a case by its name instead of the raw bytes of the struct, which holds a
// std::function.
void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class UnopenableStore : public StoreTest, public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableStore, LogsOnceKeepsTheFileAndRunsWithoutPersistence) {
  // Arranged before store() is first called, since what the store finds on opening decides the
  // failure.
  GetParam().arrange(env);
  const auto before = snapshot(env.documentsDir);

  useEveryOperation(store());
  // The clock is not advanced between the two passes, so the back-off also keeps a second attempt,
  // and a second log line, out.
  useEveryOperation(store());  // opening is tried once

  auto lines = env.console->lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  EXPECT_EQ(lines[0].rfind(kUnresolvedPrefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().underlying), std::string::npos) << lines[0];
  // What was there is left as it was (compared without printing: it may be a large file).
  const auto after = snapshot(env.documentsDir);
  // Only files that existed before are checked, so files the store may add do not count as
  // changes. Comparing as a bool keeps large content out of the failure output.
  for (const auto& [name, content] : before) {
    auto it = after.find(name);
    EXPECT_TRUE(it != after.end() && it->second == content) << name << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, UnopenableStore,
    ::testing::Values(UnopenableCase{"PathIsADirectory",
                                     [](TestEnvironment& env) {
                                       // A directory where the store file belongs, so SQLite
                                       // cannot open it (code 14).
                                       fs::create_directories(env.documentsDir / "kelvanesdk.sqlite");
                                     },
                                     "SQLite Code=14 \"unable to open database file"},
                      UnopenableCase{"NewerSchema",
                                     [](TestEnvironment& env) {
                                       // A version above anything the SDK's scripts reach, so the
                                       // store refuses to touch the file.
                                       RawDatabase raw(env.documentsDir / "kelvanesdk.sqlite");
                                       raw.exec("CREATE TABLE Future (x); PRAGMA user_version = 99");
                                     },
                                     "schema version 99, newer than this SDK's version"},
                      UnopenableCase{"BundleSchemaHasAGap",
                                     [](TestEnvironment& env) {
                                       // The bundle holds scripts 001 and 003, so the numbering
                                       // skips 2.
                                       writeFile(bundleSchemaDir(env) / "001_initial.sql",
                                                 readFile(kSchemaSources / "001_initial.sql"));
                                       writeFile(bundleSchemaDir(env) / "003_later.sql", "SELECT 1;");
                                     },
                                     "migration 2 is missing or repeated"},
                      UnopenableCase{"BundleSchemaLacksAnAttribute",
                                     [](TestEnvironment& env) {
                                       // The regex removes the is_read line only if it matches
                                       // with this exact indentation. Otherwise nothing is removed
                                       // and the case no longer fails.
                                       std::string sql = readFile(kSchemaSources / "001_initial.sql");
                                       sql = std::regex_replace(sql, std::regex("  is_read BOOLEAN,\n"), "");
                                       writeFile(bundleSchemaDir(env) / "001_initial.sql", sql);
                                     },
                                     "the table KelvaneNotification has no column is_read"}),
    kelvane::test::CaseName());

// The full line ends with the store file's path in parentheses after the SQLite message.
TEST_F(StoreTest, UnopenableStoreLogLineInFull) {
  fs::create_directories(storeFile());
  EXPECT_FALSE(store().isAvailable());
  EXPECT_EQ(env.console->lines(),
            (std::vector<std::string>{
                "Unresolved error Error Domain=YOUR_ERROR_DOMAIN Code=9999 \"Failed to initialize the application's "
                "saved data\", {description = \"Failed to initialize the application's saved data\"; failure_reason "
                "= \"There was an error creating or loading the application's saved data.\"; underlying_error = "
                "Error Domain=SQLite Code=14 \"unable to open database file (" +
                storeFile().string() + ")\"}"}));
}

// --- a store that failed to open is tried again ---------------------------------------------

std::vector<std::string> tagNames(KelvaneStoreController& store) {
  // A row without a name shows as "?".
  std::vector<std::string> out;
  for (const auto& row : store.getTags()) out.push_back(row.stringForKey("name").value_or("?"));
  return out;
}

// updated_at is the given number of seconds since the epoch, and the operation is "add".
KelvaneTag queuedTag(const std::string& name, long long second) {
  KelvaneTag t("custom", name);
  t.setOperation(std::string("add"));
  t.setUpdated_at(Date(std::chrono::seconds(second)));
  return t;
}

// Timeline: attempt one fails at 0 s and waits 1 s. Attempt two fails at 1 s and waits 2 s. With
// the obstacle gone, the check at 2 s is still refused and the one at 3 s opens the store.
TEST_F(StoreTest, AStoreThatFailedToOpenIsTriedAgainAfterABackOffAndGetsTheTagsSavedMeanwhile) {
  fs::create_directories(storeFile());  // a passing obstacle
  store().saveTag(queuedTag("while off one", 100));
  EXPECT_FALSE(store().isAvailable());
  env.clock->advance(std::chrono::seconds(1));
  store().saveTag(queuedTag("while off two", 200));  // the second attempt fails too: 2 s to the next
  EXPECT_FALSE(store().isAvailable());

  fs::remove(storeFile());
  env.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(store().isAvailable()) << "tried again before the back-off had passed";
  // While the store is off, the two tags held in memory are not returned.
  EXPECT_TRUE(tagNames(store()).empty());
  env.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(store().isAvailable());
  store().saveTag(queuedTag("after", 300));
  // The held tags are written on recovery, in the order they were saved, and before the newly
  // saved one.
  EXPECT_EQ(tagNames(store()), (std::vector<std::string>{"while off one", "while off two", "after"}));

  // The failure is logged once, however often it is met; the recovery once.
  auto lines = env.console->lines();
  // The failure was met on several calls but logged once. The second line is the recovery.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(kUnresolvedPrefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "The store is available again: wrote the 2 tag(s) kept in memory");
}

// Saves 1005 tags while off, with updated_at 1000 to 2004. The cap of 1000 drops the five oldest,
// "held 0" to "held 4".
TEST_F(StoreTest, TagsKeptWhileTheStoreIsOffAreBoundedToTheLatest) {
  fs::create_directories(storeFile());
  for (int i = 0; i < 1005; ++i) store().saveTag(queuedTag("held " + std::to_string(i), 1000 + i));
  store().saveNotification(KelvaneNotification::configurationFromDictionary({{"id", "not kept"}}));
  auto lines = env.console->lines();
  // The first line is the failure and the second the cap warning, so the warning appears once
  // although five tags were dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "The store is not available: keeping the latest 1000 tags in memory and dropping older ones");

  fs::remove(storeFile());
  // Only one attempt has failed so far, so a 1 s back-off has passed and the next call reopens the
  // store.
  env.clock->advance(std::chrono::seconds(1));
  auto names = tagNames(store());
  ASSERT_EQ(names.size(), 1000u);
  EXPECT_EQ(names.front(), "held 5");
  EXPECT_EQ(names.back(), "held 1004");
  EXPECT_EQ(env.console->lines().back(),
            "The store is available again: wrote the 1000 tag(s) kept in memory (5 older one(s) were dropped)");
  EXPECT_TRUE(store().getNotifications().empty());
}

// --- schema and migrations -------------------------------------------------------------------

TEST_F(StoreTest, FreshStoreHasOneTablePerEntityWithItsAttributes) {
  // A fresh environment, so the store creates the file and runs every built-in script.
  ASSERT_TRUE(store().isAvailable());
  RawDatabase raw(storeFile());
  // WAL journaling is also why the permission tests expect -wal and -shm files.
  EXPECT_EQ(raw.number("PRAGMA user_version"), schemaFileCount());
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");

  const std::map<std::string, std::string> columns = {
      {"KelvaneTag", "rowid unique_contact_id category name operation value updated_at"},
      {"KelvaneTriggerGeoFence", "rowid geo_fence_type dot_latitude dot_longitude radius"},
      {"KelvaneNotification",
       "rowid notification_id message_type appearance recipient_type segment_id device_id contact_id content_type "
       "content_title content_text content_image content_html action_tap_perform action_tap_url "
       "action_tap_tracker_tag action_button_one_perform action_button_one_url action_button_one_tracker_tag "
       "action_button_two_perform action_button_two_url action_button_two_tracker_tag trigger_type trigger_tag "
       "trigger_cool_down trigger_delay deliver_at expires_at triggered_at is_read trigger_geo_fence"},
      {"KLLocationEventTrigger",
       "rowid notification_id trigger_type geo_fence_type dot_latitude dot_longitude radius expires_at"},
      {"KelvaneRecentMessage", "kind message_id"},
      {"KelvaneSetAsideMessage", "body reason set_aside_at"},
  };
  // The subquery's ORDER BY cid fixes the order group_concat joins the names in.
  for (const auto& [table, expected] : columns) {
    EXPECT_EQ(raw.text("SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_table_info('" + table +
                       "') ORDER BY cid)"),
              expected);
  }
  // Besides the entities' tables, only the R*Tree of geofence centres (and the tables it keeps).
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
                       "name NOT LIKE 'KLLocationEventTriggerCentre%'"),
            6);
  // The R*Tree is a virtual table whose CREATE statement says USING rtree.
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'KLLocationEventTriggerCentre' AND "
                       "sql LIKE '%USING rtree%'"),
            1);

  // Each pair needs exactly one index that leads with that column (seqno 0). A duplicate index
  // would count 2 and fail.
  const std::vector<std::pair<std::string, std::string>> indexed = {{"KelvaneTag", "updated_at"},
                                                                    {"KelvaneTag", "operation"},
                                                                    {"KelvaneNotification", "notification_id"},
                                                                    {"KelvaneNotification", "trigger_type"},
                                                                    {"KelvaneNotification", "trigger_tag"},
                                                                    {"KelvaneNotification", "contact_id"},
                                                                    {"KelvaneNotification", "expires_at"},
                                                                    {"KelvaneNotification", "trigger_geo_fence"},
                                                                    {"KLLocationEventTrigger", "notification_id"},
                                                                    {"KLLocationEventTrigger", "expires_at"}};
  for (const auto& [table, column] : indexed) {
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM sqlite_master m, pragma_index_info(m.name) i WHERE m.type = 'index' "
                         "AND m.tbl_name = '" +
                         table + "' AND i.seqno = 0 AND i.name = '" + column + "'"),
              1)
        << table << "(" << column << ")";
  }
  // Messages are looked up by comparing these columns; an index serves each look-up (some
  // indexes hold only the rows where their column has a value).
  for (const std::string where : {"notification_id = ?", "contact_id = ?", "trigger_type = ?", "trigger_tag = ?",
                                  "expires_at < ?", "trigger_geo_fence = ?"}) {
    // The ? stays unbound, since EXPLAIN QUERY PLAN only plans the query. A plan that scans the
    // table without an index has no " INDEX " in its text.
    EXPECT_NE(raw.text("EXPLAIN QUERY PLAN SELECT * FROM KelvaneNotification WHERE " + where, 3).find(" INDEX "),
              std::string::npos)
        << where;
  }
  // "table" and "to" are quoted because both are SQL keywords.
  EXPECT_EQ(raw.text("SELECT \"table\" || '.' || \"to\" FROM pragma_foreign_key_list('KelvaneNotification') "
                     "WHERE \"from\" = 'trigger_geo_fence'"),
            "KelvaneTriggerGeoFence.rowid");
}

// SQLite reads an empty file as a database at user_version 0, so every script runs on it.
TEST_F(StoreTest, AnEmptyFileIsMigratedFromVersionZero) {
  writeFile(storeFile(), "");
  store().saveTag(KelvaneTag("custom", "first"));
  EXPECT_TRUE(store().hasTags());
  RawDatabase raw(storeFile());
  EXPECT_EQ(raw.number("PRAGMA user_version"), schemaFileCount());
}

// The bundle holds scripts 001 and 002, so the version-one store runs only 002 and ends at version
// 2, not at the built-in count. A successful migration logs nothing.
TEST_F(StoreTest, BundleSchemaMigratesAnOlderStoreAndKeepsItsRows) {
  writeVersionOneStore(storeFile());
  writeFile(bundleSchemaDir(env) / "001_initial.sql", readFile(kSchemaSources / "001_initial.sql"));
  writeFile(bundleSchemaDir(env) / "002_tag_note.sql", "ALTER TABLE KelvaneTag ADD COLUMN note TEXT;");

  auto tags = store().getTags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].stringForKey("name"), "kept");
  store().saveTag(KelvaneTag("custom", "second"));
  EXPECT_EQ(store().getTags().size(), 2u);
  RawDatabase raw(storeFile());
  EXPECT_EQ(raw.number("PRAGMA user_version"), 2);
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM pragma_table_info('KelvaneTag') WHERE name = 'note'"), 1);
  EXPECT_TRUE(env.console->lines().empty());
}

// Row 7 is inserted directly, behind the store's back, before the store opens.
TEST_F(StoreTest, BuiltInSchemaMigratesAVersionOneStoreKeepingTagRowIds) {
  writeVersionOneStore(storeFile());
  {
    RawDatabase raw(storeFile());
    raw.exec("INSERT INTO KelvaneTag (rowid, name, operation, updated_at) VALUES (7, 'last', 'add', 6)");
  }
  auto before = store().getTags();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].stringForKey("name"), "kept");
  EXPECT_EQ(before[1].rowId(), 7);

  // Emptying the queue does not free the ids of the rows handed out.
  store().deleteAllTags();
  store().saveTag(KelvaneTag("custom", "new tag"));
  // These rows are already gone. Had the new tag reused one of their ids, this call would delete
  // it and leave nothing.
  store().deleteTags(before);
  auto after = store().getTags();
  ASSERT_EQ(after.size(), 1u);
  // The new id is above 7 even though the table was emptied, so ids handed out earlier are not
  // given to new rows.
  EXPECT_GT(after[0].rowId(), 7);
  RawDatabase raw(storeFile());
  EXPECT_EQ(raw.number("PRAGMA user_version"), schemaFileCount());
  EXPECT_TRUE(env.console->lines().empty());
}

// Geofences stored before the index of their centres existed are indexed by the migration, and
// the index follows later changes, whoever makes them.
TEST_F(StoreTest, BuiltInSchemaIndexesTheCentresOfAnOlderStoresGeofences) {
  // Geofences inserted before the store first opens, so only the migration can index them. "off"
  // has latitude 91, out of range, and is missing even from the whole-world box.
  writeVersionOneStore(storeFile());
  {
    RawDatabase raw(storeFile());
    raw.exec(
        "INSERT INTO KLLocationEventTrigger (notification_id, geo_fence_type, dot_latitude, dot_longitude) "
        "VALUES ('amsterdam', 'dot', '52.37', '4.89'), ('off', 'dot', '91', '4'), ('odd', 'circle', '10', '10'), "
        "('sydney', 'dot', '-33.87', '151.21')");
  }
  // Boxes are {south, north, west, east}. The centres found give row ids, which are then mapped to
  // the triggers' notification ids. A missing result counts as empty.
  auto ids = [&](double south, double north, double west, double east) {
    std::vector<std::int64_t> rows;
    for (auto& c : store()
                       .getLocationEventTriggerCentresInBoxes({{south, north, west, east}})
                       .value_or(std::vector<KelvaneStoreController::IndexedCentre>{}))
      rows.push_back(c.rowId);
    std::vector<std::string> out;
    for (auto& t : store().getLocationEventTriggersWithRowIds(rows)) out.push_back(t.notification_id().value_or(""));
    return out;
  };
  // "odd" is not a dot: the SDK places it at (0, 0).
  EXPECT_EQ(ids(-90, 90, -180, 180), (std::vector<std::string>{"amsterdam", "odd", "sydney"}));
  EXPECT_EQ(ids(50, 55, 0, 10), std::vector<std::string>{"amsterdam"});
  EXPECT_EQ(ids(-1, 1, -1, 1), std::vector<std::string>{"odd"});
  {
    RawDatabase raw(storeFile());
    // Raw changes outside the SDK: amsterdam moves from the 50 to 55 box into the -34 to -33 box,
    // and sydney is deleted.
    raw.exec("UPDATE KLLocationEventTrigger SET dot_latitude = '-33.5' WHERE notification_id = 'amsterdam'");
    raw.exec("DELETE FROM KLLocationEventTrigger WHERE notification_id = 'sydney'");
  }
  EXPECT_EQ(ids(50, 55, 0, 10), std::vector<std::string>{});
  EXPECT_EQ(ids(-34, -33, 0, 10), std::vector<std::string>{"amsterdam"});
  // A delete through the SDK also removes "odd" from the index.
  store().deleteLocationEventTriggersWithIdentifier("odd");
  EXPECT_EQ(ids(-90, 90, -180, 180), std::vector<std::string>{"amsterdam"});
  EXPECT_TRUE(env.console->lines().empty());
}

// The first statement of 002_broken.sql succeeds and the second fails. Checks below show both are
// rolled back: version stays 1, no note column, and "kept" is intact.
TEST_F(StoreTest, AFailingMigrationLeavesTheStoreAsItWas) {
  writeVersionOneStore(storeFile());
  writeFile(bundleSchemaDir(env) / "001_initial.sql", readFile(kSchemaSources / "001_initial.sql"));
  writeFile(bundleSchemaDir(env) / "002_broken.sql",
            "ALTER TABLE KelvaneTag ADD COLUMN note TEXT; ALTER TABLE Missing ADD COLUMN x TEXT;");

  EXPECT_FALSE(store().isAvailable());
  ASSERT_EQ(env.console->lines().size(), 1u);
  // The log names the failing script along with the SQLite error.
  EXPECT_NE(env.console->lines()[0].find("no such table: Missing (migration 002_broken.sql)"), std::string::npos)
      << env.console->lines()[0];
  RawDatabase raw(storeFile());
  EXPECT_EQ(raw.number("PRAGMA user_version"), 1);
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM pragma_table_info('KelvaneTag') WHERE name = 'note'"), 0);
  EXPECT_EQ(raw.text("SELECT name FROM KelvaneTag"), "kept");
}

// Without radius, the check after migrating fails, and nothing of the new schema remains: version
// 0 and an empty sqlite_master.
TEST_F(StoreTest, ASchemaLackingAnAttributeIsNotCommitted) {
  std::string sql = readFile(kSchemaSources / "001_initial.sql");
  writeFile(bundleSchemaDir(env) / "001_initial.sql", std::regex_replace(sql, std::regex("  radius NUMERIC,\n"), ""));
  EXPECT_FALSE(store().isAvailable());
  RawDatabase raw(storeFile());
  EXPECT_EQ(raw.number("PRAGMA user_version"), 0);
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM sqlite_master"), 0);
}

// The bundle exists with another resource but no schema folder, so the built-in scripts run.
TEST_F(StoreTest, ABundleWithoutSchemaUsesTheBuiltInOne) {
  writeFile(env.bundleDir / "KelvaneSDKResources.bundle" / "Inbox.json", "{}");
  EXPECT_TRUE(store().isAvailable());
  RawDatabase raw(storeFile());
  EXPECT_EQ(raw.number("PRAGMA user_version"), schemaFileCount());
}

// --- file permissions ------------------------------------------------------------------------

// The permission bits in octal ("600").
std::string modeOf(const fs::path& p) {
  // Gives "missing" when stat fails. Otherwise the low nine mode bits in octal: mode 0600 prints
  // "600".
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  std::ostringstream out;
  out << std::oct << (st.st_mode & 0777);
  return out.str();
}

struct PermissionCase {
  const char* name;
  std::function<void(TestEnvironment&)> arrange;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class StoreFilePermissions : public StoreTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(StoreFilePermissions, StoreAndLogFilesAreTheOwnersOnly) {
  ::umask(022);
  // With the umask at 022, a file created with default modes would be 644, so a 600 result shows
  // the store restricts the mode itself.
  GetParam().arrange(env);
  store().saveTag(KelvaneTag("custom", "private tag"));
  ASSERT_TRUE(store().hasTags());
  // The database and its two WAL files must all exist after a saved tag, and each must be 600.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = storeFile().string() + suffix;
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(modeOf(file), "600") << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreFilePermissions,
    ::testing::Values(PermissionCase{"NewStoreInANewFolder",
                                     [](TestEnvironment& env) {
                                       // No documents folder, so the store creates the folder and
                                       // every file.
                                       fs::remove_all(env.documentsDir);
                                     }},
                      PermissionCase{"WorldReadableStoreOfAnEarlierRelease",
                                     [](TestEnvironment& env) {
                                       // A store left by an earlier release and made 0644 below.
                                       // Opening it must tighten it to 600.
                                       const fs::path file = env.documentsDir / "kelvanesdk.sqlite";
                                       writeVersionOneStore(file);
                                       ::chmod(file.c_str(), 0644);
                                     }}),
    kelvane::test::CaseName());

TEST_F(StoreTest, AFolderTheStoreCreatesIsTheOwnersOnly) {
  ::umask(022);
  fs::remove_all(env.documentsDir);
  ASSERT_TRUE(store().isAvailable());
  // 700 despite the 022 umask, which would otherwise give 755.
  EXPECT_EQ(modeOf(env.documentsDir), "700");
}

// --- durability --------------------------------------------------------------------------------

// A row whose save returned survives the process being killed right after.
TEST(StoreDurability, CommittedRowsSurviveKill) {
  // The child sends the environment's root path through this pipe, so the parent can find the
  // database after the child is killed.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Child: saves through the shared instance, sends the path, then kills itself with SIGKILL, so
  // no destructor, exit handler or buffer flush can write anything afterwards.
  if (child == 0) {
    ::close(pipeFds[0]);
    {
      auto* env = new TestEnvironment();  // left behind on purpose: the kill skips every destructor
      env->install();
      KelvaneTag t("custom", "durable");
      KelvaneStoreController::sharedInstance().saveTag(t);
      KelvaneStoreController::sharedInstance().saveNotification(
          KelvaneNotification::configurationFromDictionary({{"id", "durable"}}));
      const std::string dir = env->root.string();
      // A short write exits with status 2. The parent then fails, since it expects death by
      // SIGKILL.
      if (::write(pipeFds[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) ::_exit(2);
      ::close(pipeFds[1]);
    }
    ::raise(SIGKILL);
    ::_exit(3);
  }
  ::close(pipeFds[1]);
  // The parent has closed its copy of the write end, so read returns 0 once the child closes its
  // own. Otherwise the loop would never end.
  std::string root;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) root.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL counts, which rules out the _exit fallbacks.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_FALSE(root.empty());

  {
    // The environment's documents folder is Documents under its root.
    RawDatabase raw(fs::path(root) / "Documents" / "kelvanesdk.sqlite");
    EXPECT_EQ(raw.text("SELECT name FROM KelvaneTag"), "durable");
    EXPECT_EQ(raw.text("SELECT notification_id FROM KelvaneNotification"), "durable");
  }
  std::error_code ec;
  // The parent removes the killed child's folder. The error_code overload keeps a cleanup failure
  // from throwing.
  fs::remove_all(root, ec);
}
