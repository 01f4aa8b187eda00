#pragma once

// Stand-ins for what the popups reach through the platform: the network for pictures.

#include <map>
#include <set>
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
  platform::UrlRead read(const std::string& url, std::size_t maxBytes, const std::function<bool()>& cancelled) override;
  void serve(const std::string& url, Bytes content);
  /// The server of `url` answers `status`.
  void failWith(const std::string& url, int status);
  /// Reads of `url` wait (at most 10 s of real time) until called off or released.
  void hold(const std::string& url);
  void releaseHeld();
  /// Reads that were waiting when their caller called them off.
  int cancelledReads() const;
  /// Reads waiting now.
  int waitingReads() const;
  /// Every URL asked for, in order.
  std::vector<std::string> requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> content_;
  std::map<std::string, int> status_;
  std::set<std::string> held_;
  bool released_ = false;
  int cancelled_ = 0;
  int waiting_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace kelvane::test
