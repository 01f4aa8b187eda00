#pragma once

// Stand-ins for the services the message layer uses.

#include <map>
#include <mutex>

#include "kelvane/platform/Platform.h"

namespace kelvane::test {

/// Answers only the names a test gave it, and numeric addresses unchanged: no lookup ever
/// leaves the process.
class FakeHostResolver : public platform::HostResolver {
 public:
  std::optional<std::string> addressForHost(const std::string& host) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = names_.find(host); it != names_.end()) return it->second;
    bool numeric = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric || host.find(':') != std::string::npos) return host;
    return std::nullopt;
  }
  void add(const std::string& host, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_[host] = address;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> names_;
};

}  // namespace kelvane::test
