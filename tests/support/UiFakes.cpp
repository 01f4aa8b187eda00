#include "support/UiFakes.h"

namespace kelvane::test {

std::optional<Bytes> FakeUrlLoader::contentsOfURL(const std::string& url, std::size_t maxBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(url);
  auto it = content_.find(url);
  if (it == content_.end() || it->second.size() > maxBytes) return std::nullopt;
  return it->second;
}

void FakeUrlLoader::serve(const std::string& url, Bytes content) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_[url] = std::move(content);
}

std::vector<std::string> FakeUrlLoader::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace kelvane::test
