// The host-window scenarios in a real GTK 4 window.

#include "gtk/GtkWindowDriver.h"
#include "support/HostWindowTests.h"

namespace kelvane::test {

INSTANTIATE_TEST_SUITE_P(Gtk, HostCardTest,
                         ::testing::Values(HostWindowParam{makeGtkDriver, 1}, HostWindowParam{makeGtkDriver, 2}),
                         scaleName);
INSTANTIATE_TEST_SUITE_P(Gtk, HostWindowTest, ::testing::Values(HostWindowParam{makeGtkDriver, 1}), scaleName);

}  // namespace kelvane::test
