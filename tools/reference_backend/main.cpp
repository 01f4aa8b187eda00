// Runs the reference backend as a process, for the demo and for scripts:
//
//   kelvane-reference-backend --cert-dir DIR [--port-file FILE]
//                             [--api-key KEY] [--features a,b] [--log FILE]
//
// Writes DIR/ca.pem, listens on 127.0.0.1 (a free port), then writes the port
// to FILE. Runs until SIGTERM or SIGINT and exits 0. Scripts can read and
// steer it through the /_control/ endpoints.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "reference_backend/LoopbackTls.h"
#include "reference_backend/MessageCourier.h"
#include "reference_backend/ReferenceBackend.h"

namespace {

constexpr const char* kUsage =
    "usage: kelvane-reference-backend --cert-dir DIR [--port-file FILE]\n"
    "                                 [--api-key KEY] [--features a,b] [--log FILE]\n"
    "                                 [--broker-dir DIR]\n"
    "  --cert-dir DIR    where the test CA is written as ca.pem (required)\n"
    "  --port-file FILE  the port is written there once listening\n"
    "  --api-key KEY     the accepted api_key (default: demo-api-key)\n"
    "  --features LIST   comma-separated features (default: location)\n"
    "  --log FILE        on exit, every request received is written there, one per line\n"
    "  --broker-dir DIR  publish messages to the broker made by kelvane-test-broker.sh in DIR\n";

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using kelvane::tools::ReferenceBackend;

  ReferenceBackend::Options options;
  options.apiKey = "demo-api-key";
  options.features = {"location"};
  std::string portFile;
  std::string logFile;
  std::string brokerDir;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << arg << "\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--cert-dir") {
      options.certDir = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--api-key") {
      options.apiKey = value;
    } else if (arg == "--log") {
      logFile = value;
    } else if (arg == "--broker-dir") {
      brokerDir = value;
    } else if (arg == "--features") {
      options.features = splitList(value);
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (options.certDir.empty()) {
    std::cerr << "--cert-dir is required\n" << kUsage;
    return 2;
  }

  // Block the stop signals before any thread starts so that every thread
  // inherits the mask and sigwait() below is the only one to see them.
  // A shell starts background jobs with SIGINT ignored; take it back.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT}) {
    signal(s, SIG_DFL);
    sigaddset(&stopSignals, s);
  }
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    ReferenceBackend backend(options);
    if (!brokerDir.empty()) backend.messages().setBroker(kelvane::tools::BrokerEndpoint::fromTestBrokerDir(brokerDir));
    backend.start();
    if (!portFile.empty()) {
      kelvane::tools::detail::writeFileAtomically(portFile, std::to_string(backend.port()) + "\n");
    }
    std::cout << "kelvane-reference-backend listening on " << backend.baseUrl() << " (CA: " << backend.caCertPath()
              << ")" << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    backend.stop();
    if (!portFile.empty()) std::remove(portFile.c_str());
    if (!logFile.empty()) {
      std::ofstream log(logFile);
      for (const auto& r : backend.requests()) log << r.method << ' ' << r.path << ' ' << r.body << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "kelvane-reference-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
