// A message through the shared test broker to a real GTK 4 window.

#include "gtk/GtkWindowDriver.h"
#include "support/HostBrokerTests.h"

namespace kelvane::test {

INSTANTIATE_TEST_SUITE_P(Gtk, HostBrokerTest, ::testing::Values(HostWindowParam{makeGtkDriver, 1}), scaleName);

}  // namespace kelvane::test
