// GTK windows that come and go around the SDK's screens: destroyed with a card sliding in,
// a child replaced, several windows, the app active while a window is shown, a screen that holds
// its window (header bar and keyboard included).

#include <X11/keysym.h>

#include <string>
#include <vector>

#include "gtk/GtkWindowDriver.h"
#include "kelvane/KelvanePopupViewController.h"
#include "support/HostWindowFixture.h"

namespace kelvane::test {
namespace {

constexpr std::uint32_t kOtherApp = 0x4060a0;

struct GtkWindowsTest : HostWindowFixture {
  GtkWindowDriver& gtkDriver() { return static_cast<GtkWindowDriver&>(*driver); }
  GtkWindow* mainWindow() { return gtkDriver().window(); }

  // A card presented with its transition (not waited for).
  void presentCard(const std::string& id) {
    onMain([&] {
      surface()->window()->rootViewController()->presentViewController(
          KelvanePopupViewController::initWithPayload(oneButtonCard(id)), true);
    });
  }

  // The screen's pixel under point (px, py) of the window titled `title`.
  std::uint32_t pixelOf(const std::string& title, double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (!x->geometry(x->findWindow(title), &wx, &wy, &ww, &wh)) return 0xdeadbe;
    return x->pixel(wx + static_cast<int>(px), wy + static_cast<int>(py));
  }
  bool showsCardIn(const std::string& title) { return shows(pixelOf(title, 40, 300), kCard); }

  // Another attached window, shown beside the first, `colour` inside.
  GtkWindow* secondWindow(const std::string& title, std::uint32_t colour, int* clicks) {
    GtkWindow* w = appWindow(title, colour, 375, 667, clicks);
    EXPECT_TRUE(gtk::attach(w));
    gtk_window_present(w);
    EXPECT_TRUE(waitFor([&] { return x->findWindow(title) != 0; })) << title << " did not show";
    x->moveWindow(x->findWindow(title), 500, 0);
    EXPECT_TRUE(waitFor([&] { return pixelOf(title, 187, 300) != pixel(187, 300); })) << title << " did not move";
    return w;
  }
};

TEST_P(GtkWindowsTest, AWindowDestroyedWithACardSlidingInLeavesNothingBehindAndTheNextWindowShowsTheNextCard) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  presentCard("m-1");
  spinFor(60);  // the card is on its way in, ticking on the window's frame clock
  ASSERT_TRUE(surface()->wantsFrames());
  gtk_window_destroy(mainWindow());
  // The card goes on sliding in with no window to show it in.
  spinFor(500);
  EXPECT_EQ(gtk::presentingWindow(), nullptr);

  int clicks = 0;
  GtkWindow* next = secondWindow("Kelvane second window", kOtherApp, &clicks);
  EXPECT_EQ(gtk::presentingWindow(), next);
  // The first card waited for a window; the next one shows there too.
  ASSERT_TRUE(waitFor([&] { return showsCardIn("Kelvane second window"); })) << "the waiting card";
  EXPECT_TRUE(surface()->escape());
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();
  EXPECT_TRUE(shows(pixelOf("Kelvane second window", 40, 300), kOtherApp));
  presentCard("m-2");
  settle();
  EXPECT_TRUE(showsCardIn("Kelvane second window")) << "the second card";
}

TEST_P(GtkWindowsTest, TheLayerFollowsTheChildTheAppPutsInItsWindow) {
  // A critical from GTK (a widget used after it went) fails the test.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  int clicks = 0;
  gtk_window_set_child(mainWindow(), appContent(kOtherApp, &clicks));  // the app switches pages
  ASSERT_TRUE(waitFor([&] { return shows(pixel(187, 300), kOtherApp); }));
  presentCard("m-1");
  settle();
  EXPECT_TRUE(shows(pixel(40, 300), kCard)) << std::hex << pixel(40, 300);
  EXPECT_TRUE(nearColor(pixel(10, 10), blend(kBackdrop, kBackdropAlpha, kOtherApp), kBlendTolerance))
      << "the new page under the backdrop: " << std::hex << pixel(10, 10);
  click(10, 10);
  spinFor(200);
  EXPECT_EQ(clicks, 0) << "the new page gets nothing while the card is up";

  // Detached, the window has the app's page back as its child and no layer.
  GtkWidget* page = gtk_overlay_get_child(GTK_OVERLAY(gtk_window_get_child(mainWindow())));
  gtk::detach(mainWindow());
  EXPECT_EQ(gtk_window_get_child(mainWindow()), page);
  ASSERT_TRUE(waitFor([&] { return shows(pixel(40, 300), kOtherApp); })) << "the card left with the layer";
  click(10, 10);
  EXPECT_TRUE(waitFor([&] { return clicks == 1; }));
}

TEST_P(GtkWindowsTest, ScreensShowInTheWindowActiveLastAndMoveOnWhenItGoes) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  int clicks = 0;
  GtkWindow* second = secondWindow("Kelvane second window", kOtherApp, &clicks);
  x->focus(x->findWindow("Kelvane second window"));
  ASSERT_TRUE(waitFor([&] { return gtk_window_is_active(second); }));
  EXPECT_EQ(gtk::presentingWindow(), second);
  presentCard("m-1");
  settle();
  EXPECT_TRUE(showsCardIn("Kelvane second window"));
  EXPECT_TRUE(shows(pixel(40, 300), kAppGreen)) << "the other window is not covered";

  // A screen up stays where it is when another window becomes active...
  x->focus(x->findWindow(driver->title()));
  ASSERT_TRUE(waitFor([&] { return gtk_window_is_active(mainWindow()); }));
  spinFor(100);
  EXPECT_EQ(gtk::presentingWindow(), second);
  // ...and moves on when its window is hidden (hide-on-close), keeping its keyboard and focus.
  gtk_widget_set_visible(GTK_WIDGET(second), FALSE);
  ASSERT_TRUE(waitFor([&] { return shows(pixel(40, 300), kCard); })) << std::hex << pixel(40, 300);
  EXPECT_EQ(gtk::presentingWindow(), mainWindow());
  x->key(XK_Escape);
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));

  // Detached by the app, the window goes back to its own content; the screens wait for a window.
  gtk::detach(mainWindow());
  gtk::detach(second);
  EXPECT_EQ(gtk::presentingWindow(), nullptr);
  presentCard("m-2");
  spinFor(300);  // no window: the card waits, its transition not begun
  EXPECT_TRUE(shows(pixel(40, 300), kAppGreen));
  ASSERT_TRUE(gtk::attach(mainWindow()));
  ASSERT_TRUE(waitFor([&] { return shows(pixel(40, 300), kCard); })) << "the waiting card came";
}

// The app is active while one of its windows is shown and not minimised, focused or not.
TEST_P(GtkWindowsTest, TheAppIsActiveWhileAWindowIsShownFocusedOrNot) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::string> events;
  auto center = platform::Platform::current().notificationCenter;
  for (const char* name : {platform::kApplicationDidBecomeActive, platform::kApplicationWillResignActive})
    center->addObserver(name, [&events](const std::string& n, const Dictionary&) {
      events.push_back(n == platform::kApplicationDidBecomeActive ? "active" : "resigned");
    });
  const unsigned long xwindow = x->findWindow(driver->title());
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> then;
  };
  const std::vector<Step> steps = {
      {"the focus goes to no window", [&] { x->focus(0); }, {}},
      {"the window is hidden", [&] { gtk_widget_set_visible(GTK_WIDGET(mainWindow()), FALSE); }, {"resigned"}},
      {"it is shown again, without focus", [&] { gtk_widget_set_visible(GTK_WIDGET(mainWindow()), TRUE); },
       {"resigned", "active"}},
      {"it is minimised", [&] { x->setMapped(xwindow, false); }, {"resigned", "active", "resigned"}},
      {"it is restored", [&] { x->setMapped(xwindow, true); }, {"resigned", "active", "resigned", "active"}},
      {"it is detached", [&] { gtk::detach(mainWindow()); }, {"resigned", "active", "resigned", "active", "resigned"}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_TRUE(waitFor([&] { return events == step.then; }, std::chrono::seconds(3))) << step.what;
    spinFor(100);
    EXPECT_EQ(events, step.then) << step.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Gtk, GtkWindowsTest, ::testing::Values(HostWindowParam{makeGtkDriver, 1}), scaleName);

}  // namespace
}  // namespace kelvane::test

namespace kelvane::test {
namespace {

// A window with a header bar (a button of the app's on it) and an entry above the content.
struct GtkModalTest : GtkWindowsTest {
  void configure(platform::Platform&, platform::LinuxPlatformOptions&) override {
    GtkWindow* window = mainWindow();
    gtk_window_set_decorated(window, TRUE);
    GtkWidget* bar = gtk_header_bar_new();
    headerButton = gtk_button_new_with_label("Inbox");
    g_signal_connect(headerButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer n) { ++*static_cast<int*>(n); }),
                     &headerClicks);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), headerButton);
    gtk_window_set_titlebar(window, bar);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    entry = gtk_entry_new();
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer n) { ++*static_cast<int*>(n); }),
                     &entryActivations);
    GtkWidget* content = gtk_window_get_child(window);
    g_object_ref(content);
    gtk_window_set_child(window, nullptr);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(box), content);
    g_object_unref(content);
    gtk_window_set_child(window, box);
  }
  // Where a widget's middle is on the screen.
  std::pair<int, int> middleOf(GtkWidget* w) {
    graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(gtk_widget_get_width(w)) / 2,
                                              static_cast<float>(gtk_widget_get_height(w)) / 2),
                     out;
    EXPECT_TRUE(gtk_widget_compute_point(w, GTK_WIDGET(mainWindow()), &in, &out));
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(mainWindow()), &sx, &sy);
    return onScreen(out.x + sx, out.y + sy);
  }
  std::string entryText() { return gtk_editable_get_text(GTK_EDITABLE(entry)); }

  GtkWidget* headerButton = nullptr;
  GtkWidget* entry = nullptr;
  int headerClicks = 0;
  int entryActivations = 0;
};

TEST_P(GtkModalTest, ACardHoldsTheWholeWindowHeaderBarAndKeyboardIncludedAndGivesTheFocusBack) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto [ex, ey] = middleOf(entry);
  x->moveTo(ex, ey);  // no window manager: the keyboard follows the pointer
  gtk_widget_grab_focus(entry);
  x->key(XK_a);
  ASSERT_TRUE(waitFor([&] { return entryText() == "a"; })) << "the app's entry gets keys";
  auto [bx, by] = middleOf(headerButton);
  // The header bar's own background, right of its button.
  const int barX = bx + 60, barY = by;
  const std::uint32_t barBefore = x->pixel(barX, barY);

  presentCard("m-1");
  settle();
  shot("card-header-bar");
  EXPECT_TRUE(nearColor(x->pixel(barX, barY), blend(kBackdrop, kBackdropAlpha, barBefore), kBlendTolerance))
      << "the header bar is dimmed: " << std::hex << x->pixel(barX, barY) << " over " << barBefore;
  x->click(bx, by);
  for (unsigned long key : {XK_b, XK_Tab}) x->key(key);
  spinFor(300);
  EXPECT_EQ(headerClicks, 0) << "the header bar's button got a click under the card";
  EXPECT_EQ(entryText(), "a") << "typed text went to the app's entry under the card";
  EXPECT_FALSE(gtk_widget_has_focus(entry) || gtk_widget_is_ancestor(gtk_window_get_focus(mainWindow()), entry))
      << "the focus is in the card";

  // Enter and Space are the card's: its focused control runs and the card goes; the keys that
  // follow while it leaves are not the app's either.
  x->key(XK_Return);
  x->key(XK_space);
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();
  EXPECT_EQ(entryActivations, 0) << "Enter reached the app's entry";
  EXPECT_EQ(entryText(), "a");
  EXPECT_EQ(headerClicks, 0);
  EXPECT_TRUE(gtk_widget_is_ancestor(gtk_window_get_focus(mainWindow()), entry))
      << "the focus came back to the app's entry";
  EXPECT_EQ(x->pixel(barX, barY), barBefore);
  x->key(XK_c);
  x->click(bx, by);
  EXPECT_TRUE(waitFor([&] { return entryText() == "ac" && headerClicks == 1; }))
      << entryText() << ", " << headerClicks << " header clicks";
}

INSTANTIATE_TEST_SUITE_P(Gtk, GtkModalTest, ::testing::Values(HostWindowParam{makeGtkDriver, 1}), scaleName);

}  // namespace
}  // namespace kelvane::test
