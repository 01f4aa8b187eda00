// The host-window scenarios in a real Qt window.

#include "qt/QtWindowDriver.h"
#include "support/HostWindowTests.h"

namespace kelvane::test {

INSTANTIATE_TEST_SUITE_P(Qt, HostCardTest,
                         ::testing::Values(HostWindowParam{makeQtDriver, 1}, HostWindowParam{makeQtDriver, 2}),
                         scaleName);
INSTANTIATE_TEST_SUITE_P(Qt, HostWindowTest, ::testing::Values(HostWindowParam{makeQtDriver, 1}), scaleName);

}  // namespace kelvane::test
