/*
 * Exercises the SDK's public facade, KelvaneSDK::sharedInstance(), over the ApiTest fixture's
 * scripted backend and fake platform. Each test calls facade methods and lets the queued work
 * finish through settle. It then checks what came out: the requests the backend recorded, the tags
 * queued in KelvaneStoreController, the stored identities, the deferred "popup" entry in user
 * defaults, or the view controller presented on a fake window. FacadeTest creates the facade in
 * its SetUp. FacadeStartTest leaves creation to its one test, so that the host can answer remote
 * registration from inside that creation.
 */
#include <atomic>
#include <future>

#include "api/ApiFixture.h"
#include "core/Identity.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/sys/ui/Window.h"
#include "messaging/MessagingInternal.h"
#include "sdk/Handoffs.h"
#include "store/KelvaneStoreController.h"

using namespace kelvane;
using namespace kelvane::test;
using tools::ScriptedResponse;
using namespace std::chrono_literals;

// The facade is taken in SetUp, after ApiTest::SetUp has built the environment, so its creation
// runs before each test's body; the creation test reads only what that creation did.
class FacadeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    sdk = &KelvaneSDK::sharedInstance();
  }
  // One queued tag flattened for comparison; value stays null unless the stored value is a double
  // or an int64, so a tag without a number compares equal to nullptr in the expected table.
  struct Row {
    std::string category, name, operation;
    Dictionary value;
    bool operator==(const Row& o) const {
      return category == o.category && name == o.name && operation == o.operation && value == o.value;
    }
  };
  // Reads every tag row from the shared store; a missing string field becomes "?", so it fails the
  // comparison instead of throwing.
  std::vector<Row> queued() {
    std::vector<Row> out;
    for (auto& r : KelvaneStoreController::sharedInstance().getTags()) {
      Dictionary v;
      auto raw = r.valueForKey("value");
      if (auto d = std::get_if<double>(&raw)) v = *d;
      if (auto i = std::get_if<std::int64_t>(&raw)) v = *i;
      out.push_back({r.stringForKey("category").value_or("?"), r.stringForKey("name").value_or("?"),
                     r.stringForKey("operation").value_or("?"), v});
    }
    return out;
  }
  KelvaneSDK* sdk = nullptr;
};

TEST_F(FacadeTest, CreationAsksForPermissionAndRemoteNotifications) {
  // Nothing in the test calls the facade: the settings request and the single remote registration
  // come from its creation in SetUp.
  EXPECT_EQ(env.application->settingsTypes, 7);
  EXPECT_EQ(env.application->remoteRegistrations, 1);
}

TEST_F(FacadeTest, InitializeWithCompletionDeliversTheNewIdentifiers) {
  std::atomic<bool> called{false};
  Dictionary got;
  std::optional<std::string> storedInside;
  sdk->initializeSDKWithCompletionBlock([&](bool ok, const Dictionary& ids) {
    EXPECT_TRUE(ok);
    got = ids;
    storedInside = sdk->getUniqueDeviceId();  // already stored when the completion runs
    called = true;
  });
  settle();
  ASSERT_TRUE(called);
  // The expected identifiers are derived from this device's stored uuid by the reference backend's
  // own functions, not written out.
  const auto device = kelvaneappstorage::sharedInstance().uuidString();
  EXPECT_EQ(got, (Dictionary{{"unique_device_id", tools::ReferenceBackend::udidFor(device)},
                             {"unique_contact_id", tools::ReferenceBackend::anonymousUcidFor(device)}}));
  EXPECT_EQ(storedInside, tools::ReferenceBackend::udidFor(device));
}

TEST_F(FacadeTest, InitializeWithCompletionOnFailures) {
  std::atomic<int> calls{0};
  std::atomic<bool> lastOk{true};
  auto completion = [&](bool ok, const Dictionary& ids) {
    lastOk = ok;
    EXPECT_TRUE(ids.is_null());
    ++calls;
  };
  // A dropped connection still runs the completion, once, with false and null identifiers; the
  // refused answer below leaves the count at 1.
  backend.script("/devices", ScriptedResponse::drop());
  sdk->initializeSDKWithCompletionBlock(completion);
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(lastOk);

  backend.script("/devices", ScriptedResponse::json({{"code", 500}, {"error", "no"}}));
  sdk->initializeSDKWithCompletionBlock(completion);  // refused by the backend: no call
  settle();
  EXPECT_EQ(calls, 1);
}

// Lengths 5, 0, absent and 129 are all refused without a request; the 6-character id below is
// accepted, so accepted lengths lie above 5 and below 129.
TEST_F(FacadeTest, RegisterContactChecksTheLength) {
  sdk->registerContact(std::string("12345"));
  sdk->registerContact(std::string(""));
  sdk->registerContact(std::nullopt);
  sdk->registerContact(std::string(129, 'c'));
  settle();
  EXPECT_TRUE(requests("/devices").empty());
  EXPECT_FALSE(sdk->getCurrentContact());

  sdk->registerContact(std::string("123456"));
  // The current contact changes at once, before settle; the request and the stored contact_type
  // "known" follow only after it.
  EXPECT_EQ(sdk->getCurrentContact()->unique_contact_id(), std::optional<std::string>("123456"));
  settle();
  auto sent = requests("/devices");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["contact"]["unique_contact_id"], "123456");
  EXPECT_EQ(kelvaneappstorage::sharedInstance().contact_type(), std::optional<std::string>("known"));
}

TEST_F(FacadeTest, UnregisterContactStoresTheEmptyIdAndRegistersAgain) {
  sdk->registerContact(std::string("customer-1"));
  settle();
  sdk->unregisterContact();
  // Until the answer arrives, the id falls back to the backend's first contact id.
  EXPECT_EQ(sdk->getCurrentContact()->unique_contact_id(), std::optional<std::string>(""));
  settle();
  // The unregistration goes out as a second /devices request whose contact id is the empty string.
  EXPECT_EQ(requests("/devices").size(), 2u);
  EXPECT_EQ(requests("/devices")[1].json["contact"]["unique_contact_id"], "");
}

// Bytes are sent as lowercase hex with leading zeros kept, {0x00, 0xab, 0x10, 0xff} giving
// "00ab10ff"; the same token again sends nothing, and {0x01} differs, so it makes the second
// request.
TEST_F(FacadeTest, DeviceTokenIsSentAsHexOnlyWhenItChanged) {
  registerNow();
  sdk->setDeviceToken({0x00, 0xab, 0x10, 0xff});
  settle();
  sdk->setDeviceToken({0x00, 0xab, 0x10, 0xff});
  settle();
  auto sent = requests("/devices/push_token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["push_token"], "00ab10ff");
  sdk->setDeviceToken({0x01});
  settle();
  EXPECT_EQ(requests("/devices/push_token").size(), 2u);
}

TEST_F(FacadeTest, ContactDetailsSendTheGivenProfileOnly) {
  registerNow();
  KLContact a, b;
  a.setFirstName("Ann");
  b.setEmailAddress("bob@example.com");
  sdk->updateContactDetails(b);
  sdk->updateContactDetails(KLContact());  // a profile with nothing set: the contact's id alone
  settle();
  auto sent = requests("/contacts");
  ASSERT_EQ(sent.size(), 2u);
  const auto id = *sdk->getUniqueContactId();
  // Only the fields set on the profile passed in go out, each with the contact's id; b's email
  // appears, and no other field does.
  EXPECT_EQ(sent[0].json["contact"], (Dictionary{{"unique_contact_id", id}, {"email_address", "bob@example.com"}}));
  EXPECT_EQ(sent[1].json["contact"], (Dictionary{{"unique_contact_id", id}}));
}

TEST_F(FacadeTest, TagOperationsQueueTheirTags) {
  registerNow();
  sdk->setOptInNotification(true);
  sdk->setOptInNotification(false);
  sdk->setOptInLocation(true);
  EXPECT_TRUE(sdk->setOptIn(true, std::string("newsletter")));
  sdk->setConnectWithFacebook(true);
  sdk->setConnectWithGoogle(false);
  sdk->setConnectWithTwitter(true);
  EXPECT_TRUE(sdk->setConnectWith(false, std::string("Mastodon")));
  EXPECT_TRUE(sdk->addEvent(std::string("purchase")));
  EXPECT_TRUE(sdk->addEvent(std::string("purchase"), 19.5));
  EXPECT_TRUE(sdk->removeEvent(std::string("purchase")));
  EXPECT_TRUE(sdk->addCategory(std::string("shoes")));
  EXPECT_TRUE(sdk->removeCategory(std::string("shoes")));
  EXPECT_TRUE(sdk->addViewItem(std::string("sku-1")));
  EXPECT_TRUE(sdk->addLikeItem(std::string("sku-2")));
  EXPECT_TRUE(sdk->removeLikeItem(std::string("sku-2")));
  EXPECT_TRUE(sdk->addSearchItem(std::string("red shoes")));
  // Refused names queue nothing.
  EXPECT_FALSE(sdk->addEvent(std::string("ab")));
  EXPECT_FALSE(sdk->addEvent(std::string(" abc")));
  EXPECT_FALSE(sdk->setOptIn(true, std::string("a.b.c")));
  EXPECT_FALSE(sdk->setConnectWith(true, std::string(" x")));
  EXPECT_FALSE(sdk->addSearchItem(std::nullopt));

  // Boolean setters map true to add and false to delete; the fixed setters use the names Push,
  // Location, Facebook, Google and Twitter, and addEvent with a number stores it as the value
  // 19.5.
  const std::vector<Row> expected = {
      {"opt_in", "Push", "add", nullptr},
      {"opt_in", "Push", "delete", nullptr},
      {"opt_in", "Location", "add", nullptr},
      {"opt_in", "newsletter", "add", nullptr},
      {"social_connect", "Facebook", "add", nullptr},
      {"social_connect", "Google", "delete", nullptr},
      {"social_connect", "Twitter", "add", nullptr},
      {"social_connect", "Mastodon", "delete", nullptr},
      {"custom", "purchase", "add", nullptr},
      {"custom", "purchase", "add", 19.5},
      {"custom", "purchase", "delete", nullptr},
      {"category", "shoes", "add", nullptr},
      {"category", "shoes", "delete", nullptr},
      {"view_item", "sku-1", "add", nullptr},
      {"like_item", "sku-2", "add", nullptr},
      {"like_item", "sku-2", "delete", nullptr},
      {"search", "red shoes", "add", nullptr},
  };
  auto rows = queued();
  // All 17 expected rows are distinct, so an equal size plus finding each one proves the rows are
  // exactly these, in any order.
  ASSERT_EQ(rows.size(), expected.size());
  // Tags queued within one clock tick share a time, so compare as multisets.
  for (auto& e : expected) EXPECT_NE(std::find(rows.begin(), rows.end(), e), rows.end()) << e.category << "/" << e.name;
}

// Accepting the social name and queueing its tag are separate checks: both calls return true, yet
// nothing is queued and the console logs the refusal.
TEST_F(FacadeTest, ASocialNameTheTagRuleRefusesIsAcceptedButNotQueued) {
  registerNow();
  EXPECT_TRUE(sdk->setConnectWith(true, std::string("X")));  // valid social name, too short for a tag
  EXPECT_TRUE(sdk->setConnectWith(true, std::string("Bluesky ")));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(env.console->contains("Tag name refused"));
}

// The tag is stored locally before any identity exists; syncTags sends nothing until initializeSDK
// provides both identifiers, then the accepted tag carries the contact id and the store is left
// empty.
TEST_F(FacadeTest, TagsBeforeAnyIdentityWaitForBothIdentifiers) {
  EXPECT_TRUE(sdk->addEvent(std::string("early event")));
  ASSERT_EQ(queued().size(), 1u);
  KelvaneHttpClient::sharedHTTPClient().syncTags();
  settle();
  EXPECT_TRUE(requests("/contact_tags").empty());  // no identifiers yet: nothing goes out
  sdk->initializeSDK();
  settle();
  KelvaneHttpClient::sharedHTTPClient().syncTags();
  settle();
  auto accepted = backend.acceptedTags();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].tag["name"], "early event");
  EXPECT_EQ(accepted[0].tag["unique_contact_id"], *KelvaneHttpClient::sharedHTTPClient().ucid());
  EXPECT_TRUE(queued().empty());
}

TEST_F(FacadeTest, PopupsAreShownInTheForegroundAndDeferredInTheBackground) {
  auto window = std::make_shared<platform::Window>(ui::Rect{0, 0, 375, 667});
  auto root = std::make_shared<platform::ViewController>();
  window->setRootViewController(root);
  env.windows->setWindows({window}, window);
  const Dictionary first = {{"id", 1}, {"message_type", "popup"}};
  const Dictionary second = {{"id", 2}, {"message_type", "popup"}};
  // In the background both payloads are kept under the single key "popup", the second overwriting
  // the first as its dump, and nothing is presented.
  env.application->setState(platform::ApplicationState::Background);
  sdk->showPopupViewControllerWithPayload(first);
  sdk->showPopupViewControllerWithPayload(second);
  env.background->drain();
  EXPECT_EQ(env.userDefaults->objectForKey("popup"), Dictionary(second.dump()));
  EXPECT_GE(env.userDefaults->synchronizeCount(), 2);
  env.pumpMain();
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // Inactive counts as foreground here: the payload is presented at once, and the popup manager's
  // current card is the one on the root.
  env.application->setState(platform::ApplicationState::Inactive);
  sdk->showPopupViewControllerWithPayload(first);
  env.background->drain();
  EXPECT_TRUE(env.pumpUntil([&] { return root->presentedViewController() != nullptr; }));
  auto card = KelvanePopupManager::sharedManager().currentPopupViewController();
  ASSERT_TRUE(card);
  EXPECT_EQ(card, root->presentedViewController());
  EXPECT_EQ(card->payload(), first);
}

// A popup message the queue hands the facade goes the way of the host's own popups: in the
// background it waits in the one deferred entry ("popup"), and shows with the next screen.
TEST_F(FacadeTest, APopupMessageFromTheQueueInTheBackgroundWaitsInTheDeferredEntry) {
  auto window = std::make_shared<platform::Window>(ui::Rect{0, 0, 375, 667});
  auto root = std::make_shared<platform::ViewController>();
  window->setRootViewController(root);
  env.windows->setWindows({window}, window);
  const Dictionary early = {{"id", "early-1"},         {"message_type", "popup"},       {"trigger_type", nullptr},
                            {"contact_id", nullptr},    {"action_tap_perform", "open_app"},
                            {"action_tap_url", nullptr}, {"content_title", "Early"},      {"content_text", "Early"}};
  env.application->setState(platform::ApplicationState::Background);
  // takeQueueMessage reports Done even when the message is only deferred, not shown.
  EXPECT_EQ(detail::takeQueueMessage(detail::readMessage(early)), detail::SinkResult::Done);
  env.background->drain();
  env.pumpMain();
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(env.userDefaults->objectForKey("popup"), Dictionary(early.dump()));
  EXPECT_FALSE(env.userDefaults->objectForKey("heldPopup"));  // no second place

  // In the Active state the same message is presented straight away, and the card carries its id.
  env.application->setState(platform::ApplicationState::Active);
  EXPECT_EQ(detail::takeQueueMessage(detail::readMessage(early)), detail::SinkResult::Done);
  env.background->drain();
  EXPECT_TRUE(env.pumpUntil([&] { return root->presentedViewController() != nullptr; }));
  auto card = KelvanePopupManager::sharedManager().currentPopupViewController();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->payload()["id"], "early-1");
}

// The first payload alone would be deferred; the second's title is not valid UTF-8 and cannot be
// dumped, and the test expects no "popup" entry at all rather than the first payload left in it.
TEST_F(FacadeTest, AnUnserialisablePayloadLeavesNoDeferredPopup) {
  env.application->setState(platform::ApplicationState::Background);
  sdk->showPopupViewControllerWithPayload(Dictionary{{"id", 1}});
  sdk->showPopupViewControllerWithPayload(Dictionary{{"content_title", std::string("\xff\xfe bad utf-8")}});
  env.background->drain();
  EXPECT_FALSE(env.userDefaults->objectForKey("popup"));
}

TEST_F(FacadeTest, InboxScreenIsANavigationControllerAroundTheList) {
  auto inbox = sdk->getAppInbox();
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->kind(), platform::ViewController::Kind::Navigation);
  ASSERT_TRUE(inbox->visibleViewController());
}

// Unregistering and registering another contact each discard the stored profile: an empty update
// afterwards sends neither the name nor the email, while the first /contacts request did carry
// Ann.
TEST_F(FacadeTest, OneContactsProfileNeverGoesOutUnderTheNext) {
  sdk->registerContact(std::string("customer-1"));
  settle();
  KLContact details;
  details.setFirstName("Ann");
  details.setEmailAddress("ann@example.com");
  sdk->updateContactDetails(details);
  settle();
  for (auto change : std::vector<std::function<void()>>{[&] { sdk->unregisterContact(); },
                                                         [&] { sdk->registerContact(std::string("customer-2")); }}) {
    change();
    settle();
    sdk->updateContactDetails(KLContact());
    settle();
    auto sent = requests("/contacts").back().json["contact"];
    EXPECT_FALSE(sent.contains("first_name"));
    EXPECT_FALSE(sent.contains("email_address"));
  }
  EXPECT_EQ(requests("/contacts").front().json["contact"]["first_name"], "Ann");
}

// An empty answer body carries no identifiers, so the completion falls back to the udid and ucid
// the HTTP client already holds.
TEST_F(FacadeTest, CompletionReportsTheIdentifiersHeldWhenTheAnswerLacksThem) {
  registerNow();
  backend.script("/devices", ScriptedResponse::raw(""));
  Dictionary got;
  sdk->initializeSDKWithCompletionBlock([&](bool, const Dictionary& ids) { got = ids; });
  settle();
  EXPECT_EQ(got["unique_device_id"], *KelvaneHttpClient::sharedHTTPClient().udid());
  EXPECT_EQ(got["unique_contact_id"], *KelvaneHttpClient::sharedHTTPClient().ucid());
}

// The explicit length 12 keeps the embedded NUL in the first id; the second holds the byte 0xe9
// followed by '-', which is not valid UTF-8; both are refused with nothing sent.
TEST_F(FacadeTest, ContactIdsThatWouldReachTheBackendChangedAreRefused) {
  for (const std::string& id : {std::string("cust\0omer-42", 12), std::string("caf\xe9-customer")}) {
    sdk->registerContact(id);
    settle();
  }
  EXPECT_TRUE(requests("/devices").empty());
  EXPECT_FALSE(sdk->getCurrentContact());
  EXPECT_TRUE(env.console->contains("Contact id refused"));
}

class FacadeStartTest : public ApiTest {};

TEST_F(FacadeStartTest, AHostThatAnswersRegistrationAtOnceDoesNotDeadlock) {
  // The host's registration hands over the token from inside the call, as some push
  // services do; the facade must already be reachable then.
  env.application->onRemoteRegistration = [] { KelvaneSDK::sharedInstance().setDeviceToken({0xbe, 0xef}); };
  // The facade is created on another thread so that a deadlock shows up as a timeout; std::_Exit
  // ends the process at once, because leaving scope would destroy the std::async future, which
  // waits for the hung task.
  auto started = std::async(std::launch::async, [] { return &KelvaneSDK::sharedInstance(); });
  if (started.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the facade's creation hangs";
    std::_Exit(1);
  }
  EXPECT_EQ(env.application->remoteRegistrations, 1);
  settle();
  // The token handed over during creation is sent once, {0xbe, 0xef} as "beef".
  auto sent = requests("/devices/push_token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["push_token"], "beef");
}
