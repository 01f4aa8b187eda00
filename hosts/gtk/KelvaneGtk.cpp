// The SDK's screens in a GTK 4 window: a drawing area over the app's content in a GtkOverlay,
// GLib's default main context as the SDK's main thread.

#include "kelvane/gtk/KelvaneGtk.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <cstdint>

namespace kelvane::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// One wheel notch, in points.
constexpr double kWheelStep = 48;

struct Attachment {
  GtkWidget* area = nullptr;  // the SDK's layer (owned by the overlay)
  std::unique_ptr<ui::HostSurface> surface;
  std::shared_ptr<ui::HostMainThread> main;
  guint tickId = 0;
  double pressX = 0, pressY = 0;
  double pointerX = 0, pointerY = 0;  // where the pointer is over the layer
  bool pressed = false;
};

// Lives as long as the process: the SDK keeps the platform (and so the surface) to the end.
Attachment* gAttachment = nullptr;

// GLib calls into the SDK here: nothing thrown may cross back into GTK.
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

// The layer takes pointer input only while a screen is up; otherwise the app's widgets get it.
void updateTargeting(Attachment& a) {
  const bool presenting = a.surface->isPresenting();
  if (gtk_widget_get_can_target(a.area) != presenting) gtk_widget_set_can_target(a.area, presenting);
}

gboolean onTick(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  guarded("a frame tick", [&] { a.surface->tick(Clock::now()); });
  if (a.surface->wantsFrames()) return G_SOURCE_CONTINUE;
  a.tickId = 0;
  return G_SOURCE_REMOVE;
}

void wantFrames(Attachment& a, bool on) {
  if (on && !a.tickId) a.tickId = gtk_widget_add_tick_callback(a.area, onTick, &a, nullptr);
}

void onDraw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  guarded("drawing", [&] { a.surface->draw(cr); });
}

void syncSize(Attachment& a) {
  const int w = gtk_widget_get_width(a.area), h = gtk_widget_get_height(a.area);
  if (w <= 0 || h <= 0) return;
  const double scale = gtk_widget_get_scale_factor(a.area);
  guarded("a resize", [&] { a.surface->resize({static_cast<double>(w), static_cast<double>(h)}, scale); });
  updateTargeting(a);
}

void onResize(GtkDrawingArea*, int, int, gpointer data) { syncSize(*static_cast<Attachment*>(data)); }
void onScaleFactor(GObject*, GParamSpec*, gpointer data) { syncSize(*static_cast<Attachment*>(data)); }

void onDragBegin(GtkGestureDrag* gesture, double x, double y, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  bool taken = false;
  guarded("a press", [&] { taken = a.surface->pointerPressed({x, y}); });
  a.pressed = taken;
  a.pressX = x;
  a.pressY = y;
  gtk_gesture_set_state(GTK_GESTURE(gesture), taken ? GTK_EVENT_SEQUENCE_CLAIMED : GTK_EVENT_SEQUENCE_DENIED);
}

void onDragUpdate(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  if (a.pressed) guarded("a pointer move", [&] { a.surface->pointerMoved({a.pressX + dx, a.pressY + dy}); });
}

void onDragEnd(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  if (!a.pressed) return;
  a.pressed = false;
  guarded("a release", [&] { a.surface->pointerReleased({a.pressX + dx, a.pressY + dy}); });
  updateTargeting(a);
}

void onPointer(GtkEventControllerMotion*, double x, double y, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  a.pointerX = x;
  a.pointerY = y;
}

gboolean onScroll(GtkEventControllerScroll* controller, double dx, double dy, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  const bool discrete = gtk_event_controller_scroll_get_unit(controller) == GDK_SCROLL_UNIT_WHEEL;
  const double step = discrete ? kWheelStep : 1;
  bool taken = false;
  guarded("a scroll", [&] { taken = a.surface->scroll({a.pointerX, a.pointerY}, dx * step, dy * step); });
  return taken;
}

gboolean onKey(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) {
  auto& a = *static_cast<Attachment*>(data);
  if (keyval != GDK_KEY_Escape && keyval != GDK_KEY_Back) return FALSE;
  bool taken = false;
  guarded("Escape", [&] { taken = a.surface->escape(); });
  updateTargeting(a);
  return taken;
}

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

void onActive(GObject* window, GParamSpec*, gpointer) {
  guarded("the window's activation", [&] { postActive(gtk_window_is_active(GTK_WINDOW(window))); });
}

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

}  // namespace

bool attach(GtkWindow* window, AttachOptions options) {
  if (!window || gAttachment) return false;
  auto a = std::make_unique<Attachment>();
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  ui::HostSurface::Callbacks callbacks;
  Attachment* raw = a.get();
  callbacks.damage = [raw](ui::Rect) {
    if (raw->area) {
      gtk_widget_queue_draw(raw->area);
      updateTargeting(*raw);
    }
  };
  callbacks.wantsFramesChanged = [raw](bool on) {
    if (raw->area) wantFrames(*raw, on);
  };
  a->surface = std::make_unique<ui::HostSurface>(
      ui::Size{static_cast<double>(width > 0 ? width : 800), static_cast<double>(height > 0 ? height : 600)}, scale,
      std::move(callbacks));
  platform::Platform p = std::move(options.platform);
  a->main = ui::HostMainThread::create(schedule, p.clock);
  if (!p.device) p.device = platform::makeLinuxDeviceInfo();
  a->surface->installInto(p, a->main);
  platform::fillLinuxDefaults(p, options.linuxOptions);
  if (!platform::Platform::install(std::move(p))) return false;

  // The app's content under an overlay whose top layer is the SDK's.
  GtkWidget* content = gtk_window_get_child(window);
  if (content) g_object_ref(content);
  gtk_window_set_child(window, nullptr);
  GtkWidget* overlay = gtk_overlay_new();
  if (content) {
    gtk_overlay_set_child(GTK_OVERLAY(overlay), content);
    g_object_unref(content);
  }
  a->area = gtk_drawing_area_new();
  gtk_widget_set_hexpand(a->area, TRUE);
  gtk_widget_set_vexpand(a->area, TRUE);
  gtk_widget_set_can_target(a->area, FALSE);
  gtk_widget_set_focusable(a->area, FALSE);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(a->area), onDraw, raw, nullptr);
  g_signal_connect(a->area, "resize", G_CALLBACK(onResize), raw);
  g_signal_connect(a->area, "notify::scale-factor", G_CALLBACK(onScaleFactor), raw);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), a->area);
  gtk_window_set_child(window, overlay);

  GtkGesture* drag = gtk_gesture_drag_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
  g_signal_connect(drag, "drag-begin", G_CALLBACK(onDragBegin), raw);
  g_signal_connect(drag, "drag-update", G_CALLBACK(onDragUpdate), raw);
  g_signal_connect(drag, "drag-end", G_CALLBACK(onDragEnd), raw);
  gtk_widget_add_controller(a->area, GTK_EVENT_CONTROLLER(drag));

  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "enter", G_CALLBACK(onPointer), raw);
  g_signal_connect(motion, "motion", G_CALLBACK(onPointer), raw);
  gtk_widget_add_controller(a->area, motion);

  GtkEventController* scroll =
      gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  g_signal_connect(scroll, "scroll", G_CALLBACK(onScroll), raw);
  gtk_widget_add_controller(a->area, scroll);

  // Escape reaches the SDK before the app's focused widget, but only while a screen is up does
  // the SDK take it.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(onKey), raw);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);

  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActive), nullptr);

  gAttachment = a.release();
  return true;
}

ui::HostSurface* attachedSurface() { return gAttachment ? gAttachment->surface.get() : nullptr; }

}  // namespace kelvane::gtk
