#pragma once

// Stand-ins for what the popups reach through the platform: the network for pictures.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/platform/UrlLoader.h"

namespace kelvane::test {

/// Serves the contents the test puts in; any other URL never yields data (as a server that
/// does not answer).
class FakeUrlLoader : public platform::UrlLoader {
 public:
  std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes) override;
  void serve(const std::string& url, Bytes content);
  /// Every URL asked for, in order.
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> content_;
  std::vector<std::string> requests_;
};

}  // namespace kelvane::test
