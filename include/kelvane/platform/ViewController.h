#pragma once

// The platform's screens are the view layer's controllers and windows (kelvane/sys/ui/); the
// platform's interfaces only hand them around, so they need no more than their names.
namespace kelvane::ui {
class ViewController;
class Window;
}  // namespace kelvane::ui

namespace kelvane::platform {

using ViewController = ui::ViewController;
using Window = ui::Window;

}  // namespace kelvane::platform
