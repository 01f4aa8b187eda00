/*
 * Keeps the served documents and a log of every requested address behind one mutex, so a test
 * thread can serve pages and read requests while the inbox loads on another.
 */
#include "support/InboxFakes.h"

namespace kelvane::test {

platform::WebLoadResult FakeWebPageLoader::loadPage(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(url);
  const std::string scheme = platform::urlScheme(url);
  // The address is logged before this check, so refused schemes still show in requests(); they
  // fail with their own message, unlike an unserved address.
  if (scheme != "http" && scheme != "https" && scheme != "file") return {std::nullopt, "Unsupported address: " + url};
  auto it = pages_.find(url);
  if (it == pages_.end()) return {std::nullopt, "The page could not be loaded: " + url};
  return {it->second, {}};
}

void FakeWebPageLoader::serve(const std::string& url, platform::WebDocument document) {
  std::lock_guard<std::mutex> lock(mutex_);
  document.url = url;
  pages_[url] = std::move(document);
}

std::vector<std::string> FakeWebPageLoader::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace kelvane::test
