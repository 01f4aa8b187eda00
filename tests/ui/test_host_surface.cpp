// The host surface without any toolkit: a scheduler that records what the host is asked for,
// a Cairo image surface standing for the host's window.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>

#include "inbox/InboxQueue.h"
#include "kelvane/KLPopupViewController.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/sys/ui/AlertController.h"
#include "kelvane/sys/ui/Control.h"
#include "kelvane/sys/ui/Renderer.h"
#include "store/KelvaneStoreController.h"
#include "kelvane/sys/ui/HostSurface.h"
#include "kelvane/sys/ui/ScrollView.h"
#include "support/TestEnvironment.h"

namespace kelvane::test {
namespace {

using namespace std::chrono_literals;
using ui::Point;
using ui::Rect;

// A screen with a red 100 × 100 button at (50, 50) that closes itself on Escape.
class ButtonScreen : public ui::ViewController {
 public:
  void loadView() override {
    auto root = std::make_shared<ui::View>(Rect{0, 0, 300, 200});
    root->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);
    root->setOpaque(false);
    button = std::make_shared<ui::Control>(Rect{50, 50, 100, 100});
    button->setBackgroundColor(ui::Color{1, 0, 0, 1});
    button->addTarget(this, [this](ui::Control&) { ++taps; }, ui::kControlEventTouchUpInside);
    root->addSubview(button);
    setView(root);
  }
  bool handleEscape() override {
    ++escapes;
    dismissViewControllerAnimated(true);
    return true;
  }
  std::shared_ptr<ui::Control> button;
  int taps = 0, escapes = 0;
};

struct HostSurfaceTest : ::testing::Test {
  void SetUp() override {
    ui::HostSurface::Callbacks callbacks;
    callbacks.damage = [this](Rect r) { damage.push_back(r); };
    callbacks.wantsFramesChanged = [this](bool on) { frames.push_back(on); };
    callbacks.accessibility = [this](const ui::AccessibilityEvent& e) { events.push_back(e); };
    surface = std::make_unique<ui::HostSurface>(ui::Size{300, 200}, 2.0, callbacks);
    main = ui::HostMainThread::create(
        [this](std::chrono::milliseconds delay, std::function<void()> cb) {
          // Called from any thread (the background queue hands work to the main thread).
          std::lock_guard<std::mutex> lock(askedMutex);
          asked.push_back({delay, std::move(cb)});
        },
        env.clock);
    env.install([this](platform::Platform& p) { surface->installInto(p, main); });
  }
  // What the host would do with the calls it was asked for, once their time has come.
  void runAsked() {
    std::vector<Asked> calls;
    {
      std::lock_guard<std::mutex> lock(askedMutex);
      calls = std::move(asked);
      asked.clear();
    }
    for (auto& call : calls) {
      env.clock->advance(call.delay);
      call.callback();
    }
  }
  void finishTransitions() {
    const auto t = std::chrono::steady_clock::now();
    surface->tick(t);
    surface->tick(t + 1s);
  }
  // The surface drawn as the host draws it, and one pixel of it (points).
  cairo_surface_t* paint() {
    if (image) cairo_surface_destroy(image);
    const double s = surface->scale();
    image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::ceil(surface->size().width * s)),
                                       static_cast<int>(std::ceil(surface->size().height * s)));
    cairo_surface_set_device_scale(image, s, s);
    cairo_t* cr = cairo_create(image);
    surface->draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    return image;
  }
  std::uint32_t pixel(double x, double y) {
    auto* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const double s = surface->scale();
    return *reinterpret_cast<std::uint32_t*>(data + static_cast<int>(y * s) * stride + static_cast<int>(x * s) * 4);
  }
  std::shared_ptr<ButtonScreen> present() {
    auto screen = std::make_shared<ButtonScreen>();
    screen->setModalTransitionStyle(ui::ModalTransitionStyle::CrossDissolve);
    main->post([this, screen] { surface->window()->rootViewController()->presentViewController(screen, true); });
    runAsked();
    return screen;
  }
  ~HostSurfaceTest() override {
    if (image) cairo_surface_destroy(image);
  }

  struct Asked {
    std::chrono::milliseconds delay;
    std::function<void()> callback;
  };
  TestEnvironment env;
  std::unique_ptr<ui::HostSurface> surface;
  std::shared_ptr<ui::HostMainThread> main;
  std::vector<Asked> asked;
  std::mutex askedMutex;
  bool hasAsked() {
    std::lock_guard<std::mutex> lock(askedMutex);
    return !asked.empty();
  }
  std::vector<Rect> damage;
  std::vector<bool> frames;
  std::vector<ui::AccessibilityEvent> events;
  cairo_surface_t* image = nullptr;
};

TEST_F(HostSurfaceTest, MainThreadAsksTheHostOnlyForCallsEarlierThanItHas) {
  EXPECT_TRUE(main->isCurrent());
  int ran = 0;
  main->postAfter(500ms, [&] { ++ran; });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].delay, 500ms);
  main->postAfter(800ms, [&] { ++ran; });  // later than the call asked for: nothing new
  EXPECT_EQ(asked.size(), 1u);
  main->post([&] { ++ran; });  // earlier: asked for now
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].delay, 0ms);
  asked[1].callback();
  EXPECT_EQ(ran, 1);
  // The host called back early: the remaining tasks are still due at their times.
  env.clock->advance(800ms);
  asked[0].callback();
  EXPECT_EQ(ran, 3);
  // Nothing queued: the host is not asked again, and nothing drew.
  const auto before = asked.size();
  main->runReady();
  EXPECT_EQ(asked.size(), before);
  EXPECT_TRUE(damage.empty());
  EXPECT_EQ(surface->drawCount(), 0u);
  // A call that comes early (the host's timer is coarser than the clock) runs nothing and asks
  // again, so that the task is not forgotten.
  main->postAfter(300ms, [&] { ++ran; });
  ASSERT_EQ(asked.size(), before + 1);
  env.clock->advance(299ms);
  asked.back().callback();
  EXPECT_EQ(ran, 3);
  ASSERT_EQ(asked.size(), before + 2);
  EXPECT_EQ(asked.back().delay, 1ms);
  env.clock->advance(1ms);
  asked.back().callback();
  EXPECT_EQ(ran, 4);
}

TEST_F(HostSurfaceTest, TransparentAndPassingInputThroughWhenNothingIsPresented) {
  surface->refresh();
  paint();
  EXPECT_EQ(pixel(100, 100), 0u);
  EXPECT_FALSE(surface->isPresenting());
  EXPECT_FALSE(surface->wantsPointer({100, 100}));
  EXPECT_FALSE(surface->pointerPressed({100, 100}));
  EXPECT_FALSE(surface->scroll({100, 100}, 0, 20));
  EXPECT_FALSE(surface->escape());
  EXPECT_TRUE(damage.empty());
}

TEST_F(HostSurfaceTest, PresentedScreenFadesInOnFrameTicksAndTakesTaps) {
  auto screen = present();
  // The screen's tasks ran on the host's call: the area of the button is damaged.
  ASSERT_FALSE(damage.empty());
  EXPECT_TRUE(damage.back().contains({100, 100}));
  ASSERT_EQ(frames, std::vector<bool>{true});
  EXPECT_TRUE(surface->wantsFrames());
  paint();
  EXPECT_EQ(pixel(100, 100), 0u) << "before the first frame tick the screen has not started to appear";
  finishTransitions();
  EXPECT_FALSE(surface->wantsFrames());
  EXPECT_EQ(frames, (std::vector<bool>{true, false}));
  paint();
  EXPECT_EQ(pixel(100, 100), 0xffff0000u);
  EXPECT_EQ(pixel(20, 20), 0u) << "outside the button the screen is transparent";

  EXPECT_TRUE(surface->wantsPointer({100, 100}));
  ASSERT_TRUE(surface->pointerPressed({100, 100}));
  surface->pointerMoved({103, 101});
  surface->pointerReleased({103, 101});
  EXPECT_EQ(screen->taps, 1);
  // A long move is a swipe, not a tap.
  ASSERT_TRUE(surface->pointerPressed({60, 60}));
  surface->pointerReleased({140, 60});
  EXPECT_EQ(screen->taps, 1);

  // Escape asks the screen, which closes as it would from its own button.
  EXPECT_TRUE(surface->escape());
  EXPECT_EQ(screen->escapes, 1);
  EXPECT_TRUE(surface->wantsFrames()) << "it fades out at once";
  env.clock->advance(1s);
  runAsked();
  finishTransitions();
  paint();
  EXPECT_EQ(pixel(100, 100), 0u);
  EXPECT_FALSE(surface->isPresenting());
  EXPECT_FALSE(surface->wantsPointer({100, 100}));
}

// The pixels of a screen that went are drawn over by the next screen of that size: nothing of
// the old one may show through where the new one is transparent.
TEST_F(HostSurfaceTest, AScreenDrawnWhereOneWentShowsNothingOfIt) {
  auto blue = std::make_shared<ui::ViewController>(ui::ViewController::Kind::Other, "blue");
  blue->view()->setBackgroundColor(ui::Color{0, 0, 1, 1});
  blue->setModalTransitionStyle(ui::ModalTransitionStyle::CrossDissolve);
  main->post([&] { surface->window()->rootViewController()->presentViewController(blue, true); });
  runAsked();
  finishTransitions();
  paint();
  ASSERT_EQ(pixel(20, 20), 0xff0000ffu);
  main->post([&] { blue->dismissViewControllerAnimated(true); });
  runAsked();
  finishTransitions();
  env.clock->advance(1s);
  runAsked();
  finishTransitions();
  paint();
  ASSERT_EQ(pixel(20, 20), 0u);

  present();
  finishTransitions();
  paint();
  EXPECT_EQ(pixel(100, 100), 0xffff0000u);
  EXPECT_EQ(pixel(20, 20), 0u) << "the screen that went shows through";
  EXPECT_EQ(pixel(250, 150), 0u) << "the screen that went shows through";
}

TEST_F(HostSurfaceTest, IdleRefreshDamagesNothingAndAChangeDamagesOnlyItsPixels) {
  auto screen = present();
  finishTransitions();
  damage.clear();
  surface->refresh();
  EXPECT_TRUE(damage.empty());
  main->post([&] { screen->button->setBackgroundColor(ui::Color{0, 0, 1, 1}); });
  runAsked();
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_EQ(damage[0], (Rect{50, 50, 100, 100}));
}

TEST_F(HostSurfaceTest, WheelScrollsTheScrollViewUnderThePointer) {
  auto screen = present();
  auto list = std::make_shared<ui::ScrollView>(Rect{0, 0, 300, 200});
  list->setContentSize({300, 1000});
  list->setBackgroundColor(ui::Color{0, 1, 0, 1});
  screen->view()->addSubview(list);
  EXPECT_TRUE(surface->scroll({10, 10}, 0, 120));
  EXPECT_EQ(list->contentOffset().y, 120);
  EXPECT_TRUE(surface->scroll({10, 10}, 0, 5000));
  EXPECT_EQ(list->contentOffset().y, 800) << "the offset stays within the content";
}

// A host that repaints only the damaged area (rounded out to whole points, as toolkits do)
// must end each frame of a sliding screen with the pixels of a full repaint: no trail of where
// the screen was on the frame before.
TEST_F(HostSurfaceTest, RepaintingOnlyTheDamageLeavesNoTrailOfASlidingScreen) {
  cairo_surface_t* kept = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 400);
  cairo_surface_set_device_scale(kept, 2, 2);
  auto repaintDamage = [&] {
    for (const Rect& r : damage) {
      cairo_t* cr = cairo_create(kept);
      const double x0 = std::floor(r.x()), y0 = std::floor(r.y());
      cairo_rectangle(cr, x0, y0, std::ceil(r.maxX()) - x0, std::ceil(r.maxY()) - y0);
      cairo_clip(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      surface->draw(cr);
      cairo_destroy(cr);
    }
    damage.clear();
    cairo_surface_flush(kept);
  };
  auto sameAsFullRepaint = [&] {
    paint();
    const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(kept)) * 400;
    return std::memcmp(cairo_image_surface_get_data(kept), cairo_image_surface_get_data(image), bytes) == 0;
  };

  auto screen = std::make_shared<ButtonScreen>();
  screen->setModalTransitionStyle(ui::ModalTransitionStyle::CoverVertical);
  screen->view()->setBackgroundColor(ui::Color{0, 0, 1, 1});  // its top rows are not transparent
  main->post([this, screen] { surface->window()->rootViewController()->presentViewController(screen, true); });
  runAsked();
  auto t = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 14; ++frame, t += 25ms) {
    surface->tick(t);
    repaintDamage();
    EXPECT_TRUE(sameAsFullRepaint()) << "arriving, frame " << frame;
  }
  ASSERT_FALSE(surface->wantsFrames());
  EXPECT_EQ(pixel(100, 100), 0xffff0000u);
  EXPECT_EQ(pixel(10, 10), 0xff0000ffu);

  ASSERT_TRUE(surface->escape());
  for (int frame = 0; frame < 14; ++frame, t += 25ms) {
    if (frame == 13) {  // the dismissal's own end, on the main thread
      env.clock->advance(1s);
      runAsked();
    }
    surface->tick(t);
    repaintDamage();
    EXPECT_TRUE(sameAsFullRepaint()) << "leaving, frame " << frame;
  }
  EXPECT_FALSE(surface->wantsFrames());
  EXPECT_EQ(pixel(100, 100), 0u);
  cairo_surface_destroy(kept);
}

TEST_F(HostSurfaceTest, ResizeRelaysOutAndTheDeviceFollowsTheSurface) {
  auto screen = present();
  finishTransitions();
  damage.clear();
  surface->resize({500, 400}, 1.0);
  EXPECT_EQ(screen->view()->frame(), (Rect{0, 0, 500, 400}));
  ASSERT_FALSE(damage.empty());
  EXPECT_EQ(damage.back(), (Rect{0, 0, 500, 400}));
  const auto& device = *platform::Platform::current().device;
  EXPECT_EQ(device.screenBounds().width, 500);
  EXPECT_EQ(device.screenBounds().height, 400);
  EXPECT_EQ(device.screenScale(), 1.0);
  // Sizes from outside are kept sane.
  surface->resize({-1, 1e12}, std::nan(""));
  EXPECT_GE(surface->size().width, 1);
  EXPECT_LE(surface->size().height * surface->scale(), ui::HostSurface::kMaxDevicePixels);
  EXPECT_EQ(surface->scale(), 1.0);
}

// A medium text card, opaque, with one button at its bottom.
Dictionary mediumCard() {
  return {{"id", "m-1"},
          {"message_type", "popup"},
          {"content_title", "Summer sale"},
          {"action_button_one_url", "https://shop.example.com/sale"},
          {"appearance",
           {{"popup_size", "medium"},
            {"popup_layout", "text_only"},
            {"background_color", "#fff4e0"},
            {"message_buttons", 1},
            {"button_one_label", "Shop now"},
            {"button_one_background_color", "#0a84ff"}}}};
}

// A card that has come in is drawn in exactly its own colour, at either scale: the transition
// ends at full opacity, and nothing of the backdrop or the app shows through it.
TEST_F(HostSurfaceTest, ACardThatCameInIsExactlyItsOwnColour) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    surface->resize({375, 667}, scale);
    std::shared_ptr<KelvanePopupViewController> card;
    main->post([&] {
      card = KelvanePopupViewController::initWithPayload(mediumCard());
      surface->window()->rootViewController()->presentViewController(card, true);
    });
    runAsked();
    auto t = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 20 && surface->wantsFrames(); ++frame, t += 17ms) surface->tick(t);
    ASSERT_FALSE(surface->wantsFrames());
    paint();
    EXPECT_EQ(pixel(40, 300), 0xfffff4e0u) << std::hex << pixel(40, 300);
    EXPECT_EQ(pixel(300, 300), 0xfffff4e0u) << std::hex << pixel(300, 300);
    main->post([&] { card->dismissViewControllerAnimated(false); });
    runAsked();
    surface->tick(t + 1s);
    surface->tick(t + 2s);
  }
}

// A dismissed screen starts leaving on the first frame after the dismissal, not once the
// dismissal's own delay has run out on the main thread; the end of the dismissal on the main
// thread (its view taken from the window) neither restarts nor stretches the transition.
TEST_F(HostSurfaceTest, ADismissedScreenLeavesFromTheFirstFrameAfterTheDismissal) {
  surface->resize({375, 667}, 2.0);
  struct Case {
    const char* what;
    ui::ModalTransitionStyle style;  // ButtonScreen's; the card fades
    bool card;
    bool slides;
  };
  for (const Case& c : {Case{"a fading screen", ui::ModalTransitionStyle::CrossDissolve, false, false},
                        Case{"a sliding screen", ui::ModalTransitionStyle::CoverVertical, false, true},
                        Case{"a card closed by its button", ui::ModalTransitionStyle::CrossDissolve, true, false}}) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<ui::ViewController> screen;
    if (c.card) {
      screen = KelvanePopupViewController::initWithPayload(mediumCard());
    } else {
      auto buttons = std::make_shared<ButtonScreen>();
      buttons->setModalTransitionStyle(c.style);
      screen = buttons;
    }
    main->post([&] { surface->window()->rootViewController()->presentViewController(screen, true); });
    runAsked();
    auto t = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 20 && surface->wantsFrames(); ++frame, t += 17ms) surface->tick(t);
    env.clock->advance(1s);
    runAsked();  // viewDidAppear
    const Point probe = c.card ? Point{40, 300} : Point{100, 100};
    paint();
    const std::uint32_t shown = pixel(probe.x, probe.y);
    ASSERT_EQ(shown >> 24, 0xffu) << std::hex << shown;

    // Dismissed: by its button (a tap) or by Escape.
    if (c.card) {
      ASSERT_TRUE(surface->pointerPressed({60, 568}));
      surface->pointerReleased({60, 568});
    } else {
      ASSERT_TRUE(surface->escape());
    }
    ASSERT_TRUE(surface->wantsFrames()) << "the leave transition waits for nothing";
    t += 1s;
    surface->tick(t);  // the first frame: where it was
    surface->tick(t + 150ms);
    paint();
    const std::uint32_t halfway = pixel(probe.x, probe.y);
    if (c.slides) {
      EXPECT_EQ(halfway, 0u) << "half way down, the screen has left the probe: " << std::hex << halfway;
    } else {
      EXPECT_TRUE((halfway >> 24) > 0x40 && (halfway >> 24) < 0xc0) << "half faded: " << std::hex << halfway;
    }

    // The main thread ends the dismissal (the same 0.3 s on its clock): the view leaves the tree.
    env.clock->advance(300ms);
    runAsked();
    EXPECT_FALSE(surface->isPresenting());
    ASSERT_TRUE(surface->wantsFrames());
    surface->tick(t + 200ms);
    paint();
    const std::uint32_t later = pixel(probe.x, probe.y);
    if (!c.slides) {
      EXPECT_LT(later >> 24, halfway >> 24) << "it goes on fading from where it was: " << std::hex << later;
    }
    surface->tick(t + 300ms);
    EXPECT_FALSE(surface->wantsFrames()) << "gone 0.3 s after its first frame";
    paint();
    EXPECT_EQ(pixel(probe.x, probe.y), 0u);
  }
}


// --- every change is drawn --------------------------------------------------------------------

// The app changes the presented screens from its own handlers on the UI thread, not from a task
// of the SDK: the change is drawn on the host's next call, and the input layer follows it.
TEST_F(HostSurfaceTest, ChangesTheAppMakesOnTheMainThreadAreDrawnWithoutAnyInput) {
  struct Case {
    const char* what;
    std::function<void(ButtonScreen&)> change;
    std::uint32_t after;  // the button's centre once drawn
    bool presenting;
  };
  for (const Case& c : {Case{"a dismissal", [](ButtonScreen& s) { s.dismissViewControllerAnimated(false); }, 0u, false},
                        Case{"a colour", [](ButtonScreen& s) { s.button->setBackgroundColor(ui::Color{0, 0, 1, 1}); },
                             0xff0000ffu, true},
                        Case{"a hidden view", [](ButtonScreen& s) { s.button->setHidden(true); }, 0u, true}}) {
    SCOPED_TRACE(c.what);
    auto screen = present();
    finishTransitions();
    runAsked();
    asked.clear();
    damage.clear();
    c.change(*screen);  // the app's own handler: no task of the SDK, no input
    ASSERT_FALSE(asked.empty()) << "the host is asked for a call";
    runAsked();
    finishTransitions();
    EXPECT_FALSE(damage.empty());
    paint();
    EXPECT_EQ(pixel(100, 100), c.after) << std::hex << pixel(100, 100);
    EXPECT_EQ(surface->isPresenting(), c.presenting);
    EXPECT_EQ(surface->wantsPointer({100, 100}), c.presenting);
    if (c.presenting) {
      screen->dismissViewControllerAnimated(false);
      runAsked();
      finishTransitions();
    }
  }
}

// Only what changed is drawn again, and the pixels are those of a full drawing.
TEST_F(HostSurfaceTest, ARedrawOfTheDamagedAreaGivesThePixelsOfAFullDrawing) {
  surface->resize({375, 667}, 2.0);
  std::shared_ptr<KelvanePopupViewController> card;
  main->post([&] {
    card = KelvanePopupViewController::initWithPayload(mediumCard());
    surface->window()->rootViewController()->presentViewController(card, false);
  });
  runAsked();
  finishTransitions();
  runAsked();
  auto button = std::dynamic_pointer_cast<ui::Button>(card->buttonsView()->subviews().front());
  ASSERT_TRUE(button);
  damage.clear();
  main->post([&] { button->setTitle(std::string("Shop today")); });
  runAsked();
  ASSERT_EQ(damage.size(), 1u);
  const Rect buttonArea = button->convertRectToView(button->bounds(), nullptr);
  EXPECT_LE(damage[0].width() * damage[0].height(), (buttonArea.width() + 2) * (buttonArea.height() + 2))
      << "the button's area, not the card's";
  paint();
  const ui::Bitmap full = ui::renderView(*card->view(), 2.0);
  ASSERT_EQ(cairo_image_surface_get_width(image), full.width);
  std::size_t differing = 0;
  for (int y = 0; y < full.height; ++y)
    for (int x = 0; x < full.width; ++x)
      if (pixel(x / 2.0, y / 2.0) != full.pixels[static_cast<std::size_t>(y) * full.width + x]) ++differing;
  EXPECT_EQ(differing, 0u);
}

TEST_F(HostSurfaceTest, AnAbsurdSizeIsClampedToWhatCairoDrawsAndThePixelBudget) {
  for (auto [w, h, scale] : {std::tuple{100000.0, 100000.0, 1000.0}, std::tuple{30000.0, 200.0, 4.0},
                             std::tuple{8192.0, 8192.0, 4.0}}) {
    SCOPED_TRACE(w);
    surface->resize({w, h}, scale);
    const double pw = surface->size().width * surface->scale(), ph = surface->size().height * surface->scale();
    EXPECT_LE(pw, ui::HostSurface::kMaxDevicePixels);
    EXPECT_LE(ph, ui::HostSurface::kMaxDevicePixels);
    EXPECT_LE(pw * ph * 4, ui::HostSurface::kMaxPixelBytes);
    EXPECT_GE(surface->scale(), 1.0);
  }
  // A card on the largest surface is drawn.
  surface->resize({100000, 100000}, 1000);
  std::shared_ptr<KelvanePopupViewController> card;
  main->post([&] {
    card = KelvanePopupViewController::initWithPayload(mediumCard());
    surface->window()->rootViewController()->presentViewController(card, false);
  });
  runAsked();
  finishTransitions();
  paint();
  const Point middle = card->view()->convertRectToView(card->view()->subviews().front()->frame(), nullptr).center();
  EXPECT_EQ(pixel(middle.x - 100, middle.y), 0xfffff4e0u) << std::hex << pixel(middle.x - 100, middle.y);
}

// --- keyboard ---------------------------------------------------------------------------------

Dictionary twoButtonCard(const char* background) {
  Dictionary card = mediumCard();
  card["appearance"]["background_color"] = background;
  card["appearance"]["message_buttons"] = 2;
  card["appearance"]["button_two_label"] = "Later";
  card["appearance"]["button_two_background_color"] = "#8e8e93";
  const bool dark = std::string(background) == "#1d2739";
  card["appearance"]["title_size"] = 22;
  card["appearance"]["message_size"] = 15;
  card["appearance"]["title_color"] = dark ? "#ffffff" : "#1d2739";
  card["appearance"]["message_color"] = dark ? "#d8dee9" : "#333333";
  card["content_text"] = "Everything 20% off this weekend.";
  return card;
}

struct KeyboardTest : HostSurfaceTest {
  void SetUp() override {
    HostSurfaceTest::SetUp();
    surface->resize({375, 667}, 2.0);
  }
  template <typename VC>
  std::shared_ptr<VC> show(std::function<std::shared_ptr<VC>()> make,
                           std::shared_ptr<ui::ViewController> on = nullptr) {
    std::shared_ptr<VC> vc;
    main->post([&] {
      vc = make();
      (on ? on : surface->window()->rootViewController())->presentViewController(vc, true);
    });
    runAsked();
    settle();
    return vc;
  }
  void settle() {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 && (surface->wantsFrames() || hasAsked()); ++i, t += 20ms) {
      surface->tick(t);
      env.clock->advance(20ms);
      runAsked();
    }
  }
  std::string focusedName() {
    auto n = surface->accessibleNode(surface->focusedAccessible());
    return n ? n->name : std::string("(none)");
  }
  std::vector<std::string> tabs(int count, unsigned modifiers = ui::kKeyModifierNone) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(surface->handleKey(ui::HostKey::Tab, modifiers));
      out.push_back(focusedName());
    }
    return out;
  }
  const ui::AccessibleNode* find(const std::vector<ui::AccessibleNode>& nodes, ui::AccessibleRole role,
                                 const std::string& name) {
    for (const auto& n : nodes)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  }
  void storeMessages(int count) {
    for (int i = 0; i < count; ++i) {
      Dictionary payload = {{"id", "in-" + std::to_string(i)},
                            {"message_type", "inbox"},
                            {"content_title", "Message " + std::to_string(i)},
                            {"content_text", "Text " + std::to_string(i)}};
      auto message = KelvaneNotification::configurationFromDictionary(payload);
      message.setDeliver_at(env.clock->now() - std::chrono::minutes(count - i));
      KelvaneStoreController::sharedInstance().saveNotification(message);
    }
  }
  std::shared_ptr<KelvaneNavigationController> showInbox(std::shared_ptr<ui::ViewController> on = nullptr) {
    auto inbox = show<KelvaneNavigationController>(
        [] { return std::make_shared<KelvaneNavigationController>(KelvaneAppInboxTableViewController::create()); }, on);
    // The list's rows are read on the inbox's queue and arrive on the main thread.
    auto list = std::dynamic_pointer_cast<KelvaneAppInboxTableViewController>(inbox->viewControllers().front());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (list && list->isLoading() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runAsked();
    }
    EXPECT_FALSE(list && list->isLoading()) << "the inbox's rows never arrived";
    settle();
    return inbox;
  }
};

TEST_F(KeyboardTest, TabCyclesTheCardsControlsAndEnterOrSpaceActivates) {
  EXPECT_FALSE(surface->wantsKeyboard());
  EXPECT_FALSE(surface->handleKey(ui::HostKey::Tab)) << "nothing presented: the app's keys";
  auto card = show<KelvanePopupViewController>([] { return KelvanePopupViewController::initWithPayload(twoButtonCard("#fff4e0")); });
  ASSERT_TRUE(surface->wantsKeyboard());
  ASSERT_FALSE(events.empty());
  auto appeared = std::find_if(events.begin(), events.end(),
                               [](const auto& e) { return e.kind == ui::AccessibilityEvent::Kind::ScreenAppeared; });
  ASSERT_NE(appeared, events.end());
  EXPECT_EQ(appeared->name, "Summer sale") << "announced by its title";
  EXPECT_NE(surface->focusedAccessible(), 0u) << "the focus moved into the card";

  const std::vector<std::string> forward = tabs(4);
  EXPECT_EQ(forward, (std::vector<std::string>{"Shop now", "Later", "Close", "Shop now"}));
  EXPECT_EQ(tabs(2, ui::kKeyModifierShift), (std::vector<std::string>{"Close", "Later"}));
  // Space on "Later" closes the card through its button; Enter on a new card's first button opens its address.
  EXPECT_TRUE(surface->handleKey(ui::HostKey::Space));
  settle();
  EXPECT_FALSE(surface->isPresenting());
  EXPECT_FALSE(surface->wantsKeyboard());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const auto& e) { return e.kind == ui::AccessibilityEvent::Kind::AllScreensClosed; }));
  show<KelvanePopupViewController>([] { return KelvanePopupViewController::initWithPayload(twoButtonCard("#fff4e0")); });
  EXPECT_TRUE(surface->handleKey(ui::HostKey::Enter));
  settle();
  EXPECT_EQ(env.urls->opened(), std::vector<std::string>{"https://shop.example.com/sale"});
  EXPECT_FALSE(surface->isPresenting());
}

// A double click on the app's "Messages" button presents the inbox over the inbox: Escape
// closes the top one, then the one below.
TEST_F(KeyboardTest, EscapeClosesTheTopMostScreenWhateverPresentedIt) {
  auto first = showInbox();
  auto second = showInbox(first->topViewController());
  ASSERT_EQ(surface->window()->subviews().back(), second->view());
  EXPECT_TRUE(surface->handleKey(ui::HostKey::Escape));
  settle();
  ASSERT_TRUE(surface->isPresenting());
  EXPECT_EQ(second->view()->superview(), nullptr) << "the top inbox went";
  EXPECT_EQ(first->view()->superview(), surface->window()) << "the one below stays";
  EXPECT_TRUE(surface->handleKey(ui::HostKey::Escape));
  settle();
  EXPECT_FALSE(surface->isPresenting());
  EXPECT_FALSE(surface->wantsPointer({100, 300}));
  // Closing the lower one closes what it presented as well.
  first = showInbox();
  second = showInbox(first->topViewController());
  main->post([&] { first->dismissViewControllerAnimated(false); });
  runAsked();
  settle();
  EXPECT_FALSE(surface->isPresenting());
  EXPECT_EQ(first->topViewController()->presentedViewController(), nullptr);
}

// The inbox's rows arrive after the screen appeared (they are read off the main thread):
// the focus the surface placed moves to the first row, but not once the person moved it.
TEST_F(KeyboardTest, TheFocusPlacedOnAScreenFollowsItsRowsWhenTheyArrive) {
  storeMessages(3);
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "focus moved before the rows came" : "focus left where it was placed");
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto held = std::make_shared<std::promise<void>>();
    inbox::readQueue().post([open, held] {
      held->set_value();
      open.wait();
    });
    held->get_future().wait();
    auto inbox = show<KelvaneNavigationController>(
        [] { return std::make_shared<KelvaneNavigationController>(KelvaneAppInboxTableViewController::create()); });
    auto list = std::dynamic_pointer_cast<KelvaneAppInboxTableViewController>(inbox->viewControllers().front());
    ASSERT_TRUE(list && list->isLoading());
    EXPECT_EQ(focusedName(), "Close") << "the only control while the list is empty";
    if (moved) surface->handleKey(ui::HostKey::Tab);  // shows the focus where it is
    gate->set_value();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (list->isLoading() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runAsked();
    }
    ASSERT_FALSE(list->isLoading());
    settle();
    if (moved)
      EXPECT_EQ(focusedName(), "Close");
    else
      EXPECT_EQ(focusedName().rfind("Message 2, ", 0), 0u) << focusedName();
    EXPECT_TRUE(surface->escape());
    settle();
  }
}

TEST_F(KeyboardTest, TheInboxListMovesWithArrowsPagesAndEnds) {
  storeMessages(20);
  auto inbox = showInbox();
  auto list = std::dynamic_pointer_cast<KelvaneAppInboxTableViewController>(inbox->viewControllers().front());
  ASSERT_TRUE(list);
  auto table = list->kelvaneAppInboxTableView();
  auto focusedRow = [&]() -> std::optional<std::size_t> {
    for (auto& cell : table->visibleCells())
      if (cell->accessibilityIdentifier() == surface->focusedAccessible()) return table->indexPathForCell(*cell)->row;
    return std::nullopt;
  };
  // Tab goes over the visible rows, then the bar's buttons.
  std::vector<std::string> names = tabs(12);
  EXPECT_EQ(names.front().rfind("Message 19", 0), 0u) << names.front();  // newest first
  EXPECT_NE(std::find(names.begin(), names.end(), "Close"), names.end());
  // The arrows move by rows, the pages by a screenful, Home and End to the ends; the list scrolls.
  surface->handleKey(ui::HostKey::Home);
  EXPECT_EQ(focusedRow(), 0u);
  surface->handleKey(ui::HostKey::Down);
  surface->handleKey(ui::HostKey::Down);
  EXPECT_EQ(focusedRow(), 2u);
  surface->handleKey(ui::HostKey::Up);
  EXPECT_EQ(focusedRow(), 1u);
  surface->handleKey(ui::HostKey::End);
  EXPECT_EQ(focusedRow(), 19u);
  EXPECT_GT(table->contentOffset().y, 0);
  surface->handleKey(ui::HostKey::PageUp);
  ASSERT_TRUE(focusedRow());
  EXPECT_LT(*focusedRow(), 19u);
  EXPECT_GT(*focusedRow(), 10u);
  // Enter opens the message; its text is readable.
  const std::size_t opened = *focusedRow();
  surface->handleKey(ui::HostKey::Enter);
  settle();
  auto content = std::dynamic_pointer_cast<KelvaneAppInboxContentViewController>(inbox->topViewController());
  ASSERT_TRUE(content);
  const auto nodes = surface->accessibleNodes();
  const std::string text = "Text " + std::to_string(19 - opened);
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) {
    return n.role == ui::AccessibleRole::Text && n.name.find(text) != std::string::npos;
  })) << text;
}

// The accessible tree: what a screen reader reads and presses.
TEST_F(KeyboardTest, AccessibleTreesOfACardADialogAndTheInbox) {
  auto card = show<KelvanePopupViewController>([] { return KelvanePopupViewController::initWithPayload(twoButtonCard("#fff4e0")); });
  auto nodes = surface->accessibleNodes();
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0].role, ui::AccessibleRole::Dialog);
  EXPECT_EQ(nodes[0].name, "Summer sale");
  EXPECT_EQ(nodes[0].parent, 0u);
  EXPECT_TRUE(find(nodes, ui::AccessibleRole::Label, "Summer sale"));
  EXPECT_TRUE(find(nodes, ui::AccessibleRole::Label, "Everything 20% off this weekend."));
  const auto* close = find(nodes, ui::AccessibleRole::PushButton, "Close");
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->pressable);
  EXPECT_TRUE(close->states & ui::kAccessibleFocusable);
  const auto* shop = find(nodes, ui::AccessibleRole::PushButton, "Shop now");
  ASSERT_TRUE(shop);
  EXPECT_TRUE(surface->focusAccessible(shop->id));
  EXPECT_TRUE(surface->accessibleNode(shop->id)->states & ui::kAccessibleFocused);
  EXPECT_TRUE(surface->activateAccessible(close->id));
  settle();
  EXPECT_FALSE(surface->isPresenting());
  EXPECT_TRUE(env.urls->opened().empty()) << "the cross closed, the button did not run";

  int pressed = -1;
  auto alert = show<ui::AlertController>([&] {
    auto a = std::make_shared<ui::AlertController>("Allow notifications?", "We send one a week.");
    a->addAction({"Not now", ui::AlertAction::Style::Cancel, [&](const ui::AlertAction&) { pressed = 0; }});
    a->addAction({"Allow", ui::AlertAction::Style::Default, [&](const ui::AlertAction&) { pressed = 1; }});
    return a;
  });
  nodes = surface->accessibleNodes();
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0].role, ui::AccessibleRole::Alert);
  EXPECT_EQ(nodes[0].name, "Allow notifications?");
  EXPECT_TRUE(find(nodes, ui::AccessibleRole::Label, "We send one a week."));
  const auto* allow = find(nodes, ui::AccessibleRole::PushButton, "Allow");
  ASSERT_TRUE(allow);
  EXPECT_TRUE(surface->activateAccessible(allow->id));
  settle();
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(surface->isPresenting());

  storeMessages(3);
  KelvaneStoreController::sharedInstance().updateNotificationIsReadWithIdentifier("in-1");
  auto inbox = showInbox();
  nodes = surface->accessibleNodes();
  auto list = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.role == ui::AccessibleRole::List; });
  ASSERT_NE(list, nodes.end());
  std::vector<const ui::AccessibleNode*> rows;
  for (const auto& n : nodes)
    if (n.role == ui::AccessibleRole::ListItem && n.parent == list->id) rows.push_back(&n);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->name.rfind("Message 2, Text 2, ", 0), 0u) << rows[0]->name;  // title, text, time
  EXPECT_TRUE(rows[0]->states & ui::kAccessibleUnread);
  EXPECT_TRUE(rows[1]->states & ui::kAccessibleRead);
  EXPECT_TRUE(find(nodes, ui::AccessibleRole::PushButton, "Close"));
  EXPECT_TRUE(surface->activateAccessible(rows[1]->id));
  settle();
  EXPECT_TRUE(std::dynamic_pointer_cast<KelvaneAppInboxContentViewController>(inbox->topViewController()));
}

// The focus ring: drawn around the focused control, outside it, on a light card, a dark card,
// the dialog and an inbox row. The pictures go to /tmp/kelvane-focus/ for a look.
TEST_F(KeyboardTest, TheFocusRingShowsAroundTheFocusedControlWithoutTouchingIt) {
  const std::filesystem::path dir = "/tmp/kelvane-focus";
  std::filesystem::create_directories(dir);
  auto save = [&](const std::string& name) {
    paint();
    cairo_surface_write_to_png(image, (dir / (name + ".png")).c_str());
  };
  // The ring's dark band lies 2 to 4 points outside the control; the control's own pixels stay.
  auto checkRing = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto node = surface->accessibleNode(surface->focusedAccessible());
    ASSERT_TRUE(node);
    const Rect r = node->bounds;
    paint();
    const std::uint32_t band = pixel(r.midX(), r.y() - 2.5);
    const std::uint32_t halo = pixel(r.midX(), r.y() - 0.75);
    EXPECT_EQ(band, 0xff0047bfu) << std::hex << band;
    EXPECT_EQ(halo, 0xffffffffu) << std::hex << halo;
  };
  struct CardCase {
    const char* name;
    const char* background;
  };
  for (const CardCase& c : {CardCase{"light-card", "#fff4e0"}, CardCase{"dark-card", "#1d2739"}}) {
    auto card = show<KelvanePopupViewController>([&] { return KelvanePopupViewController::initWithPayload(twoButtonCard(c.background)); });
    const std::uint32_t before = [&] {
      paint();
      auto n = surface->accessibleNode(surface->focusedAccessible());
      return pixel(n->bounds.midX(), n->bounds.midY());
    }();
    save(std::string(c.name) + "-no-key");
    surface->handleKey(ui::HostKey::Tab);  // the first key shows the ring where the focus is
    checkRing(c.name);
    auto n = surface->accessibleNode(surface->focusedAccessible());
    EXPECT_EQ(pixel(n->bounds.midX(), n->bounds.midY()), before) << "the button itself is unchanged";
    save(c.name);
    surface->handleKey(ui::HostKey::Tab);
    surface->handleKey(ui::HostKey::Tab);
    save(std::string(c.name) + "-close");
    // A click hides the ring.
    damage.clear();
    surface->pointerPressed({5, 5});
    surface->pointerReleased({5, 5});
    EXPECT_FALSE(damage.empty());
    main->post([&] { card->dismissViewControllerAnimated(false); });
    runAsked();
    settle();
  }
  show<ui::AlertController>([] {
    auto a = std::make_shared<ui::AlertController>("Allow notifications?", "We send one a week.");
    a->addAction({"Not now", ui::AlertAction::Style::Cancel, {}});
    a->addAction({"Allow", ui::AlertAction::Style::Default, {}});
    return a;
  });
  surface->handleKey(ui::HostKey::Tab);
  surface->handleKey(ui::HostKey::Tab);
  checkRing("dialog");
  save("dialog");
  surface->handleKey(ui::HostKey::Escape);
  settle();
  storeMessages(4);
  showInbox();
  surface->handleKey(ui::HostKey::Home);
  surface->handleKey(ui::HostKey::Down);
  auto row = surface->accessibleNode(surface->focusedAccessible());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->role, ui::AccessibleRole::ListItem);
  checkRing("inbox row");
  save("inbox-row");
}

}  // namespace
}  // namespace kelvane::test

