/*
 * Starts the reference backend, points the SDK's config and trust store at it with a fixed API
 * key, installs the test platform, and hooks a recording delegate onto the shared HTTP client.
 * RecordingDelegate turns each success or failure callback into a Report named after that
 * callback. It appends reports under a mutex, so callbacks from any thread can be read back later.
 * Tests drive the client, call settle() to let queued work, HTTP traffic and main-thread tasks
 * finish, then inspect backend requests and the delegate's reports.
 */
#pragma once

// A test process with the SDK's platform installed and the reference backend serving HTTPS
// on loopback, its CA trusted by the SDK.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kelvane/KelvaneHttpClient.h"
#include "model/KelvaneTag.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/ReferenceBackend.h"
#include "support/TestEnvironment.h"

namespace kelvane::test {

/// Records every delegate report.
class RecordingDelegate : public KelvaneHttpClientDelegate {
 public:
  // A success report carries no error and a failure report a null response, so the method name
  // alone tells which kind it was.
  struct Report {
    std::string method;
    Dictionary response;
    std::optional<KLError> error;
  };
  // Returns a copy taken under the lock, so callers can iterate it while callbacks keep appending.
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& r : reports()) out.push_back(r.method);
    return out;
  }

// Each macro expands to an override whose report name is the stringized method name, so names()
// lists callbacks exactly as they are spelled below.
#define KL_REPORT_OK(m) \
  void m(KelvaneHttpClient&, const Dictionary& r) override { add({#m, r, std::nullopt}); }
#define KL_REPORT_FAIL(m) \
  void m(KelvaneHttpClient&, const std::optional<KLError>& e) override { add({#m, nullptr, e}); }
  KL_REPORT_OK(didRegisterDevice)
  KL_REPORT_FAIL(didFailToRegisterDevice)
  KL_REPORT_OK(didUpdateContact)
  KL_REPORT_FAIL(didFailToUpdateContact)
  KL_REPORT_OK(didUpdatePushToken)
  KL_REPORT_FAIL(didFailToUpdatePushToken)
  KL_REPORT_OK(didUpdateLocation)
  KL_REPORT_FAIL(didFailToUpdateLocation)
  KL_REPORT_OK(didSyncAttachedTags)
  KL_REPORT_FAIL(didFailToSyncAttachedTags)
  KL_REPORT_OK(didSyncRemovedTags)
  KL_REPORT_FAIL(didFailToSyncRemovedTags)
  KL_REPORT_OK(didAttachTag)
  KL_REPORT_FAIL(didFailToAttachTag)
  KL_REPORT_OK(didRemoveTag)
  KL_REPORT_FAIL(didFailToRemoveTag)
#undef KL_REPORT_OK
#undef KL_REPORT_FAIL

 private:
  void add(Report r) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(r));
  }
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

class ApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kApiKey = "test-api-key";

  // The backend is started before its URL and CA path go into the config and trust store, and all
  // of these are in place before install(); the delegate is set only afterwards, on the client
  // reached through the installed platform.
  void SetUp() override {
    backend.start();
    env.writeConfig(backend.baseUrl(), kApiKey);
    env.trust->add(backend.caCertPath());
    env.install();
    client().setDelegate(delegate);
  }

  KelvaneHttpClient& client() { return KelvaneHttpClient::sharedHTTPClient(); }

  /// Waits until every request was answered and handled; main-thread work is run too.
  void settle() {
    // Background work is drained first so any request it starts is in flight before waiting for
    // HTTP idle; main-thread tasks run last because they can be posted by the answer handlers.
    env.background->drain();
    // ASSERT_TRUE in a void helper only leaves settle(), not the calling test, on failure.
    ASSERT_TRUE(waitForHttpIdle());
    env.pumpMain();
  }

  /// Registers the device and waits for the answer.
  void registerNow() {
    client().registerDevice();
    settle();
    // A udid is present only once an accepted registration answer has been handled.
    ASSERT_TRUE(client().udid());
  }

  std::vector<tools::RecordedRequest> requests(const std::string& path) { return backend.requests(path); }

  tools::ReferenceBackend backend;
  TestEnvironment env;
  // Held by shared_ptr because setDelegate takes one; tests read it directly while the client
  // keeps its own reference.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

}  // namespace kelvane::test
