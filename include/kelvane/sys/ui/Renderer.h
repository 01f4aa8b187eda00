#pragma once

#include <filesystem>
#include <memory>

#include "kelvane/sys/ui/Image.h"
#include "kelvane/sys/ui/View.h"
#include "kelvane/sys/ui/Window.h"

/// Pixels and taps for a view tree: what a person would see and do on a screen.
namespace kelvane::ui {

/// Lays out `window` and draws it (over black, as a screen shows an empty window) at `scale`
/// device pixels per point.
KELVANE_API Bitmap renderWindow(Window& window, double scale);
/// Draws `view` and its subviews alone, over transparency.
KELVANE_API Bitmap renderView(View& view, double scale);
/// Writes `bitmap` as a PNG file; false when it could not be written.
KELVANE_API bool writePNG(const Bitmap& bitmap, const std::filesystem::path& path);

/// A tap at `point` (window coordinates): the control under it gets touch-up-inside, or else
/// the tap recognizers of the view under it and of its superviews fire (those whose required
/// failures did not also get the tap). Returns whether anything reacted.
KELVANE_API bool sendTap(Window& window, Point point);

/// The platform's key window drawn at the device's scale, written as a PNG.
KELVANE_API bool writeScreenPNG(const std::filesystem::path& path);
/// A tap on the platform's key window.
KELVANE_API bool tapScreen(Point point);

}  // namespace kelvane::ui
