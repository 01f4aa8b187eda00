// The host surface without any toolkit: a scheduler that records what the host is asked for,
// a Cairo image surface standing for the host's window.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/sys/ui/Control.h"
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
    surface = std::make_unique<ui::HostSurface>(ui::Size{300, 200}, 2.0, callbacks);
    main = ui::HostMainThread::create(
        [this](std::chrono::milliseconds delay, std::function<void()> cb) { asked.push_back({delay, std::move(cb)}); },
        env.clock);
    env.install([this](platform::Platform& p) { surface->installInto(p, main); });
  }
  // What the host would do with the calls it was asked for, once their time has come.
  void runAsked() {
    auto calls = std::move(asked);
    asked.clear();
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
  std::vector<Rect> damage;
  std::vector<bool> frames;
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
  EXPECT_LE(surface->size().height, 8192);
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

}  // namespace
}  // namespace kelvane::test
