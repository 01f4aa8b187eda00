// The popup manager: one card at a time, dialog alerts and the top-most screen.

#include <gtest/gtest.h>

#include "popup/PopupTestSupport.h"

using namespace kelvane;
using namespace kelvane::ui;
using kelvane::test::cardPayload;
using kelvane::test::UiFixture;

namespace {
// Every test shares the single manager from sharedManager(). completions stores, in call order,
// the card handed to each callback made by record(), so a test can both count the calls and
// compare them with the card on screen.
struct ManagerTest : UiFixture {
  KelvanePopupManager& manager = KelvanePopupManager::sharedManager();
  std::vector<std::shared_ptr<KelvanePopupViewController>> completions;
  // The callback fails the test on any error, so it only suits presentations that should succeed.
  // The timeout case below passes its own lambda instead.
  KelvanePopupManager::Completion record() {
    return [this](std::shared_ptr<KelvanePopupViewController> c, std::optional<KLError> e) {
      EXPECT_FALSE(e);
      completions.push_back(c);
    };
  }
  // Setting appearance.popup_size to "dialog" makes the manager show an alert instead of a card,
  // as the last test checks.
  Dictionary dialog(int buttons) {
    auto p = cardPayload("more_text", buttons);
    p["appearance"]["popup_size"] = "dialog";
    return p;
  }
};
}  // namespace

TEST_F(ManagerTest, OneCardAtATimeTheSameOneKeptAnotherReplacingIt) {
  const auto a = cardPayload("more_text", 1, "a"), b = cardPayload("more_text", 1, "b");
  manager.presentPushCardForRemoteNotificationPayload(a, nullptr, record());
  auto first = manager.currentPopupViewController();
  ASSERT_TRUE(first);
  EXPECT_EQ(root->presentedViewController(), first);
  EXPECT_TRUE(first->isBeingPresented());
  // The completion of an animated presentation arrives only once the 300 ms have run, which is why
  // its count is checked after advancing.
  advance(300);  // the first card comes animated
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0], first);

  // Dictionary(a) is a distinct object equal to a, so the manager is tested on equal content
  // rather than on the same object.
  manager.presentPushCardForRemoteNotificationPayload(Dictionary(a), nullptr, record());  // equal payload
  EXPECT_EQ(completions.size(), 2u);  // at once, with the card on screen
  EXPECT_EQ(completions[1], first);
  EXPECT_EQ(manager.currentPopupViewController(), first);

  manager.presentPushCardForRemoteNotificationPayload(b, nullptr, record());
  auto second = manager.currentPopupViewController();
  EXPECT_NE(second, first);
  // The old card goes without waiting, and the new one is already the root's presented screen
  // before the clock moves.
  EXPECT_EQ(first->presentingViewController(), nullptr);  // dismissed at once
  EXPECT_EQ(root->presentedViewController(), second);
  advance(0);  // a replacement comes without animation
  EXPECT_EQ(completions.back(), second);

  // Closed by the user, the card leaves the manager by itself; shown again, it animates.
  sendTap(*window, second->dismissButton()->convertPointToView({8, 8}, window.get()));
  // 300 ms let the dismissal animation that the tap started run to its end.
  advance(300);
  // The test drops its own references so that the manager's empty answer below does not depend on
  // anything the test still holds.
  first.reset();
  second.reset();
  completions.clear();
  EXPECT_EQ(manager.currentPopupViewController(), nullptr);
  manager.presentPushCardForRemoteNotificationPayload(b, nullptr, record());
  // A zero step gives no completion, but a full 300 ms does: with no card current, the card is
  // presented with animation again.
  advance(0);
  EXPECT_TRUE(completions.empty());
  advance(300);
  EXPECT_EQ(completions.size(), 1u);
}

// A card that comes while the one before is closing waits for the closing to end, then shows.
TEST_F(ManagerTest, ACardArrivingWhileTheLastOneClosesShowsOnceItHasGone) {
  // The card comes back both under a new id and under the closing card's own id, and it must be
  // shown in both cases.
  for (const char* next : {"b", "a"}) {  // another message, or the closing one again
    SCOPED_TRACE(next);
    completions.clear();
    manager.presentPushCardForRemoteNotificationPayload(cardPayload("more_text", 1, "a"), nullptr, record());
    advance(300);
    auto closing = manager.currentPopupViewController();
    ASSERT_TRUE(closing);
    sendTap(*window, closing->dismissButton()->convertPointToView({8, 8}, window.get()));
    // The dismissal is 100 ms in and still running when the next card arrives.
    advance(100);
    ASSERT_TRUE(closing->isBeingDismissed());

    manager.presentPushCardForRemoteNotificationPayload(cardPayload("more_text", 1, next), nullptr, record());
    // Ten steps of 100 ms leave time for the dismissal to end and for the new card to animate in.
    for (int i = 0; i < 10; ++i) advance(100);
    auto shown = manager.currentPopupViewController();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown, closing);
    EXPECT_EQ(closing->presentingViewController(), nullptr);
    EXPECT_EQ(root->presentedViewController(), shown);
    EXPECT_EQ(shown->payload()["id"], next);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1], shown);

    // The card is closed without animation so the next pass starts with nothing presented.
    shown->dismissViewControllerAnimated(false);
    advance(0);
  }

  // A closing that never ends is waited for a few seconds, then reported: the card is not shown.
  auto stuck = std::make_shared<ViewController>(ViewController::Kind::Other, "stuck");
  // stuck is marked as being dismissed and never finishes, so the manager's wait cannot end.
  root->presentViewController(stuck);
  advance(0);
  stuck->setBeingDismissed(true);
  std::optional<KLError> error;
  bool called = false;
  manager.presentPushCardForRemoteNotificationPayload(cardPayload("more_text", 1, "c"), nullptr,
                                                      [&](std::shared_ptr<KelvanePopupViewController> c, std::optional<KLError> e) {
                                                        called = true;
                                                        EXPECT_EQ(c, nullptr);
                                                        error = e;
                                                      });
  // At most 50 steps of 100 ms, 5 s of fake time, stopping once the callback runs. The manager
  // must give up within that time and report an error with a null card.
  for (int i = 0; i < 50 && !called; ++i) advance(100);
  EXPECT_TRUE(called);
  EXPECT_TRUE(error);
  EXPECT_EQ(root->presentedViewController(), stuck);
}

TEST_F(ManagerTest, CardsGoOnTheTopMostScreenBelowOneBeingDismissed) {
  auto a = std::make_shared<ViewController>(ViewController::Kind::Other, "A");
  auto b = std::make_shared<ViewController>(ViewController::Kind::Other, "B");
  EXPECT_EQ(ApplicationTopMostViewController(), root);
  root->presentViewController(a);
  a->presentViewController(b);
  advance(0);
  EXPECT_EQ(ApplicationTopMostViewController(), b);
  // A screen being dismissed is skipped, so a counts as top-most in both lookups.
  b->setBeingDismissed(true);
  EXPECT_EQ(ApplicationTopMostViewController(), a);
  EXPECT_EQ(KLApplicationTopMostViewController(), a);
  b->setBeingDismissed(false);
  // A given presenter is used as it is.
  manager.presentPushCardForRemoteNotificationPayload(cardPayload("text_only", 0), a, record());
  EXPECT_EQ(manager.currentPopupViewController(), nullptr) << "A already presents B: refused, nothing holds the card";
  // Once a presents nothing, the same call puts the card on a.
  a->dismissViewControllerAnimated(false);
  advance(0);
  manager.presentPushCardForRemoteNotificationPayload(cardPayload("text_only", 0), a, record());
  EXPECT_EQ(a->presentedViewController(), manager.currentPopupViewController());
  // With no windows there is no top-most screen at all.
  env.windows->setWindows({}, nullptr);
  EXPECT_EQ(ApplicationTopMostViewController(), nullptr);
}

TEST_F(ManagerTest, CallsFromOtherThreadsAreHandedToTheMainThread) {
  // Nothing is presented until advance(0) runs the main thread's queued work.
  std::thread caller([&] { manager.presentPushCardForRemoteNotificationPayload(cardPayload("more_text", 0), nullptr, record()); });
  caller.join();
  EXPECT_EQ(root->presentedViewController(), nullptr);
  advance(0);
  EXPECT_TRUE(manager.currentPopupViewController());
}

TEST_F(ManagerTest, DialogsShowTheirButtonsAndOpenTheChosenUrl) {
  struct Case {
    Dictionary buttons;
    std::vector<std::string> titles;
    std::size_t press;
    std::vector<std::string> opened;
  };
  // Each case gives message_buttons, the expected alert titles, the index pressed, and the URLs
  // expected to open. A count of 0 yields the single "OK", and so does the non-numeric value.
  const Case cases[] = {
      {0, {"OK"}, 0, {"https://shop.example.com/sale"}},  // "OK" follows button one's URL
      {2, {"Shop now", "Later"}, 1, {"myapp://later"}},
      {2, {"Shop now", "Later"}, 0, {"https://shop.example.com/sale"}},
      {1, {"Shop now"}, 0, {"https://shop.example.com/sale"}},
      {"abc", {"OK"}, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons.dump() + " press " + std::to_string(c.press));
    auto payload = dialog(0);
    payload["appearance"]["message_buttons"] = c.buttons;
    completions.clear();
    auto before = env.urls->opened().size();
    manager.presentPushCardForRemoteNotificationPayload(payload, nullptr, record());
    // For a dialog the completion comes at once with a null card, before the alert is built.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], nullptr);
    EXPECT_EQ(manager.payloadDictionary(), payload);
    auto shownBefore = env.alerts->shown().size();
    advance(0);  // built on the main thread
    ASSERT_EQ(env.alerts->shown().size(), shownBefore + 1);
    auto alert = env.alerts->shown().back();
    EXPECT_EQ(alert.title, "Summer sale");
    EXPECT_EQ(alert.message, "Everything 20% off this weekend.\nOnly in the app.");  // the line break made real
    EXPECT_EQ(alert.buttons, c.titles);
    ASSERT_TRUE(env.alerts->press(c.press));
    auto opened = env.urls->opened();
    // Only URLs opened since before are compared, because the fake opener keeps the URLs of
    // earlier cases.
    EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()), c.opened);
  }
  EXPECT_EQ(root->presentedViewController(), nullptr);  // no card for dialogs

  // An empty, missing or malformed URL opens nothing; the alert still goes away.
  for (Dictionary url : {Dictionary(""), Dictionary(nullptr), Dictionary("a b"), Dictionary(7)}) {
    SCOPED_TRACE(url.dump());
    auto payload = dialog(2);
    payload["action_button_two_url"] = url;
    auto before = env.urls->opened().size();
    manager.presentAlertViewForRemoteNotificationPayload(payload);
    advance(0);
    // Index 1 is button two; pressing it must still succeed and dismiss the alert.
    EXPECT_TRUE(env.alerts->press(1));
    EXPECT_EQ(env.urls->opened().size(), before);
  }
}
