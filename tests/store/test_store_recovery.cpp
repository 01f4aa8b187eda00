// A store file damaged on disk: set aside (kept as it was), replaced by a new store holding the
// rows that could still be read, and the queue goes on working.

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "api/ApiFixture.h"
#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "model/KelvaneTag.h"
#include "store/StoreFixture.h"
#include "support/CaseName.h"

using namespace kelvane;
using namespace kelvane::test;
namespace fs = std::filesystem;

namespace {

const fs::path kSchemaSources = KELVANE_TEST_RESOURCES_DIR "/store";
constexpr int kTags = 400;
constexpr int kMessages = 120;
constexpr int kPageSize = 4096;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A store as an earlier launch left it: kTags queued tags, kMessages inbox messages (one
// with a geofence) and a location trigger, written through plain SQLite with the SDK's schema.
void writeStore(const fs::path& file) {
  RawDatabase raw(file);
  raw.exec("BEGIN");
  std::vector<fs::path> migrations;
  for (const auto& e : fs::directory_iterator(kSchemaSources))
    if (e.path().extension() == ".sql") migrations.push_back(e.path());
  std::sort(migrations.begin(), migrations.end());
  for (const auto& m : migrations) raw.exec(readFile(m));
  raw.exec("PRAGMA user_version = " + std::to_string(migrations.size()));
  for (int i = 1; i <= kTags; ++i) {
    raw.exec("INSERT INTO KelvaneTag (unique_contact_id, category, name, operation, updated_at) VALUES "
             "('contact-1', 'custom', 'queued tag " +
             std::to_string(i) + "', 'add', " + std::to_string(1'700'000'000 + i) + ")");
  }
  raw.exec("INSERT INTO KelvaneTriggerGeoFence (geo_fence_type, radius) VALUES ('dot', 50)");
  for (int i = 1; i <= kMessages; ++i) {
    raw.exec("INSERT INTO KelvaneNotification (notification_id, message_type, contact_id, content_title, "
             "content_text, deliver_at, is_read, trigger_geo_fence) VALUES ('message " +
             std::to_string(i) + "', 'inbox', 'contact-1', 'Title " + std::to_string(i) +
             "', 'A message long enough to fill a few pages of the table with its text.', " +
             std::to_string(1'700'000'000 + i) + ", 0, " + (i == kMessages ? "1" : "NULL") + ")");
  }
  raw.exec("INSERT INTO KLLocationEventTrigger (notification_id, trigger_type, radius) VALUES "
           "('message 1', 'enter_location', 50)");
  raw.exec("COMMIT");
}

// Pages of `table` (or index) of the given type, in page order.
std::vector<long long> pagesOf(const fs::path& file, const std::string& name, const std::string& type) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::vector<long long> pages;
  const std::string sql =
      "SELECT pageno FROM dbstat WHERE name = '" + name + "' AND pagetype = '" + type + "' ORDER BY pageno";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return pages;
}

void overwritePage(const fs::path& file, long long page, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string garbage(kPageSize, '\0');
  for (auto& c : garbage) c = static_cast<char>(random());
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp((page - 1) * kPageSize);
  f.write(garbage.data(), garbage.size());
}

// The values of `column` of the rows of `table` that a lookup by row id can still read.
std::multiset<std::string> readable(const fs::path& file, const std::string& table, const std::string& column,
                                    int maxRowId) {
  std::multiset<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT " + column + " FROM " + table + " WHERE rowid = ?").c_str(), -1, &s, nullptr) ==
      SQLITE_OK) {
    for (int id = 1; id <= maxRowId; ++id) {
      sqlite3_bind_int(s, 1, id);
      if (sqlite3_step(s) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kThreePages{"ThreePagesOfTagsAndMessages", [](const fs::path& file) {
                           const auto tagLeaves = pagesOf(file, "KelvaneTag", "leaf");
                           const auto messageLeaves = pagesOf(file, "KelvaneNotification", "leaf");
                           const auto tagIndex = pagesOf(file, "KelvaneTag_updated_at", "leaf");
                           ASSERT_GT(tagLeaves.size(), 3u);
                           ASSERT_GT(messageLeaves.size(), 3u);
                           ASSERT_FALSE(tagIndex.empty());
                           overwritePage(file, tagLeaves[tagLeaves.size() / 2], 1);
                           overwritePage(file, messageLeaves[1], 2);
                           overwritePage(file, tagIndex[0], 3);
                         }};

std::multiset<std::string> tagNames(const std::vector<StoredObject>& rows) {
  std::multiset<std::string> out;
  for (const auto& r : rows) out.insert(r.stringForKey("name").value_or("?"));
  return out;
}

std::vector<fs::path> asideFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kelvanesdk-damaged-", 0) == 0 && e.path().extension() == ".sqlite") out.push_back(e.path());
  }
  return out;
}

}  // namespace

class DamagedStore : public StoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStore, IsSetAsideAndANewStoreKeepsWhatCouldBeReadAndWorks) {
  writeStore(storeFile());
  GetParam().apply(storeFile());
  const std::string damaged = readFile(storeFile());
  const fs::path copy = env.root / "damaged-copy.sqlite";
  fs::copy_file(storeFile(), copy);
  const auto readableTags = readable(copy, "KelvaneTag", "name", kTags);
  const auto readableMessages = readable(copy, "KelvaneNotification", "notification_id", kMessages);
  ASSERT_LT(readableTags.size() + readableMessages.size(), static_cast<std::size_t>(kTags + kMessages));

  // The first use meets the damage; what it asked for comes from the new store.
  EXPECT_EQ(tagNames(store().getTags()), readableTags);
  ASSERT_TRUE(store().isAvailable());
  std::multiset<std::string> messages;
  for (const auto& m : store().getNotifications()) messages.insert(m.notification_id().value_or("?"));
  EXPECT_EQ(messages, readableMessages);

  // One clear line; the damaged file is kept byte for byte beside the new one.
  auto lines = env.console->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("The store kelvanesdk.sqlite is damaged (Error Domain=SQLite Code=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("a new store holds what could be read: " + std::to_string(readableTags.size()) + " tag(s), " +
                          std::to_string(readableMessages.size()) + " message(s)"),
            std::string::npos)
      << lines[0];
  auto aside = asideFiles(env.documentsDir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(lines[0].find("moved aside as " + aside[0].filename().string()), std::string::npos) << lines[0];
  // Kept as it was, but for the file header, where opening it switched the journal to WAL.
  const std::string kept = readFile(aside[0]);
  EXPECT_EQ(kept.size(), damaged.size());
  EXPECT_TRUE(kept.compare(100, std::string::npos, damaged, 100, std::string::npos) == 0)
      << "the damaged file was changed";
  {
    RawDatabase fresh(storeFile());
    EXPECT_EQ(fresh.text("PRAGMA integrity_check"), "ok");
    // The geofence (at (0, 0): it is not a dot) is in the new store's index of centres.
    EXPECT_EQ(fresh.number("SELECT COUNT(*) FROM KLLocationEventTriggerCentre WHERE min_latitude = 0"),
              fresh.number("SELECT COUNT(*) FROM KLLocationEventTrigger"));
  }

  // The queue goes on: new rows are kept, sent rows are deleted, nothing is malformed.
  KelvaneTag later("custom", "queued after");
  later.setOperation(std::string("add"));
  later.setUpdated_at(Date(std::chrono::seconds(1'800'000'000)));
  store().saveTag(later);
  auto rows = store().getTags();
  ASSERT_EQ(rows.size(), readableTags.size() + 1);
  EXPECT_EQ(rows.back().stringForKey("name"), "queued after");
  store().deleteTagsUpdatedBeforeDate(Date(std::chrono::seconds(1'700'000'000 + kTags / 4)));
  store().deleteTags(store().getTags());
  EXPECT_FALSE(store().hasTags());
  EXPECT_EQ(env.console->lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Store, DamagedStore,
                         ::testing::Values(kThreePages, Damage{"Header",
                                                               [](const fs::path& file) { overwritePage(file, 1, 4); }}),
                         kelvane::test::CaseName());

// The damage shows on a write first (the expiry pass at an enqueue): the rows are salvaged and
// the write goes to the new store.
TEST_F(StoreTest, DamageMetByAWriteSavesTheRowInTheNewStore) {
  writeStore(storeFile());
  kThreePages.apply(storeFile());
  const auto readableTags = readable(storeFile(), "KelvaneTag", "name", kTags);

  KelvaneTag tag("custom", "written on damage");
  tag.setOperation(std::string("add"));
  tag.setUpdated_at(Date(std::chrono::seconds(1'800'000'000)));
  store().saveTag(tag);
  store().deleteTagsUpdatedBeforeDate(Date(std::chrono::seconds(1'600'000'000)));

  auto expected = readableTags;
  expected.insert("written on damage");
  EXPECT_EQ(tagNames(store().getTags()), expected);
  EXPECT_EQ(asideFiles(env.documentsDir).size(), 1u);
  for (const auto& line : env.console->lines()) EXPECT_EQ(line.find("Can't"), std::string::npos) << line;
}

// Through the HTTP client: the tags that could be read from a damaged store reach the backend,
// and so do the ones queued after.
class DamagedStoreQueue : public ApiTest {};

TEST_F(DamagedStoreQueue, TheQueueKeepsSendingAfterTheStoreWasDamaged) {
  const fs::path file = env.documentsDir / "kelvanesdk.sqlite";
  writeStore(file);
  kThreePages.apply(file);
  const auto readableTags = readable(file, "KelvaneTag", "name", kTags);
  registerNow();

  KelvaneTag later("custom", "queued after");
  client().addAttachedTagToQueue(later);
  client().syncTags();
  settle();

  std::multiset<std::string> sent;
  for (const auto& request : requests("/contact_tags")) {
    for (const auto& tag : Dictionary::parse(request.json["events"].get<std::string>())) {
      sent.insert(tag["name"].get<std::string>());
    }
  }
  auto expected = readableTags;
  expected.insert("queued after");
  EXPECT_EQ(sent, expected);
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_TRUE(env.console->contains("The store kelvanesdk.sqlite is damaged"));
  EXPECT_FALSE(env.console->contains("malformed\" database disk image is malformed"));
}
