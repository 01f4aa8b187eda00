#pragma once

// The GTK 4 side of the host-window tests: a window whose content is a green drawing area that
// counts the clicks it gets, with an Escape shortcut of the app's own.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "kelvane/gtk/KelvaneGtk.h"
#include "support/HostWindowColors.h"
#include "support/HostWindowDriver.h"

namespace kelvane::test {

/// The app's content: a drawing area of one colour (0xRRGGBB) that counts the presses it gets.
inline GtkWidget* appContent(std::uint32_t colour, int* clicks) {
  GtkWidget* app = gtk_drawing_area_new();
  gtk_widget_set_hexpand(app, TRUE);
  gtk_widget_set_vexpand(app, TRUE);
  gtk_drawing_area_set_draw_func(
      GTK_DRAWING_AREA(app),
      [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
        const auto c = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
        cairo_set_source_rgb(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0);
        cairo_paint(cr);
      },
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(colour)), nullptr);
  GtkGesture* click = gtk_gesture_click_new();
  g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick*, int, double, double, gpointer data) {
                     ++*static_cast<int*>(data);
                   }),
                   clicks);
  gtk_widget_add_controller(app, GTK_EVENT_CONTROLLER(click));
  return app;
}

/// An undecorated window of `width` × `height` points titled `title`, with appContent.
inline GtkWindow* appWindow(const std::string& title, std::uint32_t colour, int width, int height, int* clicks) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_child(window, appContent(colour, clicks));
  return window;
}

class GtkWindowDriver : public HostWindowDriver {
 public:
  std::string name() const override { return "gtk"; }
  std::string title() const override { return "Kelvane GTK host"; }

  void build(int scale, int width, int height) override {
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSK_RENDERER", "cairo", 1);
    // No OpenGL: the windows draw with Cairo, and Mesa's driver leaks when it is loaded.
    ::setenv("GDK_DEBUG", "gl-disable", 1);
    ::setenv("GTK_A11Y", "none", 0);  // unless a test wants the accessibility bus
    ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
    ASSERT_TRUE(gtk_init_check()) << "GTK could not open " << std::getenv("DISPLAY");
    window_ = appWindow(title(), kAppGreen, width, height, &clicks_);

    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_callback_action_new(
                             [](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                               ++*static_cast<int*>(data);
                               return TRUE;
                             },
                             &escapes_, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(window_), shortcuts);
  }

  bool attach(const platform::Platform& services, const platform::LinuxPlatformOptions& linuxOptions) override {
    gtk::AttachOptions options;
    options.platform = services;
    options.linuxOptions = linuxOptions;
    return gtk::attach(window_, options);
  }
  GtkWindow* window() const { return window_; }
  ui::HostSurface* surface() override { return gtk::attachedSurface(); }
  void show() override { gtk_window_present(window_); }
  // With no window manager the focus follows the pointer to the window.
  bool takeFocus() override { return true; }
  void resize(int width, int height) override { gtk_window_set_default_size(window_, width, height); }
  int appClicks() const override { return clicks_; }
  int appEscapes() const override { return escapes_; }
  void spinOnce() override {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  GtkWindow* window_ = nullptr;
  int clicks_ = 0;
  int escapes_ = 0;
};

inline std::unique_ptr<HostWindowDriver> makeGtkDriver() { return std::make_unique<GtkWindowDriver>(); }

}  // namespace kelvane::test
