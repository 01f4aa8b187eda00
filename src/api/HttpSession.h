#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Curl.h"
#include "kelvane/Types.h"
#include "kelvane/platform/Executor.h"

namespace kelvane::detail {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  /// The transfer fails when no byte moves for this long (an idle limit, not a total one).
  long timeoutSeconds = 120;
};

/// The largest answer the session buffers; a longer one fails the request.
inline constexpr std::size_t kMaxResponseBytes = 8u << 20;

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<KLError> error;  // set on a transport failure
};

/// All requests of the SDK go through one session: a libcurl multi handle driven by a thread
/// of its own. Completions run on the session's serial delegate queue, one at a time.
class HttpSession {
 public:
  using Completion = std::function<void(HttpResponse)>;

  explicit HttpSession(std::vector<std::filesystem::path> extraCAs);
  ~HttpSession();

  void start(HttpRequest request, Completion completion);
  /// Like start(), with the request made by `prepare` on the delegate queue first: work that
  /// reads the device's storage (the secure storage, files) stays off the caller's thread,
  /// which may be the app's UI thread. Requests go out in the order of the calls: while one is
  /// being prepared, the requests started after it queue behind it. A `prepare` that throws
  /// completes the request with a transport error.
  void startPrepared(std::function<HttpRequest()> prepare, Completion completion);
  /// True when no request is in flight and the delegate queue has nothing left to run.
  bool waitForIdle(std::chrono::milliseconds timeout);
  platform::ThreadExecutor& delegateQueue() { return *delegateQueue_; }

 private:
  struct Transfer;
  void run();
  /// Hands a transfer to the session thread.
  void enqueue(std::unique_ptr<Transfer> transfer);
  /// Runs a completion on the delegate queue and counts its request as done.
  void complete(Completion completion, HttpResponse response);
  void finish(Transfer* transfer, int curlCode);

  TrustAnchors trustAnchors_;
  std::unique_ptr<platform::ThreadExecutor> delegateQueue_;
  void* multi_ = nullptr;  // CURLM*
  std::mutex mutex_;
  std::condition_variable idleCv_;
  std::deque<std::unique_ptr<Transfer>> pending_;
  std::map<void*, std::unique_ptr<Transfer>> active_;  // keyed by CURL*
  std::size_t outstanding_ = 0;                        // started and not yet completed (completion included)
  std::size_t queued_ = 0;  // requests on the delegate queue, not yet handed to the session thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvane::detail
