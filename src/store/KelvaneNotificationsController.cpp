#include "store/KelvaneNotificationsController.h"

#include "core/Identity.h"
#include "store/KelvaneStoreController.h"

namespace kelvane {

namespace {
StoreValue idValue(const std::optional<std::string>& id) { return id ? StoreValue(*id) : StoreValue(); }
}  // namespace

std::vector<KLNotification> KelvaneNotificationsController::getNotifications() {
  const auto contactId = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  const auto backendContactId = kelvaneappstorage::sharedInstance().ucidString();
  auto predicate =
      StorePredicate::equal("contact_id", idValue(contactId)).orEqual("contact_id", idValue(backendContactId));
  // The store sorts: newest deliver_at first, the latest stored first among equals,
  // undated messages last.
  auto records = KelvaneStoreController::sharedInstance().getNotificationsNewestFirstWithPredicate(predicate);
  std::vector<KLNotification> values;
  values.reserve(records.size());
  for (auto& record : records) values.push_back(KLNotification::configurationFromNotification(std::move(record)));
  return values;
}

std::size_t KelvaneNotificationsController::getUnreadNotificationsCount() {
  return KelvaneStoreController::sharedInstance().countNotificationsWithPredicate(
      StorePredicate::equal("is_read", false));
}

}  // namespace kelvane
