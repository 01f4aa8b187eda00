#pragma once

// A message through the shared test broker to a toolkit's window, written once for every
// toolkit (HostBrokerTests.cpp); a toolkit's broker binary instantiates HostBrokerTest with its
// driver. Needs KELVANE_TEST_BROKER_DIR (the messaging tests' broker folder).

#include <fstream>

#include "reference_backend/MessageCourier.h"
#include "reference_backend/ReferenceBackend.h"
#include "support/HostWindowFixture.h"

namespace kelvane::test {

struct HostBrokerTest : HostWindowFixture {
  void configure(platform::Platform& /*services*/, platform::LinuxPlatformOptions& linuxOptions) override {
    backend.messages().setBroker(tools::BrokerEndpoint::fromTestBrokerDir(KELVANE_TEST_BROKER_DIR));
    backend.start();
    std::ofstream(dir / "bundle" / "KelvaneConfig.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>serverUrl</key><string>" << backend.baseUrl() << "</string>"
        << "<key>apiKey</key><string>test-api-key</string>"
        << "<key>brokerCACertificate</key><string>" KELVANE_TEST_BROKER_DIR "/certs/ca.pem</string>"
        << "</dict></plist>\n";
    linuxOptions.extraCertificateAuthorities = {backend.caCertPath()};
    linuxOptions.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  }
  tools::ReferenceBackend backend;
};

}  // namespace kelvane::test
