#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/HttpSession.h"
#include "kelvane/KelvaneHttpClient.h"

namespace kelvane {

struct KelvaneHttpClient::Impl {
  std::unique_ptr<detail::HttpSession> session;

  mutable std::mutex mutex;  // guards the fields below, never held while calling out
  std::optional<std::string> udid;
  std::optional<std::string> ucid;
  std::optional<std::string> apiKey;
  std::weak_ptr<KelvaneHttpClientDelegate> delegate;

  std::atomic<bool> authorized{true};
  std::atomic<bool> shouldExecuteInvocation{false};
  // Held while the in-flight flags are checked, a batch is selected from the store and its
  // flag set; never while calling out.
  std::mutex syncMutex;
  bool syncingAttached = false;
  bool syncingRemoved = false;
};

/// What a request's handler receives: the transport error, or the decoded answer
/// (null for an empty body or one that is not a JSON object or array).
struct HttpOutcome {
  std::optional<KLError> error;
  Dictionary decoded;
  long status = 0;
};

struct HttpClientAccess {
  static KelvaneHttpClient::Impl& impl(KelvaneHttpClient& c) { return *c.impl_; }
  /// Sends `members` (plus "api_key") to `path`; the handler runs on the session's queue.
  static void send(KelvaneHttpClient& c, const char* method, const char* path, Dictionary members,
                   std::function<void(const HttpOutcome&)> handler);
  /// Calls a delegate method, when there is a delegate.
  template <class Method, class Value>
  static void notify(KelvaneHttpClient& c, Method method, const Value& value) {
    if (auto d = c.delegate()) ((*d).*method)(c, value);
  }
  static void log(const std::string& line);
};

namespace detail {
bool waitForHttpIdle(std::chrono::milliseconds timeout);
}

}  // namespace kelvane
