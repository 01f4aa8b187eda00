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

  // Records come in the order they were stored. Sorting positions taken from the back makes
  // the stable sort put the most recently stored first among equals.
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = records[a].deliver_at();
    const auto& y = records[b].deliver_at();
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();  // undated messages last
  });
  std::vector<KLNotification> values;
  values.reserve(records.size());
  for (std::size_t i : order) values.push_back(KLNotification::configurationFromNotification(std::move(records[i])));
  return values;
}

std::size_t KelvaneNotificationsController::getUnreadNotificationsCount() {
  return KelvaneStoreController::sharedInstance().countNotificationsWithPredicate(
      StorePredicate::equal("is_read", false));
}

}  // namespace kelvane
