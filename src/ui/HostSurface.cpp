// The SDK's key window inside a host application's window: drawing with damage, input, host
// frame-clock transitions, and the main thread on the host's UI thread.

#include "kelvane/sys/ui/HostSurface.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "kelvane/sys/ui/AlertController.h"
#include "kelvane/sys/ui/Control.h"
#include "kelvane/sys/ui/NavigationController.h"
#include "kelvane/sys/ui/Renderer.h"
#include "kelvane/sys/ui/ScrollView.h"
#include "kelvane/sys/ui/Swipe.h"
#include "kelvane/sys/ui/TableView.h"
#include "platform/Log.h"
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

// A size and scale that Cairo can draw and that stay within the pixel budget, whatever the host
// passes: sides within kMaxDevicePixels device pixels, the whole area within kMaxPixelBytes.
// The scale goes down first (to 1, or what the host asked when lower), then the size.
struct Geometry {
  Size size;
  double scale;
};
Geometry sanitized(Size s, double scale) {
  constexpr double kMaxPixels = HostSurface::kMaxDevicePixels;
  constexpr double kMaxArea = HostSurface::kMaxPixelBytes / 4;  // ARGB32
  auto side = [&](double v) { return std::isfinite(v) ? std::clamp(v, 1.0, kMaxPixels) : 1.0; };
  Geometry g{{side(s.width), side(s.height)}, (std::isfinite(scale) && scale > 0) ? std::clamp(scale, 0.25, 4.0) : 1.0};
  const double floorScale = std::min(g.scale, 1.0);
  const double w = g.size.width, h = g.size.height;
  g.scale = std::min({g.scale, kMaxPixels / w, kMaxPixels / h, std::sqrt(kMaxArea / (w * h))});
  g.scale = std::max(g.scale, floorScale);
  // Still too large at that scale: the size gives way.
  g.size.width = std::min(w, std::floor(kMaxPixels / g.scale));
  g.size.height = std::min(h, std::floor(kMaxPixels / g.scale));
  const double area = g.size.width * g.size.height * g.scale * g.scale;
  if (area > kMaxArea) {
    const double f = std::sqrt(kMaxArea / area);
    g.size.width = std::max(1.0, std::floor(g.size.width * f));
    g.size.height = std::max(1.0, std::floor(g.size.height * f));
  }
  return g;
}

// A plain view with nothing of its own to draw (the transparent root screen).
bool drawsNothing(const View& v) {
  return typeid(v) == typeid(View) && v.subviews().empty() && !v.backgroundColor() &&
         !(v.borderWidth() > 0 && v.borderColor()) && v.shadow().opacity <= 0;
}

Rect intersection(Rect a, Rect b) {
  const double x0 = std::max(a.x(), b.x()), y0 = std::max(a.y(), b.y());
  const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  if (!(x1 > x0) || !(y1 > y0)) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool isEmpty(Rect r) { return !(r.width() > 0) || !(r.height() > 0); }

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
    double scale = 1;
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
  // The pixels of a layer that went, kept for the next screen of that size: a new screen is
  // drawn into memory already in use instead of fresh pages the system faults in and zeroes
  // (half the time of a card's first drawing). One is kept at most.
  std::vector<Bitmap> spares;
  void keepSpare(Bitmap&& pixels) {
    if (pixels.width <= 0 || pixels.pixels.size() != static_cast<std::size_t>(pixels.width) * pixels.height) return;
    spares.clear();
    spares.push_back(std::move(pixels));
  }
  std::optional<std::chrono::steady_clock::time_point> lastTick;
  bool wantsFrames = false;
  std::uint64_t draws = 0;
  std::optional<Point> pressAt, pointerAt;

  // Refreshes asked of the main thread by damage; `alive` lets a queued one see the surface went.
  std::weak_ptr<HostMainThread> mainThread;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool refreshQueued = false;
  bool refreshing = false;

  // Keyboard focus: the focused view of the top screen, and whether its ring shows (after a key,
  // while the host gives the surface the focus).
  std::weak_ptr<View> focused;
  std::weak_ptr<View> topScreen;  // the screen the focus was last put into
  bool ringVisible = false;
  // The focus was placed by the surface (a screen came, its focused control went), not moved by
  // a key or an assistive technology: it follows the screen's first control while the screen
  // fills in (the rows of a list that arrive after it appeared).
  bool focusPlaced = false;
  bool hasKeyboardFocus = true;
  Rect ringDrawn;  // where the ring was last drawn (surface points), empty when none
  // What the accessible tree looked like, to tell the host when it changes.
  std::vector<std::pair<std::uint64_t, std::size_t>> treeSignature;

  Size size() const { return {screen->width.load(), screen->height.load()}; }

  void damage(Rect r) {
    if (callbacks.damage && r.width() > 0 && r.height() > 0) callbacks.damage(r);
  }

  void notify(AccessibilityEvent::Kind kind, std::uint64_t node = 0, std::string name = {}) {
    if (!callbacks.accessibility) return;
    AccessibilityEvent e;
    e.kind = kind;
    e.node = node;
    e.name = std::move(name);
    callbacks.accessibility(e);
  }

  // A view was damaged: the main thread refreshes on its next turn, once however many views
  // changed. This is what draws a change made by anyone on the main thread.
  void damaged() {
    if (refreshing || refreshQueued) return;
    auto main = mainThread.lock();
    if (!main) return;
    refreshQueued = true;
    std::weak_ptr<bool> weak = alive;
    Impl* self = this;
    main->post([weak, self] {
      if (weak.expired()) return;
      self->refreshQueued = false;
      self->refresh();
    });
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

  // Draws the view tree again where views were damaged (and whole screens that came, moved or
  // changed scale), and reports the damage. Nothing damaged, nothing come or gone: no work.
  void refresh() {
    KELVANE_ASSERT_MAIN_THREAD();
    const double scale = screen->scale.load();
    refreshing = true;
    window->layoutIfNeeded();
    const std::vector<Rect> damaged = window->takeDamage();
    refreshing = false;
    std::optional<Rect> dirty;
    bool changed = !damaged.empty();
    std::vector<Layer> next;
    const auto& subviews = window->subviews();
    next.reserve(subviews.size() + layers.size());
    for (const auto& view : subviews) {
      Layer layer;
      layer.view = view;
      layer.identity = view.get();
      layer.frame = view->frame();
      layer.scale = scale;
      auto vc = view->viewController();
      layer.slides = vc && vc->presentingViewController() &&
                     vc->modalTransitionStyle() == ModalTransitionStyle::CoverVertical;
      const bool paints = !view->isHidden() && !drawsNothing(*view);
      auto old = std::find_if(layers.begin(), layers.end(),
                              [&](const Layer& l) { return !l.leaving && l.identity == view.get() && !l.view.expired(); });
      if (old != layers.end()) {
        layer.from = old->from;
        layer.to = old->to;
        layer.start = old->start;
        const bool hadPixels = old->pixels.width > 0;
        if (old->frame != layer.frame || old->scale != scale || hadPixels != paints) {
          keepSpare(std::move(old->pixels));
          if (paints) layer.pixels = renderViewReusing(*view, scale, spares);
          dirty = unite(dirty, coverage(*old, current(*old)));
          dirty = unite(dirty, coverage(layer, current(layer)));
          changed = true;
        } else {
          layer.pixels = std::move(old->pixels);
          // Only the damaged areas are drawn again.
          if (paints) {
            const Rect at = coverage(layer, current(layer));
            for (const Rect& d : damaged) {
              const Rect local = intersection(d, layer.frame);
              if (isEmpty(local)) continue;
              const Rect drawn = renderViewArea(*view, scale, layer.pixels,
                                                {local.x() - layer.frame.x(), local.y() - layer.frame.y(),
                                                 local.width(), local.height()});
              if (!isEmpty(drawn))
                dirty = unite(dirty, {at.x() + drawn.x(), at.y() + drawn.y(), drawn.width(), drawn.height()});
            }
          }
        }
        old->identity = nullptr;  // taken
        // A screen being dismissed starts leaving at once; it goes from the tree at the end.
        if (vc && vc->isBeingDismissed() && layer.to != 0) {
          layer.from = current(*old);
          layer.to = 0;
          layer.start.reset();
          dirty = unite(dirty, coverage(layer, layer.from));
          changed = true;
        }
      } else {
        if (paints) layer.pixels = renderViewReusing(*view, scale, spares);
        // A screen that arrives comes in with a transition.
        if (view != rootView()) {
          layer.from = 0;
          layer.to = 1;
        }
        if (layer.pixels.width > 0) dirty = unite(dirty, layer.frame);
        changed = true;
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
        changed = true;
      }
      old.leaving = true;
      dirty = unite(dirty, coverage(old, at));
      next.push_back(std::move(old));
    }
    if (next.size() != layers.size()) changed = true;
    // What was neither carried over nor taken has gone for good.
    for (auto& old : layers) keepSpare(std::move(old.pixels));
    // Leaving layers draw above the rest, in their former order.
    std::stable_partition(next.begin(), next.end(), [](const Layer& l) { return !l.leaving; });
    layers = std::move(next);
    updateWantsFrames();
    if (dirty) damage(*dirty);
    if (changed) afterChange();
    // The focused control moved (a list scrolled under it): the ring follows.
    if (ringVisible) {
      const auto ring = ringRect();
      const Rect now = ring ? *ring : Rect{};
      if (now != ringDrawn) {
        if (!isEmpty(ringDrawn)) damage(ringDrawn);
        if (ring) damage(*ring);
      }
    }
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
    for (auto& l : layers)
      if (l.leaving && l.from == l.to) keepSpare(std::move(l.pixels));
    layers.erase(std::remove_if(layers.begin(), layers.end(),
                                [](const Layer& l) { return l.leaving && l.from == l.to; }),
                 layers.end());
    updateWantsFrames();
    if (dirty) {
      if (!isEmpty(ringDrawn)) dirty = unite(dirty, ringDrawn);
      if (auto ring = ringRect()) dirty = unite(dirty, *ring);
      damage(*dirty);
    }
  }

  void draw(cairo_t* cr) {
    ++draws;
    for (const auto& l : layers) {
      if (l.pixels.width == 0) continue;
      const double p = current(l);
      if (p <= 0) continue;
      SurfacePtr surface = surfaceForBitmap(l.pixels);
      cairo_surface_set_device_scale(surface.get(), l.scale, l.scale);
      const Rect at = coverage(l, p);
      cairo_save(cr);
      cairo_set_source_surface(cr, surface.get(), at.x(), at.y());
      if (l.slides)
        cairo_paint(cr);
      else
        cairo_paint_with_alpha(cr, p);
      cairo_restore(cr);
    }
    drawRing(cr);
  }

  std::shared_ptr<View> rootView() const { return root && root->isViewLoaded() ? root->view() : nullptr; }

  bool wantsPointer(Point p) const {
    auto hit = window->hitTest(p);
    return hit && hit != window && hit != rootView();
  }

  // --- screens ---------------------------------------------------------------------------------

  // The top-level views of presented screens that stay (not being dismissed), bottom to top.
  std::vector<std::shared_ptr<View>> screens() const {
    std::vector<std::shared_ptr<View>> out;
    const auto rootV = rootView();
    for (const auto& v : window->subviews()) {
      if (v == rootV || v->isHidden()) continue;
      auto vc = v->viewController();
      if (vc && vc->isBeingDismissed()) continue;
      out.push_back(v);
    }
    return out;
  }
  std::shared_ptr<View> topScreenView() const {
    auto all = screens();
    return all.empty() ? nullptr : all.back();
  }

  // --- focus -----------------------------------------------------------------------------------

  static bool shown(const View& v) { return !v.isHidden() && v.alpha() >= 0.01; }

  // Subviews in the order Tab and screen readers take them: the drawing order, except that a
  // table's rows (its subviews in the order they were made) go top to bottom.
  static std::vector<std::shared_ptr<View>> inReadingOrder(const View& v) {
    auto subviews = v.subviews();
    if (dynamic_cast<const TableView*>(&v))
      std::stable_sort(subviews.begin(), subviews.end(),
                       [](const auto& a, const auto& b) { return a->frame().y() < b->frame().y(); });
    return subviews;
  }

  // The views Tab visits in `v`, in tree order (the order they are drawn, so reading order for
  // the SDK's screens); hidden or inert subtrees are skipped.
  static void collectFocusable(const std::shared_ptr<View>& v, std::vector<std::shared_ptr<View>>& out, int depth) {
    if (depth > 128 || !shown(*v) || !v->isUserInteractionEnabled()) return;
    if (v->canBecomeFocused()) out.push_back(v);
    for (const auto& sub : inReadingOrder(*v)) collectFocusable(sub, out, depth + 1);
  }
  std::vector<std::shared_ptr<View>> focusable() const {
    std::vector<std::shared_ptr<View>> out;
    if (auto top = topScreenView()) collectFocusable(top, out, 0);
    return out;
  }

  // Where the ring goes around the focused view (surface points), if it shows.
  std::optional<Rect> ringRect() const {
    auto f = focused.lock();
    if (!f || !ringVisible || !hasKeyboardFocus) return std::nullopt;
    auto top = topScreenView();
    if (!top || !f->isDescendantOfView(top.get()) || !f->window()) return std::nullopt;
    Rect r = f->convertRectToView(f->bounds(), nullptr);
    // Where its screen is now, sliding or not.
    for (const auto& l : layers)
      if (l.identity == top.get() && !l.leaving) {
        const Rect at = coverage(l, current(l));
        r = {r.x() + at.x() - l.frame.x(), r.y() + at.y() - l.frame.y(), r.width(), r.height()};
      }
    // Clipped by the views it is in (a row scrolled half away rings its part), and kept inside
    // them: a control that fills a card's or a list's width has its ring just inside that edge.
    std::optional<Rect> clip;
    for (auto v = f->superview(); v && v != window; v = v->superview())
      if (v->clipsToBounds()) {
        const Rect c = v->convertRectToView(v->bounds(), nullptr);
        clip = clip ? intersection(*clip, c) : c;
      }
    const Rect screenArea{0, 0, size().width, size().height};
    if (clip) r = intersection(r, *clip);
    if (isEmpty(r)) return std::nullopt;
    Rect ring = intersection(r.insetBy(-kRingOutset, -kRingOutset), clip ? intersection(*clip, screenArea) : screenArea);
    if (ring.width() < 2 * kRingOutset || ring.height() < 2 * kRingOutset) return std::nullopt;
    return ring;
  }

  // The ring: a dark band between two light ones, around the control and outside it (the
  // control's own pixels are never covered): legible on a light card and on a dark one.
  static constexpr double kRingOutset = 4;
  void drawRing(cairo_t* cr) {
    auto r = ringRect();
    ringDrawn = r ? *r : Rect{};
    if (!r) return;
    auto f = focused.lock();
    const double radius = std::max(4.0, (f ? f->cornerRadius() : 0) + kRingOutset - 1);
    auto path = [&](double inset) {
      const Rect p = r->insetBy(inset, inset);
      const double rr = std::max(0.0, radius - inset);
      const double x0 = p.x(), y0 = p.y(), x1 = p.maxX(), y1 = p.maxY();
      cairo_new_path(cr);
      cairo_arc(cr, x1 - rr, y0 + rr, rr, -M_PI / 2, 0);
      cairo_arc(cr, x1 - rr, y1 - rr, rr, 0, M_PI / 2);
      cairo_arc(cr, x0 + rr, y1 - rr, rr, M_PI / 2, M_PI);
      cairo_arc(cr, x0 + rr, y0 + rr, rr, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
    };
    cairo_save(cr);
    // Light band 4 points wide (1 point shows each side of the dark one), then the dark band
    // of 2 points in its middle.
    path(2);
    cairo_set_line_width(cr, 4);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_stroke(cr);
    path(2);
    cairo_set_line_width(cr, 2);
    cairo_set_source_rgba(cr, 0.0, 0.28, 0.75, 1);
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  void damageRing() {
    if (!isEmpty(ringDrawn)) damage(ringDrawn);
    if (auto r = ringRect()) damage(*r);
  }

  void setFocus(const std::shared_ptr<View>& v, bool fromKeyboard) {
    focusPlaced = false;
    if (fromKeyboard) {
      if (!ringVisible) {
        ringVisible = true;
        if (focused.lock() == v) damageRing();
      }
    }
    if (focused.lock() == v) return;
    if (!isEmpty(ringDrawn)) damage(ringDrawn);
    focused = v;
    if (v) scrollIntoView(*v);
    damageRing();
    notify(AccessibilityEvent::Kind::FocusChanged, v ? v->accessibilityIdentifier() : 0);
  }

  // A focused view inside a scrolling one is scrolled into sight.
  static void scrollIntoView(View& v) {
    std::shared_ptr<View> inner = v.shared_from_this();
    for (auto s = v.superview(); s; inner = s, s = s->superview()) {
      auto scrolling = std::dynamic_pointer_cast<ScrollView>(s);
      if (!scrolling) continue;
      const Rect r = v.convertRectToView(v.bounds(), scrolling.get());  // in its content
      const Rect shownArea = scrolling->bounds();
      Point offset = scrolling->contentOffset();
      if (r.y() < shownArea.y()) offset.y = r.y();
      else if (r.maxY() > shownArea.maxY()) offset.y = r.maxY() - shownArea.height();
      if (offset != scrolling->contentOffset()) {
        scrolling->setContentOffset(offset);
        scrolling->setNeedsLayout();
        scrolling->layoutIfNeeded();
      }
    }
  }

  // After the tree changed: the focus follows the top screen (into a screen that came, back to
  // the one below when the top went), and the host hears of what changed.
  void afterChange() {
    auto top = topScreenView();
    auto f = focused.lock();
    if (top != topScreen.lock()) {
      const bool hadScreen = !topScreen.expired();
      topScreen = top;
      if (!top) {
        focused.reset();
        ringVisible = false;
        if (!isEmpty(ringDrawn)) damage(ringDrawn);
        notify(AccessibilityEvent::Kind::TreeChanged);
        if (hadScreen || f) notify(AccessibilityEvent::Kind::AllScreensClosed);
        treeSignature.clear();
        return;
      }
      auto list = focusable();
      focused.reset();
      setFocus(list.empty() ? nullptr : list.front(), false);
      focusPlaced = true;
      notify(AccessibilityEvent::Kind::TreeChanged);
      notify(AccessibilityEvent::Kind::ScreenAppeared, top->accessibilityIdentifier(), screenName(*top));
      if (callbacks.accessibility) treeSignature = signature();
      return;
    }
    if (top && (!f || !f->isDescendantOfView(top.get()) || !f->canBecomeFocused())) {
      // The focused control went (a list reloaded, a row deleted): the first one takes it.
      auto list = focusable();
      setFocus(list.empty() ? nullptr : list.front(), false);
      focusPlaced = true;
    } else if (top && focusPlaced && !ringVisible) {
      // Nobody moved the focus since it was placed: it stays on the screen's first control.
      auto list = focusable();
      if (!list.empty() && list.front() != f) {
        setFocus(list.front(), false);
        focusPlaced = true;
      }
    }
    if (!callbacks.accessibility) return;  // nobody reads the tree: not worth building it
    auto now = signature();
    if (now != treeSignature) {
      treeSignature = std::move(now);
      notify(AccessibilityEvent::Kind::TreeChanged);
    }
  }

  // --- accessibility ---------------------------------------------------------------------------

  static std::string screenName(View& screenView) {
    std::string name = screenView.effectiveAccessibilityLabel();
    if (!name.empty()) return name;
    // A navigation stack is named by its bar's title.
    std::vector<View*> stack{&screenView};
    for (std::size_t i = 0; i < stack.size() && i < 4096; ++i) {
      if (auto* bar = dynamic_cast<NavigationBar*>(stack[i])) {
        if (bar->titleLabel() && !bar->titleLabel()->text().empty()) return bar->titleLabel()->text();
      }
      for (const auto& sub : stack[i]->subviews()) stack.push_back(sub.get());
    }
    auto vc = screenView.viewController();
    if (auto alert = std::dynamic_pointer_cast<AlertController>(vc)) return alert->alertTitle();
    return vc ? vc->title() : std::string();
  }

  static AccessibleRole mapRole(AccessibilityRole r) {
    switch (r) {
      case AccessibilityRole::Dialog: return AccessibleRole::Dialog;
      case AccessibilityRole::Alert: return AccessibleRole::Alert;
      case AccessibilityRole::PushButton: return AccessibleRole::PushButton;
      case AccessibilityRole::Link: return AccessibleRole::Link;
      case AccessibilityRole::Label: return AccessibleRole::Label;
      case AccessibilityRole::Text: return AccessibleRole::Text;
      case AccessibilityRole::Image: return AccessibleRole::Image;
      case AccessibilityRole::List: return AccessibleRole::List;
      case AccessibilityRole::ListItem: return AccessibleRole::ListItem;
      default: return AccessibleRole::Panel;
    }
  }

  void addNodes(const std::shared_ptr<View>& v, std::uint64_t parent, std::vector<AccessibleNode>& out,
                std::vector<std::shared_ptr<View>>* views, int depth) const {
    if (depth > 128 || !shown(*v)) return;
    const AccessibilityRole role = v->effectiveAccessibilityRole();
    std::string name = v->effectiveAccessibilityLabel();
    const bool exposed = role != AccessibilityRole::None && !(role == AccessibilityRole::Group && name.empty());
    std::uint64_t here = parent;
    if (exposed) {
      AccessibleNode n;
      n.id = v->accessibilityIdentifier();
      n.parent = parent;
      n.role = mapRole(role);
      n.name = std::move(name);
      n.description = v->accessibilityHint();
      n.bounds = v->convertRectToView(v->bounds(), nullptr);
      n.states = kAccessibleShowing | kAccessibleEnabled;
      if (auto* c = dynamic_cast<Control*>(v.get()); c && !c->isEnabled()) n.states &= ~kAccessibleEnabled;
      if (v->canBecomeFocused()) n.states |= kAccessibleFocusable;
      if (focused.lock() == v) n.states |= kAccessibleFocused;
      if (auto* cell = dynamic_cast<TableViewCell*>(v.get()); cell && cell->isSelected()) n.states |= kAccessibleSelected;
      if (const auto& read = v->accessibilityRead()) n.states |= *read ? kAccessibleRead : kAccessibleUnread;
      n.pressable = v->canBecomeFocused() || !v->gestureRecognizers().empty();
      for (auto& p : out)
        if (p.id == parent) {
          p.children.push_back(n.id);
          break;
        }
      here = n.id;
      out.push_back(std::move(n));
      if (views) views->push_back(v);
    }
    for (const auto& sub : inReadingOrder(*v)) addNodes(sub, here, out, views, depth + 1);
  }

  std::vector<AccessibleNode> nodes(std::vector<std::shared_ptr<View>>* views = nullptr) const {
    std::vector<AccessibleNode> out;
    for (const auto& s : screens()) {
      AccessibleNode n;
      n.id = s->accessibilityIdentifier();
      const AccessibilityRole role = s->effectiveAccessibilityRole();
      auto vc = s->viewController();
      n.role = std::dynamic_pointer_cast<AlertController>(vc) ? AccessibleRole::Alert
               : (role == AccessibilityRole::Group || role == AccessibilityRole::None || role == AccessibilityRole::Automatic)
                   ? AccessibleRole::Dialog
                   : mapRole(role);
      n.name = screenName(*s);
      n.description = s->accessibilityHint();
      n.bounds = s->frame();
      n.states = kAccessibleShowing | kAccessibleEnabled;
      const std::uint64_t screenId = n.id;
      out.push_back(std::move(n));
      if (views) views->push_back(s);
      for (const auto& sub : s->subviews()) addNodes(sub, screenId, out, views, 1);
    }
    return out;
  }

  std::vector<std::pair<std::uint64_t, std::size_t>> signature() const {
    std::vector<std::pair<std::uint64_t, std::size_t>> sig;
    for (const auto& n : nodes())
      sig.emplace_back(n.id, std::hash<std::string>{}(n.name) ^ (std::hash<std::string>{}(n.description) << 1) ^
                                 (static_cast<std::size_t>(n.states) << 7) ^ n.children.size());
    return sig;
  }

  std::shared_ptr<View> viewFor(std::uint64_t id) const {
    std::vector<std::shared_ptr<View>> views;
    nodes(&views);
    for (auto& v : views)
      if (v->accessibilityIdentifier() == id) return v;
    return nullptr;
  }

  // --- keys --------------------------------------------------------------------------------------

  bool tab(bool backwards) {
    auto list = focusable();
    if (list.empty()) return true;
    auto f = focused.lock();
    auto it = std::find(list.begin(), list.end(), f);
    std::shared_ptr<View> next;
    if (it == list.end())
      next = backwards ? list.back() : list.front();
    else if (!ringVisible)
      next = *it;  // the first key shows where the focus is
    else if (backwards)
      next = it == list.begin() ? list.back() : *(it - 1);
    else
      next = (it + 1) == list.end() ? list.front() : *(it + 1);
    setFocus(next, true);
    return true;
  }

  // The table the focus is in, or else the first one of the top screen.
  static std::shared_ptr<TableView> findTable(const std::shared_ptr<View>& v, int depth = 0) {
    if (!v || depth > 128 || !shown(*v)) return nullptr;
    if (auto t = std::dynamic_pointer_cast<TableView>(v)) return t;
    for (const auto& sub : v->subviews())
      if (auto t = findTable(sub, depth + 1)) return t;
    return nullptr;
  }
  static std::shared_ptr<ScrollView> findScroller(const std::shared_ptr<View>& v, int depth = 0) {
    if (!v || depth > 128 || !shown(*v)) return nullptr;
    if (auto s = std::dynamic_pointer_cast<ScrollView>(v); s && s->contentSize().height > s->frame().height()) return s;
    for (const auto& sub : v->subviews())
      if (auto s = findScroller(sub, depth + 1)) return s;
    return nullptr;
  }

  // Up, Down, Page Up/Down, Home, End: in a list they move the focus by rows; elsewhere they
  // scroll the screen's scrolling text.
  bool move(HostKey key) {
    auto top = topScreenView();
    if (!top) return false;
    auto f = focused.lock();
    std::shared_ptr<TableView> table;
    std::shared_ptr<TableViewCell> cell;
    for (auto v = f; v; v = v->superview()) {
      if (!cell) cell = std::dynamic_pointer_cast<TableViewCell>(v);
      if ((table = std::dynamic_pointer_cast<TableView>(v))) break;
    }
    if (!table && (!f || !std::dynamic_pointer_cast<ScrollView>(f->superview()))) {
      // Nothing in a list has the focus: the screen's list, when it has one, takes the keys.
      if (!findScroller(top) || std::dynamic_pointer_cast<TableView>(findScroller(top))) table = findTable(top);
    }
    if (table && table->numberOfSections() > 0) {
      std::vector<IndexPath> rows;
      for (std::size_t s = 0; s < table->numberOfSections(); ++s)
        for (std::size_t r = 0; r < table->numberOfRowsInSection(s); ++r) rows.push_back(IndexPath::indexPathForRow(r, s));
      if (rows.empty()) return true;
      std::size_t at = 0;
      bool inside = false;
      if (cell)
        if (auto p = table->indexPathForCell(*cell)) {
          at = static_cast<std::size_t>(std::find(rows.begin(), rows.end(), *p) - rows.begin());
          inside = at < rows.size();
        }
      const double rowH = std::max(1.0, table->rectForRowAtIndexPath(rows[std::min(at, rows.size() - 1)]).height());
      const std::size_t page = std::max<std::size_t>(1, static_cast<std::size_t>(table->frame().height() / rowH) - 1);
      std::size_t to = at;
      switch (key) {
        case HostKey::Up: to = inside && at > 0 ? at - 1 : 0; break;
        case HostKey::Down: to = inside ? std::min(at + 1, rows.size() - 1) : 0; break;
        case HostKey::PageUp: to = at > page ? at - page : 0; break;
        case HostKey::PageDown: to = std::min(at + page, rows.size() - 1); break;
        case HostKey::Home: to = 0; break;
        case HostKey::End: to = rows.size() - 1; break;
        default: return true;
      }
      table->scrollToRowAtIndexPath(rows[to]);
      table->layoutIfNeeded();
      if (auto c = table->cellForRowAtIndexPath(rows[to])) setFocus(c, true);
      refresh();
      return true;
    }
    std::shared_ptr<ScrollView> scroller;
    for (auto v = f; v && !scroller; v = v->superview()) scroller = std::dynamic_pointer_cast<ScrollView>(v);
    if (!scroller) scroller = findScroller(top);
    if (!scroller) return true;
    const double pageH = std::max(40.0, scroller->frame().height() - 40);
    Point o = scroller->contentOffset();
    switch (key) {
      case HostKey::Up: o.y -= 40; break;
      case HostKey::Down: o.y += 40; break;
      case HostKey::PageUp: o.y -= pageH; break;
      case HostKey::PageDown: o.y += pageH; break;
      case HostKey::Home: o.y = 0; break;
      case HostKey::End: o.y = scroller->contentSize().height; break;
      default: return true;
    }
    scroller->setContentOffset(o);
    scroller->setNeedsLayout();
    refresh();
    return true;
  }
};

HostSurface::HostSurface(Size size, double scale, Callbacks callbacks) : impl_(std::make_unique<Impl>()) {
  prepareFontsInBackground();
  impl_->callbacks = std::move(callbacks);
  const Geometry g = sanitized(size, scale);
  if (g.size != size || g.scale != scale)
    platform::logLine("HostSurface: " + std::to_string(size.width) + " x " + std::to_string(size.height) + " at scale " +
                      std::to_string(scale) + " is drawn as " + std::to_string(g.size.width) + " x " +
                      std::to_string(g.size.height) + " at scale " + std::to_string(g.scale));
  size = g.size;
  impl_->screen->width = size.width;
  impl_->screen->height = size.height;
  impl_->screen->scale = g.scale;
  impl_->window = std::make_shared<Window>(Rect{0, 0, size.width, size.height});
  // A transparent screen the SDK presents over: the app's content shows through it.
  impl_->root = std::make_shared<ViewController>(ViewController::Kind::Other, "HostRootViewController");
  auto view = std::make_shared<View>(impl_->window->bounds());
  view->setOpaque(false);
  impl_->root->setView(view);
  impl_->window->setRootViewController(impl_->root);
  Impl* impl = impl_.get();
  impl_->window->setDamageHandler([impl] { impl->damaged(); });
}

HostSurface::~HostSurface() {
  if (impl_->window) impl_->window->setDamageHandler({});
}

void HostSurface::installInto(platform::Platform& platform, std::shared_ptr<HostMainThread> mainThread) {
  platform.windows = std::make_shared<SurfaceWindows>(impl_->window);
  platform.device = std::make_shared<HostDevice>(platform.device, impl_->screen);
  if (mainThread) {
    Impl* impl = impl_.get();
    std::weak_ptr<bool> alive = impl_->alive;
    mainThread->setAfterTasks([impl, alive] {
      if (!alive.expired()) impl->refresh();
    });
    impl_->mainThread = mainThread;
    platform.mainThread = std::move(mainThread);
  }
}

std::shared_ptr<Window> HostSurface::window() const { return impl_->window; }

void HostSurface::resize(Size size, double scale) {
  const Geometry g = sanitized(size, scale);
  size = g.size;
  scale = g.scale;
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
  impl_->focusPlaced = false;  // the person is at the screen: the focus stays where it is
  // The pointer is in use: the focus ring hides until the next key.
  if (impl_->ringVisible) {
    impl_->damageRing();
    impl_->ringVisible = false;
  }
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
  impl_->focusPlaced = false;  // the person is at the screen: the focus stays where it is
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
  // The top-most screen: the one whose view is highest on the window, whoever presented it (the
  // root, or a controller inside another screen's navigation stack).
  auto topView = impl_->topScreenView();
  if (!topView) return false;
  auto top = topView->viewController();
  if (!top) return false;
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

// --- keyboard --------------------------------------------------------------------------------

bool HostSurface::wantsKeyboard() const { return impl_->topScreenView() != nullptr; }

bool HostSurface::handleKey(HostKey key, unsigned modifiers) {
  if (!wantsKeyboard()) return false;
  impl_->focusPlaced = false;
  impl_->window->layoutIfNeeded();
  switch (key) {
    case HostKey::Escape:
      escape();
      return true;
    case HostKey::Tab:
      impl_->tab((modifiers & kKeyModifierShift) != 0);
      break;
    case HostKey::Enter:
    case HostKey::Space: {
      auto f = impl_->focused.lock();
      if (f && !impl_->ringVisible) impl_->setFocus(f, true);
      if (f) f->accessibilityActivate();
      break;
    }
    case HostKey::Left:
    case HostKey::Right:
      break;  // nothing scrolls sideways
    default:
      impl_->move(key);
      break;
  }
  impl_->refresh();
  return true;
}

void HostSurface::setHasKeyboardFocus(bool focused) {
  if (impl_->hasKeyboardFocus == focused) return;
  impl_->damageRing();
  impl_->hasKeyboardFocus = focused;
  impl_->damageRing();
}

// --- accessibility ---------------------------------------------------------------------------

std::vector<AccessibleNode> HostSurface::accessibleNodes() const { return impl_->nodes(); }

std::optional<AccessibleNode> HostSurface::accessibleNode(std::uint64_t id) const {
  for (auto& n : impl_->nodes())
    if (n.id == id) return n;
  return std::nullopt;
}

std::uint64_t HostSurface::focusedAccessible() const {
  auto f = impl_->focused.lock();
  return f ? f->accessibilityIdentifier() : 0;
}

bool HostSurface::focusAccessible(std::uint64_t id) {
  auto v = impl_->viewFor(id);
  if (!v || !v->canBecomeFocused()) return false;
  auto top = impl_->topScreenView();
  if (!top || !v->isDescendantOfView(top.get())) return false;  // screens below are covered
  impl_->setFocus(v, false);
  impl_->refresh();
  return true;
}

bool HostSurface::activateAccessible(std::uint64_t id) {
  auto v = impl_->viewFor(id);
  if (!v) return false;
  auto top = impl_->topScreenView();
  if (!top || !v->isDescendantOfView(top.get())) return false;
  const bool did = v->accessibilityActivate();
  impl_->refresh();
  return did;
}

}  // namespace kelvane::ui
