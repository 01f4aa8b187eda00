/*
 * Checks the inbox view of stored messages: which messages the listing shows for the current
 * contact, the order it puts them in, and how the unread count differs from the listing. Each test
 * saves messages through the shared store with the local save helper and reads them back only
 * through the notifications controller.
 */
#include "core/Identity.h"
#include "store/KelvaneNotificationsController.h"
#include "store/StoreFixture.h"

using namespace kelvane;
using namespace kelvane::test;
using Inbox = KelvaneNotificationsController;

namespace {

// Builds an inbox message with segment 42, sets the contact and delivery time only when given,
// saves it, and marks it read by id afterwards when read is true.
void save(const std::string& id, std::optional<std::string> contact, std::optional<long long> deliveredAt,
          bool read = false) {
  Dictionary payload = {{"id", id}, {"message_type", "inbox"}, {"segment_id", 42}};
  if (contact) payload["contact_id"] = *contact;
  auto n = KelvaneNotification::configurationFromDictionary(payload);
  if (deliveredAt) n.setDeliver_at(Date(std::chrono::seconds(*deliveredAt)));
  KelvaneStoreController::sharedInstance().saveNotification(n);
  if (read) KelvaneStoreController::sharedInstance().updateNotificationIsReadWithIdentifier(id);
}

std::vector<std::string> ids(const std::vector<KLNotification>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.notification_id().value_or("?"));
  return out;
}

}  // namespace

TEST_F(StoreTest, InboxOfAnEmptyStore) {
  EXPECT_TRUE(Inbox::getNotifications().empty());
  EXPECT_EQ(Inbox::getUnreadNotificationsCount(), 0u);
}

// Both the contact id and the stored ucid count as the current contact. The count of 3 includes
// the other contact's message and the contactless one, and leaves out only the read message.
TEST_F(StoreTest, InboxListsTheCurrentContactsMessagesButCountsEveryonesUnread) {
  kelvanecurrentcontact::sharedInstance().setUnique_contact_id(std::string("me"));
  kelvaneappstorage::sharedInstance().setUcidString(std::string("first-me"));
  save("mine", "me", 100);
  save("mine-from-before", "first-me", 200, /*read=*/true);
  save("someone-else", "other", 300);
  save("nobodys", std::nullopt, 400);

  auto list = Inbox::getNotifications();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"mine-from-before", "mine"}));
  EXPECT_EQ(list[0].segment_id(), "42");
  EXPECT_EQ(list[0].is_read(), true);
  EXPECT_EQ(list[1].is_read(), false);
  EXPECT_EQ(Inbox::getUnreadNotificationsCount(), 3u);

  // Listing again reads the same state: listing never marks anything read.
  EXPECT_EQ(Inbox::getNotifications()[1].is_read(), false);
  EXPECT_EQ(Inbox::getUnreadNotificationsCount(), 3u);
}

TEST_F(StoreTest, InboxWithoutContactShowsMessagesWithoutContact) {
  save("addressed", "someone", 100);
  save("unaddressed", std::nullopt, 200);
  EXPECT_EQ(ids(Inbox::getNotifications()), (std::vector<std::string>{"unaddressed"}));
}

// The newest delivery comes first. Among equal dates, and among undated messages, the one saved
// later comes first.
TEST_F(StoreTest, InboxIsNewestFirstWithUndatedLast) {
  save("old", std::nullopt, 100);
  save("undated-1", std::nullopt, std::nullopt);
  save("new", std::nullopt, 300);
  save("tie-1", std::nullopt, 200);
  save("undated-2", std::nullopt, std::nullopt);
  save("tie-2", std::nullopt, 200);
  EXPECT_EQ(ids(Inbox::getNotifications()),
            (std::vector<std::string>{"new", "tie-2", "tie-1", "old", "undated-2", "undated-1"}));
}
