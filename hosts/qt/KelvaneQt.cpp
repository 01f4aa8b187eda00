// The SDK's screens in Qt 6 Widgets windows: a transparent child widget over each attached
// window's content, the one in the presenting window painting the surface through a QImage;
// Qt's event loop as the SDK's main thread.

#include "kelvane/qt/KelvaneQt.h"

#include <cairo.h>

#include <QAccessible>
#include <QAccessibleWidget>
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
#include <optional>
#include <unordered_map>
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

// The surface's key for a Qt key, none for keys the screens do not use.
std::optional<ui::HostKey> hostKey(int key) {
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return ui::HostKey::Tab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return ui::HostKey::Enter;
    case Qt::Key_Space: return ui::HostKey::Space;
    case Qt::Key_Escape:
    case Qt::Key_Back: return ui::HostKey::Escape;
    case Qt::Key_Up: return ui::HostKey::Up;
    case Qt::Key_Down: return ui::HostKey::Down;
    case Qt::Key_Left: return ui::HostKey::Left;
    case Qt::Key_Right: return ui::HostKey::Right;
    case Qt::Key_PageUp: return ui::HostKey::PageUp;
    case Qt::Key_PageDown: return ui::HostKey::PageDown;
    case Qt::Key_Home: return ui::HostKey::Home;
    case Qt::Key_End: return ui::HostKey::End;
    default: return std::nullopt;
  }
}

unsigned hostModifiers(const QKeyEvent* event) {
  unsigned m = ui::kKeyModifierNone;
  const auto mods = event->modifiers();
  // Qt reports Shift-Tab as Backtab, Shift held or not.
  if (mods.testFlag(Qt::ShiftModifier) || event->key() == Qt::Key_Backtab) m |= ui::kKeyModifierShift;
  if (mods.testFlag(Qt::ControlModifier)) m |= ui::kKeyModifierControl;
  if (mods.testFlag(Qt::AltModifier)) m |= ui::kKeyModifierAlt;
  return m;
}

// AT-SPI's roles through Qt's.
QAccessible::Role qtRole(ui::AccessibleRole role) {
  switch (role) {
    case ui::AccessibleRole::Window: return QAccessible::Pane;
    case ui::AccessibleRole::Dialog: return QAccessible::Dialog;
    case ui::AccessibleRole::Alert: return QAccessible::AlertMessage;
    case ui::AccessibleRole::PushButton: return QAccessible::PushButton;
    case ui::AccessibleRole::Link: return QAccessible::Link;
    case ui::AccessibleRole::Label: return QAccessible::StaticText;
    case ui::AccessibleRole::Text: return QAccessible::Paragraph;
    case ui::AccessibleRole::Image: return QAccessible::Graphic;
    case ui::AccessibleRole::List: return QAccessible::List;
    case ui::AccessibleRole::ListItem: return QAccessible::ListItem;
    case ui::AccessibleRole::Panel: return QAccessible::Grouping;
  }
  return QAccessible::Grouping;
}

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

  bool isLayer(const QObject* o) const;
  bool presenting() const { return surface->isPresenting() || surface->wantsKeyboard(); }

  // --- the accessible tree, read from the surface when it changed and someone asks ---
  void accessibility(const ui::AccessibilityEvent& event);
  const ui::AccessibleNode* node(std::uint64_t id);
  std::vector<std::uint64_t> topNodes();
  // The interface of a node (made and registered with Qt on first use), null when it is gone.
  QAccessibleInterface* nodeInterface(std::uint64_t id);
  // The interface a node's parent is: its parent node's, or the presenting layer's.
  QAccessibleInterface* parentInterface(std::uint64_t parentId);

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

  void readTree();

  // A snapshot of the surface's accessible tree, and the interfaces Qt has of its nodes.
  std::vector<ui::AccessibleNode> nodes_;
  std::unordered_map<std::uint64_t, std::size_t> nodeIndex_;
  std::unordered_map<std::uint64_t, QAccessible::Id> interfaces_;
  bool treeStale_ = true;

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

  void focusInEvent(QFocusEvent*) override {
    if (host_.current() == this) guarded("the focus", [&] { surface().setHasKeyboardFocus(true); });
  }
  void focusOutEvent(QFocusEvent*) override {
    if (host_.current() == this) guarded("the focus", [&] { surface().setHasKeyboardFocus(false); });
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
    if (!window_ || (watched != window_ && watched != window_->window())) return false;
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

bool Host::isLayer(const QObject* o) const {
  return std::any_of(layers_.begin(), layers_.end(),
                     [o](const QPointer<Layer>& l) { return static_cast<const QObject*>(l.data()) == o; });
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
  if (current_ && usable(current_) && presenting()) {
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
  const bool wants = current_ && presenting();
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
  const auto key = hostKey(event->key());
  if (!key) return;
  guarded("a key", [&] {
    // Escape closes the top-most screen whether or not a control has the focus.
    if (!surface->handleKey(*key, hostModifiers(event)) && isBackKey(event->key())) surface->escape();
  });
}

bool Host::eventFilter(QObject* watched, QEvent* event) {
  // While a screen is up its window is modal to it: every key in that window is the screen's.
  if (!isKeyEvent(event->type()) || !current_ || !current_->inWindow(watched) || !presenting()) return false;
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


// A node of the surface's accessible tree as Qt (and so AT-SPI) sees it. The host owns the
// snapshot it reads; the interface asks for its node by id, so a node that is gone is invalid.
class NodeAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  NodeAccessible(Host& host, std::uint64_t id) : host_(host), id_(id) {}

  bool isValid() const override { return host_.node(id_) != nullptr && host_.current(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    Layer* layer = host_.current();
    return layer ? layer->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface* parent() const override {
    const ui::AccessibleNode* n = host_.node(id_);
    return n ? host_.parentInterface(n->parent) : nullptr;
  }
  QAccessibleInterface* child(int index) const override {
    const ui::AccessibleNode* n = host_.node(id_);
    if (!n || index < 0 || static_cast<std::size_t>(index) >= n->children.size()) return nullptr;
    return host_.nodeInterface(n->children[static_cast<std::size_t>(index)]);
  }
  int childCount() const override {
    const ui::AccessibleNode* n = host_.node(id_);
    return n ? static_cast<int>(n->children.size()) : 0;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const ui::AccessibleNode* n = host_.node(id_);
    if (!n || !child) return -1;
    for (std::size_t i = 0; i < n->children.size(); ++i)
      if (host_.nodeInterface(n->children[i]) == child) return static_cast<int>(i);
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = childCount() - 1; i >= 0; --i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    const std::uint64_t focused = host_.surface->focusedAccessible();
    for (const ui::AccessibleNode* n = host_.node(focused); n; n = host_.node(n->parent))
      if (n->parent == id_) return host_.nodeInterface(n->id);
    return nullptr;
  }

  QString text(QAccessible::Text t) const override {
    const ui::AccessibleNode* n = host_.node(id_);
    if (!n) return {};
    if (t == QAccessible::Name) return QString::fromStdString(n->name);
    if (t == QAccessible::Description) return QString::fromStdString(n->description);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const ui::AccessibleNode* n = host_.node(id_);
    Layer* layer = host_.current();
    if (!n || !layer) return {};
    const QPoint topLeft = layer->mapToGlobal(
        QPoint(static_cast<int>(std::floor(n->bounds.x())), static_cast<int>(std::floor(n->bounds.y()))));
    return {topLeft, QSize(static_cast<int>(std::ceil(n->bounds.width())), static_cast<int>(std::ceil(n->bounds.height())))};
  }
  QAccessible::Role role() const override {
    const ui::AccessibleNode* n = host_.node(id_);
    return n ? qtRole(n->role) : QAccessible::NoRole;
  }
  QAccessible::State state() const override {
    QAccessible::State st;
    const ui::AccessibleNode* n = host_.node(id_);
    if (!n) {
      st.invalid = true;
      return st;
    }
    st.focusable = (n->states & ui::kAccessibleFocusable) != 0;
    st.focused = (n->states & ui::kAccessibleFocused) != 0;
    st.selected = (n->states & ui::kAccessibleSelected) != 0;
    st.selectable = n->role == ui::AccessibleRole::ListItem;
    st.disabled = (n->states & ui::kAccessibleEnabled) == 0 && n->pressable;
    st.modal = n->parent == 0;  // a screen is modal to its window
    st.readOnly = n->role == ui::AccessibleRole::Text;
    return st;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  // --- actions: press (buttons, rows, the cross) and focus ---
  QStringList actionNames() const override {
    QStringList names;
    const ui::AccessibleNode* n = host_.node(id_);
    if (n && n->pressable) names << pressAction();
    if (n && (n->states & ui::kAccessibleFocusable)) names << setFocusAction();
    return names;
  }
  void doAction(const QString& name) override {
    Host& host = host_;
    const std::uint64_t id = id_;
    guarded("an accessibility action", [&] {
      if (name == pressAction())
        host.surface->activateAccessible(id);
      else if (name == setFocusAction())
        host.surface->focusAccessible(id);
    });
    host.updateTargeting();
    host.changed();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  Host& host_;
  std::uint64_t id_;
};

// The layer as Qt's accessibility sees it: a pane holding the presented screens.
class LayerAccessible final : public QAccessibleWidget {
 public:
  LayerAccessible(QWidget* layer, Host& host) : QAccessibleWidget(layer, QAccessible::Pane), host_(host) {}

  int childCount() const override { return presenting() ? static_cast<int>(host_.topNodes().size()) : 0; }
  QAccessibleInterface* child(int index) const override {
    if (!presenting()) return nullptr;
    const auto tops = host_.topNodes();
    if (index < 0 || static_cast<std::size_t>(index) >= tops.size()) return nullptr;
    return host_.nodeInterface(tops[static_cast<std::size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto tops = host_.topNodes();
    for (std::size_t i = 0; i < tops.size(); ++i)
      if (host_.nodeInterface(tops[i]) == child) return static_cast<int>(i);
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = childCount() - 1; i >= 0; --i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    if (!presenting()) return nullptr;
    if (QAccessibleInterface* f = host_.nodeInterface(host_.surface->focusedAccessible())) return f;
    const auto tops = host_.topNodes();
    return tops.empty() ? nullptr : host_.nodeInterface(tops.back());
  }
  QAccessible::State state() const override {
    QAccessible::State st = QAccessibleWidget::state();
    if (!presenting()) st.invisible = true;
    return st;
  }

 private:
  bool presenting() const { return host_.current() == widget() && host_.presenting(); }
  Host& host_;
};

QAccessibleInterface* accessibleFactory(const QString&, QObject* object) {
  if (!gHost || !object || !gHost->isLayer(object)) return nullptr;
  return new LayerAccessible(static_cast<QWidget*>(object), *gHost);
}

void Host::readTree() {
  if (!treeStale_) return;
  treeStale_ = false;
  nodes_.clear();
  nodeIndex_.clear();
  guarded("the accessible tree", [&] { nodes_ = surface->accessibleNodes(); });
  for (std::size_t i = 0; i < nodes_.size(); ++i) nodeIndex_[nodes_[i].id] = i;
  // Interfaces of nodes that are gone go too, from the event loop: one of them may be the
  // caller that asked for the tree.
  std::vector<QAccessible::Id> gone;
  for (auto it = interfaces_.begin(); it != interfaces_.end();) {
    if (nodeIndex_.count(it->first)) {
      ++it;
      continue;
    }
    gone.push_back(it->second);
    it = interfaces_.erase(it);
  }
  if (!gone.empty())
    QMetaObject::invokeMethod(
        this,
        [gone] {
          for (QAccessible::Id id : gone) QAccessible::deleteAccessibleInterface(id);
        },
        Qt::QueuedConnection);
}

const ui::AccessibleNode* Host::node(std::uint64_t id) {
  if (id == 0) return nullptr;
  readTree();
  auto it = nodeIndex_.find(id);
  return it == nodeIndex_.end() ? nullptr : &nodes_[it->second];
}

std::vector<std::uint64_t> Host::topNodes() {
  readTree();
  std::vector<std::uint64_t> tops;
  for (const auto& n : nodes_)
    if (n.parent == 0) tops.push_back(n.id);
  return tops;
}

QAccessibleInterface* Host::nodeInterface(std::uint64_t id) {
  if (!node(id)) return nullptr;
  if (auto it = interfaces_.find(id); it != interfaces_.end()) return QAccessible::accessibleInterface(it->second);
  auto* iface = new NodeAccessible(*this, id);
  interfaces_[id] = QAccessible::registerAccessibleInterface(iface);
  return iface;
}

QAccessibleInterface* Host::parentInterface(std::uint64_t parentId) {
  if (parentId != 0) return nodeInterface(parentId);
  return current_ ? QAccessible::queryAccessibleInterface(current_.data()) : nullptr;
}

void Host::accessibility(const ui::AccessibilityEvent& event) {
  treeStale_ = true;
  changed();  // the keyboard follows a screen coming or all going
  if (!QAccessible::isActive() || !current_) return;
  // Told after the surface's call returns: the assistive technology reads the tree back.
  const ui::AccessibilityEvent e = event;
  QPointer<Layer> layer = current_;
  QMetaObject::invokeMethod(
      this,
      [this, e, layer] {
        if (!layer || layer != current_) return;
        guarded("an accessibility event", [&] {
          switch (e.kind) {
            case ui::AccessibilityEvent::Kind::TreeChanged: {
              QAccessibleEvent reorder(layer.data(), QAccessible::ObjectReorder);
              QAccessible::updateAccessibility(&reorder);
              break;
            }
            case ui::AccessibilityEvent::Kind::ScreenAppeared:
              if (QAccessibleInterface* screen = nodeInterface(e.node)) {
                QAccessibleEvent shown(screen, QAccessible::ObjectShow);
                QAccessible::updateAccessibility(&shown);
                if (screen->role() == QAccessible::AlertMessage) {
                  QAccessibleEvent alert(screen, QAccessible::Alert);
                  QAccessible::updateAccessibility(&alert);
                }
              }
              [[fallthrough]];
            case ui::AccessibilityEvent::Kind::FocusChanged: {
              // The focus into the screen: a screen reader says where it is (the screen's title
              // when it just came), then the control.
              QAccessibleInterface* focused = nodeInterface(surface->focusedAccessible());
              if (!focused) focused = nodeInterface(e.node);
              if (focused && layer->hasFocus()) {
                QAccessibleEvent focus(focused, QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
              }
              break;
            }
            case ui::AccessibilityEvent::Kind::AllScreensClosed:
              break;  // the focus going back to the app's widget is told by Qt
          }
        });
      },
      Qt::QueuedConnection);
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
  callbacks.accessibility = [raw](const ui::AccessibilityEvent& event) { raw->accessibility(event); };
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
  QAccessible::installFactory(accessibleFactory);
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
