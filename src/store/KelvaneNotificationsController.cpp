#include "store/KelvaneNotificationsController.h"

#include "core/Identity.h"
#include "model/RecordValues.h"
#include "store/KelvaneStoreController.h"

namespace kelvane {

std::vector<KLNotification> KelvaneNotificationsController::getNotifications() {
  const auto contactId = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  const auto backendContactId = kelvaneappstorage::sharedInstance().ucidString();
  auto predicate = StorePredicate::equal("contact_id", detail::storeValue(contactId))
                       .orEqual("contact_id", detail::storeValue(backendContactId));
  // The store sorts: newest deliver_at first, the latest stored first among equals,
  // undated messages last.
  // Each record becomes the inbox's value as it is read: no second list of 100,000 records.
  std::vector<KLNotification> values;
  const bool ok = KelvaneStoreController::sharedInstance().forEachNotificationNewestFirstWithPredicate(
      predicate,
      [&](std::size_t expected) {
        values.clear();
        values.reserve(expected);
      },
      [&](KelvaneNotification&& record) {
        values.push_back(KLNotification::configurationFromNotification(std::move(record)));
      });
  if (!ok) values.clear();
  return values;
}

std::size_t KelvaneNotificationsController::getUnreadNotificationsCount() {
  return KelvaneStoreController::sharedInstance().countNotificationsWithPredicate(
      StorePredicate::equal("is_read", false));
}

}  // namespace kelvane
