/*
 * The SDK's shared HTTP client builds JSON requests, sends them through its HttpSession, and turns
 * each answer into an HttpOutcome that per-operation handlers act on before they report to a
 * callback or the delegate. request() builds the body and URL, send() or sendPrepared() hands it
 * to the session, and judgeResponse() classifies the answer, calling isSuccess() to read the
 * backend's "code". Registration records the udid and ucid under the impl mutex and mirrors them
 * into app storage. Push-token and location updates must first consume the one-shot
 * shouldExecuteInvocation flag that executeInovocation sets. Installed handoffs are shared as an
 * immutable snapshot guarded by a leaked mutex.
 */
#include <cmath>
#include "platform/Log.h"
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "api/ApiHandoffs.h"
#include "api/HttpClientInternal.h"
#include "core/Config.h"
#include "core/Identity.h"
#include "core/JsonMember.h"
#include "core/KelvaneDeviceDictionary.h"
#include "core/Url.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

using platform::Platform;
using Delegate = KelvaneHttpClientDelegate;

namespace {

// Made once by sharedHTTPClient and never deleted, so completions that capture the client by
// reference stay valid.
KelvaneHttpClient* gClient = nullptr;
std::once_flag gClientOnce;

// A string comes back as it is and an integer in decimal, e.g. {"ucid": 42} gives "42"; any other
// type, or no such member, gives nullopt.
std::optional<std::string> textOf(const Dictionary& d, const char* key) {
  const Dictionary* value = detail::findMember(d, key);
  if (value && value->is_string()) return value->get<std::string>();
  if (value && value->is_number_integer()) return std::to_string(value->get<long long>());
  return std::nullopt;
}

// The alert pointer and the message are copied into the posted task, so it does not depend on the
// caller's frame once it runs on the main thread.
void showErrorAlert(const std::string& message) {
  const Platform& p = Platform::current();
  auto alerts = p.alerts;
  p.mainThread->post([alerts, message] { alerts->show(platform::Alert{"Error", message, {"Cancel"}}, nullptr); });
}

// The numeric value of an answer's "code": numbers as they are, texts by their leading integer.
std::optional<double> numericCode(const Dictionary& code) {
  // Any JSON number, integer or float, is compared as a double, so 401 and 401.0 match alike.
  if (code.is_number()) return code.get<double>();
  if (code.is_string()) {
    // The leading number of the text, read the same way whatever the process's locale.
    const std::string text = code.get<std::string>();
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n') ++begin;
    if (*begin == '+') ++begin;
    double value = 0;
    auto result = std::from_chars(begin, text.c_str() + text.size(), value);
    // Text with no leading number, such as "abc", gives 0 rather than nullopt, so isSuccess treats
    // it as a code other than 100.
    return result.ec == std::errc() ? value : 0.0;
  }
  // true reads as 1 and false as 0, neither of which is an accepted code.
  if (code.is_boolean()) return code.get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

}  // namespace

// --- plumbing ----------------------------------------------------------------------

void HttpClientAccess::log(const std::string& line) { platform::logLine(line); }

detail::HttpRequest HttpClientAccess::request(KelvaneHttpClient& c, const char* method, const char* path,
                                              Dictionary members) {
  Dictionary body = Dictionary::object();
  if (auto key = c.apiKeyString()) body["api_key"] = *key;
  if (members.is_object()) {
    for (auto& [k, v] : members.items())
      if (!v.is_null()) body[k] = v;  // a member without a value is left out
  }
  detail::HttpRequest request;
  request.method = method;
  request.url = c.url_;
  if (request.url.empty() || request.url.back() != '/') request.url += '/';
  request.url += path;
  request.headers = {"Content-Type: application/json", "Accept: application/json"};
  // The replace handler swaps invalid UTF-8 for U+FFFD instead of letting dump throw.
  request.body = body.dump(-1, ' ', false, Dictionary::error_handler_t::replace);
  request.timeoutSeconds = 120;
  return request;
}

void HttpClientAccess::send(KelvaneHttpClient& c, const char* method, const char* path, Dictionary members,
                            std::function<void(const HttpOutcome&)> handler) {
  // The completion runs on the session's delegate queue; capturing the client by reference relies
  // on it outliving every request.
  c.impl_->session->start(request(c, method, path, std::move(members)),
                          [&c, handler = std::move(handler)](detail::HttpResponse r) {
                            handler(judgeResponse(c, r.status, r.body, std::move(r.error)));
                          });
}

void HttpClientAccess::sendPrepared(KelvaneHttpClient& c, const char* method, const char* path,
                                    std::function<Dictionary()> members,
                                    std::function<void(const HttpOutcome&)> handler) {
  // members() runs inside the prepare step on the delegate queue, not on the caller's thread;
  // method and path are kept as raw pointers and must outlive the call, as string literals do.
  c.impl_->session->startPrepared(
      [&c, method, path, members = std::move(members)] { return request(c, method, path, members()); },
      [&c, handler = std::move(handler)](detail::HttpResponse r) {
        handler(judgeResponse(c, r.status, r.body, std::move(r.error)));
      });
}

// The order matters: a transport error wins; then, for a JSON object or array, a refusal from
// isSuccess outranks the HTTP status. So 200 with {"code":401} is refused, while 500 with
// {"code":100} is an error. A non-JSON 2xx answer succeeds only when its body is blank.
HttpOutcome judgeResponse(KelvaneHttpClient& c, long status, const std::string& body,
                          std::optional<KLError> transportError) {
  HttpOutcome outcome;
  outcome.status = status;
  if (transportError) {
    outcome.error = std::move(transportError);
    return outcome;
  }
  const bool ok = status >= 200 && status < 300;
  // With exceptions off, bad text parses to a discarded value, which is neither object nor array.
  Dictionary decoded = Dictionary::parse(body, nullptr, false);
  if (decoded.is_object() || decoded.is_array()) {
    outcome.decoded = std::move(decoded);
    // isSuccess can show an alert and clear the authorized state, so judging an answer has these
    // side effects.
    if (!c.isSuccess(outcome.decoded)) {
      outcome.refused = true;
    } else if (!ok) {
      outcome.error = KLError{"KelvaneHTTPErrorDomain", status, "HTTP status " + std::to_string(status)};
    }
    return outcome;
  }
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!ok) {
    outcome.error = KLError{"KelvaneHTTPErrorDomain", status, "HTTP status " + std::to_string(status)};
  } else if (!blank) {
    outcome.error = KLError{"KelvaneHTTPErrorDomain", status, "the answer is not JSON"};
  }
  return outcome;
}

namespace detail {
namespace {
std::mutex& handoffsMutex() {
  static auto& mutex = *new std::mutex();  // never destroyed: threads may hand off while the process exits
  return mutex;
}
// Starts as an empty ApiHandoffs, so apiHandoffs() never returns null; it is leaked for the same
// reason as the mutex.
std::shared_ptr<const ApiHandoffs>& installedHandoffs() {
  static auto& handoffs = *new std::shared_ptr<const ApiHandoffs>(std::make_shared<ApiHandoffs>());
  return handoffs;
}
}  // namespace

void setApiHandoffs(ApiHandoffs handoffs) {
  // The new set is built outside the lock, which guards only the pointer swap; readers that took
  // the old snapshot keep it alive.
  auto installed = std::make_shared<const ApiHandoffs>(std::move(handoffs));
  std::lock_guard<std::mutex> lock(handoffsMutex());
  installedHandoffs() = std::move(installed);
}

std::shared_ptr<const ApiHandoffs> apiHandoffs() {
  // The returned copy lets callers use the handoffs without the lock even if a new set is
  // installed meanwhile.
  std::lock_guard<std::mutex> lock(handoffsMutex());
  return installedHandoffs();
}
}  // namespace detail

namespace detail {
bool waitForHttpIdle(std::chrono::milliseconds timeout) {
  // This creates the shared client, and with it the session, if nothing has used it yet.
  return HttpClientAccess::impl(KelvaneHttpClient::sharedHTTPClient()).session->waitForIdle(timeout);
}
}  // namespace detail

// --- the client ----------------------------------------------------------------------

KelvaneHttpClient& KelvaneHttpClient::sharedHTTPClient() {
  // call_once makes the first use thread-safe. A missing serverUrl leaves an empty base, so
  // requests go to bare paths such as "/devices".
  std::call_once(gClientOnce, [] { gClient = new KelvaneHttpClient(detail::configString("serverUrl").value_or("")); });
  return *gClient;
}

namespace {
// The backend is reached over HTTPS only (a URL without a scheme is taken as https); any other
// scheme is refused here, once, and every request to it then fails as a transport error.
void checkScheme(const std::string& url) {
  // Text that is no URL at all fails at the transfer, with libcurl's own description.
  const auto parsed = detail::parseUrl(url, "https");
  if (!parsed || parsed->scheme == "https") return;
  HttpClientAccess::log("serverUrl \"" + url +
                        "\" refused: the SDK talks to its backend over https:// only; no request will be sent");
}
}  // namespace

KelvaneHttpClient::KelvaneHttpClient(std::string baseUrl) : url_(std::move(baseUrl)), impl_(std::make_unique<Impl>()) {
  // A refused scheme is only logged here; the client is still built.
  checkScheme(url_);
  impl_->udid = kelvaneappstorage::sharedInstance().udidString();
  impl_->ucid = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  impl_->session = std::make_unique<detail::HttpSession>(Platform::current().trust->extraCertificateAuthorities());
}

// The config is read outside the lock. If another thread stores a key in the meantime, the first
// stored value wins, and a missing key is looked up again on the next call.
std::optional<std::string> KelvaneHttpClient::apiKeyString() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->apiKey) return impl_->apiKey;
  }
  auto key = detail::configString("apiKey");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->apiKey) impl_->apiKey = key;
  return impl_->apiKey;
}

std::optional<KelvaneContact> KelvaneHttpClient::getCurrentContact() {
  if (auto contact = kelvanecurrentcontact::sharedInstance().getCurrentContact()) return contact;
  // Without a stored contact, a contact made from the ucid alone stands in.
  if (auto id = ucid()) return KelvaneContact(*id);
  return std::nullopt;
}

// An array, a non-object, an object without "code", or a code of 100 ("100" included) counts as
// success. Code 401 clears authorization, which makes every isAuthorized-guarded call return early
// from then on, and nothing here sets it back. Any other code, or one of a type numericCode
// rejects, shows the alert and refuses.
bool KelvaneHttpClient::isSuccess(const Dictionary& response) {
  if (response.is_array()) return true;
  if (!response.is_object()) return true;  // nothing decoded: no "code"
  auto it = response.find("code");
  if (it == response.end()) return true;
  std::string error = textOf(response, "error").value_or("");
  auto code = numericCode(*it);
  if (code && *code == 401) {
    impl_->authorized = false;
    showErrorAlert(error);
    return false;
  }
  if (code && *code == 100) return true;
  showErrorAlert(error);
  return false;
}

void KelvaneHttpClient::executeInovocation(Invocation invocation, SuccessCallback, FailureCallback failure) {
  // The flag is set before the invocation runs, so the re-entered method consumes it and sends.
  // When neither identifier is known, a registration runs first. The success callback is ignored.
  if (udid() || ucid()) {
    impl_->shouldExecuteInvocation = true;
    invocation();
    return;
  }
  registerDeviceForParams(
      std::nullopt,
      [this, invocation](const Dictionary&) {
        impl_->shouldExecuteInvocation = true;
        invocation();
      },
      [failure](const KLError& error) {
        if (failure) failure(error);
      });
}

namespace {

// A transport failure: logged, then reported to the request's failure callback if it has one
// (the callback takes the delegate method's place for that request), else to the delegate.
void reportTransportFailure(KelvaneHttpClient& c, const KLError& error, const char* operation,
                            const KelvaneHttpClient::FailureCallback& failure,
                            void (Delegate::*method)(KelvaneHttpClient&, const std::optional<KLError>&)) {
  HttpClientAccess::log(std::string(operation) + " Failure Response : " + error.description());
  if (failure) {
    failure(error);
  } else {
    HttpClientAccess::notify(c, method, std::optional<KLError>(error));
  }
}

// The answer to a registration: transport failure, refusal, or the identifiers to keep.
void handleRegistration(KelvaneHttpClient& c, const HttpOutcome& o, const KelvaneHttpClient::SuccessCallback& success,
                        const KelvaneHttpClient::FailureCallback& failure) {
  // A refusal goes to the delegate with no error and never reaches the failure callback.
  if (o.error)
    return reportTransportFailure(c, *o.error, "Register Device", failure, &Delegate::didFailToRegisterDevice);
  if (o.refused) {
    HttpClientAccess::notify(c, &Delegate::didFailToRegisterDevice, std::nullopt);
    return;
  }
  // An answer without identifiers leaves the ones we have in place.
  const std::optional<std::string> newUcid = textOf(o.decoded, "ucid");
  const std::optional<std::string> newUdid = textOf(o.decoded, "udid");
  std::optional<std::string> udidNow, ucidNow;
  {
    auto& impl = HttpClientAccess::impl(c);
    // Identifiers are updated and read back in one locked step, so the values written to storage
    // match the client's own.
    std::lock_guard<std::mutex> lock(impl.mutex);
    if (newUcid) impl.ucid = newUcid;
    if (newUdid) impl.udid = newUdid;
    udidNow = impl.udid;
    ucidNow = impl.ucid;
  }
  auto& storage = kelvaneappstorage::sharedInstance();
  // The contact type is written even when the answer lacks it, storing nullopt.
  storage.setContact_type(textOf(o.decoded, "contact_type"));
  if (newUdid) storage.setUdidString(udidNow);
  if (newUcid) {
    storage.setUcidString(ucidNow);
    kelvanecurrentcontact::sharedInstance().setUnique_contact_id(ucidNow);
  }
  if (success) {
    success(o.decoded);
  } else {
    HttpClientAccess::notify(c, &Delegate::didRegisterDevice, o.decoded);
  }
  // One snapshot serves both handoff calls, so a swap between them cannot mix two sets.
  const auto handoffs = detail::apiHandoffs();
  if (handoffs->deviceRegistered) handoffs->deviceRegistered();
  // Location sync turns on only when a "features" array holds the string "location"; an answer
  // without one turns it off.
  bool location = false;
  if (o.decoded.is_object()) {
    auto features = o.decoded.find("features");
    if (features != o.decoded.end() && features->is_array())
      for (auto& f : *features)
        if (f.is_string() && f.get<std::string>() == "location") location = true;
  }
  storage.setShould_sync_location(location);
  if (handoffs->locationSwitched) handoffs->locationSwitched(storage.should_sync_location());
}

// The answer to a contact update; nothing is stored.
void handleContactUpdate(KelvaneHttpClient& c, const HttpOutcome& o, const KelvaneHttpClient::SuccessCallback& success,
                         const KelvaneHttpClient::FailureCallback& failure) {
  if (o.error) {
    reportTransportFailure(c, *o.error, "Update Contact", failure, &Delegate::didFailToUpdateContact);
  } else if (o.refused) {
    HttpClientAccess::notify(c, &Delegate::didFailToUpdateContact, std::nullopt);
  } else if (success) {
    success(o.decoded);
  } else {
    HttpClientAccess::notify(c, &Delegate::didUpdateContact, o.decoded);
  }
}

}  // namespace

// --- registration ------------------------------------------------------------------

void KelvaneHttpClient::registerDevice() { registerDeviceForParams(std::nullopt, nullptr, nullptr); }

// The heartbeat flag is only a base, and keys from the device description overwrite it.
void KelvaneHttpClient::sendHeartBeat() { registerDeviceForParams(Dictionary{{"heartbeat", true}}, nullptr, nullptr); }

void KelvaneHttpClient::registerDeviceForParams(std::optional<Dictionary> params, SuccessCallback success,
                                                FailureCallback failure) {
  // When unauthorized, nothing is sent and neither callback nor delegate is told.
  if (!isAuthorized()) return;
  // The contact is the one current at the call. The device's description reads the secure
  // storage (and makes and keeps the device identifier on the first registration): it is made
  // on the session's queue, not on the caller's thread, which may be the app's UI thread.
  std::optional<Dictionary> contact;
  // The contact is taken on the caller's thread, at call time, not when the request is prepared.
  if (auto current = getCurrentContact()) contact = current->getAsDictionary();
  HttpClientAccess::sendPrepared(
      *this, "POST", "devices",
      [params = std::move(params), contact = std::move(contact)] {
        Dictionary device = KelvaneDeviceDictionary::deviceDictionary();
        // Non-object params are ignored; otherwise every device key overwrites the same key in
        // params.
        if (params && params->is_object()) {
          Dictionary merged = *params;
          for (auto& [k, v] : device.items()) merged[k] = v;  // the description wins
          device = std::move(merged);
        }
        Dictionary members = {{"device", device}};
        if (contact) members["contact"] = *contact;
        return members;
      },
      [this, success = std::move(success), failure = std::move(failure)](const HttpOutcome& o) {
        handleRegistration(*this, o, success, failure);
      });
}

// --- contact, push token, location --------------------------------------------------

void KelvaneHttpClient::updateContact(const Dictionary& details, SuccessCallback success, FailureCallback failure) {
  if (!isAuthorized()) return;
  Dictionary members = Dictionary::object();
  // Without a current contact, the body holds only the API key and the details are not sent.
  if (auto contact = getCurrentContact()) {
    Dictionary merged = contact->getAsDictionary();
    if (details.is_object())
      for (auto& [k, v] : details.items()) merged[k] = v;
    members["contact"] = std::move(merged);
  }
  HttpClientAccess::send(*this, "PATCH", "contacts", std::move(members),
                         [this, success = std::move(success), failure = std::move(failure)](const HttpOutcome& o) {
                           handleContactUpdate(*this, o, success, failure);
                         });
}

void KelvaneHttpClient::updatePushToken(const std::string& token) {
  if (!isAuthorized()) return;
  bool permitted = true;
  // This takes the one-shot permission that executeInovocation grants. Without it, the call goes
  // through executeInovocation, which re-enters this method with the flag set, so each update
  // passes that gate once.
  if (!impl_->shouldExecuteInvocation.compare_exchange_strong(permitted, false)) {
    executeInovocation(
        [this, token] { updatePushToken(token); }, nullptr,
        [this](const KLError& error) { HttpClientAccess::notify(*this, &Delegate::didFailToUpdatePushToken, error); });
    return;
  }
  // The token is remembered as sent before the answer comes; a failure puts the previous one
  // back, so the same token given again later is sent again.
  auto& storage = kelvaneappstorage::sharedInstance();
  const std::optional<std::string> previous = storage.pushTokenString();
  storage.setPushTokenString(token);
  // With no udid the member is null, and request() leaves it out of the body.
  Dictionary members = {{"unique_device_id", udid() ? Dictionary(*udid()) : Dictionary()}, {"push_token", token}};
  HttpClientAccess::send(*this, "POST", "devices/push_token", std::move(members), [this, previous, token](const HttpOutcome& o) {
    if (!o.accepted()) {
      auto& stored = kelvaneappstorage::sharedInstance();
      // The rollback happens only if the stored token is still this call's, so a newer token set
      // by a later call is not overwritten.
      if (stored.pushTokenString() == std::optional<std::string>(token)) stored.setPushTokenString(previous);
    }
    if (o.error) {
      HttpClientAccess::log("Update Push Token Failure Response : " + o.error->description());
      HttpClientAccess::notify(*this, &Delegate::didFailToUpdatePushToken, o.error);
    } else if (o.refused) {
      HttpClientAccess::notify(*this, &Delegate::didFailToUpdatePushToken, std::nullopt);
    } else {
      HttpClientAccess::notify(*this, &Delegate::didUpdatePushToken, o.decoded);
    }
  });
}

void KelvaneHttpClient::updateLocationWithLatitude(const std::string& latitude, const std::string& longitude,
                                                   const std::string& city, const std::string& country) {
  if (!isAuthorized()) return;
  bool permitted = true;
  if (!impl_->shouldExecuteInvocation.compare_exchange_strong(permitted, false)) {
    executeInovocation(
        [=] { updateLocationWithLatitude(latitude, longitude, city, country); }, nullptr,
        [this](const KLError& error) { HttpClientAccess::notify(*this, &Delegate::didFailToUpdateLocation, error); });
    return;
  }
  // As with the push token, a missing udid drops the member from the body.
  Dictionary members = {{"unique_device_id", udid() ? Dictionary(*udid()) : Dictionary()},
                        {"location_latitude", latitude},
                        {"location_longitude", longitude},
                        {"location_city", city},
                        {"location_country", country}};
  HttpClientAccess::send(*this, "POST", "devices/location", std::move(members), [this](const HttpOutcome& o) {
    if (o.error) {
      HttpClientAccess::log("Update Location Failure Response : " + o.error->description());
      HttpClientAccess::notify(*this, &Delegate::didFailToUpdateLocation, o.error);
      return;
    }
    // A "feature not enabled" message turns location sync off whether or not the answer was
    // refused, before the delegate hears of it.
    if (o.decoded.is_object() && textOf(o.decoded, "message") == std::optional<std::string>("feature not enabled")) {
      kelvaneappstorage::sharedInstance().setShould_sync_location(false);
      const auto handoffs = detail::apiHandoffs();
      if (handoffs->locationSwitched) handoffs->locationSwitched(false);
    }
    if (o.refused) {
      HttpClientAccess::notify(*this, &Delegate::didFailToUpdateLocation, std::nullopt);
    } else {
      HttpClientAccess::notify(*this, &Delegate::didUpdateLocation, o.decoded);
    }
  });
}

// --- state ---------------------------------------------------------------------------

void KelvaneHttpClient::setDelegate(std::weak_ptr<KelvaneHttpClientDelegate> delegate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->delegate = std::move(delegate);
}

std::shared_ptr<KelvaneHttpClientDelegate> KelvaneHttpClient::delegate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A delegate that has been destroyed yields null, so notifications have no one to reach.
  return impl_->delegate.lock();
}

bool KelvaneHttpClient::isAuthorized() const { return impl_->authorized; }

std::optional<std::string> KelvaneHttpClient::udid() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->udid;
}

std::optional<std::string> KelvaneHttpClient::ucid() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ucid;
}

}  // namespace kelvane
