// The SDK's screens in Qt 6 Widgets windows: a transparent child widget over each attached
// window's content, the one in the presenting window painting the surface through a QImage;
// Qt's event loop as the SDK's main thread.

#include "kelvane/qt/KelvaneQt.h"

#include <cairo.h>

#include <QApplication>
#include <QBasicTimer>
#include <QChildEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace kelvane::qt {

namespace {

using Clock = std::chrono::steady_clock;

// One wheel notch (120 eighths of a degree), in points.
constexpr double kWheelStep = 48;
constexpr double kWheelNotch = 120;
// The frame interval while something animates.
constexpr int kFrameMs = 16;

// Qt calls into the SDK here: nothing thrown may cross back into Qt's event loop.
template <typename F>
void guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kelvane: %s threw: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "Kelvane: %s threw\n", where);
  }
}

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

bool isBackKey(int key) { return key == Qt::Key_Escape || key == Qt::Key_Back; }

bool isKeyEvent(QEvent::Type type) {
  return type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride ||
         type == QEvent::InputMethod;
}

class Layer;

// What the SDK's screens are shown in: the process's one surface and main thread, and the
// attached windows' layers. Lives as long as the process (the SDK keeps the platform, and so
// the surface, to the end).
class Host final : public QObject {
 public:
  std::unique_ptr<ui::HostSurface> surface;
  std::shared_ptr<ui::HostMainThread> main;

  void add(Layer* layer);
  // A window being detached: the screens and the keyboard leave it first.
  void leave(Layer* layer) {
    if (current_.data() == layer) setCurrent(nullptr);
  }
  // A layer going away (its window detached or destroyed). Touches nothing of its window.
  void forget(Layer* layer);
  Layer* layerOf(const QWidget* window) const;
  Layer* current() const { return current_; }

  // Something changed (a window's state, the surface after a change): settle which window
  // shows the screens, whether the app is active and who has the keyboard, after the event
  // that caused it has been handled.
  void changed();
  // Surface callbacks.
  void damage(ui::Rect dirty);
  void wantFrames(bool on);
  // A window was activated: it goes first for the next screen.
  void activated(Layer* layer);

  // After input the surface may have opened or closed a screen: the mouse follows at once.
  void updateTargeting();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void settle();
  bool usable(const Layer* layer) const;
  void setCurrent(Layer* layer);
  void setActive(bool active);
  void takeKeyboard();
  void releaseKeyboard();
  void routeKey(QKeyEvent* event);

  std::vector<QPointer<Layer>> layers_;  // most recently activated first
  QPointer<Layer> current_;
  QPointer<QWidget> focusBefore_;  // the app's widget that had the focus when a screen came
  bool keyboardTaken_ = false;
  bool active_ = false;
  bool settlePending_ = false;
};

Host* gHost = nullptr;

// The window coming into view is the app becoming active: the SDK opens its message window
// and shows what waits. Posted as a task, so that observers run on the main thread.
void postActive(bool active) {
  auto& p = platform::Platform::current();
  auto center = p.notificationCenter;
  p.mainThread->post([center, active] {
    if (active) center->post(platform::kApplicationWillEnterForeground);
    center->post(active ? platform::kApplicationDidBecomeActive : platform::kApplicationWillResignActive);
  });
}

// The SDK's layer in one attached window: a child covering all of it, above the app's widgets.
// Only the presenting window's layer is shown.
class Layer final : public QWidget {
 public:
  Layer(QWidget* window, Host& host) : QWidget(window), window_(window), host_(host) {
    setObjectName(QStringLiteral("KelvaneLayer"));
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    if (window->window() != window) window->window()->installEventFilter(this);
    hide();
  }

  ~Layer() override { host_.forget(this); }

  QWidget* target() const { return window_; }
  ui::HostSurface& surface() const { return *host_.surface; }

  // This layer shows the surface (or stops).
  void setPresenting(bool on) {
    if (on) {
      setGeometry(window_->rect());
      raise();
      show();
      syncSize();
      update();
      if (surface().wantsFrames()) wantFrames(true);
    } else {
      frames_.stop();
      pressed_ = false;
      setFocusPolicy(Qt::NoFocus);
      setAttribute(Qt::WA_TransparentForMouseEvents, true);
      hide();
    }
  }

  void damage(ui::Rect r) {
    const int x = static_cast<int>(std::floor(r.x())) - 1, y = static_cast<int>(std::floor(r.y())) - 1;
    const int w = static_cast<int>(std::ceil(r.maxX())) + 1 - x, h = static_cast<int>(std::ceil(r.maxY())) + 1 - y;
    if (w > 0 && h > 0) update(QRect(x, y, w, h));
  }

  void wantFrames(bool on) {
    if (on && !frames_.isActive()) frames_.start(kFrameMs, Qt::PreciseTimer, this);
  }

  // The layer takes the mouse only while a screen is up; otherwise the app's widgets get it.
  void updateTargeting() {
    const bool transparent = !surface().isPresenting();
    if (testAttribute(Qt::WA_TransparentForMouseEvents) != transparent)
      setAttribute(Qt::WA_TransparentForMouseEvents, transparent);
  }

  bool inWindow(QObject* o) const {
    if (!o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    return w == window_ || window_->isAncestorOf(w);
  }

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::ContextMenu:
      case QEvent::ToolTip:
      case QEvent::WhatsThis:
      case QEvent::MouseButtonDblClick:
        // Nothing under a screen gets these (they would go on to the window).
        if (surface().isPresenting()) {
          if (event->type() == QEvent::MouseButtonDblClick) mousePressEvent(static_cast<QMouseEvent*>(event));
          event->accept();
          return true;
        }
        break;
      default:
        break;
    }
    return QWidget::event(event);
  }

  // Tab and Shift-Tab belong to the screen while it is up (the keys themselves go to the
  // surface before Qt's focus chain sees them).
  bool focusNextPrevChild(bool next) override {
    if (surface().isPresenting()) return true;
    return QWidget::focusNextPrevChild(next);
  }

  void paintEvent(QPaintEvent* event) override {
    const double dpr = devicePixelRatioF();
    if (dpr != surface().scale()) syncSize();
    const QSize pixels(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
    if (pixels.isEmpty()) return;
    if (image_.size() != pixels) image_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image_.isNull()) return;
    // Cairo draws straight into the image's pixels: both are premultiplied native-endian ARGB.
    CairoSurface target(cairo_image_surface_create_for_data(image_.bits(), CAIRO_FORMAT_ARGB32, pixels.width(),
                                                            pixels.height(), static_cast<int>(image_.bytesPerLine())));
    if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return;
    cairo_surface_set_device_scale(target.get(), dpr, dpr);
    {
      Cairo cr(cairo_create(target.get()));
      for (const QRect& r : event->region()) cairo_rectangle(cr.get(), r.x(), r.y(), r.width(), r.height());
      cairo_clip(cr.get());
      cairo_save(cr.get());
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr.get());
      cairo_restore(cr.get());
      guarded("drawing", [&] { surface().draw(cr.get()); });
    }
    cairo_surface_flush(target.get());
    target.reset();
    image_.setDevicePixelRatio(dpr);
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image_);
  }

  void resizeEvent(QResizeEvent*) override {
    if (host_.current() == this) syncSize();
  }

  void mousePressEvent(QMouseEvent* event) override {
    event->accept();  // nothing under a screen gets the press, taken or not
    if (event->button() != Qt::LeftButton || pressed_) return;
    bool taken = false;
    guarded("a press", [&] { taken = surface().pointerPressed(point(event->position())); });
    pressed_ = taken;
    host_.updateTargeting();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    if (pressed_) guarded("a pointer move", [&] { surface().pointerMoved(point(event->position())); });
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    guarded("a release", [&] { surface().pointerReleased(point(event->position())); });
    host_.updateTargeting();
  }

  void wheelEvent(QWheelEvent* event) override {
    // Qt's positive deltas move the content down (or right); the surface's move it up (or left).
    QPointF delta = QPointF(event->pixelDelta());
    if (delta.isNull()) delta = QPointF(event->angleDelta()) / kWheelNotch * kWheelStep;
    guarded("a scroll", [&] { surface().scroll(point(event->position()), -delta.x(), -delta.y()); });
    event->accept();  // the app is under a screen either way
    host_.updateTargeting();
  }

  void timerEvent(QTimerEvent* event) override {
    if (event->timerId() != frames_.timerId()) return QWidget::timerEvent(event);
    guarded("a frame tick", [&] { surface().tick(Clock::now()); });
    if (!surface().wantsFrames()) frames_.stop();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_ && watched != window_->window()) return false;
    switch (event->type()) {
      case QEvent::Resize:
        if (watched == window_) setGeometry(window_->rect());
        break;
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
        host_.changed();
        break;
      case QEvent::ActivationChange:
        if (window_->isActiveWindow()) host_.activated(this);
        break;
      case QEvent::ChildAdded:
        // The app's widgets added later go under the layer.
        if (watched == window_ && static_cast<QChildEvent*>(event)->child()->isWidgetType() &&
            static_cast<QChildEvent*>(event)->child() != this)
          raise();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static ui::Point point(QPointF p) { return {p.x(), p.y()}; }

  void syncSize() {
    if (width() <= 0 || height() <= 0) return;
    const ui::Size size{static_cast<double>(width()), static_cast<double>(height())};
    const double dpr = devicePixelRatioF();
    if (size == surface().size() && dpr == surface().scale()) return;
    guarded("a resize", [&] { surface().resize(size, dpr); });
    host_.updateTargeting();
  }

  QPointer<QWidget> window_;
  Host& host_;
  QImage image_;
  QBasicTimer frames_;
  bool pressed_ = false;
};

void Host::add(Layer* layer) {
  layers_.insert(layers_.begin(), layer);
  changed();
}

void Host::forget(Layer* layer) {
  layers_.erase(std::remove_if(layers_.begin(), layers_.end(),
                               [layer](const QPointer<Layer>& l) { return l.isNull() || l.data() == layer; }),
                layers_.end());
  if (current_.data() == layer) {
    // Its window is going: the focus it had goes with it.
    current_ = nullptr;
    keyboardTaken_ = false;
    focusBefore_ = nullptr;
  }
  changed();
}

Layer* Host::layerOf(const QWidget* window) const {
  for (const auto& l : layers_)
    if (l && l->target() == window) return l.data();
  return nullptr;
}

void Host::changed() {
  if (settlePending_) return;
  settlePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        settlePending_ = false;
        guarded("the windows' state", [this] { settle(); });
      },
      Qt::QueuedConnection);
}

void Host::damage(ui::Rect dirty) {
  if (current_) current_->damage(dirty);
  updateTargeting();
  changed();
}

void Host::wantFrames(bool on) {
  if (current_) current_->wantFrames(on);
}

void Host::activated(Layer* layer) {
  auto it = std::find_if(layers_.begin(), layers_.end(), [layer](const QPointer<Layer>& l) { return l == layer; });
  if (it != layers_.end()) std::rotate(layers_.begin(), it, it + 1);
  changed();
}

void Host::updateTargeting() {
  if (current_) current_->updateTargeting();
}

bool Host::usable(const Layer* layer) const {
  if (!layer || !layer->target()) return false;
  const QWidget* w = layer->target();
  return w->isVisible() && !w->window()->isMinimized();
}

void Host::settle() {
  // A screen that is up stays in its window while that window is shown; otherwise the screens
  // go to the window activated last among the shown ones.
  Layer* next = nullptr;
  if (current_ && usable(current_) && surface->isPresenting()) {
    next = current_;
  } else {
    for (const auto& l : layers_)
      if (usable(l)) {
        next = l.data();
        break;
      }
  }
  if (next != current_.data()) setCurrent(next);
  setActive(std::any_of(layers_.begin(), layers_.end(), [this](const QPointer<Layer>& l) { return usable(l); }));

  // The keyboard belongs to a screen while one is up.
  const bool wants = current_ && surface->isPresenting();
  if (wants && !keyboardTaken_)
    takeKeyboard();
  else if (!wants && keyboardTaken_)
    releaseKeyboard();
  updateTargeting();
}

void Host::setCurrent(Layer* layer) {
  if (current_) {
    releaseKeyboard();
    current_->setPresenting(false);
  }
  current_ = layer;
  if (current_) current_->setPresenting(true);
}

void Host::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  postActive(active);
}

void Host::takeKeyboard() {
  keyboardTaken_ = true;
  QWidget* focus = QApplication::focusWidget();
  focusBefore_ = focus && current_->inWindow(focus) && focus != current_.data() ? focus : nullptr;
  current_->setFocusPolicy(Qt::StrongFocus);
  current_->setFocus(Qt::OtherFocusReason);
}

void Host::releaseKeyboard() {
  if (!keyboardTaken_) return;
  keyboardTaken_ = false;
  QPointer<QWidget> back = focusBefore_;
  focusBefore_ = nullptr;
  if (!current_) return;
  const bool hadFocus = current_->hasFocus();
  current_->setFocusPolicy(Qt::NoFocus);
  if (back && back->isVisible() && back->isEnabled())
    back->setFocus(Qt::OtherFocusReason);
  else if (hadFocus)
    current_->clearFocus();
}

void Host::routeKey(QKeyEvent* event) {
  if (isBackKey(event->key())) guarded("Escape", [&] { surface->escape(); });
}

bool Host::eventFilter(QObject* watched, QEvent* event) {
  // While a screen is up its window is modal to it: every key in that window is the screen's.
  if (!isKeyEvent(event->type()) || !current_ || !current_->inWindow(watched) || !surface->isPresenting())
    return false;
  switch (event->type()) {
    case QEvent::ShortcutOverride:
      // A key press for the screen instead of the app's shortcut.
      event->accept();
      return true;
    case QEvent::KeyPress: {
      routeKey(static_cast<QKeyEvent*>(event));
      updateTargeting();
      changed();
      return true;  // used or not, the app behind the screen does not get it
    }
    default:
      event->accept();
      return true;
  }
}

// The main thread's calls: queued to the GUI thread from any thread, and from there a timer
// (Qt's timers run on a monotonic clock) when they are due later.
void schedule(QObject* context, std::chrono::milliseconds delay, std::function<void()> callback) {
  QMetaObject::invokeMethod(
      context,
      [context, delay, callback = std::move(callback)]() {
        auto run = [callback] { guarded("the main thread", callback); };
        if (delay.count() <= 0)
          run();
        else
          QTimer::singleShot(std::chrono::milliseconds(std::min<long long>(delay.count(), INT_MAX)), Qt::PreciseTimer,
                             context, run);
      },
      Qt::QueuedConnection);
}

bool onGuiThread(const QWidget* window) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread() && (!window || window->thread() == app->thread());
}

// The first attach: the surface, the main thread on Qt's loop, the platform.
Host* createHost(QWidget* window, AttachOptions options) {
  auto host = std::make_unique<Host>();
  Host* raw = host.get();
  ui::HostSurface::Callbacks callbacks;
  callbacks.damage = [raw](ui::Rect dirty) { raw->damage(dirty); };
  callbacks.wantsFramesChanged = [raw](bool on) { raw->wantFrames(on); };
  const QSize size = window->size();
  host->surface = std::make_unique<ui::HostSurface>(
      ui::Size{static_cast<double>(size.width() > 0 ? size.width() : 800),
               static_cast<double>(size.height() > 0 ? size.height() : 600)},
      window->devicePixelRatioF(), std::move(callbacks));
  platform::Platform p = std::move(options.platform);
  host->main = ui::HostMainThread::create(
      [raw](std::chrono::milliseconds delay, std::function<void()> callback) {
        schedule(raw, delay, std::move(callback));
      },
      p.clock);
  if (!p.device) p.device = platform::makeLinuxDeviceInfo();
  host->surface->installInto(p, host->main);
  platform::fillLinuxDefaults(p, options.linuxOptions);
  if (!platform::Platform::install(std::move(p))) return nullptr;
  // Keys reach the SDK before the focused widget (only while a screen is up in its window).
  QCoreApplication::instance()->installEventFilter(raw);
  return host.release();
}

}  // namespace

bool attach(QWidget* window, AttachOptions options) {
  if (!window || !onGuiThread(window)) return false;
  if (!gHost) {
    gHost = createHost(window, std::move(options));
    if (!gHost) return false;
  } else if (gHost->layerOf(window)) {
    return false;
  }
  gHost->add(new Layer(window, *gHost));
  return true;
}

bool detach(QWidget* window) {
  if (!window || !gHost || !onGuiThread(window)) return false;
  Layer* layer = gHost->layerOf(window);
  if (!layer) return false;
  window->removeEventFilter(layer);
  window->window()->removeEventFilter(layer);
  gHost->leave(layer);
  delete layer;  // tells the host
  return true;
}

bool isAttached(const QWidget* window) { return window && gHost && gHost->layerOf(window); }

QWidget* presentingWindow() { return gHost && gHost->current() ? gHost->current()->target() : nullptr; }

ui::HostSurface* attachedSurface() { return gHost ? gHost->surface.get() : nullptr; }

}  // namespace kelvane::qt
