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
#include "model/KelvaneTag.h"
#include "store/KelvaneStoreController.h"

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
  // Guards the sync state below; never held while calling out (the store included). A batch
  // is chosen in three steps: claim (under the lock), read the store (without it), then mark
  // the batch in flight or give the claim back (under the lock again).
  std::mutex syncMutex;
  bool syncingAttached = false;
  bool syncingRemoved = false;
  bool selecting = false;  // the whole-queue sync is choosing its batch: no other sync starts
  // Rows the backend accepted but the store could not delete: never sent again by this
  // process; their delete is retried by later syncs, spaced by a growing back-off.
  std::vector<StoredObject> acceptedNotDeleted;
  std::optional<std::chrono::steady_clock::time_point> nextDeleteRetry;  // monotonic
  std::chrono::seconds deleteBackoff{0};
};

/// What a request's handler receives, judged by one rule for every request:
/// - a JSON answer goes through the success test first: when it fails, `refused` is set (the
///   test has shown its alert, and a 401 has switched the client off);
/// - otherwise an answer with a status outside 2xx, or a non-empty body that is not JSON, is
///   a failure like a transport error (`error` is set), so nothing queued is dropped for it;
/// - an accepted answer has neither: `decoded` is the JSON object or array, or null for an
///   empty 2xx body.
struct HttpOutcome {
  std::optional<KLError> error;
  bool refused = false;
  Dictionary decoded;
  long status = 0;
  bool accepted() const { return !error && !refused; }
};

/// Applies the rule above to a finished exchange.
HttpOutcome judgeResponse(KelvaneHttpClient& c, long status, const std::string& body,
                          std::optional<KLError> transportError);

struct HttpClientAccess {
  static KelvaneHttpClient::Impl& impl(KelvaneHttpClient& c) { return *c.impl_; }
  /// Sends `members` (plus "api_key") to `path`; the handler runs on the session's queue.
  static void send(KelvaneHttpClient& c, const char* method, const char* path, Dictionary members,
                   std::function<void(const HttpOutcome&)> handler);
  /// Like send(), with the members made by `members` on the session's queue, in the order of
  /// the calls (what reads the secure storage or files stays off the caller's thread).
  static void sendPrepared(KelvaneHttpClient& c, const char* method, const char* path,
                           std::function<Dictionary()> members, std::function<void(const HttpOutcome&)> handler);
  static detail::HttpRequest request(KelvaneHttpClient& c, const char* method, const char* path, Dictionary members);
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
