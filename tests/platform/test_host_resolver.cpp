// The fake and the Linux default resolve names under the same contract.

#include <gtest/gtest.h>

#include "kelvane/platform/LinuxPlatform.h"
#include "support/MessagingFakes.h"

using namespace kelvane;
using namespace kelvane::platform;

// Both resolvers get the same override and the same checks, with SCOPED_TRACE naming the failing
// one. Numeric IPv4 and IPv6 addresses come back unchanged, and an empty name gives nullopt.
TEST(HostResolverContract, OverridesNumericAddressesAndUnknownNames) {
  auto fake = std::make_shared<test::FakeHostResolver>();
  fake->add("message.kelvane.test", "127.0.0.1");
  auto system = makeSystemHostResolver({{"message.kelvane.test", "127.0.0.1"}});
  for (auto [name, resolver] : {std::pair<const char*, std::shared_ptr<HostResolver>>{"fake", fake},
                                std::pair<const char*, std::shared_ptr<HostResolver>>{"linux", system}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolver->addressForHost("message.kelvane.test"), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(resolver->addressForHost("10.1.2.3"), std::optional<std::string>("10.1.2.3"));
    EXPECT_EQ(resolver->addressForHost("::1"), std::optional<std::string>("::1"));
    // ".invalid" never resolves (a reserved top-level name).
    EXPECT_EQ(resolver->addressForHost("message.nothing.invalid"), std::nullopt);
    EXPECT_EQ(resolver->addressForHost(""), std::nullopt);
  }
}

TEST(SystemHostResolver, AsksTheSystemForOtherNames) {
  // With no overrides, localhost goes to the system lookup; either the IPv4 or the IPv6 loopback
  // is accepted.
  auto address = makeSystemHostResolver()->addressForHost("localhost");
  ASSERT_TRUE(address);
  EXPECT_TRUE(*address == "127.0.0.1" || *address == "::1") << *address;
}
