#include "kelvane/KelvaneNotificationsController.h"

#include <algorithm>

#include "kelvane/Identity.h"
#include "kelvane/KelvaneStoreController.h"

namespace kelvane {

namespace {
StoreValue idValue(const std::optional<std::string>& id) { return id ? StoreValue(*id) : StoreValue(); }
}  // namespace

std::vector<KLNotification> KelvaneNotificationsController::getNotifications() {
  const auto contactId = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  const auto backendContactId = kelvaneappstorage::sharedInstance().ucidString();
  auto predicate =
      StorePredicate::equal("contact_id", idValue(contactId)).orEqual("contact_id", idValue(backendContactId));
  auto records = KelvaneStoreController::sharedInstance().getNotificationsWithPredicate(predicate);

  // Records come in the order they were stored; walking them backwards makes the stable
  // sort put the most recently stored first among equals.
  std::vector<KLNotification> values;
  values.reserve(records.size());
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    values.push_back(KLNotification::configurationFromNotification(*it));
  }
  std::stable_sort(values.begin(), values.end(), [](const KLNotification& a, const KLNotification& b) {
    const auto& x = a.deliver_at();
    const auto& y = b.deliver_at();
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();  // undated messages last
  });
  return values;
}

std::size_t KelvaneNotificationsController::getUnreadNotificationsCount() {
  return KelvaneStoreController::sharedInstance().countNotificationsWithPredicate(
      StorePredicate::equal("is_read", false));
}

}  // namespace kelvane
