#pragma once

// The platform's screens are the view layer's controllers and windows.
#include "kelvane/ui/ViewController.h"
#include "kelvane/ui/Window.h"

namespace kelvane::platform {

using ViewController = ui::ViewController;
using Window = ui::Window;

}  // namespace kelvane::platform
