// The SDK's screens in GTK 4 windows: a drawing area over each attached window's content in a
// GtkOverlay (and a shade over its header bar), GLib's default main context as the SDK's main
// thread. One surface for the process; the attached windows take turns showing it.

#include "kelvane/gtk/KelvaneGtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvane::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// One wheel notch, in points.
constexpr double kWheelStep = 48;

// GTK calls into the SDK here: nothing thrown may cross back into GTK.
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

// A strong reference to a GObject (the widgets the adapter keeps stay valid while it holds
// them, whatever the app does with the window).
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object, bool sink = false) : object_(object) {
    if (object_) sink ? g_object_ref_sink(object_) : g_object_ref(object_);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (object_) g_object_unref(object_);
    object_ = nullptr;
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// A weak reference (the app's focused widget, which the app may destroy while a screen is up).
class WeakRef {
 public:
  WeakRef() { g_weak_ref_init(&ref_, nullptr); }
  ~WeakRef() { g_weak_ref_clear(&ref_); }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;
  void set(gpointer object) { g_weak_ref_set(&ref_, object); }
  // A strong reference while the object lives.
  template <typename T>
  Ref<T> lock() {
    auto* object = static_cast<T*>(g_weak_ref_get(&ref_));
    Ref<T> ref(object);
    if (object) g_object_unref(object);  // g_weak_ref_get gave one, Ref took another
    return ref;
  }

 private:
  GWeakRef ref_;
};

struct Host;

// One attached window.
struct Link {
  Host* host = nullptr;
  Ref<GtkWindow> window;
  Ref<GtkWidget> overlay;  // the window's child: the app's content under the SDK's layer
  Ref<GtkWidget> area;     // the SDK's layer
  Ref<GtkWidget> titleOverlay, shade;  // the header bar under a shade, when the window has one
  Ref<GtkEventController> keys;        // on the window, capture phase
  std::vector<GObject*> callers;       // what calls back with this link (held by the refs above)
  std::vector<gulong> windowHandlers;
  Ref<GdkSurface> gdkSurface;  // the window's toplevel while realized, for its minimised state
  gulong stateHandler = 0;
  // The screens' accessible elements as widgets laid over the drawn controls (on the presenting
  // window only): invisible, never picked by the pointer, kept in step with the surface's tree.
  Ref<GtkWidget> accessibles;
  struct Proxy {
    Ref<GtkWidget> widget;
    ui::AccessibleRole role = ui::AccessibleRole::Panel;
    std::uint64_t parent = 0;
  };
  std::map<std::uint64_t, Proxy> proxies;
  std::uint64_t lastActive = 0;  // when it was last the active window (0: never)
  bool rewrapping = false;
  // Pointer state over the layer.
  double pressX = 0, pressY = 0, pointerX = 0, pointerY = 0;
  bool pressed = false;
};

// The SDK's side: lives as long as the process, as the SDK keeps the platform (and so the
// surface) to the end.
struct Host {
  std::unique_ptr<ui::HostSurface> surface;
  std::shared_ptr<ui::HostMainThread> main;
  std::vector<std::unique_ptr<Link>> links;
  Link* presenter = nullptr;
  Ref<GtkWidget> tickWidget;  // the area the transition tick runs on
  guint tickId = 0;
  bool active = false;      // what the app was last told
  bool presenting = false;  // whether a screen was up at the last look
  std::uint64_t activations = 0;
  WeakRef focusBefore;  // the app's widget that had the focus when a screen came up
  gulong toplevelsHandler = 0;
  bool movingFocus = false;  // the adapter moves GTK's focus itself (not the person or the bus)
};

Host* gHost = nullptr;

// --- which window shows the screens, whether the app is active ---------------------------------

bool isMinimised(const Link& l) {
  if (!l.gdkSurface || !GDK_IS_TOPLEVEL(l.gdkSurface.get())) return false;
  return (gdk_toplevel_get_state(GDK_TOPLEVEL(l.gdkSurface.get())) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

// Shown: mapped and not minimised.
bool isShown(const Link& l) { return gtk_widget_get_mapped(GTK_WIDGET(l.window.get())) && !isMinimised(l); }

void postActive(bool active) {
  auto& p = platform::Platform::current();
  auto center = p.notificationCenter;
  // Posted as a task, so that observers run on the main thread after GTK's callback.
  p.mainThread->post([center, active] {
    if (active) center->post(platform::kApplicationWillEnterForeground);
    center->post(active ? platform::kApplicationDidBecomeActive : platform::kApplicationWillResignActive);
  });
}

// The app is active while one of its attached windows is shown.
void updateActive(Host& h) {
  const bool active = std::any_of(h.links.begin(), h.links.end(), [](const auto& l) { return isShown(*l); });
  if (active == h.active) return;
  h.active = active;
  guarded("the app's activation", [&] { postActive(active); });
}

void setPresenter(Host& h, Link* next);
void syncAccessibles(Link& l);
void focusSurface(Link& l);
void updateKeyboardFocus(Host& h);

// The presenting window: the one showing a screen keeps it while it is shown; otherwise the
// shown window that was active last (or attached last), else the one there is.
void choosePresenter(Host& h) {
  if (h.presenter && h.presenting && isShown(*h.presenter)) return;
  Link* best = nullptr;
  for (const auto& l : h.links) {
    if (!isShown(*l)) continue;
    if (!best || l->lastActive >= best->lastActive) best = l.get();
  }
  if (!best && h.presenter) return;  // nothing shown: the screens stay where they are
  if (!best && !h.links.empty()) best = h.links.back().get();
  setPresenter(h, best);
}

// --- drawing, input targeting, frames -----------------------------------------------------------

bool presents(const Link& l) { return l.host->presenter == &l; }

void syncSize(Link& l);

gboolean onTick(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  guarded("a frame tick", [&] { h.surface->tick(Clock::now()); });
  if (h.surface->wantsFrames()) return G_SOURCE_CONTINUE;
  h.tickId = 0;
  h.tickWidget.reset();
  return G_SOURCE_REMOVE;
}

void stopTicks(Host& h) {
  if (h.tickId && h.tickWidget) gtk_widget_remove_tick_callback(h.tickWidget.get(), h.tickId);
  h.tickId = 0;
  h.tickWidget.reset();
}

// Transitions tick on the presenting window's frame clock, only while one runs.
void updateTicks(Host& h) {
  const bool want = h.surface->wantsFrames() && h.presenter;
  GtkWidget* on = h.presenter ? h.presenter->area.get() : nullptr;
  if (h.tickId && (!want || h.tickWidget.get() != on)) stopTicks(h);
  if (want && !h.tickId) {
    h.tickWidget = Ref<GtkWidget>(on);
    h.tickId = gtk_widget_add_tick_callback(on, onTick, &h, nullptr);
  }
}

// The app's widget gets the focus back as it had it: a text keeps its cursor and selection
// (a plain grab would select all of it, and the next key typed would replace it).
void giveFocusBack(GtkWidget* widget) {
  if (GTK_IS_TEXT(widget))
    gtk_text_grab_focus_without_selecting(GTK_TEXT(widget));
  else
    gtk_widget_grab_focus(widget);
}

// A screen up holds the presenting window: its layer and shade take the pointer, keys go to the
// screen and the focus leaves the app's widgets (and comes back to the one that had it).
void updateModal(Host& h) {
  const bool presenting = h.surface->isPresenting();
  for (const auto& l : h.links) {
    const bool holds = presenting && presents(*l);
    if (gtk_widget_get_can_target(l->area.get()) != holds) gtk_widget_set_can_target(l->area.get(), holds);
    if (l->shade && gtk_widget_get_can_target(l->shade.get()) != holds) gtk_widget_set_can_target(l->shade.get(), holds);
  }
  if (presenting == h.presenting) return;
  h.presenting = presenting;
  if (!h.presenter) return;
  GtkWindow* window = h.presenter->window.get();
  GtkWidget* area = h.presenter->area.get();
  if (presenting) {
    GtkWidget* focus = gtk_window_get_focus(window);
    const bool ours = focus && (focus == area || gtk_widget_is_ancestor(focus, h.presenter->accessibles.get()));
    h.focusBefore.set(ours ? nullptr : focus);
    gtk_widget_set_focusable(area, TRUE);
    syncAccessibles(*h.presenter);
    focusSurface(*h.presenter);
  } else {
    syncAccessibles(*h.presenter);
    gtk_widget_set_focusable(area, FALSE);
    h.movingFocus = true;
    if (auto before = h.focusBefore.lock<GtkWidget>();
        before && gtk_widget_get_root(before.get()) == GTK_ROOT(window))
      giveFocusBack(before.get());
    h.movingFocus = false;
    h.focusBefore.set(nullptr);
  }
  updateKeyboardFocus(h);
}

// --- screen readers: the accessible tree as widgets ---------------------------------------------

GtkAccessibleRole gtkRole(ui::AccessibleRole role) {
  switch (role) {
    case ui::AccessibleRole::Window: return GTK_ACCESSIBLE_ROLE_GROUP;
    case ui::AccessibleRole::Dialog: return GTK_ACCESSIBLE_ROLE_DIALOG;
    case ui::AccessibleRole::Alert: return GTK_ACCESSIBLE_ROLE_ALERT_DIALOG;
    case ui::AccessibleRole::PushButton: return GTK_ACCESSIBLE_ROLE_BUTTON;
    case ui::AccessibleRole::Link: return GTK_ACCESSIBLE_ROLE_LINK;
    case ui::AccessibleRole::Label: return GTK_ACCESSIBLE_ROLE_LABEL;
    case ui::AccessibleRole::Text: return GTK_ACCESSIBLE_ROLE_LABEL;
    case ui::AccessibleRole::Image: return GTK_ACCESSIBLE_ROLE_IMG;
    case ui::AccessibleRole::List: return GTK_ACCESSIBLE_ROLE_LIST;
    case ui::AccessibleRole::ListItem: return GTK_ACCESSIBLE_ROLE_LIST_ITEM;
    case ui::AccessibleRole::Panel: return GTK_ACCESSIBLE_ROLE_GROUP;
  }
  return GTK_ACCESSIBLE_ROLE_GROUP;
}

bool isContainer(ui::AccessibleRole role) {
  switch (role) {
    case ui::AccessibleRole::Window:
    case ui::AccessibleRole::Dialog:
    case ui::AccessibleRole::Alert:
    case ui::AccessibleRole::List:
    case ui::AccessibleRole::Panel:
      return true;
    default:
      return false;
  }
}

constexpr const char* kProxyId = "kelvane-accessible-id";

void onProxyClicked(GtkButton* button, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(button), kProxyId)));
  guarded("an accessible action", [&] { l.host->surface->activateAccessible(id); });
}

// A widget for one element: a button for what can be pressed (the bus's push button with its
// "click" action, a link, a list item that opens), a label for a text (its text readable), a
// container (GtkFixed) for a screen, a list or a group, a picture for an image.
Ref<GtkWidget> makeProxy(Link& l, const ui::AccessibleNode& node) {
  const GtkAccessibleRole role = gtkRole(node.role);
  GtkWidget* w = nullptr;
  if (node.pressable || node.role == ui::AccessibleRole::PushButton || node.role == ui::AccessibleRole::Link) {
    w = GTK_WIDGET(g_object_new(GTK_TYPE_BUTTON, "accessible-role", role, nullptr));
    gtk_widget_set_focus_on_click(w, FALSE);
    g_signal_connect(w, "clicked", G_CALLBACK(onProxyClicked), &l);
    if (isContainer(node.role)) gtk_button_set_child(GTK_BUTTON(w), gtk_fixed_new());
  } else if (node.role == ui::AccessibleRole::Label || node.role == ui::AccessibleRole::Text) {
    w = gtk_label_new(nullptr);
    gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(w), 0);
  } else if (node.role == ui::AccessibleRole::Image) {
    w = GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "accessible-role", role, nullptr));
  } else {
    w = GTK_WIDGET(g_object_new(GTK_TYPE_FIXED, "accessible-role", role, nullptr));
  }
  gtk_widget_set_focusable(w, (node.states & ui::kAccessibleFocusable) != 0 || GTK_IS_BUTTON(w));
  g_object_set_data(G_OBJECT(w), kProxyId, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(node.id)));
  return Ref<GtkWidget>(w, true);
}

// Where a proxy's own children go: the container itself, or the container inside a button.
GtkWidget* containerOf(GtkWidget* w) {
  if (GTK_IS_FIXED(w)) return w;
  if (GTK_IS_BUTTON(w)) {
    GtkWidget* child = gtk_button_get_child(GTK_BUTTON(w));
    if (child && GTK_IS_FIXED(child)) return child;
  }
  return nullptr;
}

void updateProxy(GtkWidget* w, const ui::AccessibleNode& node) {
  if (GTK_IS_LABEL(w)) {
    if (std::string(gtk_label_get_text(GTK_LABEL(w))) != node.name) gtk_label_set_text(GTK_LABEL(w), node.name.c_str());
  } else {
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, node.name.c_str(), -1);
  }
  if (!node.description.empty())
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, node.description.c_str(), -1);
  else
    gtk_accessible_reset_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
  gtk_widget_set_sensitive(w, (node.states & ui::kAccessibleEnabled) != 0 || !(node.pressable));
  gtk_widget_set_size_request(w, std::max(1, static_cast<int>(node.bounds.width())),
                              std::max(1, static_cast<int>(node.bounds.height())));
}

void clearProxies(Link& l) {
  l.proxies.clear();
  if (!l.accessibles) return;
  while (GtkWidget* child = gtk_widget_get_first_child(l.accessibles.get())) gtk_fixed_remove(GTK_FIXED(l.accessibles.get()), child);
}

// The widgets follow the surface's tree: new elements get one, gone ones lose theirs, the rest
// take their name, states and place.
void syncAccessibles(Link& l) {
  Host& h = *l.host;
  if (!l.accessibles) return;
  if (!presents(l) || !h.surface->isPresenting()) {
    clearProxies(l);
    return;
  }
  std::vector<ui::AccessibleNode> nodes;
  guarded("reading the accessible tree", [&] { nodes = h.surface->accessibleNodes(); });
  std::map<std::uint64_t, const ui::AccessibleNode*> byId;
  for (const auto& n : nodes) byId[n.id] = &n;
  // Gone, or changed role or parent: the widget goes (its children with it).
  for (auto it = l.proxies.begin(); it != l.proxies.end();) {
    auto found = byId.find(it->first);
    if (found == byId.end() || found->second->role != it->second.role || found->second->parent != it->second.parent) {
      GtkWidget* w = it->second.widget.get();
      if (GtkWidget* parent = gtk_widget_get_parent(w); parent && GTK_IS_FIXED(parent)) gtk_fixed_remove(GTK_FIXED(parent), w);
      it = l.proxies.erase(it);
    } else {
      ++it;
    }
  }
  // Parents come before their children.
  for (const auto& n : nodes) {
    const ui::AccessibleNode* parentNode = n.parent ? byId[n.parent] : nullptr;
    GtkWidget* into = l.accessibles.get();
    ui::Point origin{0, 0};
    if (n.parent) {
      auto p = l.proxies.find(n.parent);
      if (p == l.proxies.end() || !parentNode) continue;  // an orphan: its parent was not there
      into = containerOf(p->second.widget.get());
      if (!into) continue;
      origin = {parentNode->bounds.x(), parentNode->bounds.y()};
    }
    auto& proxy = l.proxies[n.id];
    if (!proxy.widget) {
      proxy.widget = makeProxy(l, n);
      proxy.role = n.role;
      proxy.parent = n.parent;
      gtk_fixed_put(GTK_FIXED(into), proxy.widget.get(), n.bounds.x() - origin.x, n.bounds.y() - origin.y);
    } else {
      gtk_fixed_move(GTK_FIXED(into), proxy.widget.get(), n.bounds.x() - origin.x, n.bounds.y() - origin.y);
    }
    updateProxy(proxy.widget.get(), n);
  }
}

// GTK's focus goes where the surface's is (a screen reader follows it): to the focused
// element's widget, else to the layer.
void focusSurface(Link& l) {
  Host& h = *l.host;
  if (!presents(l) || !h.surface->isPresenting()) return;
  GtkWidget* target = l.area.get();
  if (auto it = l.proxies.find(h.surface->focusedAccessible()); it != l.proxies.end() && gtk_widget_get_focusable(it->second.widget.get()))
    target = it->second.widget.get();
  if (gtk_window_get_focus(l.window.get()) == target) return;
  h.movingFocus = true;
  gtk_widget_grab_focus(target);
  h.movingFocus = false;
}

// The ring shows while the person's keyboard is in the screen: its window active, GTK's focus in
// the layer or on one of its elements.
void updateKeyboardFocus(Host& h) {
  bool has = false;
  if (Link* l = h.presenter; l && h.surface->isPresenting() && gtk_window_is_active(l->window.get())) {
    GtkWidget* focus = gtk_window_get_focus(l->window.get());
    has = focus && (focus == l->area.get() || gtk_widget_is_ancestor(focus, l->accessibles.get()));
  }
  guarded("the keyboard focus", [&] { h.surface->setHasKeyboardFocus(has); });
}

void onAccessibility(Host& h, const ui::AccessibilityEvent& event) {
  Link* l = h.presenter;
  if (!l) return;
  switch (event.kind) {
    case ui::AccessibilityEvent::Kind::TreeChanged:
      syncAccessibles(*l);
      break;
    case ui::AccessibilityEvent::Kind::ScreenAppeared:
    case ui::AccessibilityEvent::Kind::FocusChanged:
      syncAccessibles(*l);
      focusSurface(*l);
      break;
    case ui::AccessibilityEvent::Kind::AllScreensClosed:
      syncAccessibles(*l);
      break;
  }
  updateKeyboardFocus(h);
}

// The person (or the screen reader) moved GTK's focus onto an element: the surface follows.
void onFocusWidget(GObject*, GParamSpec*, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  Host& h = *l.host;
  if (!presents(l) || h.movingFocus) return;
  guarded("the focus", [&] {
    GtkWidget* focus = gtk_window_get_focus(l.window.get());
    if (focus && l.accessibles && gtk_widget_is_ancestor(focus, l.accessibles.get())) {
      const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(focus), kProxyId)));
      if (id && id != h.surface->focusedAccessible()) h.surface->focusAccessible(id);
    }
    updateKeyboardFocus(h);
  });
}

void queueDraws(Link& l) {
  gtk_widget_queue_draw(l.area.get());
  if (l.shade) gtk_widget_queue_draw(l.shade.get());
}

void setPresenter(Host& h, Link* next) {
  if (h.presenter == next) return;
  Link* before = h.presenter;
  if (before) clearProxies(*before);
  if (before && h.presenting) {
    // The screen leaves this window: the focus it took goes back there.
    gtk_widget_set_focusable(before->area.get(), FALSE);
    if (auto focus = h.focusBefore.lock<GtkWidget>();
        focus && gtk_widget_get_root(focus.get()) == GTK_ROOT(before->window.get()))
      giveFocusBack(focus.get());
    h.focusBefore.set(nullptr);
  }
  h.presenting = false;  // a screen up comes up again in the next window (the focus moves in)
  h.presenter = next;
  if (before) queueDraws(*before);
  if (next) {
    syncSize(*next);
    queueDraws(*next);
  }
  updateTicks(h);
  updateModal(h);
}

void onDraw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  if (presents(l)) guarded("drawing", [&] { l.host->surface->draw(cr); });
}

// The header bar is dimmed as the content is: the shade takes the colour the SDK shows at the
// top-left corner of the window's content (the backdrop, as it fades in and out).
void onShadeDraw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  if (!presents(l) || !l.host->surface->isPresenting()) return;
  guarded("drawing the header bar's shade", [&] {
    cairo_surface_t* corner = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* probe = cairo_create(corner);
    l.host->surface->draw(probe);
    cairo_destroy(probe);
    cairo_set_source_surface(cr, corner, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_REPEAT);
    cairo_paint(cr);
    cairo_surface_destroy(corner);
  });
}

void syncSize(Link& l) {
  if (!presents(l)) return;
  const int w = gtk_widget_get_width(l.area.get()), h = gtk_widget_get_height(l.area.get());
  if (w <= 0 || h <= 0) return;
  const double scale = gtk_widget_get_scale_factor(l.area.get());
  guarded("a resize", [&] { l.host->surface->resize({static_cast<double>(w), static_cast<double>(h)}, scale); });
  updateModal(*l.host);
}

void onResize(GtkDrawingArea*, int, int, gpointer data) { syncSize(*static_cast<Link*>(data)); }
void onScaleFactor(GObject*, GParamSpec*, gpointer data) { syncSize(*static_cast<Link*>(data)); }

// --- input ------------------------------------------------------------------------------------

void onDragBegin(GtkGestureDrag* gesture, double x, double y, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  bool taken = false;
  const bool primary = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)) == GDK_BUTTON_PRIMARY;
  if (primary && presents(l)) guarded("a press", [&] { taken = l.host->surface->pointerPressed({x, y}); });
  l.pressed = taken;
  l.pressX = x;
  l.pressY = y;
  // Other buttons, and presses the screen did not take (on its backdrop), are nobody's: the
  // layer targets only while a screen is up.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

void onDragUpdate(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  if (l.pressed) guarded("a pointer move", [&] { l.host->surface->pointerMoved({l.pressX + dx, l.pressY + dy}); });
}

void onDragEnd(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  if (!l.pressed) return;
  l.pressed = false;
  guarded("a release", [&] { l.host->surface->pointerReleased({l.pressX + dx, l.pressY + dy}); });
  updateModal(*l.host);
}

void onPointer(GtkEventControllerMotion*, double x, double y, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  l.pointerX = x;
  l.pointerY = y;
}

gboolean onScroll(GtkEventControllerScroll* controller, double dx, double dy, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  if (!presents(l)) return FALSE;
  const bool discrete = gtk_event_controller_scroll_get_unit(controller) == GDK_SCROLL_UNIT_WHEEL;
  const double step = discrete ? kWheelStep : 1;
  guarded("a scroll", [&] { l.host->surface->scroll({l.pointerX, l.pointerY}, dx * step, dy * step); });
  return TRUE;  // the layer only targets while a screen is up: the app under it never scrolls
}

// The shade over the header bar: its presses are nobody's while a screen is up.
void onShadePress(GtkGestureClick* gesture, int, double, double, gpointer) {
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

// Keys reach the window's capture phase before the app's focused widget. While a screen is up
// in this window every key is the screen's.
std::optional<ui::HostKey> hostKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab: case GDK_KEY_KP_Tab: case GDK_KEY_ISO_Left_Tab: return ui::HostKey::Tab;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: return ui::HostKey::Enter;
    case GDK_KEY_space: case GDK_KEY_KP_Space: return ui::HostKey::Space;
    case GDK_KEY_Escape: case GDK_KEY_Back: return ui::HostKey::Escape;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: return ui::HostKey::Up;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: return ui::HostKey::Down;
    case GDK_KEY_Left: case GDK_KEY_KP_Left: return ui::HostKey::Left;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: return ui::HostKey::Right;
    case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: return ui::HostKey::PageUp;
    case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: return ui::HostKey::PageDown;
    case GDK_KEY_Home: case GDK_KEY_KP_Home: return ui::HostKey::Home;
    case GDK_KEY_End: case GDK_KEY_KP_End: return ui::HostKey::End;
    default: return std::nullopt;
  }
}

gboolean onKey(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  Host& h = *l.host;
  // A screen on its way out still holds the window: keys reach the app once it is gone.
  if (!presents(l) || !(h.surface->wantsKeyboard() || h.surface->isPresenting())) return FALSE;
  if (auto key = hostKey(keyval); key && h.surface->wantsKeyboard()) {
    unsigned modifiers = ui::kKeyModifierNone;
    if ((state & GDK_SHIFT_MASK) || keyval == GDK_KEY_ISO_Left_Tab) modifiers |= ui::kKeyModifierShift;
    if (state & GDK_CONTROL_MASK) modifiers |= ui::kKeyModifierControl;
    if (state & GDK_ALT_MASK) modifiers |= ui::kKeyModifierAlt;
    guarded("a key", [&] { h.surface->handleKey(*key, modifiers); });
  }
  updateModal(h);
  return TRUE;  // every key is the screen's while it is up, used or not
}

// --- the window's comings and goings ---------------------------------------------------------

Link* linkOf(GtkWindow* window) {
  if (!gHost) return nullptr;
  for (const auto& l : gHost->links)
    if (l->window.get() == window) return l.get();
  return nullptr;
}

void watchSurface(Link& l);

void onStateChanged(GObject*, GParamSpec*, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  updateActive(*l.host);
  choosePresenter(*l.host);
}

void unwatchSurface(Link& l) {
  if (l.gdkSurface && l.stateHandler) g_signal_handler_disconnect(l.gdkSurface.get(), l.stateHandler);
  l.stateHandler = 0;
  l.gdkSurface.reset();
}

void watchSurface(Link& l) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(l.window.get()));
  if (surface == l.gdkSurface.get()) return;
  unwatchSurface(l);
  if (!surface) return;
  l.gdkSurface = Ref<GdkSurface>(surface);
  l.stateHandler = g_signal_connect(surface, "notify::state", G_CALLBACK(onStateChanged), &l);
}

void onRealize(GtkWidget*, gpointer data) { watchSurface(*static_cast<Link*>(data)); }
void onUnrealize(GtkWidget*, gpointer data) { unwatchSurface(*static_cast<Link*>(data)); }

void onMapChanged(GtkWidget*, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  guarded("the window's visibility", [&] {
    updateActive(*l.host);
    choosePresenter(*l.host);
  });
}

void onActiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto& l = *static_cast<Link*>(data);
  if (gtk_window_is_active(l.window.get())) l.lastActive = ++l.host->activations;
  guarded("the window's activation", [&] {
    choosePresenter(*l.host);
    updateKeyboardFocus(*l.host);
  });
}

// The app's content goes under the SDK's layer: at attach, and again whenever the app replaces
// the window's child (the layer then follows the new child).
void wrapChild(Link& l) {
  GtkWindow* window = l.window.get();
  GtkWidget* child = gtk_window_get_child(window);
  if (child == l.overlay.get() || l.rewrapping || gtk_widget_in_destruction(GTK_WIDGET(window))) return;
  l.rewrapping = true;
  Ref<GtkWidget> content(child);
  if (child) gtk_window_set_child(window, nullptr);
  gtk_overlay_set_child(GTK_OVERLAY(l.overlay.get()), content.get());
  gtk_window_set_child(window, l.overlay.get());
  l.rewrapping = false;
}

void onChildChanged(GObject*, GParamSpec*, gpointer data) { wrapChild(*static_cast<Link*>(data)); }

// The header bar under a shade of its own. GTK takes a new header bar only before the window
// is realized, so this happens at attach and when the app sets another one before showing.
void wrapTitlebar(Link& l) {
  GtkWindow* window = l.window.get();
  GtkWidget* titlebar = gtk_window_get_titlebar(window);
  if (!titlebar || titlebar == l.titleOverlay.get() || l.rewrapping) return;
  if (gtk_widget_get_realized(GTK_WIDGET(window))) {
    std::fprintf(stderr, "Kelvane: the window's header bar stays uncovered: the window was shown before attach\n");
    return;
  }
  l.rewrapping = true;
  Ref<GtkWidget> bar(titlebar);
  gtk_window_set_titlebar(window, nullptr);
  if (!l.titleOverlay) {
    l.titleOverlay = Ref<GtkWidget>(gtk_overlay_new(), true);
    l.shade = Ref<GtkWidget>(gtk_drawing_area_new(), true);
    gtk_widget_set_can_target(l.shade.get(), FALSE);
    gtk_widget_set_can_focus(l.shade.get(), FALSE);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(l.shade.get()), onShadeDraw, &l, nullptr);
    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
    g_signal_connect(click, "pressed", G_CALLBACK(onShadePress), nullptr);
    gtk_widget_add_controller(l.shade.get(), GTK_EVENT_CONTROLLER(click));
    gtk_overlay_add_overlay(GTK_OVERLAY(l.titleOverlay.get()), l.shade.get());
    l.callers.push_back(G_OBJECT(l.shade.get()));
  }
  gtk_overlay_set_child(GTK_OVERLAY(l.titleOverlay.get()), bar.get());
  gtk_window_set_titlebar(window, l.titleOverlay.get());
  // It keeps the style GTK gives a window's header bar.
  gtk_widget_add_css_class(bar.get(), "titlebar");
  l.rewrapping = false;
}

void onTitlebarChanged(GObject*, GParamSpec*, gpointer data) { wrapTitlebar(*static_cast<Link*>(data)); }

void unlink(Link& l);

void onDestroy(GtkWidget* window, gpointer) {
  guarded("the window's destruction", [&] {
    if (Link* l = linkOf(GTK_WINDOW(window))) unlink(*l);
  });
}

// gtk_window_destroy takes the window out of GTK's list of toplevels (and disposes of it only
// when the last reference goes, which may be the app's): a window that left the list is gone.
void onToplevelsChanged(GListModel* toplevels, guint, guint, guint, gpointer data) {
  auto& h = *static_cast<Host*>(data);
  guarded("a window's destruction", [&] {
    std::vector<Link*> gone;
    for (const auto& l : h.links) {
      bool listed = false;
      const guint n = g_list_model_get_n_items(toplevels);
      for (guint i = 0; i < n && !listed; ++i) {
        gpointer item = g_list_model_get_item(toplevels, i);
        listed = item == l->window.get();
        g_object_unref(item);
      }
      if (!listed) gone.push_back(l.get());
    }
    for (Link* l : gone) unlink(*l);
  });
}

std::unique_ptr<Link> makeLink(Host& h, GtkWindow* window) {
  auto link = std::make_unique<Link>();
  Link& l = *link;
  l.host = &h;
  l.window = Ref<GtkWindow>(window);
  l.overlay = Ref<GtkWidget>(gtk_overlay_new(), true);
  l.area = Ref<GtkWidget>(gtk_drawing_area_new(), true);
  GtkWidget* area = l.area.get();
  gtk_widget_set_hexpand(area, TRUE);
  gtk_widget_set_vexpand(area, TRUE);
  gtk_widget_set_can_target(area, FALSE);
  gtk_widget_set_focusable(area, FALSE);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), onDraw, &l, nullptr);
  g_signal_connect(area, "resize", G_CALLBACK(onResize), &l);
  g_signal_connect(area, "notify::scale-factor", G_CALLBACK(onScaleFactor), &l);
  gtk_overlay_add_overlay(GTK_OVERLAY(l.overlay.get()), area);
  l.accessibles = Ref<GtkWidget>(gtk_fixed_new(), true);
  gtk_widget_set_can_target(l.accessibles.get(), FALSE);
  gtk_widget_set_opacity(l.accessibles.get(), 0);
  gtk_overlay_add_overlay(GTK_OVERLAY(l.overlay.get()), l.accessibles.get());

  GtkGesture* drag = gtk_gesture_drag_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), 0);
  g_signal_connect(drag, "drag-begin", G_CALLBACK(onDragBegin), &l);
  g_signal_connect(drag, "drag-update", G_CALLBACK(onDragUpdate), &l);
  g_signal_connect(drag, "drag-end", G_CALLBACK(onDragEnd), &l);
  gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(drag));

  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "enter", G_CALLBACK(onPointer), &l);
  g_signal_connect(motion, "motion", G_CALLBACK(onPointer), &l);
  gtk_widget_add_controller(area, motion);

  GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  g_signal_connect(scroll, "scroll", G_CALLBACK(onScroll), &l);
  gtk_widget_add_controller(area, scroll);
  l.callers = {G_OBJECT(area), G_OBJECT(drag), G_OBJECT(motion), G_OBJECT(scroll)};

  wrapTitlebar(l);
  wrapChild(l);

  l.keys = Ref<GtkEventController>(gtk_event_controller_key_new());
  gtk_event_controller_set_propagation_phase(l.keys.get(), GTK_PHASE_CAPTURE);
  g_signal_connect(l.keys.get(), "key-pressed", G_CALLBACK(onKey), &l);
  gtk_widget_add_controller(GTK_WIDGET(window), l.keys.get());  // the window takes its own ref
  l.callers.push_back(G_OBJECT(l.keys.get()));

  auto connect = [&](const char* signal, GCallback callback) {
    l.windowHandlers.push_back(g_signal_connect(window, signal, callback, &l));
  };
  connect("destroy", G_CALLBACK(onDestroy));
  connect("notify::child", G_CALLBACK(onChildChanged));
  connect("notify::titlebar", G_CALLBACK(onTitlebarChanged));
  connect("map", G_CALLBACK(onMapChanged));
  connect("unmap", G_CALLBACK(onMapChanged));
  connect("realize", G_CALLBACK(onRealize));
  connect("unrealize", G_CALLBACK(onUnrealize));
  connect("notify::is-active", G_CALLBACK(onActiveChanged));
  connect("notify::focus-widget", G_CALLBACK(onFocusWidget));
  if (gtk_widget_get_realized(GTK_WIDGET(window))) watchSurface(l);
  if (gtk_window_is_active(window)) l.lastActive = ++h.activations;
  return link;
}

// The window leaves (detached, destroyed or disposed of): its signals, its layer and its
// references go, and a window still in one piece gets its content and header bar back. The
// screens move to another window or wait for one.
void unlink(Link& l) {
  Host& h = *l.host;
  GtkWindow* window = l.window.get();
  for (gulong id : l.windowHandlers) g_signal_handler_disconnect(window, id);
  l.windowHandlers.clear();
  for (GObject* object : l.callers) g_signal_handlers_disconnect_by_data(object, &l);
  unwatchSurface(l);
  if (h.presenter == &l) {
    if (h.tickWidget.get() == l.area.get()) stopTicks(h);
    setPresenter(h, nullptr);
  }
  gtk_widget_remove_controller(GTK_WIDGET(window), l.keys.get());
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(l.area.get()), nullptr, nullptr, nullptr);
  gtk_overlay_remove_overlay(GTK_OVERLAY(l.overlay.get()), l.area.get());
  clearProxies(l);
  gtk_overlay_remove_overlay(GTK_OVERLAY(l.overlay.get()), l.accessibles.get());
  if (l.shade) {
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(l.shade.get()), nullptr, nullptr, nullptr);
    gtk_overlay_remove_overlay(GTK_OVERLAY(l.titleOverlay.get()), l.shade.get());
  }
  if (!gtk_widget_in_destruction(GTK_WIDGET(window))) {
    if (gtk_window_get_child(window) == l.overlay.get()) {
      Ref<GtkWidget> content(gtk_overlay_get_child(GTK_OVERLAY(l.overlay.get())));
      gtk_overlay_set_child(GTK_OVERLAY(l.overlay.get()), nullptr);
      gtk_window_set_child(window, content.get());
    }
    if (l.titleOverlay && gtk_window_get_titlebar(window) == l.titleOverlay.get() &&
        !gtk_widget_get_realized(GTK_WIDGET(window))) {
      Ref<GtkWidget> bar(gtk_overlay_get_child(GTK_OVERLAY(l.titleOverlay.get())));
      gtk_overlay_set_child(GTK_OVERLAY(l.titleOverlay.get()), nullptr);
      gtk_window_set_titlebar(window, bar.get());
    }
  }
  auto it = std::find_if(h.links.begin(), h.links.end(), [&](const auto& p) { return p.get() == &l; });
  std::unique_ptr<Link> gone = std::move(*it);
  h.links.erase(it);
  updateActive(h);
  choosePresenter(h);
  // `gone` drops its references here: the layer and the shade go, and the window when it was
  // the last to hold it.
}

// --- the main thread on GLib's loop ------------------------------------------------------------

// The main thread's calls, on GLib's default context (safe from any thread). The callbacks wait
// in a table of their own under a mutex and GLib carries only their number: the hand-off from
// the posting thread to GTK's is then one that a race checker sees (GLib's own locks it cannot).
struct Calls {
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> waiting;
  std::uint64_t next = 1;
};
Calls& calls() {
  static auto* c = new Calls();  // used by the SDK's threads until the process ends
  return *c;
}

gboolean runCall(gpointer data) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(calls().mutex);
    auto it = calls().waiting.find(id);
    if (it == calls().waiting.end()) return G_SOURCE_REMOVE;
    callback = std::move(it->second);
    calls().waiting.erase(it);
  }
  guarded("the main thread", [&] { callback(); });
  return G_SOURCE_REMOVE;
}

void schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(calls().mutex);
    id = calls().next++;
    calls().waiting.emplace(id, std::move(callback));
  }
  auto* data = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id));
  if (delay.count() <= 0)
    g_idle_add_full(G_PRIORITY_DEFAULT, runCall, data, nullptr);
  else
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::min<long long>(delay.count(), G_MAXUINT)), runCall,
                       data, nullptr);
}

// The SDK set up on GTK's loop, with the surface of the first window's size.
Host* makeHost(GtkWindow* window, AttachOptions options) {
  auto h = std::make_unique<Host>();
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  Host* raw = h.get();
  ui::HostSurface::Callbacks callbacks;
  // Every change the surface reports is drawn in the presenting window, whatever caused it.
  callbacks.damage = [raw](ui::Rect) {
    if (raw->presenter) queueDraws(*raw->presenter);
    updateModal(*raw);
  };
  callbacks.wantsFramesChanged = [raw](bool) { updateTicks(*raw); };
  callbacks.accessibility = [raw](const ui::AccessibilityEvent& event) { onAccessibility(*raw, event); };
  h->surface = std::make_unique<ui::HostSurface>(
      ui::Size{static_cast<double>(width > 0 ? width : 800), static_cast<double>(height > 0 ? height : 600)}, scale,
      std::move(callbacks));
  platform::Platform p = std::move(options.platform);
  h->main = ui::HostMainThread::create(schedule, p.clock);
  if (!p.device) p.device = platform::makeLinuxDeviceInfo();
  h->surface->installInto(p, h->main);
  platform::fillLinuxDefaults(p, options.linuxOptions);
  if (!platform::Platform::install(std::move(p))) return nullptr;
  return h.release();
}

}  // namespace

bool attach(GtkWindow* window, AttachOptions options) {
  if (!window || !GTK_IS_WINDOW(window) || linkOf(window)) return false;
  if (!gHost) {
    gHost = makeHost(window, std::move(options));
    if (!gHost) return false;
    gHost->toplevelsHandler =
        g_signal_connect(gtk_window_get_toplevels(), "items-changed", G_CALLBACK(onToplevelsChanged), gHost);
  }
  Host& h = *gHost;
  h.links.push_back(makeLink(h, window));
  updateActive(h);
  choosePresenter(h);
  return true;
}

void detach(GtkWindow* window) {
  if (Link* l = linkOf(window)) unlink(*l);
}

ui::HostSurface* attachedSurface() { return gHost ? gHost->surface.get() : nullptr; }

GtkWindow* presentingWindow() { return gHost && gHost->presenter ? gHost->presenter->window.get() : nullptr; }

}  // namespace kelvane::gtk
