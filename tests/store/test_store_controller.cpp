/*
 * Exercises the store controller against a real SQLite file: the tag queue, message rows with
 * their geofence rows, location triggers, trigger hints, predicate queries, recent-message ids and
 * concurrent use. Each test writes through the shared store and checks the results through its
 * getters, through row counts, or through a separate RawDatabase connection. That connection also
 * installs SQLite triggers that raise ABORT, forcing a chosen statement to fail. Failures are
 * checked through the store's return values and the exact lines it writes to the fake console; an
 * empty console on the success paths shows they log nothing.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "model/KelvaneTag.h"
#include "store/StoreFixture.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// Every tag is a custom-category tag for contact-1. value defaults to null so that a row with no
// value can be stored.
KelvaneTag tag(const std::string& name, const std::string& operation, std::optional<Date> updated,
               Dictionary value = nullptr) {
  KelvaneTag t("custom", name);
  t.setUnique_contact_id(std::string("contact-1"));
  t.setOperation(operation);
  t.setUpdated_at(updated);
  t.setValue(std::move(value));
  return t;
}

// The title comes from the id as "title <id>". extra is merged last, so its keys override the
// defaults, the title included.
KelvaneNotification message(const std::string& id, Dictionary extra = Dictionary::object()) {
  Dictionary payload = {{"id", id}, {"message_type", "inbox"}, {"content_title", "title " + id}};
  payload.update(extra);
  return KelvaneNotification::configurationFromDictionary(payload);
}

// A row without a name shows as "?", so a missing name fails the comparison visibly.
std::vector<std::string> names(const std::vector<StoredObject>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.stringForKey("name").value_or("?"));
  return out;
}

// A multiset ignores row order, which these comparisons do not test, while still counting
// duplicates.
std::multiset<std::string> titles(const std::vector<KelvaneNotification>& records) {
  std::multiset<std::string> out;
  for (const auto& r : records) out.insert(r.content_title().value_or("<none>"));
  return out;
}

}  // namespace

// --- tags ------------------------------------------------------------------------------------

TEST_F(StoreTest, TagQueueKeepsRowsOldestFirstAndDeletesBySelection) {
  EXPECT_TRUE(store().getTags().empty());
  EXPECT_FALSE(store().hasTags());

  store().saveTag(tag("late", "add", at(300), 2.5));
  store().saveTag(tag("early", "delete", at(100), 7));
  store().saveTag(tag("middle", "add", at(200)));
  EXPECT_TRUE(store().hasTags());

  auto rows = store().getTags();
  // getTags orders rows by updated_at ascending, whatever order they were saved in.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"early", "middle", "late"}));
  // Rows are read by attribute name, with their types kept.
  EXPECT_EQ(rows[0].stringForKey("operation"), "delete");
  // The integer 7 comes back as a 64-bit integer, 2.5 as a double, and the missing value as an
  // empty StoreValue.
  EXPECT_EQ(rows[0].valueForKey("value"), StoreValue(std::int64_t(7)));
  EXPECT_EQ(rows[2].valueForKey("value"), StoreValue(2.5));
  EXPECT_EQ(rows[1].valueForKey("value"), StoreValue());
  EXPECT_EQ(rows[0].dateForKey("updated_at"), at(100));
  EXPECT_NE(rows[0].rowId(), 0);
  // A stored row converts back to a KelvaneTag through a pointer to the row, keeping the double
  // value and the contact id.
  auto back = KelvaneTag::configurationFromManagedObject(&rows[2]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name(), "late");
  EXPECT_EQ(back->value(), Dictionary(2.5));
  EXPECT_EQ(back->unique_contact_id(), "contact-1");

  EXPECT_EQ(names(store().getTagsWithOperation("add")).size(), 2u);
  store().deleteTagsWithOperation("delete");
  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"middle", "late"}));

  store().saveTag(tag("undated", "add", std::nullopt));
  store().deleteTagsUpdatedBeforeDate(at(300));  // strictly earlier; undated rows never match
  auto left = names(store().getTags());
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"late", "undated"}));

  store().deleteAllTags();
  EXPECT_FALSE(store().hasTags());
  EXPECT_TRUE(env.console->lines().empty());
}

TEST_F(StoreTest, DeleteTagsWalksInOrderAndStopsAtTheFirstFailure) {
  for (const char* n : {"first", "second", "third"}) store().saveTag(tag(n, "add", at(100)));
  auto rows = store().getTags();
  {
    RawDatabase raw(storeFile());
    raw.exec(
        "CREATE TRIGGER keep BEFORE DELETE ON KelvaneTag WHEN old.name = 'second' "
        "BEGIN SELECT RAISE(ABORT, 'kept by the test'); END");
  }
  // The unsaved object has no row id, and the second object names another entity while carrying a
  // real tag's row id. Both are skipped without deleting anything.
  std::vector<StoredObject> given = {StoredObject("KelvaneTag"), StoredObject("KelvaneNotification", rows[0].rowId())};
  given.insert(given.end(), rows.begin(), rows.end());  // unsaved and foreign rows are skipped
  // Rows go in fetch order. "first" is deleted, the trigger refuses "second", and the walk stops
  // there, so "third" stays and one failure is logged.
  EXPECT_FALSE(store().deleteTags(given));

  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"second", "third"}));
  auto lines = env.console->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Can't Delete! Error Domain=SQLite Code=1811 \"kept by the test\" kept by the test");
}

TEST_F(StoreTest, SavingATagWithItsExpiryPassDeletesTheExpiredInTheSameCommit) {
  store().saveTag(tag("expired", "add", at(100)));
  store().saveTag(tag("undated", "add", std::nullopt));
  // The second argument is the expiry cutoff. In the same commit that saves "kept", tags updated
  // before 150 are deleted ("expired" at 100), while the undated tag is never matched.
  store().saveTag(tag("kept", "add", at(200)), at(150));
  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"undated", "kept"}));

  // An expiry that fails leaves the saved row in place.
  {
    RawDatabase raw(storeFile());
    raw.exec("CREATE TRIGGER keep BEFORE DELETE ON KelvaneTag BEGIN SELECT RAISE(ABORT, 'kept'); END");
  }
  // Every delete is now refused, yet the save at 300 still commits and the failure is only logged.
  store().saveTag(tag("saved anyway", "add", at(300)), at(250));
  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"undated", "kept", "saved anyway"}));
  EXPECT_EQ(env.console->lines(),
            (std::vector<std::string>{"Can't Delete! Error Domain=SQLite Code=1811 \"kept\" kept"}));
}

// The expiry pass runs at every enqueue but reads the oldest queued tag from memory: tags queued
// or deleted by this process and rows written by another connection must all be seen.
TEST_F(StoreTest, TheExpiryPassSeesEveryTagQueuedOrDeletedSinceItLastLooked) {
  store().saveTag(tag("recent", "add", at(500)), at(150));  // the oldest known: 500
  store().saveTag(tag("old", "add", at(100)));              // older, queued without a pass
  // This pass at 150 must find "old" at 100, even though "old" was queued without a pass after 500
  // had been recorded as the oldest.
  store().saveTag(tag("next", "add", at(600)), at(150));
  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"recent", "next"}));
  store().saveTag(tag("again", "add", at(650)), at(150));  // nothing expired: the oldest is known again

  {
    RawDatabase raw(storeFile());  // another connection queues an old tag
    // The raw row's updated_at of 50 is below the cutoff of 150 used next, so the following pass
    // must delete it even though the store did not write it.
    raw.exec("INSERT INTO KelvaneTag (name, category, operation, updated_at) VALUES ('raw old', 'custom', 'add', 50)");
  }
  store().saveTag(tag("after raw", "add", at(700)), at(150));
  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"recent", "next", "again", "after raw"}));
}

TEST_F(StoreTest, DeletingALargeBatchCommitsInChunksNotPerRow) {
  // 2000 rows make per-row commits easy to see: at over 3 frames a row they would pass 6000
  // frames, against the bound of kRows / 4 = 500.
  constexpr int kRows = 2000;
  for (int i = 0; i < kRows; ++i) store().saveTag(tag("tag " + std::to_string(i), "add", at(100 + i)));
  auto batch = store().getTags();
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(kRows));

  // Count the pages the delete writes to the log. A reader holding a snapshot that reaches
  // into the log keeps it from being restarted, so every committed frame stays counted.
  RawDatabase raw(storeFile());
  // TRUNCATE empties the log so the count starts from a known point. The marker insert then puts
  // frames in it, so the raw connection's snapshot below reaches into the log.
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  raw.exec("INSERT INTO KelvaneNotification (notification_id) VALUES ('marker')");
  // Column 1 of wal_checkpoint's result row is the number of frames in the log.
  const long long before = raw.number("PRAGMA wal_checkpoint(PASSIVE)", 1);
  // The open read transaction, with its SELECT, holds a snapshot that keeps the store's writes
  // from restarting the log while the delete runs.
  raw.exec("BEGIN");
  EXPECT_EQ(raw.number("SELECT COUNT(*) FROM KelvaneTag"), kRows);

  EXPECT_TRUE(store().deleteTags(batch));

  raw.exec("COMMIT");
  const long long frames = raw.number("PRAGMA wal_checkpoint(PASSIVE)", 1) - before;
  // A commit per row writes a table page and two index pages each time: over 3 frames a row.
  EXPECT_LT(frames, kRows / 4) << frames << " frames";
  EXPECT_FALSE(store().hasTags());
  EXPECT_TRUE(env.console->lines().empty());
}

TEST_F(StoreTest, DeleteTagsNeverTakesARowQueuedAfterTheFetch) {
  // A batch is in flight when an expiry pass (or a clear) empties the queue and a new tag is
  // queued; the batch's rows must not stand for the new row when they come back.
  store().saveTag(tag("sent one", "add", at(100)));
  store().saveTag(tag("sent two", "add", at(200)));
  // These rows were fetched before the queue was cleared. Once deleteAllTags empties the table,
  // "queued later" can get a row id that one of these rows had, so matching by row id alone would
  // delete it.
  auto inFlight = store().getTags();
  store().deleteAllTags();
  store().saveTag(tag("queued later", "add", at(300)));
  store().deleteTags(inFlight);
  EXPECT_EQ(names(store().getTags()), (std::vector<std::string>{"queued later"}));
}

TEST_F(StoreTest, AFailedSaveIsLoggedAndLeavesNoPartOfTheRecord) {
  {
    RawDatabase raw(storeFile());  // creates an empty file: the store migrates it
  }
  // isAvailable opens and migrates the file that the raw connection created empty.
  ASSERT_TRUE(store().isAvailable());
  {
    RawDatabase raw(storeFile());
    raw.exec(
        "CREATE TRIGGER fail_insert BEFORE INSERT ON KelvaneNotification BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  // The message carries a geofence, so the failed insert must also undo the geofence row written
  // with it.
  store().saveNotification(message("m1", {{"trigger_geo_fence", {{"geo_fence_type", "dot"}, {"radius", 10}}}}));
  EXPECT_EQ(env.console->lines(),
            (std::vector<std::string>{"Can't Save! Error Domain=SQLite Code=1811 \"disk full\" disk full"}));
  EXPECT_EQ(rows("KelvaneTriggerGeoFence"), 0);  // the geofence row went with the failed message

  {
    RawDatabase raw(storeFile());
    raw.exec("DROP TRIGGER fail_insert");
    raw.exec("CREATE TRIGGER stuck BEFORE UPDATE ON KelvaneNotification BEGIN SELECT RAISE(ABORT, 'locked'); END");
  }
  // Saving m1 now succeeds; only updates are refused.
  store().saveNotification(message("m1"));
  EXPECT_EQ(store().getNotifications().size(), 1u);
  // The refused update is logged under the "Can't Delete!" label checked below, and the message
  // stays unread.
  store().updateNotificationIsReadWithIdentifier(std::string("m1"));
  EXPECT_EQ(env.console->lines().back(), "Can't Delete! Error Domain=SQLite Code=1811 \"locked\" locked");
  EXPECT_EQ(store().getNotifications()[0].is_read(), false);
}

// --- messages --------------------------------------------------------------------------------

TEST_F(StoreTest, DuplicateIdentifiersAddRowsAndUpdatesTouchOnlyTheFirst) {
  // Saving never replaces a row with the same id; each call adds a row.
  store().saveNotification(message("dup", {{"content_title", "one"}}));
  store().saveNotification(message("dup", {{"content_title", "two"}}));
  store().saveNotification(message("other"));
  ASSERT_EQ(store().getNotifications().size(), 3u);

  auto found = store().getNotificationWithIdentifier(std::string("dup"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content_title(), "one");  // the first stored row
  EXPECT_FALSE(store().getNotificationWithIdentifier(std::string("missing")));

  // The fake clock supplies the time that triggered_at records; the extra 250 ms checks sub-second
  // precision.
  env.clock->set(at(1'800'000'000) + 250ms);
  store().updateNotificationIsReadWithIdentifier(std::string("dup"));
  store().updateNotificationTriggeredAtWithIdentifier(std::string("dup"));
  store().updateNotificationIsReadWithIdentifier(std::string("missing"));  // no effect, no message
  auto all = store().getNotifications();
  ASSERT_EQ(all.size(), 3u);
  // Only one row takes both updates. The second "dup" row and "other" stay unread with no trigger
  // time.
  EXPECT_EQ(all[0].is_read(), true);
  EXPECT_EQ(all[0].triggered_at(), at(1'800'000'000) + 250ms);
  EXPECT_EQ(all[1].is_read(), false);
  EXPECT_FALSE(all[1].triggered_at());
  EXPECT_EQ(all[2].is_read(), false);

  // Deleting by id removes both "dup" rows.
  store().deleteNotificationsWithIdentifier(std::string("dup"));
  EXPECT_EQ(titles(store().getNotifications()), (std::multiset<std::string>{"title other"}));
  EXPECT_TRUE(env.console->lines().empty());
}

TEST_F(StoreTest, SavingNewMessagesTogetherSkipsKnownIdsAndIsAllOrNothing) {
  store().saveNotification(message("known"));
  // Of five messages, "known" is already stored and the second "a" repeats an id within the list.
  // Three are written (a, b, c), bringing the stored total to 4.
  auto written = store().saveNewNotifications(
      {message("a"), message("known"), message("b"), message("a", {{"content_title", "again"}}), message("c")});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 3u);
  auto titles = [&](const char* id) {
    std::vector<std::string> out;
    for (const auto& n : store().getNotificationsWithPredicate(StorePredicate::equal("notification_id", id)))
      out.push_back(n.content_title().value_or(""));
    return out;
  };
  EXPECT_EQ(titles("a").size(), 1u);
  EXPECT_NE(titles("a")[0], "again");  // the first of the list stands
  EXPECT_EQ(titles("known").size(), 1u);
  EXPECT_EQ(store().getNotifications().size(), 4u);

  // A failure on the third row takes the first two back with it.
  {
    RawDatabase raw(storeFile());
    raw.exec(
        "CREATE TRIGGER fail_third BEFORE INSERT ON KelvaneNotification WHEN NEW.notification_id = 'f' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  const std::size_t logged = env.console->lines().size();
  // All three share one transaction, so the abort on "f" rolls back "d" and "e". The call returns
  // an empty optional and logs one line, and the total stays 4.
  EXPECT_FALSE(store().saveNewNotifications({message("d"), message("e"), message("f")}));
  const auto lines = env.console->lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()),
            (std::vector<std::string>{"Can't Save! Error Domain=SQLite Code=1811 \"disk full\" disk full"}));
  EXPECT_EQ(store().getNotifications().size(), 4u);
}

TEST_F(StoreTest, MessageQueriesByTriggerAndExpiry) {
  store().saveNotification(message(
      "a", {{"trigger_type", "set_tag"}, {"trigger_tag", "bought"}, {"expires_at", "2016-05-01T12:00:00.000+0000"}}));
  store().saveNotification(
      message("b", {{"trigger_type", "open_app"}, {"expires_at", "2016-06-01T12:00:00.000+0000"}}));
  store().saveNotification(message("c"));  // an inbox message without expiry
  store().saveNotification(message("d", {{"expires_at", "2016-01-01T00:00:00.000+0000"}}));

  EXPECT_EQ(titles(store().getNotificationsWithTriggerType(std::string("set_tag"))),
            (std::multiset<std::string>{"title a"}));
  // A null trigger type selects the messages that have no trigger type, c and d, not every
  // message.
  EXPECT_EQ(titles(store().getNotificationsWithTriggerType(std::nullopt)),
            (std::multiset<std::string>{"title c", "title d"}));
  auto byTag = store().getNotificationWithTriggerTag(std::string("bought"));
  ASSERT_TRUE(byTag);
  EXPECT_EQ(byTag->notification_id(), "a");
  EXPECT_FALSE(store().getNotificationWithTriggerTag(std::string("sold")));

  // 2016-06-01T12:00:00Z itself is not earlier than the bound: strictly less-than.
  store().deleteNotificationsBeforeDate(at(1'464'782'400));
  // "a" (May 1) and "d" (Jan 1) are deleted. "b", which expires exactly at the bound, and "c",
  // which has no expiry, stay.
  EXPECT_EQ(titles(store().getNotifications()), (std::multiset<std::string>{"title b", "title c"}));
}

// The hints the firing check takes from memory must agree with the rows after every kind of
// change: writes and deletes of messages and geofence triggers by the store, and rows written
// by another connection.
TEST_F(StoreTest, TriggerHintsFollowEveryChangeOfTheRows) {
  // The two cutoffs check the expired flag both when only the oldest expiries count and when later
  // ones count too, such as the 2030 expiry of "b".
  const Date early = at(1'464'782'400), late = at(2'208'988'800);  // 2016-06-01, 2040-01-01
  const std::vector<std::string> probeTags = {"bought", "raw", "sold"};
  // check derives the expected answers from the rows themselves. expired is true if any message or
  // location trigger expires before the cutoff; waiting is true if a stored message waits on the
  // tag.
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const Date cutoff : {early, late}) {
      const bool expired =
          !store().getNotificationsWithPredicate(StorePredicate::lessThan("expires_at", cutoff)).empty() ||
          !store().getLocationEventTriggersExpiredBeforeDate(cutoff).empty();
      for (const auto& name : probeTags) {
        const bool waiting = store().getNotificationWithTriggerTag(name).has_value();
        // Asked alone, and read in an enqueue's transaction.
        for (const auto& hints :
             {store().triggerHints(name), store().saveTag(tag(name, "add", at(1000)), at(0), name)}) {
          // The enqueue passes a cutoff of at(0), so the tags it keeps adding (updated at 1000)
          // are never expired. Both sources must report known hints that match the row-based
          // answers for every tag and cutoff.
          EXPECT_TRUE(hints.known);
          EXPECT_EQ(hints.expiredBefore(cutoff), expired);
          EXPECT_EQ(hints.waiting, waiting) << name;
        }
      }
    }
  };
  auto fence = [](const char* id, const char* expires) {
    return KLLocationEventTrigger::configurationFromDictionary(
        {{"id", id},
         {"trigger_type", "exit_location"},
         {"trigger_geo_fence",
          {{"geo_fence_type", "dot"}, {"dot_latitude", 1.5}, {"dot_longitude", -2}, {"radius", 80}}},
         {"expires_at", expires}});
  };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"empty", [] {}},
      {"a message waits for a tag",
       [&] {
         store().saveNotification(
             message("a", {{"trigger_tag", "bought"}, {"expires_at", "2016-05-01T12:00:00.000+0000"}}));
       }},
      {"saved together",
       [&] {
         store().saveNewNotifications(
             {message("b", {{"trigger_tag", "sold"}, {"expires_at", "2030-01-01T00:00:00.000+0000"}})});
       }},
      {"expired messages deleted", [&] { store().deleteNotificationsBeforeDate(early); }},
      {"a geofence trigger", [&] { store().saveLocationEventTrigger(fence("g", "2016-05-01T12:00:00.000+0000")); }},
      {"expired triggers deleted", [&] { store().deleteLocationEventTriggersExpiredBeforeDate(early); }},
      {"a trigger message and its geofence",
       [&] {
         const auto f = fence("c", "2016-01-01T00:00:00.000+0000");
         // The message and its geofence trigger are saved in one call; the fence expires
         // 2016-01-01, before early.
         store().saveNewTriggerMessage(message("c", {{"trigger_tag", "bought"}}), &f);
       }},
      {"another connection writes",
       [&] {
         // An insert by a separate connection must still show in the hints; this row waits on the
         // tag "raw".
         RawDatabase raw(storeFile());
         raw.exec(
             "INSERT INTO KelvaneNotification (notification_id, trigger_tag, expires_at) VALUES ('r', 'raw', 1000)");
       }},
      {"withdrawn by id", [&] { store().deleteNotificationsWithIdentifier(std::string("c")); }},
      {"another connection deletes",
       [&] {
         RawDatabase raw(storeFile());
         raw.exec("DELETE FROM KelvaneNotification WHERE notification_id = 'r'");
         raw.exec("DELETE FROM KLLocationEventTrigger");
       }},
      {"every message deleted", [&] { store().deleteAllNotifications(); }},
  };
  // The steps run cumulatively in order, so each check sees everything that earlier steps wrote or
  // deleted.
  for (const auto& [name, step] : steps) {
    step();
    check(name);
  }
}

TEST_F(StoreTest, PredicatesMatchNullsByEqualityOnly) {
  // These messages have no id. The contact and delivery time may be null so that null matching can
  // be tested.
  auto save = [&](const char* title, Dictionary contact, Dictionary deliver) {
    KelvaneNotification n =
        KelvaneNotification::configurationFromDictionary({{"content_title", title}, {"contact_id", contact}});
    if (!deliver.is_null()) n.setDeliver_at(at(deliver.get<long long>()));
    store().saveNotification(n);
  };
  save("A", "a", 100);
  save("B", "b", 200);
  save("N", nullptr, nullptr);

  // An empty StoreValue is the null value: equality with it matches rows where the attribute is
  // null, and less-than with it matches nothing.
  const StoreValue none;
  struct Case {
    const char* name;
    StorePredicate predicate;
    std::multiset<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"equal text", StorePredicate::equal("contact_id", std::string("a")), {"A"}},
      {"equal nothing matches null", StorePredicate::equal("contact_id", none), {"N"}},
      {"or of two texts",
       StorePredicate::equal("contact_id", std::string("a")).orEqual("contact_id", std::string("b")),
       {"A", "B"}},
      {"or with nothing",
       StorePredicate::equal("contact_id", std::string("b")).orEqual("contact_id", none),
       {"B", "N"}},
      {"no match", StorePredicate::equal("contact_id", std::string("z")), {}},
      {"less-than skips null dates", StorePredicate::lessThan("deliver_at", at(1000)), {"A", "B"}},
      {"less-than is strict", StorePredicate::lessThan("deliver_at", at(200)), {"A"}},
      {"less-than nothing matches nothing", StorePredicate{{{"deliver_at", StorePredicate::Op::LessThan, none}}}, {}},
      {"less-than text matches nothing",
       StorePredicate{{{"deliver_at", StorePredicate::Op::LessThan, std::string("zzz")}}},
       {}},
      {"unknown attribute matches nothing", StorePredicate::equal("contact_id; DROP TABLE x", none), {}},
      {"empty matches all", StorePredicate{}, {"A", "B", "N"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(store().getNotificationsWithPredicate(c.predicate)), c.expected) << c.name;
    EXPECT_EQ(store().countNotificationsWithPredicate(c.predicate), c.expected.size()) << c.name;
  }
  // The attribute name that contains SQL text matched nothing, and the table still holds all 3
  // rows afterwards.
  EXPECT_EQ(rows("KelvaneNotification"), 3);
}

TEST_F(StoreTest, GeofenceIsARelatedRowThatGoesWithItsMessage) {
  // Latitude given as a number and longitude given as text both read back as text; radius reads
  // back as a number.
  Dictionary fence = {{"geo_fence_type", "dot"}, {"dot_latitude", 52.37}, {"dot_longitude", "4.89"}, {"radius", 150}};
  store().saveNotification(message("fenced", {{"trigger_type", "enter_location"}, {"trigger_geo_fence", fence}}));
  store().saveNotification(message("plain", {{"trigger_geo_fence", nullptr}}));
  // Only the message with a geofence object adds a geofence row; a null geofence adds none.
  EXPECT_EQ(rows("KelvaneTriggerGeoFence"), 1);
  {
    RawDatabase raw(storeFile());
    EXPECT_EQ(raw.text("SELECT trigger_geo_fence FROM KelvaneNotification WHERE notification_id = 'plain'"), "NULL");
    // The message's trigger_geo_fence column holds the row id of its geofence row.
    EXPECT_EQ(raw.number("SELECT COUNT(*) FROM KelvaneNotification n JOIN KelvaneTriggerGeoFence g "
                         "ON g.rowid = n.trigger_geo_fence WHERE n.notification_id = 'fenced'"),
              1);
  }

  auto fenced = store().getNotificationWithIdentifier(std::string("fenced"));
  ASSERT_TRUE(fenced && fenced->trigger_geo_fence());
  EXPECT_EQ(fenced->trigger_geo_fence()->geo_fence_type(), "dot");
  EXPECT_EQ(fenced->trigger_geo_fence()->dot_latitude(), "52.37");
  EXPECT_EQ(fenced->trigger_geo_fence()->dot_longitude(), "4.89");
  EXPECT_EQ(fenced->trigger_geo_fence()->radius(), 150.0);
  auto plain = store().getNotificationWithIdentifier(std::string("plain"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->trigger_geo_fence());

  // Deleting the message also deletes its geofence row, and deleteAllNotifications does the same
  // for every message.
  store().deleteNotificationsWithIdentifier(std::string("fenced"));
  EXPECT_EQ(rows("KelvaneTriggerGeoFence"), 0);
  store().saveNotification(message("again", {{"trigger_geo_fence", fence}}));
  store().deleteAllNotifications();
  EXPECT_EQ(rows("KelvaneTriggerGeoFence"), 0);
  EXPECT_EQ(rows("KelvaneNotification"), 0);
}

TEST_F(StoreTest, TriggerDelayReadsBackAsTextOrNotAtAll) {
  store().saveNotification(message("delayed", {{"trigger_delay", 30}}));
  store().saveNotification(message("at-once"));
  EXPECT_EQ(store().getNotificationWithIdentifier(std::string("delayed"))->trigger_delay(), "30");
  EXPECT_EQ(store().getNotificationWithIdentifier(std::string("at-once"))->trigger_delay(), std::nullopt);
  RawDatabase raw(storeFile());
  // An absent delay is stored as SQL null, not as an empty string.
  EXPECT_EQ(raw.text("SELECT typeof(trigger_delay) FROM KelvaneNotification WHERE notification_id = 'at-once'"),
            "null");
}

// --- geofence triggers -------------------------------------------------------------------------

TEST_F(StoreTest, LocationTriggersByIdentifierAndExpiry) {
  // All the triggers share the same fence; only the id and the expiry vary.
  auto trigger = [](const char* id, Dictionary expires) {
    return KLLocationEventTrigger::configurationFromDictionary(
        {{"id", id},
         {"trigger_type", "exit_location"},
         {"trigger_geo_fence",
          {{"geo_fence_type", "dot"}, {"dot_latitude", 1.5}, {"dot_longitude", -2}, {"radius", 80}}},
         {"expires_at", expires}});
  };
  store().saveLocationEventTrigger(trigger("t1", "2016-05-01T12:00:00.000+0000"));
  // A second t1 is added rather than replacing the first.
  store().saveLocationEventTrigger(trigger("t1", "2030-05-01T12:00:00.000+0000"));
  store().saveLocationEventTrigger(trigger("t2", nullptr));
  store().saveLocationEventTrigger(trigger("t3", "1 May 2016"));  // another format: never expires

  // Lookup by id returns the first saved t1, the one expiring 2016-05-01 (1'462'104'000). Its
  // latitude and longitude come back as text.
  auto first = store().getLocationEventTriggerWithIdentifier(std::string("t1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires_at(), at(1'462'104'000));
  EXPECT_EQ(first->trigger_type(), "exit_location");
  EXPECT_EQ(first->dot_latitude(), "1.5");
  EXPECT_EQ(first->dot_longitude(), "-2");
  EXPECT_EQ(first->radius(), 80.0);
  EXPECT_EQ(store().getLocationEventTriggersWithIdentifier(std::string("t1")).size(), 2u);
  EXPECT_EQ(store().getLocationEventTriggers().size(), 4u);

  // Only the 2016 t1 expires before the cutoff. The 2030 t1, the null t2 and the unparsed t3 do
  // not.
  auto expired = store().getLocationEventTriggersExpiredBeforeDate(at(1'600'000'000));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].expires_at(), at(1'462'104'000));

  store().deleteLocationEventTriggersExpiredBeforeDate(at(1'600'000'000));
  EXPECT_EQ(store().getLocationEventTriggers().size(), 3u);
  // Deleting by id removes both t1 rows, leaving t2 and t3 in save order.
  store().deleteLocationEventTriggersWithIdentifier(std::string("t1"));
  auto left = store().getLocationEventTriggers();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].notification_id(), "t2");
  EXPECT_FALSE(left[1].expires_at());
}

TEST_F(StoreTest, DatesKeepMillisecondsThroughTheStore) {
  // The sub-second part, and a date before 1970, must read back unchanged.
  const Date when = at(1'700'000'000) + 123ms + 456us;
  KelvaneTag t = tag("precise", "add", when);
  store().saveTag(t);
  EXPECT_EQ(store().getTags()[0].dateForKey("updated_at"), when);
  KelvaneNotification n = message("m");
  n.setDeliver_at(at(-86'400) + 1ms);  // before 1970
  store().saveNotification(n);
  EXPECT_EQ(store().getNotifications()[0].deliver_at(), at(-86'400) + 1ms);
}

// --- threads ---------------------------------------------------------------------------------

TEST_F(StoreTest, ManyThreadsShareTheStore) {
  // The store is first opened by whichever thread gets there first.
  constexpr int kWriters = 3, kPerWriter = 40;
  // go holds every thread in a spin until all of them exist, so the first uses of the store run
  // concurrently. writersDone tells the reader when to stop.
  std::atomic<bool> go{false};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        store().saveTag(tag("tag " + id, "add", at(1000 + i)));
        store().saveNotification(message(id, {{"trigger_geo_fence", {{"geo_fence_type", "dot"}}}}));
        // Even indices are marked read and multiples of four are deleted, so every deleted message
        // was also read.
        if (i % 2 == 0) store().updateNotificationIsReadWithIdentifier(id);
        if (i % 4 == 0) store().deleteNotificationsWithIdentifier(id);
      }
      ++writersDone;
    });
  }
  // A reader thread keeps querying until the writers finish, checking that every listed message
  // has an id.
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    while (writersDone < kWriters) {
      for (const auto& n : store().getNotifications()) EXPECT_TRUE(n.notification_id().has_value());
      store().hasTags();
      store().getTags();
      store().countNotificationsWithPredicate(StorePredicate::equal("is_read", false));
    }
  });
  go = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(store().getTags().size(), std::size_t(kWriters * kPerWriter));
  // Each writer deletes i = 0, 4, ..., 36, which is (40 + 3) / 4 = 10 messages. That makes 30
  // deleted and 90 kept, and each kept message has one geofence row.
  const int deleted = kWriters * ((kPerWriter + 3) / 4);
  const int kept = kWriters * kPerWriter - deleted;
  EXPECT_EQ(store().getNotifications().size(), std::size_t(kept));
  EXPECT_EQ(rows("KelvaneTriggerGeoFence"), kept);
  // Each writer marks 20 read, 60 in all; less the 30 deleted messages, which were also read, that
  // leaves 30.
  EXPECT_EQ(store().countNotificationsWithPredicate(StorePredicate::equal("is_read", true)),
            std::size_t(kWriters * (kPerWriter / 2) - deleted));
  EXPECT_TRUE(env.console->lines().empty());
}

TEST_F(StoreTest, ATriggerMessageIsSavedOnceWithItsGeofenceOrNotAtAll) {
  Dictionary payload = {{"id", "gate"},
                        {"trigger_type", "enter_location"},
                        {"expires_at", nullptr},
                        {"trigger_geo_fence", {{"geo_fence_type", "dot"}, {"radius", 90}}}};
  const auto record = KelvaneNotification::configurationFromDictionary(payload);
  // The same payload builds both the message record and its location trigger.
  const auto geofence = KLLocationEventTrigger::configurationFromDictionary(payload);
  // The result is true when the message is saved, false when its id is already stored and nothing
  // is written, and empty on failure.
  EXPECT_EQ(store().saveNewTriggerMessage(record, &geofence), std::optional<bool>(true));
  EXPECT_EQ(store().saveNewTriggerMessage(record, &geofence), std::optional<bool>(false));  // its id is kept
  EXPECT_EQ(rows("KelvaneNotification"), 1);
  EXPECT_EQ(store().getLocationEventTriggers().size(), 1u);

  // A refused geofence takes its message back with it.
  {
    RawDatabase raw(storeFile());
    raw.exec("CREATE TRIGGER no_fence BEFORE INSERT ON KLLocationEventTrigger BEGIN SELECT RAISE(ABORT, 'full'); END");
  }
  payload["id"] = "gate-2";
  const auto second = KelvaneNotification::configurationFromDictionary(payload);
  const auto secondFence = KLLocationEventTrigger::configurationFromDictionary(payload);
  // The trigger insert is refused, so the call fails and the message row is rolled back, leaving
  // the count at 1.
  EXPECT_EQ(store().saveNewTriggerMessage(second, &secondFence), std::nullopt);
  EXPECT_EQ(rows("KelvaneNotification"), 1);
}

TEST_F(StoreTest, RecentMessageIdsAreKeptByKindAndBounded) {
  // Ids are kept per kind, and remembering an id that is already kept adds no row.
  ASSERT_TRUE(store().rememberRecentMessages("push", {"m-1", "m-2"}));
  EXPECT_TRUE(store().isRecentMessage("push", "m-1"));
  EXPECT_FALSE(store().isRecentMessage("inbox", "m-1"));         // another kind's id is its own
  EXPECT_TRUE(store().rememberRecentMessages("push", {"m-1"}));  // again: still once

  std::vector<std::string> many;
  // Adding kRecentMessageIds - 1 inbox ids to the 2 push ids makes kRecentMessageIds + 1, one over
  // the bound. The oldest, m-1, is dropped, and the table holds exactly the bound.
  for (std::size_t i = 0; i < KelvaneStoreController::kRecentMessageIds - 1; ++i)
    many.push_back("n-" + std::to_string(i));
  ASSERT_TRUE(store().rememberRecentMessages("inbox", many));
  EXPECT_EQ(rows("KelvaneRecentMessage"), static_cast<long long>(KelvaneStoreController::kRecentMessageIds));
  EXPECT_FALSE(store().isRecentMessage("push", "m-1"));  // the oldest went
  EXPECT_TRUE(store().isRecentMessage("push", "m-2"));
  EXPECT_TRUE(store().isRecentMessage("inbox", many.back()));
  // Asked together, in order: the same answers.
  EXPECT_EQ(store().areRecentMessages({{"push", "m-1"}, {"push", "m-2"}, {"inbox", "m-2"}, {"inbox", many.back()}}),
            (std::vector<bool>{false, true, false, true}));
  // An empty question gets an empty answer.
  EXPECT_TRUE(store().areRecentMessages({}).empty());

  // Saved and remembered in one transaction: both, or neither.
  EXPECT_EQ(store().saveNewNotifications({message("kept")}, "inbox"), std::optional<std::size_t>(1));
  // When a kind is given, the save also remembers each saved id under that kind.
  EXPECT_TRUE(store().isRecentMessage("inbox", "kept"));
  {
    RawDatabase raw(storeFile());
    raw.exec("CREATE TRIGGER full BEFORE INSERT ON KelvaneNotification BEGIN SELECT RAISE(ABORT, 'full'); END");
  }
  // The failed insert rolls back the remembered id along with the message.
  EXPECT_FALSE(store().saveNewNotifications({message("lost")}, "inbox"));
  EXPECT_FALSE(store().isRecentMessage("inbox", "lost"));
}
