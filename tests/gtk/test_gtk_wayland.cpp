// The GTK adapter on Wayland: a headless Weston of the test's own (no seat, so no window ever
// gets the keyboard focus), GDK's Wayland backend. Nothing here reads pixels back (Weston's
// headless backend has no screenshot for a client to ask for): what is checked is what the
// surface reports of its drawing and the app's lifetime.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtk/GtkWindowDriver.h"
#include "kelvane/KelvanePopupViewController.h"
#include "support/Fakes.h"
#include "support/PrivateBus.h"

namespace kelvane::test {
namespace {

// Each test gets a headless Weston of its own, under a per-process directory, with GTK opened on
// it through the environment set in SetUp; TearDown stops Weston and removes the directory.
struct GtkWaylandTest : ::testing::Test {
  void SetUp() override {
    // The process id keeps test processes run side by side from sharing a runtime directory or a
    // socket name.
    dir = std::filesystem::temp_directory_path() / ("kelvane-wayland-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "runtime");
    // The XDG runtime directory is meant to be accessible to its owner only.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    const std::string socket = "kelvane-test-" + std::to_string(::getpid());
    // GTEST_SKIP in SetUp does not stop the test body, so the body checks IsSkipped itself.
    if (!std::filesystem::exists("/usr/bin/weston")) GTEST_SKIP() << "no weston";
    weston = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + socket,
                                 "--idle-time=0", "--width=800", "--height=1000"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + (dir / "runtime").string()});
    // The socket file appearing in the runtime directory is taken as Weston accepting clients; the
    // wait gives up after ten seconds.
    if (!weston->started() || !waitUntil([&] { return std::filesystem::exists(dir / "runtime" / socket); },
                                         std::chrono::seconds(10)))
      GTEST_SKIP() << "weston did not start";
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("GDK_BACKEND", "wayland", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("GDK_DEBUG", "gl-disable", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // A fatal failure here also reaches the body, which returns on HasFatalFailure.
    ASSERT_TRUE(gtk_init_check()) << "GTK could not open the Wayland display";
  }
  void TearDown() override {
    // Weston is stopped before its runtime directory and socket are removed.
    weston.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir, ec);
  }

  // Runs the default GLib main context without blocking, sleeping 2 ms when nothing was pending,
  // until done holds or the timeout passes; returns whether done held.
  bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return test::spinUntil([] { if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000); }, done, timeout);
  }
  // The posted work runs on the platform's main thread, reached by spinning the GLib loop here;
  // the assertion fails after ten seconds if it never ran.
  void onMain(const std::function<void()>& f) {
    bool ran = false;
    platform::Platform::current().mainThread->post([&] {
      f();
      ran = true;
    });
    ASSERT_TRUE(spinUntil([&] { return ran; }));
  }
  // Presents a popup with its transition from the attached surface's root controller; the
  // appearance is built before the post, on the calling thread.
  void presentCard(const std::string& id) {
    Dictionary appearance = cardAppearance();
    onMain([&] {
      gtk::attachedSurface()->window()->rootViewController()->presentViewController(
          KelvanePopupViewController::initWithPayload({{"id", id},
                                                       {"message_type", "popup"},
                                                       {"content_title", "Summer sale"},
                                                       {"content_text", "Everything 20% off."},
                                                       {"appearance", appearance}}),
          true);
    });
  }

  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> weston;
};

TEST_F(GtkWaylandTest, ShownWithoutFocusTheAppIsActiveAndACardIsDrawnThroughAWindowThatGoes) {
  if (IsSkipped() || HasFatalFailure()) return;
  int clicks = 0;
  GtkWindow* window = appWindow("Kelvane Wayland", kAppGreen, 375, 667, &clicks);
  gtk::AttachOptions options;
  options.platform.urls = std::make_shared<FakeUrlOpener>();
  options.linuxOptions.bundleDirectory = dir / "bundle";
  options.linuxOptions.dataDirectory = dir / "data";
  std::filesystem::create_directories(dir / "bundle");
  ASSERT_TRUE(gtk::attach(window, options));
  std::vector<std::string> events;
  auto center = platform::Platform::current().notificationCenter;
  for (const char* name : {platform::kApplicationDidBecomeActive, platform::kApplicationWillResignActive})
    center->addObserver(name, [&events](const std::string& n, const Dictionary&) {
      events.push_back(n == platform::kApplicationDidBecomeActive ? "active" : "resigned");
    });

  gtk_window_present(window);
  // No seat means no focus, yet a shown window is enough for the app to be active.
  ASSERT_TRUE(spinUntil([&] { return events == std::vector<std::string>{"active"}; }))
      << "shown on a compositor without a seat, the app is active";
  EXPECT_FALSE(gtk_window_is_active(window)) << "no seat: GTK reports no focus";
  ASSERT_TRUE(spinUntil([&] { return gtk::attachedSurface()->size() == ui::Size{375, 667}; }));

  // Hidden (hide-on-close) and shown again: GTK reports unmap and map on Wayland too.
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  // Hiding gives "resigned", showing again gives "active".
  ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
  gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
  ASSERT_TRUE(spinUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"active", "resigned", "active"}));
  // Back to the list after the first show, so the later expected lists start from "active".
  events.clear();
  events.push_back("active");

  // A card comes in on Weston's frame clock and is drawn.
  auto draws = gtk::attachedSurface()->drawCount();
  presentCard("m-1");
  // The transition lasts while the surface wants frames; more than two draws beyond the start
  // shows frames drawn during it, not only its last.
  ASSERT_TRUE(spinUntil([&] { return !gtk::attachedSurface()->wantsFrames(); })) << "the transition ended";
  EXPECT_GT(gtk::attachedSurface()->drawCount(), draws + 2) << "the card was drawn as it came in";

  // The window goes with a card sliding in; the next window shows the cards.
  gtk::attachedSurface()->escape();
  // m-1 is dismissed; m-2 then starts its transition and the window is destroyed about 50 ms into
  // it.
  ASSERT_TRUE(spinUntil([&] { return !gtk::attachedSurface()->isPresenting(); }));
  presentCard("m-2");
  // A done that is never true turns spinUntil into a timed spin of the main loop.
  spinUntil([] { return false; }, std::chrono::milliseconds(50));
  gtk_window_destroy(window);
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(gtk::presentingWindow(), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"active", "resigned"}));
  GtkWindow* next = appWindow("Kelvane Wayland 2", kAppGreen, 375, 667, &clicks);
  ASSERT_TRUE(gtk::attach(next));
  gtk_window_present(next);
  draws = gtk::attachedSurface()->drawCount();
  // A draw counted after the new window's start and the transition's end means the waiting card
  // was shown in next.
  ASSERT_TRUE(spinUntil([&] { return gtk::attachedSurface()->drawCount() > draws && !gtk::attachedSurface()->wantsFrames(); }))
      << "the waiting card was drawn in the new window";
  EXPECT_EQ(gtk::presentingWindow(), next);
  EXPECT_EQ(events, (std::vector<std::string>{"active", "resigned", "active"}));
  gtk_window_destroy(next);
  // Lets GTK handle the destruction before TearDown stops Weston.
  spinUntil([] { return false; }, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace kelvane::test
