// The SDK's key window inside a host application's window: drawing with damage, input, host
// frame-clock transitions, and the main thread on the host's UI thread.

#include "kelvane/ui/HostSurface.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "kelvane/ui/Renderer.h"
#include "kelvane/ui/ScrollView.h"
#include "kelvane/ui/Swipe.h"
#include "platform/PlatformInternal.h"
#include "ui/CairoSupport.h"
#include "ui/MainThread.h"

namespace kelvane::ui {

// --- the main thread ------------------------------------------------------------------------

struct HostMainThread::State : std::enable_shared_from_this<HostMainThread::State> {
  HostScheduler scheduler;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::LoopExecutor> loop;
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> asked;  // guarded by mutex
  std::function<void()> afterTasks;                             // UI thread only

  // Asks the host for a call when the earliest task is due, unless a call that early is asked.
  void requestWake() {
    auto due = loop->nextDue();
    if (!due) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (asked && *asked <= *due) return;
      asked = *due;
    }
    const auto now = clock->monotonicNow();
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*due > now ? *due - now : std::chrono::nanoseconds(0));
    std::weak_ptr<State> weak = weak_from_this();
    const auto when = *due;
    // Host code: no lock is held here.
    scheduler(delay, [weak, when] {
      if (auto self = weak.lock()) self->wake(when);
    });
  }

  // The call asked for `when` came (maybe a little early, by the host's clock): whatever is not
  // due yet is asked for again.
  void wake(std::chrono::steady_clock::time_point when) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (asked && *asked == when) asked.reset();
    }
    run();
    requestWake();
  }

  std::size_t run() {
    const std::size_t ran = loop->runReady();
    if (ran > 0 && afterTasks) {
      try {
        afterTasks();
      } catch (const std::exception& e) {
        platform::logException("drawing after the main thread's tasks", e.what());
      } catch (...) {
        platform::logException("drawing after the main thread's tasks", nullptr);
      }
    }
    return ran;
  }
};

std::shared_ptr<HostMainThread> HostMainThread::create(HostScheduler scheduler, std::shared_ptr<platform::Clock> clock) {
  auto state = std::make_shared<State>();
  state->scheduler = std::move(scheduler);
  state->clock = clock ? std::move(clock) : platform::makeSystemClock();
  state->loop = std::make_shared<platform::LoopExecutor>(state->clock);
  state->loop->adoptCurrentThread();
  return std::shared_ptr<HostMainThread>(new HostMainThread(std::move(state)));
}

HostMainThread::HostMainThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
HostMainThread::~HostMainThread() = default;

void HostMainThread::post(Task task) {
  state_->loop->post(std::move(task));
  state_->requestWake();
}

void HostMainThread::postAfter(std::chrono::milliseconds delay, Task task) {
  state_->loop->postAfter(delay, std::move(task));
  state_->requestWake();
}

std::shared_ptr<platform::Timer> HostMainThread::scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) {
  auto timer = state_->loop->scheduleRepeating(interval, std::move(tick));
  state_->requestWake();
  return timer;
}

bool HostMainThread::isCurrent() const { return state_->loop->isCurrent(); }

void HostMainThread::setAfterTasks(std::function<void()> afterTasks) { state_->afterTasks = std::move(afterTasks); }

std::size_t HostMainThread::runReady() {
  const std::size_t ran = state_->run();
  state_->requestWake();
  return ran;
}

// --- the surface ------------------------------------------------------------------------------

namespace {

// Size and scale, read by the device from any thread.
struct Screen {
  std::atomic<double> width{0}, height{0}, scale{1};
};

class HostDevice final : public platform::DeviceInfo {
 public:
  HostDevice(std::shared_ptr<platform::DeviceInfo> base, std::shared_ptr<Screen> screen)
      : base_(std::move(base)), screen_(std::move(screen)) {}
  std::string systemVersion() const override { return base_ ? base_->systemVersion() : std::string(); }
  std::vector<std::string> preferredLanguages() const override {
    return base_ ? base_->preferredLanguages() : std::vector<std::string>{"en"};
  }
  std::string localTimeZoneName() const override { return base_ ? base_->localTimeZoneName() : "UTC"; }
  std::optional<std::string> carrierName() const override { return base_ ? base_->carrierName() : std::nullopt; }
  platform::ScreenSize screenBounds() const override { return {screen_->width.load(), screen_->height.load()}; }
  double screenScale() const override { return screen_->scale.load(); }
  std::string machine() const override { return base_ ? base_->machine() : std::string(); }
  bool isSimulator() const override { return base_ && base_->isSimulator(); }

 private:
  std::shared_ptr<platform::DeviceInfo> base_;
  std::shared_ptr<Screen> screen_;
};

class SurfaceWindows final : public platform::WindowSystem {
 public:
  explicit SurfaceWindows(std::shared_ptr<Window> window) : window_(std::move(window)) {}
  std::shared_ptr<Window> keyWindow() const override { return window_; }
  std::vector<std::shared_ptr<Window>> windows() const override { return {window_}; }

 private:
  std::shared_ptr<Window> window_;
};

double sanitizedScale(double scale) { return (std::isfinite(scale) && scale > 0) ? std::min(scale, 4.0) : 1.0; }
Size sanitizedSize(Size s) {
  auto clamp = [](double v) { return std::isfinite(v) ? std::clamp(v, 1.0, 8192.0) : 1.0; };
  return {clamp(s.width), clamp(s.height)};
}

// A plain view with nothing of its own to draw (the transparent root screen).
bool drawsNothing(const View& v) {
  return typeid(v) == typeid(View) && v.subviews().empty() && !v.backgroundColor() &&
         !(v.borderWidth() > 0 && v.borderColor()) && v.shadow().opacity <= 0;
}

// The bounding box, in device pixels, of the pixels that differ (empty when none).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};
PixelBox differingPixels(const Bitmap& a, const Bitmap& b) {
  if (a.width != b.width || a.height != b.height) return {0, 0, std::max(a.width, b.width), std::max(a.height, b.height)};
  PixelBox box{a.width, a.height, 0, 0};
  for (int y = 0; y < a.height; ++y) {
    const std::uint32_t* ra = &a.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width)];
    const std::uint32_t* rb = &b.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(b.width)];
    if (std::equal(ra, ra + a.width, rb)) continue;
    int first = 0;
    while (ra[first] == rb[first]) ++first;
    int last = a.width - 1;
    while (ra[last] == rb[last]) --last;
    box.x0 = std::min(box.x0, first);
    box.x1 = std::max(box.x1, last + 1);
    box.y0 = std::min(box.y0, y);
    box.y1 = y + 1;
  }
  return box;
}

Rect unite(const std::optional<Rect>& a, Rect b) {
  if (!a) return b;
  const double x0 = std::min(a->x(), b.x()), y0 = std::min(a->y(), b.y());
  const double x1 = std::max(a->maxX(), b.maxX()), y1 = std::max(a->maxY(), b.maxY());
  return {x0, y0, x1 - x0, y1 - y0};
}

// How far a transition is, 0 to 1, eased in and out.
double eased(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

}  // namespace

struct HostSurface::Impl {
  // One top-level view of the window as last drawn, or one leaving (drawn as it last was).
  struct Layer {
    std::weak_ptr<View> view;
    const View* identity = nullptr;
    Bitmap pixels;  // empty (0 × 0) when it draws nothing
    Rect frame;
    bool slides = false;  // comes and goes from the bottom; otherwise fades
    bool leaving = false;
    // Transition: progress 0 (gone) to 1 (in place); started on the first frame tick after it.
    double from = 1, to = 1;
    std::optional<std::chrono::steady_clock::time_point> start;
  };

  Callbacks callbacks;
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
  std::vector<Layer> layers;
  std::optional<std::chrono::steady_clock::time_point> lastTick;
  bool wantsFrames = false;
  std::uint64_t draws = 0;
  std::optional<Point> pressAt, pointerAt;

  Size size() const { return {screen->width.load(), screen->height.load()}; }

  void damage(Rect r) {
    if (callbacks.damage && r.width() > 0 && r.height() > 0) callbacks.damage(r);
  }

  double current(const Layer& l) const {
    if (l.from == l.to) return l.to;
    if (!l.start || !lastTick) return l.from;
    const double t = std::chrono::duration<double>(*lastTick - *l.start).count() / kTransitionSeconds;
    return l.from + (l.to - l.from) * eased(t);
  }

  bool animating() const {
    for (const auto& l : layers)
      if (l.from != l.to) return true;
    return false;
  }

  void updateWantsFrames() {
    const bool now = animating();
    if (now == wantsFrames) return;
    wantsFrames = now;
    if (!now) lastTick.reset();
    if (callbacks.wantsFramesChanged) callbacks.wantsFramesChanged(now);
  }

  // Where a layer's pixels cover at `progress` (a sliding layer moves down by what is missing).
  Rect coverage(const Layer& l, double progress) const {
    Rect r = l.frame;
    if (l.slides) r = {r.x(), r.y() + (1 - progress) * size().height, r.width(), r.height()};
    return r;
  }

  void refresh() {
    KELVANE_ASSERT_MAIN_THREAD();
    const double scale = screen->scale.load();
    window->layoutIfNeeded();
    std::optional<Rect> dirty;
    std::vector<Layer> next;
    const auto& subviews = window->subviews();
    for (const auto& view : subviews) {
      Layer layer;
      layer.view = view;
      layer.identity = view.get();
      layer.frame = view->frame();
      auto vc = view->viewController();
      layer.slides = vc && vc->presentingViewController() &&
                     vc->modalTransitionStyle() == ModalTransitionStyle::CoverVertical;
      if (!view->isHidden() && !drawsNothing(*view)) layer.pixels = renderView(*view, scale);
      auto old = std::find_if(layers.begin(), layers.end(),
                              [&](const Layer& l) { return !l.leaving && l.identity == view.get() && !l.view.expired(); });
      if (old != layers.end()) {
        layer.from = old->from;
        layer.to = old->to;
        layer.start = old->start;
        if (old->frame != layer.frame) {
          dirty = unite(dirty, coverage(*old, current(*old)));
          dirty = unite(dirty, coverage(layer, current(layer)));
        } else {
          PixelBox box = differingPixels(old->pixels, layer.pixels);
          if (!box.empty())
            dirty = unite(dirty, {layer.frame.x() + box.x0 / scale, layer.frame.y() + box.y0 / scale,
                                  (box.x1 - box.x0) / scale, (box.y1 - box.y0) / scale});
        }
        old->identity = nullptr;  // taken
        // A screen being dismissed starts leaving at once; it goes from the tree at the end.
        if (vc && vc->isBeingDismissed() && layer.to != 0) {
          layer.from = current(*old);
          layer.to = 0;
          layer.start.reset();
          dirty = unite(dirty, coverage(layer, layer.from));
        }
      } else {
        // A screen that arrives comes in with a transition.
        if (view != rootView()) {
          layer.from = 0;
          layer.to = 1;
        }
        if (layer.pixels.width > 0) dirty = unite(dirty, layer.frame);
      }
      next.push_back(std::move(layer));
    }
    // Screens that went: they leave with a transition from where they are now.
    for (auto& old : layers) {
      if (!old.identity || old.pixels.width == 0) continue;
      const double at = current(old);
      if (old.leaving && old.to == 0 && at <= 0) continue;
      if (!old.leaving && old.to != 0) {
        old.from = at;
        old.to = 0;
        old.start.reset();
      }
      old.leaving = true;
      dirty = unite(dirty, coverage(old, at));
      next.push_back(std::move(old));
    }
    // Leaving layers draw above the rest, in their former order.
    std::stable_partition(next.begin(), next.end(), [](const Layer& l) { return !l.leaving; });
    layers = std::move(next);
    updateWantsFrames();
    if (dirty) damage(*dirty);
  }

  void tick(std::chrono::steady_clock::time_point t) {
    std::optional<Rect> dirty;
    // Where the moving layers were last drawn (at the previous tick) and where they are now.
    for (const auto& l : layers)
      if (l.from != l.to) dirty = unite(dirty, coverage(l, current(l)));
    lastTick = t;
    for (auto& l : layers) {
      if (l.from == l.to) continue;
      if (!l.start) l.start = t;
      if (std::chrono::duration<double>(t - *l.start).count() >= kTransitionSeconds) l.from = l.to;
      dirty = unite(dirty, coverage(l, current(l)));
    }
    layers.erase(std::remove_if(layers.begin(), layers.end(),
                                [](const Layer& l) { return l.leaving && l.from == l.to; }),
                 layers.end());
    updateWantsFrames();
    if (dirty) damage(*dirty);
  }

  void draw(cairo_t* cr) {
    ++draws;
    const double scale = screen->scale.load();
    for (const auto& l : layers) {
      if (l.pixels.width == 0) continue;
      const double p = current(l);
      if (p <= 0) continue;
      SurfacePtr surface = surfaceForBitmap(l.pixels);
      cairo_surface_set_device_scale(surface.get(), scale, scale);
      const Rect at = coverage(l, p);
      cairo_save(cr);
      cairo_set_source_surface(cr, surface.get(), at.x(), at.y());
      if (l.slides)
        cairo_paint(cr);
      else
        cairo_paint_with_alpha(cr, p);
      cairo_restore(cr);
    }
  }

  std::shared_ptr<View> rootView() const { return root && root->isViewLoaded() ? root->view() : nullptr; }

  bool wantsPointer(Point p) const {
    auto hit = window->hitTest(p);
    return hit && hit != window && hit != rootView();
  }
};

HostSurface::HostSurface(Size size, double scale, Callbacks callbacks) : impl_(std::make_unique<Impl>()) {
  impl_->callbacks = std::move(callbacks);
  size = sanitizedSize(size);
  impl_->screen->width = size.width;
  impl_->screen->height = size.height;
  impl_->screen->scale = sanitizedScale(scale);
  impl_->window = std::make_shared<Window>(Rect{0, 0, size.width, size.height});
  // A transparent screen the SDK presents over: the app's content shows through it.
  impl_->root = std::make_shared<ViewController>(ViewController::Kind::Other, "HostRootViewController");
  auto view = std::make_shared<View>(impl_->window->bounds());
  view->setOpaque(false);
  impl_->root->setView(view);
  impl_->window->setRootViewController(impl_->root);
}

HostSurface::~HostSurface() = default;

void HostSurface::installInto(platform::Platform& platform, std::shared_ptr<HostMainThread> mainThread) {
  platform.windows = std::make_shared<SurfaceWindows>(impl_->window);
  platform.device = std::make_shared<HostDevice>(platform.device, impl_->screen);
  if (mainThread) {
    Impl* impl = impl_.get();
    mainThread->setAfterTasks([impl] { impl->refresh(); });
    platform.mainThread = std::move(mainThread);
  }
}

std::shared_ptr<Window> HostSurface::window() const { return impl_->window; }

void HostSurface::resize(Size size, double scale) {
  size = sanitizedSize(size);
  scale = sanitizedScale(scale);
  const Size before = impl_->size();
  const double scaleBefore = impl_->screen->scale.load();
  if (before == size && scaleBefore == scale) return;
  impl_->screen->width = size.width;
  impl_->screen->height = size.height;
  impl_->screen->scale = scale;
  impl_->window->setFrame({0, 0, size.width, size.height});
  // Every view drawn at the new scale and size: a full redraw.
  impl_->window->setNeedsLayout();
  for (auto& view : impl_->window->subviews()) view->setNeedsLayout();
  impl_->refresh();
  impl_->damage({0, 0, std::max(size.width, before.width), std::max(size.height, before.height)});
}

Size HostSurface::size() const { return impl_->size(); }
double HostSurface::scale() const { return impl_->screen->scale.load(); }

void HostSurface::draw(cairo_t* cr) {
  if (cr) impl_->draw(cr);
}

void HostSurface::refresh() { impl_->refresh(); }
std::uint64_t HostSurface::drawCount() const { return impl_->draws; }

bool HostSurface::wantsPointer(Point point) const { return impl_->wantsPointer(point); }

bool HostSurface::isPresenting() const {
  for (auto& view : impl_->window->subviews())
    if (view != impl_->rootView() && !view->isHidden()) return true;
  return false;
}

bool HostSurface::pointerPressed(Point point) {
  if (!impl_->wantsPointer(point)) return false;
  impl_->pressAt = point;
  impl_->pointerAt = point;
  return true;
}

void HostSurface::pointerMoved(Point point) {
  if (impl_->pressAt) impl_->pointerAt = point;
}

void HostSurface::pointerReleased(Point point) {
  if (!impl_->pressAt) return;
  const Point from = *impl_->pressAt;
  impl_->pressAt.reset();
  impl_->pointerAt.reset();
  // A press that moved less than this is a tap.
  constexpr double kTapSlop = 10;
  if (std::hypot(point.x - from.x, point.y - from.y) < kTapSlop)
    sendTap(*impl_->window, from);
  else
    sendSwipe(*impl_->window, from, point);
  impl_->refresh();
}

bool HostSurface::scroll(Point point, double dx, double dy) {
  if (!impl_->wantsPointer(point)) return false;
  for (auto v = impl_->window->hitTest(point); v; v = v->superview()) {
    if (auto scrolling = std::dynamic_pointer_cast<ScrollView>(v)) {
      const Point offset = scrolling->contentOffset();
      scrolling->setContentOffset({offset.x + dx, offset.y + dy});
      scrolling->setNeedsLayout();
      impl_->refresh();
      return true;
    }
  }
  return true;  // over a screen of the SDK: the app underneath does not scroll
}

bool HostSurface::escape() {
  auto top = impl_->root;
  for (int depth = 0; depth < 1000; ++depth) {
    auto next = top->presentedViewController();
    if (!next || next->isBeingDismissed()) break;
    top = next;
  }
  if (top == impl_->root) return false;
  // The deepest visible controller of the top screen asks first, then its containers.
  std::vector<std::shared_ptr<ViewController>> chain{top};
  for (int depth = 0; depth < 1000; ++depth) {
    auto c = chain.back();
    std::shared_ptr<ViewController> inner = c->selectedViewController();
    if (!inner) inner = c->topViewController();
    if (!inner && !c->childViewControllers().empty()) inner = c->childViewControllers().back();
    if (!inner) break;
    chain.push_back(inner);
  }
  bool handled = false;
  for (auto it = chain.rbegin(); it != chain.rend() && !handled; ++it) handled = (*it)->handleEscape();
  if (!handled) top->dismissViewControllerAnimated(true);
  impl_->refresh();
  return true;
}

void HostSurface::tick(std::chrono::steady_clock::time_point frameTime) { impl_->tick(frameTime); }
bool HostSurface::wantsFrames() const { return impl_->wantsFrames; }

}  // namespace kelvane::ui

namespace kelvane::ui {

// --- keyboard and accessibility (filled in below as the work lands) ---------------------------

bool HostSurface::wantsKeyboard() const { return isPresenting(); }
bool HostSurface::handleKey(HostKey key, unsigned) {
  if (key == HostKey::Escape) return escape();
  return wantsKeyboard();
}
void HostSurface::setHasKeyboardFocus(bool) {}
std::vector<AccessibleNode> HostSurface::accessibleNodes() const { return {}; }
std::optional<AccessibleNode> HostSurface::accessibleNode(std::uint64_t) const { return std::nullopt; }
std::uint64_t HostSurface::focusedAccessible() const { return 0; }
bool HostSurface::focusAccessible(std::uint64_t) { return false; }
bool HostSurface::activateAccessible(std::uint64_t) { return false; }

}  // namespace kelvane::ui
