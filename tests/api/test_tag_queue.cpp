#include "ApiFixture.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/KelvaneStoreController.h"

using namespace kelvane;
using namespace kelvane::test;
using tools::ScriptedResponse;
using namespace std::chrono_literals;

class TagQueueTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    registerNow();
  }
  KelvaneStoreController& store() { return KelvaneStoreController::sharedInstance(); }
  void enqueue(bool attach, const std::string& name) {
    KelvaneTag tag("custom", name);
    attach ? client().addAttachedTagToQueue(tag) : client().addRemovedTagToQueue(tag);
    env.clock->advance(1s);  // distinct times keep the order unambiguous
  }
  /// The names in each "events" batch the backend received, with the method.
  std::vector<std::pair<std::string, std::vector<std::string>>> batches() {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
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
  EXPECT_EQ(batches(), (Batches{{"POST", {"A-tag", "B-tag"}}, {"DELETE", {"C-tag"}}, {"POST", {"D-tag"}}}));
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didRegisterDevice", "didSyncAttachedTags",
                                                         "didSyncRemovedTags", "didSyncAttachedTags"}));

  // The "events" member is a string holding the pretty-printed array of tag objects.
  auto first = requests("/contact_tags").front().json;
  ASSERT_TRUE(first["events"].is_string());
  EXPECT_NE(first["events"].get<std::string>().find('\n'), std::string::npos);
  auto tag = Dictionary::parse(first["events"].get<std::string>())[0];
  EXPECT_EQ(tag.size(), 5u);
  EXPECT_EQ(tag["unique_contact_id"], *client().ucid());
  EXPECT_EQ(tag["operation"], "add");
  EXPECT_EQ(tag["timestamp"], "2023-11-14 22:13:20 +0000");  // the fake clock's start, in UTC
}

TEST_F(TagQueueTest, OneBatchInFlightBlocksEveryOther) {
  enqueue(true, "slow-one");
  enqueue(false, "removed-one");
  backend.script("/contact_tags", ScriptedResponse::json({{"code", 100}}).after(300ms));
  client().syncTags();
  ASSERT_TRUE(backend.waitForRequests("/contact_tags", 1, 5s));
  client().syncTags();         // the "delete" batch must wait
  client().syncRemovedTags();  // this variant looks at its own flag only
  settle();
  // The blocked call sent nothing; the removal went out through its own variant and again
  // after the first batch (it was still queued when the chain resumed).
  auto got = batches();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::vector<std::string>>{"POST", {"slow-one"}}));
  EXPECT_EQ(got[1].first, "DELETE");
  EXPECT_FALSE(client().shouldSyncTags());
}

TEST_F(TagQueueTest, FailedBatchesStayQueuedAndGoWithNewerRowsNextTime) {
  enqueue(true, "first-try");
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
  EXPECT_EQ(got[2].second, (std::vector<std::string>{"first-try", "second-try"}));
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didRegisterDevice", "didFailToSyncAttachedTags",
                                                         "didFailToSyncAttachedTags", "didSyncAttachedTags"}));
}

TEST_F(TagQueueTest, RowsOlderThanTwoDaysExpireUnsent) {
  enqueue(true, "old-tag");
  env.clock->advance(std::chrono::seconds(172800));
  enqueue(true, "new-tag");  // an enqueue runs the expiry pass
  auto rows = store().getTags();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stringForKey("name"), std::optional<std::string>("new-tag"));
}

TEST_F(TagQueueTest, ImmediateAttachFallsBackToTheQueueWithoutNetwork) {
  backend.script("/contact_tags", ScriptedResponse::drop());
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
  ASSERT_EQ(singles.size(), 3u);
  EXPECT_EQ(store().getTags().size(), 1u);

  client().syncTags();
  settle();
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_EQ(backend.acceptedTags().size(), 2u);  // message-2 and the queued message-1
}

TEST_F(TagQueueTest, AfterA401NothingIsSentButTheQueueKeepsFilling) {
  backend.setApiKey("changed");
  client().registerDevice();
  settle();
  ASSERT_FALSE(client().isAuthorized());
  backend.clearRequests();
  enqueue(true, "still-queued");
  client().syncTags();
  client().syncAttachedTags();
  settle();
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(store().getTags().size(), 1u);
}

TEST(TagQueueWithoutIdentity, AttachBeforeAnyIdentifierWaitsInTheQueue) {
  tools::ReferenceBackend backend;
  backend.start();
  TestEnvironment env;
  env.writeConfig(backend.baseUrl(), "test-api-key");
  env.trust->add(backend.caCertPath());
  env.install();
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  client.addAttachedTagToQueue(KelvaneTag("custom", "dropped"));  // needs both identifiers
  client.attachTag(KelvaneTag("trigger", "message-9"));           // no contact: kept, not sent half-made
  ASSERT_TRUE(waitForHttpIdle());
  EXPECT_TRUE(backend.requests("/contact_tags").empty());
  auto rows = KelvaneStoreController::sharedInstance().getTags();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].stringForKey("name"), std::optional<std::string>("message-9"));

  client.registerDevice();
  ASSERT_TRUE(waitForHttpIdle());
  client.syncTags();
  ASSERT_TRUE(waitForHttpIdle());
  auto accepted = backend.acceptedTags();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].tag["unique_contact_id"], *client.ucid());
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
  settle();
  EXPECT_FALSE(client().shouldSyncTags());
  EXPECT_EQ(backend.acceptedTags().size(), 90u);  // every tag once: no batch went twice
}

TEST_F(TagQueueTest, AStoredRowThatIsNotUtf8DoesNotBreakTheSync) {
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
