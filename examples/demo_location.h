#pragma once

namespace kelvane::demo {
/// Walks a GPX track through a geofence; its trigger message fires once (a cool-down holds the
/// second pass). Call after the device is registered.
void runLocationDemo();
}  // namespace kelvane::demo
