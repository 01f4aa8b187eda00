// The SDK's screens in a real toolkit window: what the X server shows and what XTest input does.

#include "support/HostWindowTests.h"

#include <X11/keysym.h>

#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/sys/ui/TableView.h"
#include "store/KelvaneStoreController.h"

namespace kelvane::test {
namespace {

// Builds and presents the one-button card in a single main-thread task, then settles so its appear
// transition has finished before the caller reads pixels or the card's frame.
std::shared_ptr<KelvanePopupViewController> presentCard(HostWindowFixture& t) {
  std::shared_ptr<KelvanePopupViewController> shown;
  t.onMain([&] {
    shown = KelvanePopupViewController::initWithPayload(oneButtonCard());
    t.surface()->window()->rootViewController()->presentViewController(shown, true);
  });
  t.settle();
  return shown;
}

// Saves `messages` inbox notifications (ids "in-0" upward) through the store controller in the
// same main-thread task that then creates the list and presents it inside a navigation controller.
std::shared_ptr<KelvaneAppInboxTableViewController> openInbox(HostWindowFixture& t, int messages) {
  std::shared_ptr<KelvaneAppInboxTableViewController> list;
  t.onMain([&] {
    for (int i = 0; i < messages; ++i) {
      Dictionary payload = {{"id", "in-" + std::to_string(i)},
                            {"message_type", "inbox"},
                            {"content_title", "Message " + std::to_string(i)},
                            {"content_text", "Text"}};
      KelvaneStoreController::sharedInstance().saveNotification(
          KelvaneNotification::configurationFromDictionary(payload));
    }
    list = KelvaneAppInboxTableViewController::create();
    auto nav = std::make_shared<KelvaneNavigationController>(list);
    t.surface()->window()->rootViewController()->presentViewController(nav, true);
  });
  // The rows are read off the UI thread and come to it when read.
  EXPECT_TRUE(t.waitFor([&] { return list && !list->isLoading(); }));
  t.settle();
  return list;
}

// A point in window points, the colour expected there and a label printed when the check fails.
struct Probe {
  double x, y;
  std::uint32_t color;
  const char* what;
};

TEST_P(HostCardTest, CardShowsOverTheAppAndItsButtonOpensTheUrlAndClosesIt) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(surface()->scale(), scale);
  auto shown = presentCard(*this);
  // At 375 × 667 a medium card is {32, 77, 311.5, 513.5}, rounded to the device's pixels; its
  // one button is its last 44 points.
  shot("card-scale" + std::to_string(scale));
  // At scale 2 each half point is a whole device pixel, so the frame stays as laid out; at scale 1
  // it becomes {32, 77, 311, 514}.
  const ui::Rect expected = scale == 2 ? ui::Rect{32, 77, 311.5, 513.5} : ui::Rect{32, 77, 311, 514};
  ASSERT_EQ(shown->contentView()->frame(), expected);
  // The probes at x 29 and 34 sit on either side of the card's left edge at 32. The card's bottom
  // is 77 + 513.5 = 590.5, so its button spans y 546.5 to 590.5 and holds y 560. Dimmed colours
  // are checked with kBlendTolerance and opaque ones exactly.
  for (const Probe& p : {Probe{10, 10, dimmedApp(), "backdrop, top left"},
                         Probe{360, 640, dimmedApp(), "backdrop, bottom right"}, Probe{40, 300, kCard, "card"},
                         Probe{34, 500, kCard, "the card's left edge"},
                         Probe{29, 500, dimmedApp(), "just left of the card"}, Probe{60, 560, kButton, "button"}})
    EXPECT_TRUE(p.color == dimmedApp() ? showsDimmedApp(pixel(p.x, p.y)) : shows(pixel(p.x, p.y), p.color))
        << p.what << ": " << std::hex << pixel(p.x, p.y);

  // Nothing moves, so nothing is drawn and no frame timer runs.
  const auto draws = surface()->drawCount();
  // A full second of idle spinning lets any stray redraw or frame timer show up in the counts
  // below.
  spinFor(1000);
  EXPECT_EQ(surface()->drawCount(), draws);
  EXPECT_FALSE(surface()->wantsFrames());

  // The app's content gets nothing while the card is up.
  click(10, 10);
  // Gives the toolkit time to deliver the click, so a zero count means the click was swallowed,
  // not still in flight.
  spinFor(200);
  EXPECT_EQ(driver->appClicks(), 0);

  // y 568 is inside the button's span of 546.5 to 590.5.
  click(60, 568);
  ASSERT_TRUE(waitFor([&] { return !urls->opened().empty(); }));
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"https://shop.example.com/sale"});
  // The URL is opened before the card is gone, so the two waits check both results in that order.
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();
  // (187, 300) is near the middle of the 375-point-wide window, where the card was.
  EXPECT_TRUE(shows(pixel(187, 300), kAppGreen)) << "the card is gone: " << std::hex << pixel(187, 300);

  // With nothing presented a click reaches the app's own widget.
  click(187, 300);
  // Exactly one: the earlier click on the backdrop must not have been counted.
  EXPECT_TRUE(waitFor([&] { return driver->appClicks() == 1; }));
}

TEST_P(HostWindowTest, AResizedWindowRelaysOutTheOpenCard) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto shown = presentCard(*this);
  driver->resize(500, 800);
  ASSERT_TRUE(waitFor([&] { return surface()->size() == ui::Size{500, 800}; }));
  settle();
  shot("card-resized");
  const ui::Rect f = shown->contentView()->frame();
  // The card stays centred after the relayout: 250 × 400 is half of 500 × 800, with one point
  // allowed for pixel rounding.
  EXPECT_NEAR(f.midX(), 250, 1);
  EXPECT_NEAR(f.midY(), 400, 1);
  EXPECT_TRUE(showsDimmedApp(pixel(490, 790))) << std::hex << pixel(490, 790);
  // Four points inside the card's new left edge, at its vertical middle.
  EXPECT_TRUE(shows(pixel(f.x() + 4, 400), kCard)) << std::hex << pixel(f.x() + 4, 400);
}

TEST_P(HostWindowTest, WheelScrollsTheRowsAndEscapeClosesTheInboxBeforeTheAppsShortcut) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto list = openInbox(*this, 20);
  auto table = list->kelvaneAppInboxTableView();
  ASSERT_EQ(table->contentOffset().y, 0);
  // The whole screen is kept so the scroll can be checked as a visible change, not only as a new
  // offset.
  const XPixels before = x->screenshot();
  auto [sx, sy] = onScreen(187, 400);
  // The pointer is moved and given time to register first, so the wheel presses arrive over the
  // list.
  x->moveTo(sx, sy);
  spinFor(100);
  for (int i = 0; i < 3; ++i) x->click(sx, sy, 5);  // wheel down
  ASSERT_TRUE(waitFor([&] { return table->contentOffset().y > 0; })) << "the wheel did not reach the list";
  settle();
  EXPECT_NE(x->screenshot().rgb, before.rgb) << "the rows on screen moved";
  shot("inbox-scrolled");
  // The wheel presses must not count as clicks on the app's content.
  EXPECT_EQ(driver->appClicks(), 0);

  // The inbox is presented, so it must take this Escape before the app's own shortcut does.
  x->key(XK_Escape);
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();
  EXPECT_TRUE(shows(pixel(187, 300), kAppGreen)) << std::hex << pixel(187, 300);
  EXPECT_EQ(driver->appEscapes(), 0) << "the inbox took Escape, not the app's shortcut";
  // Escape with nothing up is the app's.
  EXPECT_FALSE(surface()->escape());
  x->key(XK_Escape);
  EXPECT_TRUE(waitFor([&] { return driver->appEscapes() == 1; }));
}

}  // namespace
}  // namespace kelvane::test
