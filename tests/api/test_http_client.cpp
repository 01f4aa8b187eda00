/*
 * Drives the shared HTTP client against the reference backend and checks what reaches the wire,
 * what is stored, and what the delegate, callbacks, alerts and console receive. Most tests use
 * ApiTest: call client methods, settle(), then inspect backend.requests and the other outcomes.
 * Tests cover registration and its stored answer, one table of answers sorted into accepted,
 * refused and failed, and the permanent switch-off on a 401. They also cover push token, location,
 * contact and tag calls, transport failures, redirects, oversized bodies, throwing delegates and
 * concurrent callers. A few tests build their own TestEnvironment to vary the config or trust.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "ApiFixture.h"
#include "core/Identity.h"
#include "core/KelvaneDeviceDictionary.h"
#include "location/KelvaneLocationController.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "store/KelvaneStoreController.h"

using namespace kelvane;
using namespace kelvane::test;
using tools::ScriptedResponse;
using namespace std::chrono_literals;

TEST_F(ApiTest, RegistrationSendsTheDeviceAndStoresTheAnswer) {
  registerNow();

  auto sent = requests("/devices");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].json["api_key"], kApiKey);
  EXPECT_FALSE(sent[0].json.contains("contact"));  // no contact and no ucid yet
  EXPECT_EQ(sent[0].json["device"], KelvaneDeviceDictionary::deviceDictionary());
  EXPECT_EQ(sent[0].body.find('\n'), std::string::npos);  // compact

  // The backend derives both identifiers from the device uuid, so the test recomputes the expected
  // values from the stored uuid instead of reading them from the answer.
  const std::string deviceId = kelvaneappstorage::sharedInstance().uuidString();
  const auto udid = tools::ReferenceBackend::udidFor(deviceId);
  const auto ucid = tools::ReferenceBackend::anonymousUcidFor(deviceId);
  auto& storage = kelvaneappstorage::sharedInstance();
  EXPECT_EQ(storage.udidString(), udid);
  EXPECT_EQ(storage.ucidString(), ucid);
  EXPECT_EQ(storage.contact_type(), std::optional<std::string>("anonymous"));
  EXPECT_EQ(kelvanecurrentcontact::sharedInstance().unique_contact_id(), ucid);
  EXPECT_EQ(client().udid(), udid);
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"didRegisterDevice"});
  EXPECT_EQ(detail::createQueueCount(), 1);
  EXPECT_TRUE(storage.should_sync_location());  // the backend enables "location" by default
  EXPECT_TRUE(KelvaneLocationController::sharedInstance().isUpdatingLocation());

  // The next registration carries the contact the backend gave.
  client().sendHeartBeat();
  // A heartbeat is another POST to /devices; it now carries the ucid stored from the first answer.
  settle();
  sent = requests("/devices");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json["contact"], (Dictionary{{"unique_contact_id", ucid}}));
  EXPECT_EQ(sent[1].json["device"]["heartbeat"], true);
  // The device object holds exactly 20 members, counting the heartbeat flag.
  EXPECT_EQ(sent[1].json["device"].size(), 20u);
}

// A secure storage that notes the threads it is used from.
class ThreadNotingSecureStorage : public FakeSecureStorage {
 public:
  // Each override records the calling thread before delegating, so every secure-storage access is
  // noted.
  SecureStatus find(const SecureItemQuery& q, Bytes* data) override {
    note();
    return FakeSecureStorage::find(q, data);
  }
  SecureStatus add(const SecureItemQuery& q, const Bytes& data) override {
    note();
    return FakeSecureStorage::add(q, data);
  }
  SecureStatus update(const SecureItemQuery& q, const Bytes& data) override {
    note();
    return FakeSecureStorage::update(q, data);
  }
  bool usedFrom(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    return std::find(threads_.begin(), threads_.end(), thread) != threads_.end();
  }
  // Clears the record so only accesses after this point count.
  void forget() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.clear();
  }

 private:
  void note() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex threadsMutex_;
  std::vector<std::thread::id> threads_;
};

struct RegistrationThreadTest : ApiTest {
  void SetUp() override {
    // The storage is placed on the environment before ApiTest::SetUp installs it, so the installed
    // platform uses this one.
    env.secureStorage = storage;
    ApiTest::SetUp();
  }
  std::shared_ptr<ThreadNotingSecureStorage> storage = std::make_shared<ThreadNotingSecureStorage>();
};

// The caller may be the app's UI thread: the first registration makes and keeps the device
// identifier (a secure-storage read and write, a disk sync) on the session's queue instead,
// and two registrations started at once send the one identifier that is kept.
TEST_F(RegistrationThreadTest, TheDeviceIdentifierIsMadeAndKeptOffTheCallersThread) {
  storage->forget();  // the client's creation read the stored identifiers
  const auto caller = std::this_thread::get_id();
  client().registerDevice();
  client().registerDevice();
  // Checked right after both calls return, before settle(), so only work already done on this
  // thread could appear here.
  EXPECT_FALSE(storage->usedFrom(caller)) << "the caller's thread used the secure storage";
  settle();
  auto sent = requests("/devices");
  // Both registrations were sent, and both carry the same identifier; 36 characters is the length
  // of a hyphenated UUID string.
  ASSERT_EQ(sent.size(), 2u);
  const Dictionary id = sent[0].json["device"]["device_identifier"];
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 36u);
  EXPECT_EQ(sent[1].json["device"]["device_identifier"], id);
  // Reads the kept value back through the query the storage class builds for its "uuidString" key
  // and compares it with what was sent.
  Bytes kept;
  ASSERT_EQ(storage->find(kelvaneappstorage::sharedInstance().getKeychainDictionaryForKey("uuidString"), &kept),
            platform::SecureStatus::Success);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), id.get<std::string>());
  EXPECT_EQ(sent[0].json["device"], KelvaneDeviceDictionary::deviceDictionary());
}

TEST_F(ApiTest, DescriptionEntriesWinOverExtraDeviceMembers) {
  // Extra members are merged into the device object, but a member the device description also has
  // keeps the description's value.
  client().registerDeviceForParams(Dictionary{{"platform", "android"}, {"extra", 1}}, nullptr, nullptr);
  settle();
  auto sent = requests("/devices");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["device"]["platform"], "ios");
  EXPECT_EQ(sent[0].json["device"]["extra"], 1);
}

TEST_F(ApiTest, FeaturesSwitchLocationReporting) {
  // With no features the first registration leaves location off; the second registration, with
  // "location" enabled, switches it on.
  backend.setFeatures({});
  registerNow();
  EXPECT_FALSE(kelvaneappstorage::sharedInstance().should_sync_location());
  EXPECT_FALSE(KelvaneLocationController::sharedInstance().isUpdatingLocation());

  backend.setFeatures({"inbox", "location"});
  registerNow();
  EXPECT_TRUE(kelvaneappstorage::sharedInstance().should_sync_location());
  EXPECT_TRUE(KelvaneLocationController::sharedInstance().isUpdatingLocation());
}

// Answers that the success test lets pass or refuses, and what each leaves behind.
TEST_F(ApiTest, OneAnswerRuleForEveryRequest) {
  // A JSON answer meets the success test first (refusals show their alert); beyond that only a
  // 2xx status with a JSON or empty body is an acceptance, anything else a failure that keeps
  // what depends on it.
  enum Outcome { Accepted, Refused, Failed };
  struct Case {
    const char* name;
    ScriptedResponse answer;
    Outcome outcome;
    std::optional<std::string> alert;  // the alert's message, when one is shown
  };
  // Sorting works case by case. A JSON code of 100 (number or text) is accepted, and so is JSON
  // without a code. Any other code is refused even on HTTP 500. A non-JSON page is a failure, and
  // so is a non-2xx status without a code.
  const std::vector<Case> cases = {
      {"code 100", ScriptedResponse::json({{"code", 100}}), Accepted, std::nullopt},
      {"no code", ScriptedResponse::json({{"message", "ok"}}), Accepted, std::nullopt},
      {"array", ScriptedResponse::json(Dictionary::array({1, 2})), Accepted, std::nullopt},
      {"empty body", ScriptedResponse::raw(""), Accepted, std::nullopt},
      {"code as text", ScriptedResponse::json({{"code", "100"}}), Accepted, std::nullopt},
      {"code 500", ScriptedResponse::json({{"code", 500}, {"error", "Server fault"}}), Refused, "Server fault"},
      {"code 400 without error", ScriptedResponse::json({{"code", 400}}), Refused, ""},
      {"code 500 on HTTP 500", ScriptedResponse::json({{"code", 500}, {"error", "Down"}}, 500), Refused, "Down"},
      {"captive portal page", ScriptedResponse::raw("<html>Sign in</html>", 200, "text/html"), Failed, std::nullopt},
      {"proxy 502 page", ScriptedResponse::raw("<html>Bad Gateway</html>", 502, "text/html"), Failed, std::nullopt},
      {"HTTP 500 with {}", ScriptedResponse::json(Dictionary::object(), 500), Failed, std::nullopt},
      {"HTTP 503, empty", ScriptedResponse::httpStatus(503), Failed, std::nullopt},
      {"HTTP 401, empty", ScriptedResponse::httpStatus(401), Failed, std::nullopt},
      {"HTTP 302 nowhere", ScriptedResponse::httpStatus(302), Failed, std::nullopt},
  };
  // The alert list grows across cases, so each refusal is expected to add exactly one alert to the
  // running count.
  std::size_t alerts = 0;
  for (const auto& c : cases) {
    backend.script("/devices", c.answer);
    std::atomic<int> successes{0}, failures{0};
    // Counters are atomic because the callbacks may run off the test thread.
    client().registerDeviceForParams(
        std::nullopt, [&](const Dictionary&) { ++successes; }, [&](const KLError&) { ++failures; });
    settle();
    EXPECT_EQ(successes, c.outcome == Accepted ? 1 : 0) << c.name;
    EXPECT_EQ(failures, c.outcome == Failed ? 1 : 0) << c.name;
    auto shown = env.alerts->shown();
    if (c.alert) {
      ASSERT_EQ(shown.size(), ++alerts) << c.name;
      EXPECT_EQ(shown.back().title, "Error");
      EXPECT_EQ(shown.back().message, *c.alert);
      EXPECT_EQ(shown.back().buttons, std::vector<std::string>{"Cancel"});
    } else {
      EXPECT_EQ(shown.size(), alerts) << c.name;
    }
    // No answer in the table switches the client off; only the 401 path does that.
    EXPECT_TRUE(client().isAuthorized()) << c.name;
    if (c.outcome == Failed) { EXPECT_TRUE(env.console->contains("Register Device Failure Response : ")) << c.name; }
  }
  EXPECT_FALSE(client().udid());  // no failed answer made the registration "succeed"
}

TEST_F(ApiTest, AnAnswerWithoutIdentifiersKeepsTheOnesStored) {
  registerNow();
  auto& storage = kelvaneappstorage::sharedInstance();
  const auto udid = storage.udidString();
  const auto ucid = storage.ucidString();
  // An empty body is accepted, but it carries no identifiers to overwrite the stored ones.
  backend.script("/devices", ScriptedResponse::raw(""));
  client().registerDevice();
  settle();
  EXPECT_EQ(storage.udidString(), udid);
  EXPECT_EQ(storage.ucidString(), ucid);
  EXPECT_EQ(client().udid(), udid);
  EXPECT_EQ(kelvanecurrentcontact::sharedInstance().unique_contact_id(), ucid);
}

TEST_F(ApiTest, Code401SwitchesTheClientOffForGood) {
  backend.setApiKey("another-key");  // the backend now refuses ours with 401
  client().registerDevice();
  settle();
  EXPECT_FALSE(client().isAuthorized());
  auto shown = env.alerts->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Invalid API key");
  EXPECT_TRUE(env.alerts->press(0));  // dismissing it does nothing more
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"didFailToRegisterDevice"});

  // With the key restored and the request log cleared, none of these calls reaches the backend,
  // and the delegate still holds only the first report.
  backend.setApiKey(kApiKey);
  backend.clearRequests();
  client().registerDevice();
  client().updateContact(Dictionary{{"first_name", "Ann"}}, nullptr, nullptr);
  client().updatePushToken("abcd");
  client().updateLocationWithLatitude("1", "2", "c", "d");
  client().attachTag(KelvaneTag("custom", "event"));
  settle();
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(delegate->reports().size(), 1u);
}

TEST_F(ApiTest, TransportFailureIsLoggedAndReportedToTheCallbackOrTheDelegate) {
  // A dropped connection is a transport failure. With a failure callback only the callback hears
  // of it; without one the delegate is told.
  backend.script("/devices", ScriptedResponse::drop());
  std::optional<KLError> seen;
  std::mutex m;
  client().registerDeviceForParams(std::nullopt, nullptr, [&](const KLError& e) {
    std::lock_guard<std::mutex> lock(m);
    seen = e;
  });
  settle();
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(seen);
  }
  EXPECT_TRUE(delegate->reports().empty());  // the callback took the delegate's place
  EXPECT_TRUE(env.console->contains("Register Device Failure Response : Error Domain="));

  backend.script("/devices", ScriptedResponse::drop());
  client().registerDevice();
  settle();
  auto reports = delegate->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "didFailToRegisterDevice");
  EXPECT_TRUE(reports[0].error);
}

TEST(HttpClientTrust, AServerWithoutATrustedCertificateIsATransportFailure) {
  // This backend has no fixture and is never added to env.trust, so the TLS handshake is expected
  // to fail.
  tools::ReferenceBackend stranger;  // its CA is not given to the SDK
  stranger.start();
  TestEnvironment env;
  env.writeConfig(stranger.baseUrl(), "test-api-key");
  env.install();
  std::optional<KLError> error;
  std::mutex m;
  KelvaneHttpClient::sharedHTTPClient().registerDeviceForParams(std::nullopt, nullptr, [&](const KLError& e) {
    std::lock_guard<std::mutex> lock(m);
    error = e;
  });
  // There is no fixture here, hence no settle(); waiting for HTTP idle is enough for the callback
  // to have run.
  ASSERT_TRUE(waitForHttpIdle());
  std::lock_guard<std::mutex> lock(m);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("certificate"), std::string::npos) << error->message;
  EXPECT_FALSE(kelvaneappstorage::sharedInstance().udidString());
}

TEST_F(ApiTest, PushTokenWaitsForAnIdentityThenGoesOnce) {
  // No udid is known yet, so the token first triggers one registration and is then sent with the
  // udid from its answer.
  client().updatePushToken("00aaff");
  settle();
  auto devices = requests("/devices");
  auto tokens = requests("/devices/push_token");
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(tokens.size(), 1u);
  const auto udid = kelvaneappstorage::sharedInstance().udidString();
  EXPECT_EQ(tokens[0].json["unique_device_id"], *udid);
  EXPECT_EQ(tokens[0].json["push_token"], "00aaff");
  EXPECT_EQ(kelvaneappstorage::sharedInstance().pushTokenString(), std::optional<std::string>("00aaff"));
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didUpdatePushToken"}));

  // With an identity known it goes at once, and the permission is used up each time.
  client().updatePushToken("0bb0");
  settle();
  // The identity is now known, so no new registration is sent.
  EXPECT_EQ(requests("/devices").size(), 1u);
  EXPECT_EQ(requests("/devices/push_token").size(), 2u);
}

TEST_F(ApiTest, PushTokenRegistrationFailureReachesTheDelegate) {
  // Registration fails, so the token is never sent, the failure is reported under the push-token
  // callback, and nothing is stored.
  backend.script("/devices", ScriptedResponse::drop());
  client().updatePushToken("00aaff");
  settle();
  EXPECT_TRUE(requests("/devices/push_token").empty());
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"didFailToUpdatePushToken"}));
  EXPECT_FALSE(kelvaneappstorage::sharedInstance().pushTokenString());
}

TEST_F(ApiTest, LocationFeatureNotEnabledSwitchesReportingOff) {
  registerNow();
  ASSERT_TRUE(KelvaneLocationController::sharedInstance().isUpdatingLocation());
  // The location request still succeeds, but the backend now lists no features, so the client
  // switches reporting off.
  backend.setFeatures({});
  client().updateLocationWithLatitude("52.37", "4.89", "Amsterdam", "NL");
  settle();
  auto sent = requests("/devices/location");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json, (Dictionary{{"api_key", kApiKey},
                                      {"unique_device_id", *client().udid()},
                                      {"location_latitude", "52.37"},
                                      {"location_longitude", "4.89"},
                                      {"location_city", "Amsterdam"},
                                      {"location_country", "NL"}}));
  EXPECT_FALSE(kelvaneappstorage::sharedInstance().should_sync_location());
  EXPECT_FALSE(KelvaneLocationController::sharedInstance().isUpdatingLocation());
  EXPECT_EQ(delegate->names().back(), "didUpdateLocation");  // no "code": a success
}

TEST_F(ApiTest, ContactUpdateMergesDetailsIntoTheCurrentContact) {
  // The first call has a success callback, which takes the delegate's place. Only the second,
  // callback-less call reaches the delegate. That call's own unique_contact_id replaces the stored
  // one.
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string("C-123456"));
  std::atomic<bool> ok{false};
  client().updateContact(
      Dictionary{{"first_name", "Ann"}}, [&](const Dictionary&) { ok = true; }, nullptr);
  settle();
  client().updateContact(Dictionary{{"unique_contact_id", "other"}}, nullptr, nullptr);
  settle();
  auto sent = requests("/contacts");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].json["contact"], (Dictionary{{"unique_contact_id", "C-123456"}, {"first_name", "Ann"}}));
  EXPECT_EQ(sent[1].json["contact"], (Dictionary{{"unique_contact_id", "other"}}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"didUpdateContact"});
}

TEST_F(ApiTest, ContactUpdateWithoutAnyContactIsSentWithoutOne) {
  // There is no registration and no stored contact, so the body is exactly the API key; the
  // details are left out along with the contact.
  client().updateContact(Dictionary{{"first_name", "Ann"}}, nullptr, nullptr);
  settle();
  auto sent = requests("/contacts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json, (Dictionary{{"api_key", kApiKey}}));
}

TEST_F(ApiTest, ConcurrentCallsFromManyThreads) {
  // With 4 threads times 10 iterations, 40 contact updates and 40 token updates are expected.
  // Heartbeats go to /devices and are not counted.
  registerNow();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        client().updateContact(Dictionary{{"n", i}}, nullptr, nullptr);
        client().sendHeartBeat();
        client().updatePushToken("tok" + std::to_string(t * 100 + i));
      }
    });
  for (auto& th : threads) th.join();
  settle();
  EXPECT_EQ(requests("/contacts").size(), 40u);
  EXPECT_EQ(requests("/devices/push_token").size(), 40u);
  EXPECT_TRUE(client().isAuthorized());
}

TEST_F(ApiTest, TransportFailuresAreLoggedAndReportedPerOperation) {
  registerNow();
  struct Case {
    const char* log;
    const char* report;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"Update Contact Failure Response : ", "didFailToUpdateContact",
       [&] { client().updateContact(Dictionary{{"first_name", "Ann"}}, nullptr, nullptr); }},
      {"Update Push Token Failure Response : ", "didFailToUpdatePushToken", [&] { client().updatePushToken("beef"); }},
      {"Update Location Failure Response : ", "didFailToUpdateLocation",
       [&] { client().updateLocationWithLatitude("1.0", "2.0", "", ""); }},
      {"Sync Tags Deleted Failure Response : ", "didFailToSyncRemovedTags",
       [&] {
         client().addRemovedTagToQueue(KelvaneTag("custom", "gone-tag"));
         client().syncRemovedTags();
       }},
      {"Remove Tag Failure Response : ", "didFailToRemoveTag", [&] { client().removeTag(KelvaneTag("custom", "x-tag")); }},
  };
  for (const auto& c : cases) {
    // All endpoints answer 503 for this case only; backend.reset() clears the script before the
    // next case.
    for (const char* path : {"/contacts", "/devices/push_token", "/devices/location", "/contact_tags"})
      backend.script(path, ScriptedResponse::httpStatus(503));
    c.call();
    settle();
    EXPECT_TRUE(env.console->contains(std::string(c.log) + "Error Domain=KelvaneHTTPErrorDomain Code=503")) << c.log;
    auto reports = delegate->reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().method, c.report);
    EXPECT_TRUE(reports.back().error) << c.report;
    backend.reset();
  }
  // A failed removal or batch keeps its rows for a later sync.
  EXPECT_EQ(KelvaneStoreController::sharedInstance().getTags().size(), 2u);
}

TEST_F(ApiTest, AFailedPushTokenIsSentAgainNextTime) {
  registerNow();
  // A dropped connection and a refused answer both leave the stored token unset. The third attempt
  // is accepted, so three requests reach the endpoint in all.
  for (auto answer : {ScriptedResponse::drop(), ScriptedResponse::json({{"code", 500}, {"error", "later"}})}) {
    backend.script("/devices/push_token", answer);
    client().updatePushToken("cafe");
    settle();
    EXPECT_FALSE(kelvaneappstorage::sharedInstance().pushTokenString());  // the earlier value: none
  }
  client().updatePushToken("cafe");
  settle();
  EXPECT_EQ(kelvaneappstorage::sharedInstance().pushTokenString(), std::optional<std::string>("cafe"));
  EXPECT_EQ(requests("/devices/push_token").size(), 3u);
}

TEST_F(ApiTest, RedirectsAreFollowedOverHttpsKeepingTheMethod) {
  // A 301 to the same HTTPS path gives two recorded requests; the second is still a POST with its
  // body.
  backend.script("/devices", ScriptedResponse::redirect(301, backend.baseUrl() + "devices"));
  client().registerDevice();
  settle();
  auto seen = requests("/devices");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].json["api_key"], kApiKey);
  EXPECT_TRUE(client().udid());

  // A redirect to plain HTTP is not followed: a transport failure.
  std::string plain = backend.baseUrl();
  // Swaps the leading "https" for "http", keeping the rest of the URL.
  plain.replace(0, 5, "http");
  backend.script("/devices", ScriptedResponse::redirect(302, plain + "devices"));
  std::atomic<int> failures{0};
  client().registerDeviceForParams(std::nullopt, nullptr, [&](const KLError&) { ++failures; });
  settle();
  EXPECT_EQ(failures, 1);
  // The plain-HTTP target is never requested, so only the one redirecting request is added: 2 + 1
  // = 3.
  EXPECT_EQ(requests("/devices").size(), 3u);
}

TEST_F(ApiTest, AnOversizedAnswerIsATransportFailure) {
  // Sends a string of 9 MiB (9 << 20 = 9437184 bytes) inside a JSON body; the test expects the
  // failure message to say the body was "larger than" something.
  backend.script("/devices", ScriptedResponse::raw("{\"x\":\"" + std::string(9u << 20, 'a') + "\"}", 200,
                                                   "application/json"));
  std::optional<KLError> error;
  std::mutex m;
  client().registerDeviceForParams(std::nullopt, nullptr, [&](const KLError& e) {
    std::lock_guard<std::mutex> lock(m);
    error = e;
  });
  settle();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("larger than"), std::string::npos);
  EXPECT_FALSE(client().udid());
}

namespace {
// Records the report first, then throws, so the count proves the delegate was still called each
// time.
class ThrowingDelegate : public RecordingDelegate {
 public:
  void didRegisterDevice(KelvaneHttpClient& c, const Dictionary& r) override {
    RecordingDelegate::didRegisterDevice(c, r);
    throw std::runtime_error("host bug");
  }
};
}  // namespace

TEST_F(ApiTest, AThrowingDelegateIsContainedAndTheClientCarriesOn) {
  auto thrower = std::make_shared<ThrowingDelegate>();
  client().setDelegate(thrower);
  client().registerDevice();
  settle();  // idle again: the session's bookkeeping survived the exception
  EXPECT_TRUE(env.console->contains("threw an exception: host bug"));
  client().registerDevice();
  settle();
  // Both registrations reached the delegate, so the first exception did not detach it.
  EXPECT_EQ(thrower->names().size(), 2u);
  // A main-thread task that throws does not stop the loop either.
  std::atomic<bool> after{false};
  // The first task throws; the second must still run within the same pump.
  env.mainThread->post([] { throw std::logic_error("task bug"); });
  env.mainThread->post([&] { after = true; });
  env.pumpMain();
  EXPECT_TRUE(after);
}

TEST(HttpClientScheme, APlainHttpServerUrlIsRefused) {
  tools::ReferenceBackend backend;
  backend.start();
  TestEnvironment env;
  std::string plain = backend.baseUrl();
  // Swaps the leading "https" for "http" before writing the config, so the SDK is given a
  // plain-HTTP server URL.
  plain.replace(0, 5, "http");
  env.writeConfig(plain, "test-api-key");
  env.trust->add(backend.caCertPath());
  env.install();
  std::atomic<int> failures{0};
  KelvaneHttpClient::sharedHTTPClient().registerDeviceForParams(std::nullopt, nullptr,
                                                                [&](const KLError&) { ++failures; });
  ASSERT_TRUE(waitForHttpIdle());
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(backend.requests().empty());  // the API key never left in clear text
  EXPECT_TRUE(env.console->contains("refused: the SDK talks to its backend over https:// only"));
}

TEST(HttpClientConfig, AMissingConfigurationFileIsNamedInTheLog) {
  TestEnvironment env;  // no KelvaneConfig.plist written
  env.install();
  // Reading the API key forces the config to be loaded, which logs the missing file with the
  // bundle directory searched.
  KelvaneHttpClient::sharedHTTPClient().apiKeyString();
  EXPECT_TRUE(env.console->contains("KelvaneConfig.plist is missing (looked for in " + env.bundleDir.string()));
}
