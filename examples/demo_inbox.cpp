// The inbox as a person sees it: the list with read and unread messages, a message opened,
// the list after opening it, and the empty list, each written as a PNG.

#include "demo_inbox.h"

#include <kelvane/Kelvane.h>
#include <kelvane/KelvaneAppInbox.h>
#include <kelvane/sys/ui/UI.h>

// The SDK's internals, which the demo looks at to show what happened behind the facade.
#include "store/KelvaneStoreController.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include "demo_support.h"

using namespace kelvane;
namespace fs = std::filesystem;

namespace {


void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Builds an inbox payload, merges extra over it and stores the message as delivered age minutes
// ago, so the 4-minute sale is newer than the 95-minute receipt.
void store(const std::string& id, const std::string& contact, const std::string& title, const std::string& text,
           std::chrono::minutes age, Dictionary extra = Dictionary::object()) {
  Dictionary payload = {
      {"id", id}, {"message_type", "inbox"}, {"contact_id", contact}, {"content_title", title}, {"content_text", text}};
  // An entry in extra replaces a base key of the same name, so a caller could override the title
  // or text as well as add keys like content_type.
  for (auto& [k, v] : extra.items()) payload[k] = v;
  auto message = KelvaneNotification::configurationFromDictionary(payload);
  message.setDeliver_at(std::chrono::system_clock::now() - age);
  KelvaneStoreController::sharedInstance().saveNotification(message);
}

}  // namespace

void runInboxDemo(const std::string& bundleDirectory, const std::string& contactId) {
  const fs::path out = fs::temp_directory_path() / "kelvane-demo" / "inbox";
  fs::create_directories(out);
  std::cout << "== The inbox screens" << std::endl;

  // An HTML message's page ships in the app's bundle; the others carry their text.
  const fs::path page = fs::path(bundleDirectory) / "spring-sale.html";
  std::ofstream(page) << "<html><head><title>Spring sale</title></head><body>"
                         "<h1>Spring sale: 30% off running shoes</h1>"
                         "<p>Until Sunday, every pair of running shoes is <b>30% off</b> in our shops and online.</p>"
                         "<ul><li>Free returns within 60 days</li><li>Members get free shipping</li></ul>"
                         "<p>See the whole range at <a href=\"https://shop.example.com/running\">shop.example.com</a>."
                         "</p></body></html>";
  store("2001", contactId, "Spring sale: 30% off", "Until Sunday, every pair of running shoes is 30% off.",
        std::chrono::minutes(4), {{"content_type", "html"}, {"content_html", "file://" + page.string()}});
  store("2002", contactId, "Your receipt", "Thanks for your order #4821. It will reach you on Thursday.",
        std::chrono::minutes(95), {{"content_type", "text"}});

  // The inbox's navigation controller is presented on the key window's root controller on the main
  // thread and handed back, so later steps can read its stack and bar.
  auto inbox = onMain([] {
    auto window = platform::Platform::current().windows->keyWindow();
    auto nav = std::dynamic_pointer_cast<ui::NavigationController>(KelvaneSDK::sharedInstance().getAppInbox());
    window->rootViewController()->presentViewController(nav, true);
    return nav;
  });
  // The presentation is animated, so the list gets half a second before its rows are read or
  // tapped.
  pause(500);
  // The navigation stack's first controller is taken as the list; every later step reads rows and
  // labels from it.
  auto list = std::dynamic_pointer_cast<KelvaneAppInboxTableViewController>(inbox->viewControllers().front());
  auto shot = [&](const std::string& name) {
    const bool ok = onMain([&] { return ui::writeScreenPNG(out / name); });
    std::cout << "  " << (ok ? "wrote " : "could not write ") << name << std::endl;
  };
  // Layout is forced first so the row rectangle matches the current rows, then converted to window
  // coordinates so tapScreen hits the row's middle.
  auto rowCentre = [&](std::size_t row) {
    return onMain([&] {
      auto table = list->kelvaneAppInboxTableView();
      table->superview()->layoutIfNeeded();
      return table->convertRectToView(table->rectForRowAtIndexPath({0, row}), nullptr).center();
    });
  };
  std::cout << "  " << onMain([&] { return list->unreadViewLabel()->text(); }) << std::endl;
  shot("1-inbox.png");

  // Open the spring sale (unread, an HTML page) and wait for its page.
  const std::size_t sale = onMain([&] {
    const auto& rows = list->notificationsArray();
    std::size_t i = 0;
    while (i + 1 < rows.size() && rows[i].notification_id() != std::optional<std::string>("2001")) ++i;
    return i;
  });
  const ui::Point first = rowCentre(sale);
  onMain([&] { return ui::tapScreen(first); });
  pause(500);
  // Polls up to 50 times at 100 ms, about five seconds, for a content screen whose spinner has
  // stopped; after that the shot is taken anyway.
  for (int i = 0; i < 50; ++i) {
    auto content = onMain(
        [&] { return std::dynamic_pointer_cast<KelvaneAppInboxContentViewController>(inbox->topViewController()); });
    if (content && !onMain([&] { return content->activityIndicatorView()->isAnimating(); })) break;
    pause(100);
  }
  shot("2-message.png");

  // Back to the list: one unread fewer, the opened title grey.
  onMain([&] {
    // The navigation bar's left button is tapped at its window-space centre, the way a user would
    // go back.
    auto back = inbox->navigationBar()->leftButton();
    return ui::tapScreen(back->convertRectToView(back->bounds(), nullptr).center());
  });
  pause(500);
  std::cout << "  after opening: " << onMain([&] { return list->unreadViewLabel()->text(); }) << std::endl;
  shot("3-inbox-after-opening.png");

  // Swipe every message away.
  while (onMain([&] { return !list->notificationsArray().empty(); })) {
    // Always row 0: each pass removes the top row, so the next one moves up into its place.
    const ui::Point c = rowCentre(0);
    onMain([&] {
      auto window = platform::Platform::current().windows->keyWindow();
      // A 200-point leftward swipe reveals the cell's delete button, and layout is forced so the
      // button has a frame before its centre is tapped.
      ui::sendSwipe(*window, c, {c.x - 200, c.y});
      window->layoutIfNeeded();
      auto button =
          std::dynamic_pointer_cast<ui::TableViewCell>(list->kelvaneAppInboxTableView()->cellForRowAtIndexPath({0, 0}))
              ->deleteConfirmationButton();
      return ui::tapScreen(button->convertRectToView(button->bounds(), nullptr).center());
    });
  }
  shot("4-empty-inbox.png");

  onMain([&] {
    // Dismissed without animation, so the window is left without the inbox as soon as the call
    // returns.
    inbox->dismissViewControllerAnimated(false);
    return true;
  });
  std::cout << "  the inbox screens are in " << out.string() << std::endl;
}
