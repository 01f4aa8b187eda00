#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "inbox/InboxQueue.h"
#include "kelvane/KelvaneAppInbox.h"
#include "store/KelvaneStoreController.h"
#include "ui/UiTestSupport.h"

namespace kelvane::test {

/// A phone-sized screen with the store in a temporary directory; messages are stored for no
/// contact, which is the current contact of a fresh install.
struct InboxTest : UiFixture {
  /// Stores an inbox message delivered `minutesAgo` before the fake clock's now.
  void store(const std::string& id, const std::string& title, double minutesAgo, bool read = false,
             Dictionary extra = Dictionary::object()) {
    Dictionary payload = {
        {"id", id}, {"message_type", "inbox"}, {"content_title", title}, {"content_text", "Text of " + title}};
    for (auto& [k, v] : extra.items()) payload[k] = v;
    auto message = KelvaneNotification::configurationFromDictionary(payload);
    message.setDeliver_at(env.clock->now() - std::chrono::milliseconds(static_cast<long long>(minutesAgo * 60000)));
    KelvaneStoreController::sharedInstance().saveNotification(message);
    if (read) KelvaneStoreController::sharedInstance().updateNotificationIsReadWithIdentifier(id);
  }

  /// Presents the inbox over the root screen, as a host does, and waits for its rows (read on
  /// the inbox's own queue) unless `waitForRows` is false.
  void present(bool waitForRows = true) {
    list = KelvaneAppInboxTableViewController::create();
    nav = std::make_shared<KelvaneNavigationController>(list);
    root->presentViewController(nav, false);
    env.pumpMain();
    if (waitForRows) waitForList();
    window->layoutIfNeeded();
  }
  /// Pumps the main thread until the list's read of the messages has been shown.
  void waitForList() {
    ASSERT_TRUE(env.pumpUntil([&] { return !list->isLoading(); })) << "the inbox's rows never arrived";
  }
  /// Holds the inbox's read queue until the returned release is called (or the holder dies).
  struct BackgroundHold {
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    void release() {
      if (gate) gate->set_value();
      gate.reset();
    }
    ~BackgroundHold() { release(); }
  };
  std::unique_ptr<BackgroundHold> holdReads() {
    auto hold = std::make_unique<BackgroundHold>();
    auto started = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = hold->gate->get_future().share();
    inbox::readQueue().post([open, started] {
      started->set_value();
      open.wait();
    });
    started->get_future().wait();
    return hold;
  }
  /// Waits until what the inbox's read queue was given so far has run.
  void drainReads() { inbox::readQueue().drain(); }

  std::shared_ptr<ui::TableView> table() const { return list->kelvaneAppInboxTableView(); }
  std::shared_ptr<KelvaneAppInboxTableViewCell> row(std::size_t i) const {
    return std::dynamic_pointer_cast<KelvaneAppInboxTableViewCell>(table()->cellForRowAtIndexPath({0, i}));
  }
  ui::Point rowCentre(std::size_t i) {
    window->layoutIfNeeded();
    return table()->convertRectToView(table()->rectForRowAtIndexPath({0, i}), nullptr).center();
  }
  static ui::Point centreOf(const std::shared_ptr<ui::View>& v) {
    return v->convertRectToView(v->bounds(), nullptr).center();
  }
  /// Whether some pixel inside `v` has the colour (r, g, b).
  bool showsColour(const ui::Bitmap& image, const std::shared_ptr<ui::View>& v, int r, int g, int b) {
    ui::Rect f = v->convertRectToView(v->bounds(), nullptr);
    for (double y = f.y(); y < f.maxY(); y += 0.5)
      for (double x = f.x(); x < f.maxX(); x += 0.5)
        if (near(pixel(image, x, y), r, g, b, 6)) return true;
    return false;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (auto& n : list->notificationsArray()) out.push_back(n.content_title().value_or(""));
    return out;
  }
  std::shared_ptr<KelvaneAppInboxContentViewController> contentScreen() const {
    return std::dynamic_pointer_cast<KelvaneAppInboxContentViewController>(nav->topViewController());
  }

  std::shared_ptr<KelvaneAppInboxTableViewController> list;
  std::shared_ptr<KelvaneNavigationController> nav;
};

}  // namespace kelvane::test
