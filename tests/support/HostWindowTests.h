#pragma once

// The host-window scenarios, written once for every toolkit (HostWindowTests.cpp). A toolkit's
// test binary links them and instantiates each suite with its own driver, e.g.
//   INSTANTIATE_TEST_SUITE_P(Gtk, HostCardTest, ::testing::Values(HostWindowParam{makeGtk, 1},
//                            HostWindowParam{makeGtk, 2}), scaleName);

#include "support/HostWindowFixture.h"

namespace kelvane::test {

/// A card over the app, at every scale the toolkit is instantiated with.
struct HostCardTest : HostWindowFixture {};
/// The window's other scenarios (one scale is enough).
struct HostWindowTest : HostWindowFixture {};

}  // namespace kelvane::test
