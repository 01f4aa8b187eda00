// The inbox's message: a record that reads and writes through to the store.
#include "kelvane/KelvaneNotification.h"

#include "core/TextRules.h"
#include "model/RecordValues.h"
#include "store/KelvaneStoreController.h"

namespace kelvane {

// --- KLNotification ------------------------------------------------------------------------

void KLNotification::setIs_read(bool value) {
  // The store is written first and the field second. The store call returns nothing, so the field
  // takes the new value whether or not the store row changed.
  KelvaneStoreController::sharedInstance().updateNotificationIsReadWithIdentifier(notification_id_, value);
  is_read_ = value;
}

// Deletes every stored message whose notification_id equals this object's id. The object's own
// fields stay as they are.
void KLNotification::remove() const {
  KelvaneStoreController::sharedInstance().deleteNotificationsWithIdentifier(notification_id_);
}

// Copies the record and hands the copy to the move overload, so the field mapping exists only
// once.
KLNotification KLNotification::configurationFromNotification(const KelvaneNotification& record) {
  return configurationFromNotification(KelvaneNotification(record));
}

// Moves the string fields out of r, so a caller must not read r's moved-from fields afterwards.
KLNotification KLNotification::configurationFromNotification(KelvaneNotification&& r) {
  KLNotification n;
  n.notification_id_ = std::move(r.notification_id_);
  n.message_type_ = std::move(r.message_type_);
  n.appearance_ = std::move(r.appearance_);
  n.recipient_type_ = std::move(r.recipient_type_);
  // An absent segment_id_ stays absent; a present one becomes its decimal text.
  if (r.segment_id_) n.segment_id_ = detail::decimalText(*r.segment_id_);
  n.device_id_ = std::move(r.device_id_);
  n.contact_id_ = std::move(r.contact_id_);
  n.content_type_ = std::move(r.content_type_);
  n.content_title_ = std::move(r.content_title_);
  n.content_text_ = std::move(r.content_text_);
  n.content_image_ = std::move(r.content_image_);
  n.content_html_ = std::move(r.content_html_);
  n.action_tap_perform_ = std::move(r.action_tap_perform_);
  n.action_tap_url_ = std::move(r.action_tap_url_);
  n.action_tap_tracker_tag_ = std::move(r.action_tap_tracker_tag_);
  n.action_button_one_perform_ = std::move(r.action_button_one_perform_);
  n.action_button_one_url_ = std::move(r.action_button_one_url_);
  n.action_button_one_tracker_tag_ = std::move(r.action_button_one_tracker_tag_);
  n.action_button_two_perform_ = std::move(r.action_button_two_perform_);
  n.action_button_two_url_ = std::move(r.action_button_two_url_);
  n.action_button_two_tracker_tag_ = std::move(r.action_button_two_tracker_tag_);
  n.deliver_at_ = r.deliver_at_;
  // A record without is_read reads as unread.
  n.is_read_ = r.is_read_.value_or(false);
  return n;
}

}  // namespace kelvane
