// The Linux default for name resolution: fixed overrides first, then getaddrinfo.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

namespace {

bool isNumericAddress(const std::string& host) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

class SystemHostResolver final : public HostResolver {
 public:
  explicit SystemHostResolver(std::map<std::string, std::string> overrides) : overrides_(std::move(overrides)) {}

  // The override lookup comes before the empty check, so an override keyed by "" still answers.
  // Numeric text is returned unchanged. Otherwise the first getaddrinfo result that getnameinfo
  // can print in numeric form is returned, in the order the resolver listed them.
  std::optional<std::string> addressForHost(const std::string& host) const override {
    if (auto it = overrides_.find(host); it != overrides_.end()) return it->second;
    if (host.empty()) return std::nullopt;
    if (isNumericAddress(host)) return host;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    // Once the list exists, freeaddrinfo runs on every return path, including the return from
    // inside the loop.
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(found, ::freeaddrinfo);
    char text[NI_MAXHOST];
    for (auto* a = list.get(); a; a = a->ai_next) {
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
        return std::string(text);
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> overrides_;
};

}  // namespace

std::shared_ptr<HostResolver> makeSystemHostResolver(std::map<std::string, std::string> overrides) {
  return std::make_shared<SystemHostResolver>(std::move(overrides));
}

}  // namespace kelvane::platform
