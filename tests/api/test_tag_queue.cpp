/*
 * Exercises the HTTP client's tag queue against a reference backend. Tags are saved as rows in the
 * SQLite store, syncTags sends them to /contact_tags in batches and deletes the rows the backend
 * accepts, and delegate callbacks report each batch's outcome. TagQueueTest registers a device
 * first so that tags can carry a contact id, spaces enqueues one second apart so the oldest-first
 * order is fixed, and reads what was sent back through batches. The tests cover batch grouping and
 * size, one batch in flight at a time, kept rows after failures, expiry, a 401, threads, damaged
 * rows and a store that refuses deletes.
 */
#include <sqlite3.h>

#include "ApiFixture.h"
#include "kelvane/KelvaneSDK.h"
#include "store/KelvaneStoreController.h"

using namespace kelvane;
using namespace kelvane::test;
using tools::ScriptedResponse;
using namespace std::chrono_literals;

class TagQueueTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The client gets its identifiers here, which a queued tag needs before it can be sent, as the
    // test without identity shows.
    registerNow();
  }
  KelvaneStoreController& store() { return KelvaneStoreController::sharedInstance(); }
  void enqueue(bool attach, const std::string& name) {
    KelvaneTag tag("custom", name);
    // The two calls differ in the operation the row is queued with, which decides between POST and
    // DELETE.
    attach ? client().addAttachedTagToQueue(tag) : client().addRemovedTagToQueue(tag);
    env.clock->advance(1s);  // distinct times keep the order unambiguous
  }
  /// The names in each "events" batch the backend received, with the method.
  std::vector<std::pair<std::string, std::vector<std::string>>> batches() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    // Requests with no events member are skipped; the member is a JSON string that must be parsed
    // again to reach the tag objects.
    for (auto& r : requests("/contact_tags")) {
      if (!r.json.contains("events")) continue;
      std::vector<std::string> names;
      for (auto& t : Dictionary::parse(r.json["events"].get<std::string>())) names.push_back(t["name"]);
      out.emplace_back(r.method, names);
    }
    return out;
  }
  using Batches = std::vector<std::pair<std::string, std::vector<std::string>>>;
};

TEST_F(TagQueueTest, BatchesAreRunsOfOneOperationSentOldestFirst) {
  enqueue(true, "A-tag");
  enqueue(true, "B-tag");
  enqueue(false, "C-tag");
  enqueue(true, "D-tag");
  client().syncTags();
  settle();
  // Consecutive rows with the same operation share a batch, so add, add, remove, add gives three
  // requests in queue order.
  EXPECT_EQ(batches(), (Batches{{"POST", {"A-tag", "B-tag"}}, {"DELETE", {"C-tag"}}, {"POST", {"D-tag"}}}));
  EXPECT_FALSE(client().shouldSyncTags());
  // One callback per batch, in send order, after the registration callback.
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didRegisterDevice", "didSyncAttachedTags",
                                                         "didSyncRemovedTags", "didSyncAttachedTags"}));

  // The "events" member is a string holding the pretty-printed array of tag objects.
  auto first = requests("/contact_tags").front().json;
  ASSERT_TRUE(first["events"].is_string());
  // A newline inside the string shows that it was pretty-printed.
  EXPECT_NE(first["events"].get<std::string>().find('\n'), std::string::npos);
  auto tag = Dictionary::parse(first["events"].get<std::string>())[0];
  // No value was set, so the tag has only its five fixed fields.
  EXPECT_EQ(tag.size(), 5u);
  EXPECT_EQ(tag["unique_contact_id"], *client().ucid());
  EXPECT_EQ(tag["operation"], "add");
  EXPECT_EQ(tag["timestamp"], "2023-11-14 22:13:20 +0000");  // the fake clock's start, in UTC
}

TEST_F(TagQueueTest, OneBatchInFlightBlocksEveryOther) {
  enqueue(true, "slow-one");
  enqueue(false, "removed-one");
  // The 300 ms delay keeps the first batch in flight while the next calls are made.
  backend.script("/contact_tags", ScriptedResponse::json({{"code", 100}}).after(300ms));
  client().syncTags();
  // Waiting until the request arrives makes sure the batch is in flight before the second
  // syncTags.
  ASSERT_TRUE(backend.waitForRequests("/contact_tags", 1, 5s));
  client().syncTags();         // the "delete" batch must wait
  client().syncRemovedTags();  // this variant looks at its own flag only
  settle();
  // The blocked call sent nothing; the removal went out once, through its own variant; the
  // chain after the slow batch found the queue empty (or the removal still in flight).
  EXPECT_EQ(batches(), (Batches{{"POST", {"slow-one"}}, {"DELETE", {"removed-one"}}}));
  EXPECT_FALSE(client().shouldSyncTags());
}

TEST_F(TagQueueTest, FailedBatchesStayQueuedAndGoWithNewerRowsNextTime) {
  enqueue(true, "first-try");
  // A drop gives no answer at all; the 500 below is a second kind of failure, and both must keep
  // the row.
  backend.script("/contact_tags", ScriptedResponse::drop());
  client().syncTags();
  settle();
  EXPECT_TRUE(env.console->contains("Sync Attached Tags Failure Response : "));
  backend.script("/contact_tags", ScriptedResponse::json({{"code", 500}, {"error", "busy"}}));
  client().syncTags();
  settle();
  EXPECT_EQ(store().getTags().size(), 1u);
  enqueue(true, "second-try");
  client().syncTags();
  settle();
  auto got = batches();
  ASSERT_EQ(got.size(), 3u);
  // The third request carries the old row and the new one, oldest first, in one batch.
  EXPECT_EQ(got[2].second, (std::vector<std::string>{"first-try", "second-try"}));
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didRegisterDevice", "didFailToSyncAttachedTags",
                                                         "didFailToSyncAttachedTags", "didSyncAttachedTags"}));
}

TEST_F(TagQueueTest, RowsOlderThanTwoDaysExpireUnsent) {
  enqueue(true, "old-tag");
  // enqueue already advanced 1 s, so old-tag is 172801 s old, just past 48 hours, when the next
  // enqueue runs expiry; new-tag itself is fresh.
  env.clock->advance(std::chrono::seconds(172800));
  enqueue(true, "new-tag");  // an enqueue runs the expiry pass
  auto rows = store().getTags();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stringForKey("name"), std::optional<std::string>("new-tag"));
}

TEST_F(TagQueueTest, ImmediateAttachFallsBackToTheQueueWithoutNetwork) {
  backend.script("/contact_tags", ScriptedResponse::drop());
  // With the connection dropped, the immediate attach logs a failure and keeps the tag as an add
  // row.
  client().attachTag(KelvaneTag("delivery", "message-1"));
  settle();
  EXPECT_TRUE(env.console->contains("Attach Tag Failure Response : "));
  ASSERT_EQ(store().getTags().size(), 1u);
  EXPECT_EQ(store().getTags()[0].stringForKey("operation"), std::optional<std::string>("add"));

  client().attachTag(KelvaneTag("delivery", "message-2"));  // goes at once
  backend.script("/contact_tags", ScriptedResponse::json({{"code", 403}, {"error", "no"}}));
  client().removeTag(KelvaneTag("custom", "refused"));  // rejected: dropped, not queued
  settle();
  auto singles = requests("/contact_tags");
  // Three single requests: the dropped one, message-2 and the refused removal.
  ASSERT_EQ(singles.size(), 3u);
  // The refused removal is not queued, so only message-1 remains.
  EXPECT_EQ(store().getTags().size(), 1u);

  client().syncTags();
  settle();
  EXPECT_FALSE(client().shouldSyncTags());
  // The sync adds message-1, the only accepted tag besides message-2.
  EXPECT_EQ(backend.acceptedTags().size(), 2u);  // message-2 and the queued message-1
}

TEST_F(TagQueueTest, AfterA401NothingIsSentButTheQueueKeepsFilling) {
  // A changed key makes registration fail, leaving the client unauthorized.
  backend.setApiKey("changed");
  client().registerDevice();
  settle();
  ASSERT_FALSE(client().isAuthorized());
  backend.clearRequests();
  enqueue(true, "still-queued");
  client().syncTags();
  client().syncAttachedTags();
  settle();
  // Neither sync variant contacts the backend while unauthorized, yet the row is still stored.
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(store().getTags().size(), 1u);
}

TEST(TagQueueWithoutIdentity, AttachBeforeAnyIdentifierWaitsInTheQueue) {
  // The environment is built by hand, not with the fixture, so no device is registered before the
  // tags are added.
  tools::ReferenceBackend backend;
  backend.start();
  TestEnvironment env;
  env.writeConfig(backend.baseUrl(), "test-api-key");
  env.trust->add(backend.caCertPath());
  env.install();
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  client.addAttachedTagToQueue(KelvaneTag("custom", "early"));  // waits for both identifiers
  client.attachTag(KelvaneTag("trigger", "message-9"));         // no contact: kept, not sent half-made
  client.syncTags();
  ASSERT_TRUE(waitForHttpIdle());
  EXPECT_TRUE(backend.requests("/contact_tags").empty());
  auto rows = KelvaneStoreController::sharedInstance().getTags();
  ASSERT_EQ(rows.size(), 2u);
  // The attach's row comes after the queued one.
  EXPECT_EQ(rows[1].stringForKey("name"), std::optional<std::string>("message-9"));

  // Registering supplies the identifiers; the next sync sends both rows, and each must carry the
  // contact id known after registration.
  client.registerDevice();
  ASSERT_TRUE(waitForHttpIdle());
  client.syncTags();
  ASSERT_TRUE(waitForHttpIdle());
  auto accepted = backend.acceptedTags();
  ASSERT_EQ(accepted.size(), 2u);
  for (auto& a : accepted) EXPECT_EQ(a.tag["unique_contact_id"], *client.ucid());
  EXPECT_FALSE(client.shouldSyncTags());
}

TEST_F(TagQueueTest, ConcurrentEnqueueAndSyncLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        client().addAttachedTagToQueue(KelvaneTag("custom", "t" + std::to_string(t) + "-" + std::to_string(i)));
        if (i % 5 == 0) client().syncTags();
      }
    });
  for (auto& th : threads) th.join();
  settle();
  client().syncTags();
  // A last sync after the threads settle sends whatever the racing syncs left.
  settle();
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_EQ(backend.acceptedTags().size(), 90u);  // every tag once: no batch went twice
}

TEST_F(TagQueueTest, AStoredRowThatIsNotUtf8DoesNotBreakTheSync) {
  // The row goes straight into the store, past the checks that enqueue makes.
  KelvaneTag odd("custom", "odd-row");
  odd.setUnique_contact_id(std::string("caf\xe9"));  // Latin-1, as an old or damaged row may hold
  odd.setOperation(std::string("add"));
  odd.setUpdated_at(env.clock->now());
  store().saveTag(odd);
  client().syncTags();
  settle();
  EXPECT_FALSE(client().shouldSyncTags());
  ASSERT_EQ(backend.acceptedTags().size(), 1u);
  EXPECT_EQ(backend.acceptedTags()[0].tag["unique_contact_id"], "caf\xef\xbf\xbd");  // replaced, not thrown
}

namespace {
// Runs SQL on the store's file through a connection of its own, as another process would.
void execOnStore(const TestEnvironment& env, const std::string& sql) {
  // A second connection on the same file; the busy timeout lets it wait up to 5000 ms for a lock
  // instead of failing at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((env.documentsDir / "kelvanesdk.sqlite").string().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  // The SQLite error text is added to the failure message; sqlite3_free accepts null when there
  // was none.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}
}  // namespace

TEST_F(TagQueueTest, AnAnswerThatIsNotAnAcceptanceKeepsTheBatch) {
  // Each answer is something other than an acceptance: an HTML error page, a bare 503 and an HTML
  // page with status 200.
  for (auto answer : {ScriptedResponse::raw("<html><h1>502 Bad Gateway</h1></html>", 502, "text/html"),
                      ScriptedResponse::httpStatus(503), ScriptedResponse::raw("<html>Wi-Fi login</html>", 200, "text/html")}) {
    // The status in the name makes each loop add a distinct row.
    enqueue(true, "kept-" + std::to_string(answer.status));
    backend.script("/contact_tags", answer);
    client().syncTags();
    settle();
  }
  EXPECT_EQ(store().getTags().size(), 3u);
  EXPECT_TRUE(backend.acceptedTags().empty());
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didRegisterDevice", "didFailToSyncAttachedTags",
                                                         "didFailToSyncAttachedTags", "didFailToSyncAttachedTags"}));
  // The next sync delivers all three kept rows in one go.
  client().syncTags();
  settle();
  EXPECT_EQ(backend.acceptedTags().size(), 3u);
  EXPECT_FALSE(client().shouldSyncTags());
}

TEST_F(TagQueueTest, AcceptedRowsThatCannotBeDeletedAreNotSentAgain) {
  for (int i = 0; i < 3; ++i) enqueue(true, "accepted-" + std::to_string(i));
  // The trigger aborts every delete on KelvaneTag, so accepted rows stay in the store.
  execOnStore(env, "CREATE TRIGGER full_disk BEFORE DELETE ON KelvaneTag BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  client().syncTags();
  settle();
  // One request: no chained sync resent the rows the store still holds.
  EXPECT_EQ(requests("/contact_tags").size(), 1u);
  // All three accepted rows are still stored, but only one request went out.
  EXPECT_EQ(store().getTags().size(), 3u);
  enqueue(true, "later");
  client().syncTags();  // within the back-off: neither the old rows nor new ones go out
  settle();
  EXPECT_EQ(requests("/contact_tags").size(), 1u);

  execOnStore(env, "DROP TRIGGER full_disk");
  // Advancing 60 s passes the back-off window the previous call fell inside.
  env.clock->advance(60s);
  client().syncTags();  // the delete is retried first, then the queue moves on
  settle();
  // The accepted rows are not sent again; only later goes out, after the retried delete.
  EXPECT_EQ(batches(), (Batches{{"POST", {"accepted-0", "accepted-1", "accepted-2"}}, {"POST", {"later"}}}));
  EXPECT_FALSE(client().shouldSyncTags());
}

TEST_F(TagQueueTest, ABacklogGoesOutInBoundedBatches) {
  // Rows go straight into the store, all with the same time, so only the batch limit splits them.
  for (int i = 0; i < 1100; ++i) store().saveTag([&] {
      KelvaneTag t("custom", "backlog-" + std::to_string(i));
      t.setOperation(std::string("add"));
      t.setUpdated_at(env.clock->now());
      return t;
    }());
  client().syncTags();
  settle();
  std::vector<std::size_t> sizes;
  for (auto& b : batches()) sizes.push_back(b.second.size());
  // 1100 rows with at most 500 per batch give 500, 500 and 100.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 100}));
  EXPECT_FALSE(client().shouldSyncTags());
}

TEST_F(TagQueueTest, RowsThatCanNeverBeSentAreDroppedInsteadOfBlockingTheQueue) {
  enqueue(true, "good-one");
  // A row without a category and one without a time (which sorts first): no payload can be
  // made of either.
  execOnStore(env, "INSERT INTO KelvaneTag (name, operation, updated_at) VALUES ('no-category', 'add', 0);"
                   "INSERT INTO KelvaneTag (category, name, operation) VALUES ('custom', 'no-time', 'add')");
  // The raw inserts count as rows, even though no tag can be made of them.
  ASSERT_EQ(store().getTags().size(), 3u);
  client().syncTags();
  settle();
  // Both bad rows are dropped and only good-one is sent.
  EXPECT_EQ(batches(), (Batches{{"POST", {"good-one"}}}));
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_TRUE(env.console->contains("can never be sent"));

  // And incomplete tags are refused at the door.
  client().addAttachedTagToQueue(KelvaneTag());
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_TRUE(env.console->contains("Tag refused"));
}

TEST_F(TagQueueTest, ValuesReachTheBackendAsTheyWereGiven) {
  KelvaneTag real("custom", "real-value");
  real.setValue(3.0);
  KelvaneTag whole("custom", "whole-value");
  whole.setValue(3);
  client().addAttachedTagToQueue(real);
  env.clock->advance(1s);
  client().addAttachedTagToQueue(whole);
  client().syncTags();
  settle();
  auto accepted = backend.acceptedTags();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_TRUE(accepted[0].tag["value"].is_number_float());
  // The float keeps its decimal form through store and batch, and 3 stays an integer.
  EXPECT_EQ(accepted[0].tag["value"].dump(), "3.0");
  EXPECT_TRUE(accepted[1].tag["value"].is_number_integer());
}

// A host console that calls into the SDK (from another thread) while the queue logs is not
// held up by the queue's lock.
TEST_F(TagQueueTest, AConsoleThatCallsBackIsNotHeldUpByTheQueue) {
  enqueue(true, "accepted");
  execOnStore(env, "CREATE TRIGGER full_disk BEFORE DELETE ON KelvaneTag BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  std::unique_ptr<CallOnAnotherThread> call;
  std::atomic<bool> called{false};
  bool returned = false;
  env.console->setOnLog([&](const std::string& line) {
    // exchange lets only the first matching log line start the call.
    if (line.find("could not be deleted") == std::string::npos || called.exchange(true)) return;
    call = std::make_unique<CallOnAnotherThread>([this] { client().syncTags(); });
    // The callback runs while the queue is logging the failed delete, and it waits up to 2 s for a
    // syncTags on another thread to return.
    returned = call->returnedWithin(2s);
  });
  client().syncTags();
  settle();
  // Cleared so that no later log line runs the callback, which refers to this test's locals.
  env.console->setOnLog(nullptr);
  ASSERT_TRUE(call) << "the failed delete was not logged";
  EXPECT_TRUE(returned);
  call.reset();
  EXPECT_EQ(requests("/contact_tags").size(), 1u);  // the call sent nothing again
}
