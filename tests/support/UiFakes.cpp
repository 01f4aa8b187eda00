/*
 * Implements the URL-loading fake: served content, per-URL failure statuses, and URLs whose reads
 * block until released or cancelled. All state sits under one mutex, with counters the test reads.
 */
#include "support/UiFakes.h"

#include <chrono>
#include <thread>

namespace kelvane::test {

// Records every request, found or not. Content larger than maxBytes is refused: 10 served bytes
// with maxBytes 8 gives nullopt.
std::optional<Bytes> FakeUrlLoader::contentsOfURL(const std::string& url, std::size_t maxBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(url);
  auto it = content_.find(url);
  if (it == content_.end() || it->second.size() > maxBytes) return std::nullopt;
  return it->second;
}

platform::UrlRead FakeUrlLoader::read(const std::string& url, std::size_t maxBytes,
                                     const std::function<bool()>& cancelled) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failure status takes priority over held and served content and is returned at once.
    if (auto it = status_.find(url); it != status_.end()) {
      requests_.push_back(url);
      return {std::nullopt, it->second};
    }
    held = held_.count(url) > 0;
    if (held) ++waiting_;
  }
  // Polls every 2 ms outside the lock for up to 10 s. Once released_ is set it stays set, so later
  // held reads pass at once; after 10 s the read goes on as if released.
  if (held) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool calledOff = false;
    while (std::chrono::steady_clock::now() < until) {
      if (cancelled && cancelled()) {
        calledOff = true;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --waiting_;
    // A cancelled read returns an empty UrlRead and is not added to requests.
    if (calledOff) {
      ++cancelled_;
      return {};
    }
  }
  // The lock taken above has been released, as contentsOfURL takes the mutex itself.
  return {contentsOfURL(url, maxBytes), 0};
}

void FakeUrlLoader::failWith(const std::string& url, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_[url] = status;
}

void FakeUrlLoader::hold(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(url);
}

void FakeUrlLoader::releaseHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
}

int FakeUrlLoader::cancelledReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

int FakeUrlLoader::waitingReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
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
