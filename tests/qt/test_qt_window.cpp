// The SDK's screens in a real Qt window: what the X server shows and what XTest input does.

#include <X11/keysym.h>

#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/ui/TableView.h"
#include "qt/QtHostFixture.h"
#include "store/KelvaneStoreController.h"

namespace kelvane::test {
namespace {

// Only ever used mixed: blend(kBackdrop, 0.7, kAppGreen) is the colour expected wherever the
// backdrop covers the app's green.
constexpr std::uint32_t kBackdrop = 0x1d2739;  // at 70 %
// Same value as background_color in card(); probes of the card compare against it with no
// tolerance.
constexpr std::uint32_t kCard = 0xfff4e0;
// Opaque colours the SDK draws reach the screen exactly; a blend of the backdrop over the app
// may be one step off per channel (alpha is 8 bits on the way).
constexpr int kBlendTolerance = 2;
// Same value as button_one_background_color in card().
constexpr std::uint32_t kButton = 0x0a84ff;

// A medium card with one button, text only (nothing to download).
Dictionary card() {
  // Text only, so the card's pixels depend on no download; action_button_one_url is the one URL a
  // click on the button must open.
  return {{"id", "m-1"},
          {"message_type", "popup"},
          {"content_title", "Summer sale"},
          {"content_text", "Everything 20% off this weekend."},
          {"action_button_one_url", "https://shop.example.com/sale"},
          {"appearance",
           {{"popup_size", "medium"},
            {"popup_layout", "text_only"},
            {"background_color", "#fff4e0"},
            {"title_color", "#1d2739"},
            {"title_size", 22},
            {"message_color", "#333333"},
            {"message_size", 15},
            {"message_buttons", 1},
            {"button_one_label", "Shop now"},
            {"button_one_background_color", "#0a84ff"},
            {"button_one_color", "#ffffff"}}}};
}

// Parameterised by the surface scale given to start(); the TEST_F below reuses this fixture
// without a parameter and passes 1 itself.
struct QtCardTest : QtHostFixture, ::testing::WithParamInterface<int> {
  // Presents from the attached surface's root on the SDK's main thread through onMain, then
  // settles, so frames and pixels read afterwards are final.
  std::shared_ptr<KelvanePopupViewController> present() {
    std::shared_ptr<KelvanePopupViewController> shown;
    onMain([&] {
      shown = KelvanePopupViewController::initWithPayload(card());
      qt::attachedSurface()->window()->rootViewController()->presentViewController(shown, true);
    });
    settle();
    return shown;
  }
};

TEST_P(QtCardTest, CardShowsOverTheAppAndItsButtonOpensTheUrlAndClosesIt) {
  start(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(qt::attachedSurface()->scale(), GetParam());
  auto shown = present();
  // At 375 × 667 a medium card is {32, 77, 311.5, 513.5}, rounded to the device's pixels; its
  // one button is its last 44 points.
  shot("qt-card-scale" + std::to_string(GetParam()));
  // At scale 2 the half points are whole device pixels and stay; at scale 1 the width becomes 311
  // and the height 514, with x and y unchanged at 32 and 77.
  const ui::Rect expected = GetParam() == 2 ? ui::Rect{32, 77, 311.5, 513.5} : ui::Rect{32, 77, 311, 514};
  ASSERT_EQ(shown->contentView()->frame(), expected);
  const std::uint32_t dimmed = blend(kBackdrop, 0.7, kAppGreen);
  struct Probe {
    double x, y;
    std::uint32_t color;
    const char* what;
    int tolerance;
  };
  // x 34 lies inside the card's left edge at 32 and x 29 outside it; y 560 is in the button, which
  // starts at 77 + 513.5 − 44 = 546.5.
  for (const Probe& p :
       {Probe{10, 10, dimmed, "backdrop, top left", kBlendTolerance},
        Probe{360, 640, dimmed, "backdrop, bottom right", kBlendTolerance}, Probe{40, 300, kCard, "card", 0},
        Probe{34, 500, kCard, "the card's left edge", 0},
        Probe{29, 500, dimmed, "just left of the card", kBlendTolerance}, Probe{60, 560, kButton, "button", 0}})
    EXPECT_TRUE(nearColor(pixel(p.x, p.y), p.color, p.tolerance)) << p.what << ": " << std::hex << pixel(p.x, p.y);

  // Nothing moves, so nothing is drawn and no frame timer runs.
  const auto draws = qt::attachedSurface()->drawCount();
  // With a static card, a second of spinning must add no draws; a rise means a redraw loop or
  // frame timer kept running.
  spinFor(1000);
  EXPECT_EQ(qt::attachedSurface()->drawCount(), draws);
  EXPECT_FALSE(qt::attachedSurface()->wantsFrames());

  // The app's content gets nothing while the card is up.
  click(10, 10);
  // The point 10, 10 is backdrop, so app->clicks staying 0 shows the card's modality swallowing
  // the click.
  spinFor(200);
  EXPECT_EQ(app->clicks, 0);

  // The point 568 is inside the button, between 546.5 and the card's bottom at 590.5.
  click(60, 568);
  ASSERT_TRUE(waitFor([&] { return !urls->opened().empty(); }));
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"https://shop.example.com/sale"});
  ASSERT_TRUE(waitFor([&] { return !qt::attachedSurface()->isPresenting(); }));
  settle();
  // The point 187, 300 was under the card, so the app's green there shows the card has been
  // removed, not just hidden behind something.
  EXPECT_TRUE(nearColor(pixel(187, 300), kAppGreen)) << "the card is gone: " << std::hex << pixel(187, 300);

  // With nothing presented a click reaches the app's own widget.
  click(187, 300);
  EXPECT_TRUE(waitFor([&] { return app->clicks == 1; }));
}

// Runs the card test at scales 1 and 2, named Scale1 and Scale2.
INSTANTIATE_TEST_SUITE_P(Scales, QtCardTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "Scale" + std::to_string(p.param); });

TEST_F(QtCardTest, AResizedWindowRelaysOutTheOpenCard) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  auto shown = present();
  window->resize(500, 800);
  // The resize reaches the surface through Qt's event loop, so the test waits for the surface's
  // new size before reading the card's frame.
  ASSERT_TRUE(waitFor([&] { return qt::attachedSurface()->size() == ui::Size{500, 800}; }));
  settle();
  shot("qt-card-resized");
  const ui::Rect f = shown->contentView()->frame();
  EXPECT_NEAR(f.midX(), 250, 1);
  EXPECT_NEAR(f.midY(), 400, 1);
  EXPECT_TRUE(nearColor(pixel(490, 790), blend(kBackdrop, 0.7, kAppGreen), kBlendTolerance))
      << std::hex << pixel(490, 790);
  // The point f.x() + 4 is just inside the card's new left edge; an exact match shows the card was
  // redrawn there after the relayout.
  EXPECT_EQ(pixel(f.x() + 4, 400), kCard) << std::hex << pixel(f.x() + 4, 400);
}

struct QtInboxTest : QtHostFixture {
  // Saves the inbox messages, with ids in-0 up to in-(messages − 1), in the shared store before
  // the list is created, then presents the list inside a navigation controller.
  std::shared_ptr<KelvaneAppInboxTableViewController> presentInbox(int messages) {
    std::shared_ptr<KelvaneAppInboxTableViewController> list;
    onMain([&] {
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
      qt::attachedSurface()->window()->rootViewController()->presentViewController(nav, true);
    });
    settle();
    return list;
  }
};

TEST_F(QtInboxTest, WheelScrollsTheRowsAndEscapeClosesTheInboxBeforeTheAppsShortcut) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  auto list = presentInbox(20);
  auto table = list->kelvaneAppInboxTableView();
  ASSERT_EQ(table->contentOffset().y, 0);
  // The full screenshot taken before scrolling is compared after it to prove the rows moved on
  // screen, not only in the offset.
  const XPixels before = x->screenshot();
  auto [sx, sy] = onScreen(187, 400);
  x->moveTo(sx, sy);
  spinFor(100);
  // X11 reports wheel motion as presses of button 5 for down; three notches at the pointer's
  // position over the list.
  for (int i = 0; i < 3; ++i) x->click(sx, sy, 5);  // wheel down
  ASSERT_TRUE(waitFor([&] { return table->contentOffset().y > 0; })) << "the wheel did not reach the list";
  settle();
  EXPECT_NE(x->screenshot().rgb, before.rgb) << "the rows on screen moved";
  shot("qt-inbox-scrolled");
  // Wheel presses over the list must not count as clicks on the app's widget.
  EXPECT_EQ(app->clicks, 0);

  x->key(XK_Escape);
  ASSERT_TRUE(waitFor([&] { return !qt::attachedSurface()->isPresenting(); }));
  settle();
  EXPECT_TRUE(nearColor(pixel(187, 300), kAppGreen)) << std::hex << pixel(187, 300);
  // The inbox is closed first by the Escape key, so the app's own Escape shortcut must not also
  // fire.
  EXPECT_EQ(appEscapes, 0) << "the inbox took Escape, not the app's shortcut";
  // Escape with nothing up is the app's.
  x->key(XK_Escape);
  EXPECT_TRUE(waitFor([&] { return appEscapes == 1; }));
}

}  // namespace
}  // namespace kelvane::test
