#pragma once

// Stand-ins for what the inbox reaches through the platform: web pages.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/platform/WebPageLoader.h"

namespace kelvane::test {

/// Serves the documents the test puts in, for http, https and file addresses; any other
/// address fails, as an unknown one does.
class FakeWebPageLoader : public platform::WebPageLoader {
 public:
  platform::WebLoadResult loadPage(const std::string& url) override;
  void serve(const std::string& url, platform::WebDocument document);
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::WebDocument> pages_;
  std::vector<std::string> requests_;
};

}  // namespace kelvane::test
