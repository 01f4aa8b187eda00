#include "kelvane/KelvaneSDK.h"
#include "platform/Log.h"

#include <atomic>
#include <mutex>

#include "core/TextRules.h"
#include "ui/ViewTree.h"
#include "core/Identity.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvaneHttpClient.h"
#include "model/KelvaneTag.h"
#include "location/KelvaneLocationController.h"
#include "kelvane/KelvanePopupManager.h"
#include "sdk/KelvaneProcessController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "platform/PlatformInternal.h"
#include "messaging/MessagingInternal.h"
#include "sdk/Handoffs.h"
#include "store/KelvaneNotificationsController.h"
#include "store/KelvaneStoreController.h"

namespace kelvane {

using platform::Platform;

namespace {
constexpr unsigned kNotificationTypes = 1 | 2 | 4;  // badge, sound, alert

std::string hexOf(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}
}  // namespace

KelvaneSDK& KelvaneSDK::sharedInstance() {
  // The instance is published before any host code runs: a host that answers the
  // remote-notification registration at once (setDeviceToken from inside the call) comes
  // back here and gets the instance instead of waiting on its own initialisation. A host that
  // installed no platform gets the Linux defaults, before anything of the SDK reads them.
  static const bool platformReady = (platform::installIfAbsent([] { return platform::makeLinuxPlatform(); }), true);
  (void)platformReady;
  static KelvaneSDK* instance = new KelvaneSDK();
  static std::atomic<bool> started{false};
  if (!started.exchange(true)) {
    detail::installHandoffs();
    const Platform& p = Platform::current();
    p.application->registerUserNotificationSettings(kNotificationTypes);
    p.application->registerForRemoteNotifications();
    KelvaneProcessController::sharedInstance();
    // The store (a new file is created and migrated: tens of milliseconds on a slow disk) opens
    // on the background queue rather than inside the host's first SDK call; a call that needs
    // it meanwhile waits for that opening, so the calls keep their order.
    p.backgroundQueue->post([] { KelvaneStoreController::sharedInstance().isAvailable(); });
  }
  return *instance;
}

// --- registration ------------------------------------------------------------------

void KelvaneSDK::initializeSDK() { KelvaneHttpClient::sharedHTTPClient().registerDevice(); }

void KelvaneSDK::initializeSDKWithCompletionBlock(InitializeCompletion completion) {
  KelvaneHttpClient::sharedHTTPClient().registerDeviceForParams(
      std::nullopt,
      [completion](const Dictionary&) {
        if (!completion) return;
        // The identifiers the SDK holds now: an answer without them keeps the previous ones.
        auto& client = KelvaneHttpClient::sharedHTTPClient();
        auto text = [](const std::optional<std::string>& v) { return v ? Dictionary(*v) : Dictionary(); };
        Dictionary ids = {{"unique_device_id", text(client.udid())}, {"unique_contact_id", text(client.ucid())}};
        completion(true, ids);
      },
      [completion](const KLError&) {
        if (completion) completion(false, nullptr);
      });
}

void KelvaneSDK::setDeviceToken(const Bytes& token) {
  const std::string text = hexOf(token);
  if (kelvaneappstorage::sharedInstance().pushTokenString() == text) return;
  KelvaneHttpClient::sharedHTTPClient().updatePushToken(text);
}

// --- contact ---------------------------------------------------------------------------

void KelvaneSDK::registerContact(const std::optional<std::string>& contactId) {
  if (!contactId || contactId->empty()) return;
  // An id with a NUL or broken UTF-8 would reach the backend changed: refuse it.
  if (contactId->find('\0') != std::string::npos || !detail::isValidUtf8(*contactId)) {
    platform::logLine("Contact id refused: it holds a NUL character or is not valid UTF-8");
    return;
  }
  const auto length = detail::utf16Length(*contactId);
  if (length < 6 || length > 128) return;
  auto& current = kelvanecurrentcontact::sharedInstance();
  current.setUnique_contact_id(contactId);
  initializeSDK();
}

void KelvaneSDK::updateContactDetails(const KLContact& details) {
  KelvaneHttpClient::sharedHTTPClient().updateContact(details.getAsDictionary(), nullptr, nullptr);
}

void KelvaneSDK::unregisterContact() {
  kelvanecurrentcontact::sharedInstance().clearCurrentContact();
  initializeSDK();
}

std::optional<KelvaneContact> KelvaneSDK::getCurrentContact() {
  return kelvanecurrentcontact::sharedInstance().getCurrentContact();
}

std::optional<std::string> KelvaneSDK::getUniqueContactId() {
  return kelvanecurrentcontact::sharedInstance().unique_contact_id();
}

std::optional<std::string> KelvaneSDK::getUniqueDeviceId() { return kelvaneappstorage::sharedInstance().udidString(); }

// --- tags -------------------------------------------------------------------------------

bool KelvaneSDK::validateTagName(const std::optional<std::string>& name) {
  return name && detail::isValidTagName(*name);
}

bool KelvaneSDK::validateSocialName(const std::optional<std::string>& name) {
  return name && detail::isValidSocialName(*name);
}

bool KelvaneSDK::queueTag(bool attach, const char* category, const std::optional<std::string>& name,
                          bool (*rule)(const std::string&), const Dictionary& value) {
  if (!name) return false;
  // The tag record applies the tag rule itself; only another rule needs a check of its own.
  const bool tagRule = rule == detail::isValidTagName;
  if (rule && !tagRule && !rule(*name)) return false;
  KelvaneTag tag;
  tag.setCategory(std::string(category));
  try {
    tag.setName(*name);
  } catch (const std::invalid_argument&) {
    if (tagRule) return false;
    // A social name may be one the tag rule refuses (one or two characters, a trailing space):
    // such a tag can never be sent, so it is not queued.
    platform::logLine("Tag name refused: " + *name);
    return true;
  }
  tag.setValue(value);
  auto& client = KelvaneHttpClient::sharedHTTPClient();
  if (attach) {
    client.addAttachedTagToQueue(std::move(tag));
  } else {
    client.addRemovedTagToQueue(std::move(tag));
  }
  return true;
}

void KelvaneSDK::setOptInNotification(bool flag) { queueTag(flag, "opt_in", std::string("Push"), nullptr); }
void KelvaneSDK::setOptInLocation(bool flag) { queueTag(flag, "opt_in", std::string("Location"), nullptr); }
bool KelvaneSDK::setOptIn(bool flag, const std::optional<std::string>& name) {
  return queueTag(flag, "opt_in", name, detail::isValidTagName);
}
void KelvaneSDK::setConnectWithFacebook(bool flag) {
  queueTag(flag, "social_connect", std::string("Facebook"), nullptr);
}
void KelvaneSDK::setConnectWithGoogle(bool flag) { queueTag(flag, "social_connect", std::string("Google"), nullptr); }
void KelvaneSDK::setConnectWithTwitter(bool flag) { queueTag(flag, "social_connect", std::string("Twitter"), nullptr); }
bool KelvaneSDK::setConnectWith(bool flag, const std::optional<std::string>& name) {
  return queueTag(flag, "social_connect", name, detail::isValidSocialName);
}
bool KelvaneSDK::addEvent(const std::optional<std::string>& name) {
  return queueTag(true, "custom", name, detail::isValidTagName);
}
bool KelvaneSDK::addEvent(const std::optional<std::string>& name, double value) {
  return queueTag(true, "custom", name, detail::isValidTagName, value);
}
bool KelvaneSDK::removeEvent(const std::optional<std::string>& name) {
  return queueTag(false, "custom", name, detail::isValidTagName);
}
bool KelvaneSDK::addCategory(const std::optional<std::string>& name) {
  return queueTag(true, "category", name, detail::isValidTagName);
}
bool KelvaneSDK::removeCategory(const std::optional<std::string>& name) {
  return queueTag(false, "category", name, detail::isValidTagName);
}
bool KelvaneSDK::addViewItem(const std::optional<std::string>& name) {
  return queueTag(true, "view_item", name, detail::isValidTagName);
}
bool KelvaneSDK::addLikeItem(const std::optional<std::string>& name) {
  return queueTag(true, "like_item", name, detail::isValidTagName);
}
bool KelvaneSDK::removeLikeItem(const std::optional<std::string>& name) {
  return queueTag(false, "like_item", name, detail::isValidTagName);
}
bool KelvaneSDK::addSearchItem(const std::optional<std::string>& name) {
  return queueTag(true, "search", name, detail::isValidTagName);
}

// --- location ------------------------------------------------------------------------

void KelvaneSDK::startUpdatingLocation() { KelvaneLocationController::sharedInstance().startUpdatingLocation(); }
void KelvaneSDK::stopUpdatingLocation() { KelvaneLocationController::sharedInstance().stopUpdatingLocation(); }
void KelvaneSDK::requestWhenInUseLocationPermission() {
  KelvaneLocationController::sharedInstance().checkLocationServiceInUseAuthorization();
}
void KelvaneSDK::requestAlwaysPermission() {
  KelvaneLocationController::sharedInstance().checkLocationServiceAlwaysAuthorization();
}

// --- messages and user interface ---------------------------------------------------------

void KelvaneSDK::startMessageQueueControllerWithFetchCompletionHandler(
    KelvaneMessageQueueController::FetchCompletion completion) {
  detail::startMessageQueue(detail::takeQueueMessage, std::move(completion));
}

KelvaneMessageQueueController& KelvaneSDK::getMessageQueueController() {
  return KelvaneMessageQueueController::sharedInstance();
}

std::shared_ptr<platform::ViewController> KelvaneSDK::getAppInbox() {
  // The screens take their layout from the app's "KelvaneSDKResources" bundle when it has one.
  return std::make_shared<KelvaneNavigationController>(KelvaneAppInboxTableViewController::create());
}

std::size_t KelvaneSDK::getUnreadNotificationsCount() {
  return KelvaneNotificationsController::getUnreadNotificationsCount();
}

void KelvaneSDK::showPopupViewControllerWithPayload(const Dictionary& payload) {
  Platform::current().backgroundQueue->post([payload] {
    const Platform& p = Platform::current();
    auto& manager = KelvanePopupManager::sharedManager();
    if (p.application->state() != platform::ApplicationState::Background) {
      p.mainThread->post(
          [payload, &manager] { manager.presentPushCardForRemoteNotificationPayload(payload, nullptr, nullptr); });
      return;
    }
    try {
      p.userDefaults->setObject(kDeferredPopupKey, payload.dump());
    } catch (const Dictionary::exception&) {
      p.userDefaults->removeObject(kDeferredPopupKey);
    }
    p.userDefaults->synchronize();
  });
}

std::shared_ptr<platform::ViewController> KelvaneSDK::currentViewController() {
  return detail::currentViewController();
}

std::shared_ptr<platform::ViewController> KelvaneSDK::topViewControllerWithRootViewController(
    const std::shared_ptr<platform::ViewController>& root) {
  return detail::topViewController(root);
}

}  // namespace kelvane
