#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/Export.h"
#include "kelvane/KelvaneContact.h"
#include "kelvane/Types.h"

namespace kelvane {

class KelvaneHttpClient;
class KelvaneTag;
class StoredObject;

/// Reports of the backend calls. Every method is optional: override the ones you need.
/// A success receives the decoded answer (null for an empty or non-JSON body); a failure
/// receives the transport error, or nothing when the server answered but was not satisfied.
class KELVANE_API KelvaneHttpClientDelegate {
 public:
  virtual ~KelvaneHttpClientDelegate() = default;
  virtual void didRegisterDevice(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToRegisterDevice(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didUpdateContact(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToUpdateContact(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didUpdatePushToken(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToUpdatePushToken(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didUpdateLocation(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToUpdateLocation(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didSyncAttachedTags(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToSyncAttachedTags(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didSyncRemovedTags(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToSyncRemovedTags(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didAttachTag(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToAttachTag(KelvaneHttpClient&, const std::optional<KLError>& error) {}
  virtual void didRemoveTag(KelvaneHttpClient&, const Dictionary& response) {}
  virtual void didFailToRemoveTag(KelvaneHttpClient&, const std::optional<KLError>& error) {}
};

/// The SDK's client of the backend's REST service: one HTTPS session, JSON bodies, the
/// success test with its error alert, and the identity the backend handed out.
/// Responses are handled on the session's serial queue, not on the caller's thread. A host
/// uses it to set its delegate; the SDK makes the calls.
class KELVANE_API KelvaneHttpClient {
 public:
  using SuccessCallback = std::function<void(const Dictionary& response)>;
  using FailureCallback = std::function<void(const KLError& error)>;
  /// A call recorded to be performed again later.
  using Invocation = std::function<void()>;

  static KelvaneHttpClient& sharedHTTPClient();

  std::optional<std::string> apiKeyString();
  std::optional<KelvaneContact> getCurrentContact();
  /// The success test; a 401 switches the client off for the rest of the process.
  bool isSuccess(const Dictionary& response);
  void executeInovocation(Invocation invocation, SuccessCallback success, FailureCallback failure);

  // Registration.
  void registerDevice();
  void registerDeviceForParams(std::optional<Dictionary> params, SuccessCallback success, FailureCallback failure);
  void sendHeartBeat();

  // Contact, push token and location.
  void updateContact(const Dictionary& details, SuccessCallback success, FailureCallback failure);
  void updatePushToken(const std::string& token);
  void updateLocationWithLatitude(const std::string& latitude, const std::string& longitude, const std::string& city,
                                  const std::string& country);

  // Tags and the tag queue.
  void addAttachedTagToQueue(KelvaneTag tag);
  void addRemovedTagToQueue(KelvaneTag tag);
  void attachTag(KelvaneTag tag);
  void removeTag(KelvaneTag tag);
  void syncTags();
  bool shouldSyncTags();
  void syncTags(const std::vector<StoredObject>& rows, const std::string& operation);
  void syncAttachedTags();
  void syncRemovedTags();
  void deleteExpiredTags();

  /// The delegate is not owned; it is dropped when the host releases it.
  void setDelegate(std::weak_ptr<KelvaneHttpClientDelegate> delegate);
  std::shared_ptr<KelvaneHttpClientDelegate> delegate() const;

  // The working state, for diagnostics.
  bool isAuthorized() const;
  std::optional<std::string> udid() const;
  std::optional<std::string> ucid() const;
  const std::string& baseURL() const { return url_; }

  KelvaneHttpClient(const KelvaneHttpClient&) = delete;
  KelvaneHttpClient& operator=(const KelvaneHttpClient&) = delete;

 private:
  explicit KelvaneHttpClient(std::string baseUrl);
  friend struct HttpClientAccess;
  struct KELVANE_LOCAL Impl;
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
