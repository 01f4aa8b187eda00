// The SDK's screens in a Qt 6 Widgets window: a transparent child widget over the window's
// content that paints the surface through a QImage, Qt's event loop as the SDK's main thread.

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

// The window coming to the front is the app becoming active: the SDK opens its message window
// and shows what waits. Posted as a task, so that observers run on the main thread.
void postActive(bool active) {
  auto& p = platform::Platform::current();
  auto center = p.notificationCenter;
  p.mainThread->post([center, active] {
    if (active) center->post(platform::kApplicationWillEnterForeground);
    center->post(active ? platform::kApplicationDidBecomeActive : platform::kApplicationWillResignActive);
  });
}

// The SDK's layer: a child of the app's window covering all of it, above the app's widgets.
class Layer final : public QWidget {
 public:
  Layer(QWidget* window, ui::HostSurface& surface) : QWidget(window), window_(window), surface_(surface) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(window->rect());
    window->installEventFilter(this);
    // Escape reaches the SDK before the app's focused widget (only while a screen is up).
    QCoreApplication::instance()->installEventFilter(this);
    raise();
    show();
  }

  void damage(ui::Rect r) {
    const int x = static_cast<int>(std::floor(r.x())) - 1, y = static_cast<int>(std::floor(r.y())) - 1;
    const int w = static_cast<int>(std::ceil(r.maxX())) + 1 - x, h = static_cast<int>(std::ceil(r.maxY())) + 1 - y;
    if (w > 0 && h > 0) update(QRect(x, y, w, h));
    updateTargeting();
  }

  void wantFrames(bool on) {
    if (on && !frames_.isActive()) frames_.start(kFrameMs, Qt::PreciseTimer, this);
  }

  // The layer takes the mouse only while a screen is up; otherwise the app's widgets get it.
  void updateTargeting() {
    const bool transparent = !surface_.isPresenting();
    if (testAttribute(Qt::WA_TransparentForMouseEvents) != transparent)
      setAttribute(Qt::WA_TransparentForMouseEvents, transparent);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    const double dpr = devicePixelRatioF();
    if (dpr != surface_.scale()) syncSize();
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
      guarded("drawing", [&] { surface_.draw(cr.get()); });
    }
    cairo_surface_flush(target.get());
    target.reset();
    image_.setDevicePixelRatio(dpr);
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), image_);
  }

  void resizeEvent(QResizeEvent*) override { syncSize(); }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;  // swallowed: the app is under a screen
    if (pressed_) return;
    bool taken = false;
    guarded("a press", [&] { taken = surface_.pointerPressed(point(event->position())); });
    pressed_ = taken;
    event->setAccepted(taken);
    updateTargeting();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (pressed_) guarded("a pointer move", [&] { surface_.pointerMoved(point(event->position())); });
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    guarded("a release", [&] { surface_.pointerReleased(point(event->position())); });
    updateTargeting();
  }

  void wheelEvent(QWheelEvent* event) override {
    // Qt's positive deltas move the content down (or right); the surface's move it up (or left).
    QPointF delta = QPointF(event->pixelDelta());
    if (delta.isNull()) delta = QPointF(event->angleDelta()) / kWheelNotch * kWheelStep;
    guarded("a scroll", [&] { surface_.scroll(point(event->position()), -delta.x(), -delta.y()); });
    event->accept();  // the app is under a screen either way
    updateTargeting();
  }

  void timerEvent(QTimerEvent* event) override {
    if (event->timerId() != frames_.timerId()) return QWidget::timerEvent(event);
    guarded("a frame tick", [&] { surface_.tick(Clock::now()); });
    if (!surface_.wantsFrames()) frames_.stop();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Resize:
        if (watched == window_) setGeometry(window_->rect());
        break;
      case QEvent::ActivationChange:
        if (watched == window_) guarded("the window's activation", [&] { postActive(window_->isActiveWindow()); });
        break;
      case QEvent::ChildAdded:
        // The app's widgets added later go under the layer.
        if (watched == window_ && static_cast<QChildEvent*>(event)->child()->isWidgetType() &&
            static_cast<QChildEvent*>(event)->child() != this)
          raise();
        break;
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress: {
        if (!isBackKey(static_cast<QKeyEvent*>(event)->key()) || !inWindow(watched) || !surface_.isPresenting())
          break;
        if (event->type() == QEvent::ShortcutOverride) {
          // A key press instead of the app's Escape shortcut while a screen is up.
          event->accept();
          return true;
        }
        bool taken = false;
        guarded("Escape", [&] { taken = surface_.escape(); });
        updateTargeting();
        return taken;
      }
      default:
        break;
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  static ui::Point point(QPointF p) { return {p.x(), p.y()}; }

  bool inWindow(QObject* o) const {
    if (!o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    return w == window_ || window_->isAncestorOf(w);
  }

  void syncSize() {
    if (width() <= 0 || height() <= 0) return;
    const ui::Size size{static_cast<double>(width()), static_cast<double>(height())};
    const double dpr = devicePixelRatioF();
    if (size == surface_.size() && dpr == surface_.scale()) return;
    guarded("a resize", [&] { surface_.resize(size, dpr); });
    updateTargeting();
  }

  QWidget* window_;
  ui::HostSurface& surface_;
  QImage image_;
  QBasicTimer frames_;
  bool pressed_ = false;
};

struct Attachment {
  std::unique_ptr<QObject> context;  // the main thread's calls run in its thread (the GUI thread)
  std::unique_ptr<ui::HostSurface> surface;
  std::shared_ptr<ui::HostMainThread> main;
  QPointer<Layer> layer;  // owned by the app's window
};

// Lives as long as the process: the SDK keeps the platform (and so the surface) to the end.
Attachment* gAttachment = nullptr;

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

}  // namespace

bool attach(QWidget* window, AttachOptions options) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!window || gAttachment || !app) return false;
  if (QThread::currentThread() != app->thread() || window->thread() != app->thread()) return false;

  auto a = std::make_unique<Attachment>();
  Attachment* raw = a.get();
  a->context = std::make_unique<QObject>();
  ui::HostSurface::Callbacks callbacks;
  callbacks.damage = [raw](ui::Rect dirty) {
    if (raw->layer) raw->layer->damage(dirty);
  };
  callbacks.wantsFramesChanged = [raw](bool on) {
    if (raw->layer) raw->layer->wantFrames(on);
  };
  const QSize size = window->size();
  a->surface = std::make_unique<ui::HostSurface>(
      ui::Size{static_cast<double>(size.width() > 0 ? size.width() : 800),
               static_cast<double>(size.height() > 0 ? size.height() : 600)},
      window->devicePixelRatioF(), std::move(callbacks));
  platform::Platform p = std::move(options.platform);
  QObject* context = a->context.get();
  a->main = ui::HostMainThread::create(
      [context](std::chrono::milliseconds delay, std::function<void()> callback) {
        schedule(context, delay, std::move(callback));
      },
      p.clock);
  if (!p.device) p.device = platform::makeLinuxDeviceInfo();
  a->surface->installInto(p, a->main);
  platform::fillLinuxDefaults(p, options.linuxOptions);
  if (!platform::Platform::install(std::move(p))) return false;

  a->layer = new Layer(window, *a->surface);
  gAttachment = a.release();
  return true;
}

ui::HostSurface* attachedSurface() { return gAttachment ? gAttachment->surface.get() : nullptr; }

}  // namespace kelvane::qt
