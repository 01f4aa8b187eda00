// A message through the shared test broker to a real Qt window.

#include "qt/QtWindowDriver.h"
#include "support/HostBrokerTests.h"

namespace kelvane::test {

INSTANTIATE_TEST_SUITE_P(Qt, HostBrokerTest, ::testing::Values(HostWindowParam{makeQtDriver, 1}), scaleName);

}  // namespace kelvane::test
