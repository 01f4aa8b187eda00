/*
 * Runs HTTPS requests on one libcurl multi handle driven by a dedicated thread, and hands each
 * response to its completion on a separate delegate queue. start() and startPrepared() count a
 * request as outstanding and busy, then put a Transfer into pending_ (startPrepared first builds
 * the request on the delegate queue); run() moves pending transfers into active_, drives them and
 * passes finished ones to finish(), which turns the curl result into an HttpResponse. complete()
 * runs the completion and only then decrements outstanding_, which waitForIdle() waits on. A plain
 * request started while prepared ones are still queued is posted behind them on the delegate
 * queue, so requests reach the network in call order.
 */
#include "api/HttpSession.h"

#include <curl/curl.h>
#include <pthread.h>

#include "core/Curl.h"
#include "platform/PlatformInternal.h"
#include "platform/Threads.h"

namespace kelvane::detail {

namespace {

// A request counts as the SDK's busy work from its start to the end of its completion.
constexpr const char* kIdleKind = "http";
// With no transfer under way the session thread waits this long at most (start() wakes it).
constexpr int kIdlePollMillis = 3'600'000;

struct Body {
  std::string text;
  bool tooLarge = false;
};

// Returning fewer bytes than offered makes libcurl abort the transfer, so an answer stops being
// collected as soon as the next chunk would push the total past kMaxResponseBytes; tooLarge lets
// finish() report that instead of a generic write error.
std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * n > kMaxResponseBytes) {
    body->tooLarge = true;
    return 0;  // fails the transfer (CURLE_WRITE_ERROR)
  }
  body->text.append(data, size * n);
  return size * n;
}

}  // namespace

// Owns everything libcurl reads by pointer while the transfer runs: the request body (POSTFIELDS
// is not copied), the header list and the error buffer, so the Transfer must outlive its easy
// handle's time in the multi.
struct HttpSession::Transfer {
  HttpRequest request;
  Completion completion;
  CurlEasy easy;
  CurlSlist headers;
  Body body;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
};

HttpSession::HttpSession(std::vector<std::filesystem::path> extraCAs)
    : trustAnchors_(TrustAnchors::fromFiles(extraCAs)) {
  ensureCurlGlobalInit();
  delegateQueue_ = std::make_unique<platform::ThreadExecutor>("http-session");
  multi_ = curl_multi_init();
  // Like a platform URL session: a few connections per host, reused, instead of a storm.
  curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
  // An exception escaping run() is logged and ends the thread, after which queued transfers are no
  // longer driven.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kl-http");
    try {
      run();
    } catch (const std::exception& e) {
      platform::logException("the HTTP session", e.what());
    }
  });
}

// stop_ is set before the wakeup so the interrupted poll sees it, and the join comes before
// active_ is touched because only the session thread uses active_ and the multi handle while it
// runs.
HttpSession::~HttpSession() {
  stop_ = true;
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  delegateQueue_->shutdown();
  for (auto& [easy, t] : active_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  // Requests that never completed are no longer the SDK's work.
  for (std::size_t i = 0; i < active_.size() + pending_.size(); ++i) platform::reportIdle(kIdleKind);
  active_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpSession::start(HttpRequest request, Completion completion) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->completion = std::move(completion);
  platform::reportBusy(kIdleKind);
  bool behind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // outstanding_ counts from here until the completion has run; queued_ counts prepared requests
    // not yet handed to enqueue().
    ++outstanding_;
    // A request being prepared was started first: this one waits its turn behind it.
    if (queued_ > 0) {
      ++queued_;
      behind = true;
    }
  }
  if (!behind) return enqueue(std::move(t));
  // std::function needs a copyable callable, so the move-only transfer rides in a shared_ptr.
  auto held = std::make_shared<std::unique_ptr<Transfer>>(std::move(t));
  delegateQueue_->post([this, held] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --queued_;
    }
    enqueue(std::move(*held));
  });
}

void HttpSession::startPrepared(std::function<HttpRequest()> prepare, Completion completion) {
  platform::reportBusy(kIdleKind);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++outstanding_;
    ++queued_;
  }
  delegateQueue_->post([this, prepare = std::move(prepare), completion = std::move(completion)]() mutable {
    auto t = std::make_unique<Transfer>();
    std::optional<std::string> failed;
    try {
      t->request = prepare();
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown error";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --queued_;
    }
    if (failed) {
      platform::logException("preparing an HTTP request", failed->c_str());
      HttpResponse response;
      response.error = KLError{"KelvaneURLErrorDomain", CURLE_FAILED_INIT, "the request could not be made: " + *failed};
      // The request never reaches the network, yet complete() still runs the completion and
      // balances outstanding_ and the busy report.
      return complete(std::move(completion), std::move(response));
    }
    t->completion = std::move(completion);
    enqueue(std::move(t));
  });
}

void HttpSession::enqueue(std::unique_ptr<Transfer> t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(t));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpSession::run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  while (!stop_) {
    std::deque<std::unique_ptr<Transfer>> incoming;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping keeps mutex_ held only briefly, so start() is not blocked while handles are
      // configured.
      incoming.swap(pending_);
    }
    for (auto& t : incoming) {
      CURL* easy = curl_easy_init();
      t->easy.reset(easy);
      curl_slist* list = nullptr;
      for (auto& h : t->request.headers) list = curl_slist_append(list, h.c_str());
      t->headers.reset(list);
      curl_easy_setopt(easy, CURLOPT_URL, t->request.url.c_str());
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request.body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body.size()));
      // An idle limit rather than a total one, so a large batch on a slow network completes.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // With a low-speed limit of 1 byte per second, a transfer is aborted only after
      // timeoutSeconds with no progress, however long it takes overall.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, t->request.timeoutSeconds);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      applyTlsSettings(easy, trustAnchors_);
      // HTTPS only, redirects included; a URL without a scheme is taken as https.
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(easy, CURLOPT_DEFAULT_PROTOCOL, "https");
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
      // Keeps POST (and other bodies) on 301, 302 and 303 redirects instead of switching to GET.
      curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t->body);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
      // Stores the Transfer pointer on the handle so a finished message can be mapped back to it.
      curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        Transfer* raw = t.get();
        // Stored in active_ first because finish() erases the transfer through active_ by its easy
        // handle.
        active_[easy] = std::move(t);
        finish(raw, CURLE_FAILED_INIT);
        continue;
      }
      active_[easy] = std::move(t);
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      CURLcode code = msg->data.result;
      // Removed from the multi before finish() destroys the easy handle with its Transfer.
      curl_multi_remove_handle(multi, msg->easy_handle);
      finish(t, code);
    }
    // Transfers under way wake it at least once a second (libcurl's own timeouts sooner); with
    // none it sleeps until start() or the destructor wakes it.
    curl_multi_poll(multi, nullptr, 0, active_.empty() ? kIdlePollMillis : 1000, nullptr);
  }
}

void HttpSession::finish(Transfer* t, int curlCode) {
  HttpResponse response;
  if (curlCode == CURLE_OK) {
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(t->body.text);
  } else {
    // libcurl's detailed error text is preferred; the generic code description is used when the
    // buffer stayed empty.
    std::string message = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(static_cast<CURLcode>(curlCode));
    if (t->body.tooLarge)
      message = "the answer is larger than " + std::to_string(kMaxResponseBytes) + " bytes";
    response.error = KLError{"KelvaneURLErrorDomain", curlCode, message};
  }
  // Moved out before erase destroys the Transfer that holds it.
  auto completion = std::move(t->completion);
  active_.erase(t->easy.get());  // destroys the transfer
  complete(std::move(completion), std::move(response));
}

void HttpSession::complete(Completion completion, HttpResponse response) {
  // Completions run on the delegate queue, so a slow handler does not stall the transfers on the
  // session thread.
  delegateQueue_->post([this, completion = std::move(completion), response = std::move(response)]() mutable {
    // A throwing handler must not take the session's bookkeeping (or the process) with it.
    try {
      if (completion) completion(std::move(response));
    } catch (const std::exception& e) {
      platform::logException("an HTTP completion", e.what());
    } catch (...) {
      platform::logException("an HTTP completion", nullptr);
    }
    {
      // Decremented only after the handler returns, so waitForIdle() reports idle only once every
      // completion has finished.
      std::lock_guard<std::mutex> lock(mutex_);
      --outstanding_;
      idleCv_.notify_all();
    }
    platform::reportIdle(kIdleKind);
  });
}

// Returns true when no request is outstanding, false when the timeout passed first.
bool HttpSession::waitForIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idleCv_.wait_for(lock, timeout, [&] { return outstanding_ == 0; });
}

}  // namespace kelvane::detail
