/*
 * Presents popup cards for push payloads, always on the main thread: a call from any other thread
 * is posted there with copies of its arguments. presentCard sends payloads sized "dialog" to a
 * platform alert. It reports a payload equal to the card on screen as that card. A screen still
 * closing a card is retried every half transition, up to twenty times. Otherwise the old card is
 * dismissed and the new one presented. current_ (a weak reference) and payloadDictionary_ are read
 * and written under mutex_. The alert path stores its payload so clickedButtonAtIndex can later
 * find the tapped button's URL.
 */
#include "kelvane/KelvanePopupManager.h"

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/sys/ui/Window.h"
#include "platform/Log.h"
#include "popup/PopupValues.h"

namespace kelvane {

using detail::appearanceOf;
using detail::memberOrNull;
using platform::Platform;

namespace {
// How long a card waits, each time, for the screen's previous card to finish closing, and how
// many times: a closing that outlasts them all is stuck, and the card is reported not shown.
constexpr int kMostClosingWaits = 20;
// Half a transition, in milliseconds: a transition of 0.4 s gives waits of 200 ms, so twenty waits
// cover 4 s.
std::chrono::milliseconds closingWait() {
  return std::chrono::milliseconds(static_cast<long long>(ui::ViewController::kTransitionDuration * 1000) / 2);
}
}  // namespace

KelvanePopupManager& KelvanePopupManager::sharedManager() {
  // Allocated once and never deleted, so no destructor runs at exit and the `this` captured by
  // posted tasks stays valid.
  static auto* instance = new KelvanePopupManager();
  return *instance;
}

std::shared_ptr<KelvanePopupViewController> KelvanePopupManager::currentPopupViewController() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null once the card has been released, because only a weak reference is kept.
  return current_.lock();
}

Dictionary KelvanePopupManager::payloadDictionary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned as a copy taken under the lock, so a concurrent alert cannot change it while the
  // caller reads it.
  return payloadDictionary_;
}

void KelvanePopupManager::presentPushCardForRemoteNotificationPayload(const Dictionary& payload,
                                                                      std::shared_ptr<ui::ViewController> presenter,
                                                                      Completion completion) {
  presentCard(payload, std::move(presenter), std::move(completion), 0);
}

void KelvanePopupManager::presentCard(const Dictionary& payload, std::shared_ptr<ui::ViewController> presenter,
                                      Completion completion, int waits) {
  auto& main = *Platform::current().mainThread;
  if (!main.isCurrent()) {
    main.post([this, payload, presenter, completion, waits] { presentCard(payload, presenter, completion, waits); });
    return;
  }
  // appearanceOf yields an empty value when "appearance" is missing, so such payloads fall through
  // to a card. The dialog path reports neither a card nor an error.
  if (memberOrNull(appearanceOf(payload), "popup_size") == "dialog") {
    presentAlertViewForRemoteNotificationPayload(payload);
    if (completion) completion(nullptr, std::nullopt);
    return;
  }
  auto current = currentPopupViewController();
  // A duplicate counts only while it is still presented and not closing; a payload whose card is
  // on its way out gets a fresh card.
  if (current && current->payload() == payload && current->presentingViewController() &&
      !current->isBeingDismissed()) {
    if (completion) completion(current, std::nullopt);  // the same message is not shown twice
    return;
  }
  // A screen whose card is still closing takes no new card until the closing has played: the
  // new one is presented once it has (a closing lasts one transition).
  auto screen = presenter ? presenter : ApplicationTopMostViewController();
  if (auto closing = screen ? screen->presentedViewController() : nullptr; closing && closing->isBeingDismissed()) {
    if (waits >= kMostClosingWaits) {
      platform::logLine("A popup card was not shown: the screen's last card never finished closing");
      if (completion) completion(nullptr, KLError{"KelvanePopupManager", 1, "the screen is still closing a card"});
      return;
    }
    main.postAfter(closingWait(), [this, payload, presenter, completion, waits] {
      presentCard(payload, presenter, completion, waits + 1);
    });
    return;
  }
  // The replaced card goes at once, without animation, so the new presentation does not wait for
  // it.
  if (current) current->dismissViewControllerAnimated(false);
  auto card = KelvanePopupViewController::initWithPayload(payload);
  if (!presenter) presenter = ApplicationTopMostViewController();
  std::weak_ptr<KelvanePopupViewController> weakCard = card;
  // With no screen to present on, the card is still recorded as current below.
  if (presenter) {
    // Animated only when no card was current: a card replacing another appears without a
    // transition. The completion gets null if the card was released before presentation finished.
    presenter->presentViewController(card, !current, [weakCard, completion] {
      if (completion) completion(weakCard.lock(), std::nullopt);
    });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The presenter keeps the card alive; this weak reference only lets later calls find it.
  current_ = card;
}

void KelvanePopupManager::presentAlertViewForRemoteNotificationPayload(const Dictionary& payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the alert is posted, so clickedButtonAtIndex sees this payload when a button
    // is tapped.
    payloadDictionary_ = payload;
  }
  Platform::current().mainThread->post([this, payload] {
    platform::Alert alert;
    alert.title = detail::stringValue(memberOrNull(payload, "content_title")).value_or("");
    // The text's "\n" sequences break lines, as on the card.
    alert.message = detail::withLineBreaks(detail::stringValue(memberOrNull(payload, "content_text")).value_or(""));
    const Dictionary& appearance = appearanceOf(payload);
    // A missing or non-numeric count reads as 0 and gives a single "OK". A count of 1 gives button
    // one's label, and 2 or more (the string "2" too) gives both labels.
    const long long n = detail::integerValue(memberOrNull(appearance, "message_buttons"));
    if (n < 1) alert.buttons.push_back("OK");
    if (n >= 1) alert.buttons.push_back(detail::stringValue(memberOrNull(appearance, "button_one_label")).value_or(""));
    if (n > 1) alert.buttons.push_back(detail::stringValue(memberOrNull(appearance, "button_two_label")).value_or(""));
    auto shown = alert;
    Platform::current().alerts->show(alert, [this, shown](std::size_t index) { clickedButtonAtIndex(shown, index); });
  });
}

void KelvanePopupManager::clickedButtonAtIndex(const platform::Alert&, std::size_t index) {
  const Dictionary payload = payloadDictionary();
  // Index 0 maps to button one's URL even on the "OK"-only alert; any index past 1 opens nothing.
  const char* key = index == 0 ? "action_button_one_url" : index == 1 ? "action_button_two_url" : nullptr;
  if (!key) return;
  auto text = detail::stringValue(memberOrNull(payload, key));
  if (!text || text->empty()) return;
  auto url = detail::urlValue(*text);
  const auto& urls = Platform::current().urls;
  if (url && urls->canOpenURL(*url)) urls->openURL(*url);
}

// Walks from the key window's root through each presented controller. It stops before one that is
// being dismissed, and after 10000 steps if presentations ever formed a loop.
std::shared_ptr<ui::ViewController> ApplicationTopMostViewController() {
  auto window = Platform::current().windows->keyWindow();
  if (!window) return nullptr;
  auto top = window->rootViewController();
  for (int depth = 0; top && depth < 10000; ++depth) {
    auto next = top->presentedViewController();
    if (!next || next->isBeingDismissed()) break;
    top = next;
  }
  return top;
}

std::shared_ptr<ui::ViewController> KLApplicationTopMostViewController() { return ApplicationTopMostViewController(); }

}  // namespace kelvane
