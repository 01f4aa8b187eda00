#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/EventTriggers.h"
#include "kelvane/Types.h"

namespace kelvane {

class StoredObject;
class StoreContext;

/// A message from the backend: a push card, an inbox entry, a popup or a message that waits
/// for a trigger. Built from a message payload, kept in the store ("KelvaneNotification") and
/// read back from it. Every field may be absent.
///
/// Payload values of another type than the field's are converted, never rejected: a text
/// field takes a number as its decimal text, a boolean as "true"/"false" and an object or
/// array as its compact JSON text; a number field takes a text by its leading decimal number
/// and ignores other values. A JSON null counts as absent.
///
/// A record is a value: copy it to hand it to another thread.
class KELVANE_API KelvaneNotification {
 public:
  const std::optional<std::string>& notification_id() const { return notification_id_; }
  void setNotification_id(std::optional<std::string> v) { notification_id_ = std::move(v); }
  const std::optional<std::string>& message_type() const { return message_type_; }
  void setMessage_type(std::optional<std::string> v) { message_type_ = std::move(v); }
  const std::optional<std::string>& appearance() const { return appearance_; }
  void setAppearance(std::optional<std::string> v) { appearance_ = std::move(v); }
  const std::optional<std::string>& recipient_type() const { return recipient_type_; }
  void setRecipient_type(std::optional<std::string> v) { recipient_type_ = std::move(v); }
  /// A number (the payload's value as is; a text counts by its leading decimal number).
  const std::optional<double>& segment_id() const { return segment_id_; }
  void setSegment_id(std::optional<double> v) { segment_id_ = v; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  void setDevice_id(std::optional<std::string> v) { device_id_ = std::move(v); }
  const std::optional<std::string>& contact_id() const { return contact_id_; }
  void setContact_id(std::optional<std::string> v) { contact_id_ = std::move(v); }
  const std::optional<std::string>& content_type() const { return content_type_; }
  void setContent_type(std::optional<std::string> v) { content_type_ = std::move(v); }
  const std::optional<std::string>& content_title() const { return content_title_; }
  void setContent_title(std::optional<std::string> v) { content_title_ = std::move(v); }
  const std::optional<std::string>& content_text() const { return content_text_; }
  void setContent_text(std::optional<std::string> v) { content_text_ = std::move(v); }
  const std::optional<std::string>& content_image() const { return content_image_; }
  void setContent_image(std::optional<std::string> v) { content_image_ = std::move(v); }
  const std::optional<std::string>& content_html() const { return content_html_; }
  void setContent_html(std::optional<std::string> v) { content_html_ = std::move(v); }
  const std::optional<std::string>& action_tap_perform() const { return action_tap_perform_; }
  void setAction_tap_perform(std::optional<std::string> v) { action_tap_perform_ = std::move(v); }
  const std::optional<std::string>& action_tap_url() const { return action_tap_url_; }
  void setAction_tap_url(std::optional<std::string> v) { action_tap_url_ = std::move(v); }
  const std::optional<std::string>& action_tap_tracker_tag() const { return action_tap_tracker_tag_; }
  void setAction_tap_tracker_tag(std::optional<std::string> v) { action_tap_tracker_tag_ = std::move(v); }
  const std::optional<std::string>& action_button_one_perform() const { return action_button_one_perform_; }
  void setAction_button_one_perform(std::optional<std::string> v) { action_button_one_perform_ = std::move(v); }
  const std::optional<std::string>& action_button_one_url() const { return action_button_one_url_; }
  void setAction_button_one_url(std::optional<std::string> v) { action_button_one_url_ = std::move(v); }
  const std::optional<std::string>& action_button_one_tracker_tag() const { return action_button_one_tracker_tag_; }
  void setAction_button_one_tracker_tag(std::optional<std::string> v) { action_button_one_tracker_tag_ = std::move(v); }
  const std::optional<std::string>& action_button_two_perform() const { return action_button_two_perform_; }
  void setAction_button_two_perform(std::optional<std::string> v) { action_button_two_perform_ = std::move(v); }
  const std::optional<std::string>& action_button_two_url() const { return action_button_two_url_; }
  void setAction_button_two_url(std::optional<std::string> v) { action_button_two_url_ = std::move(v); }
  const std::optional<std::string>& action_button_two_tracker_tag() const { return action_button_two_tracker_tag_; }
  void setAction_button_two_tracker_tag(std::optional<std::string> v) { action_button_two_tracker_tag_ = std::move(v); }
  const std::optional<std::string>& trigger_type() const { return trigger_type_; }
  void setTrigger_type(std::optional<std::string> v) { trigger_type_ = std::move(v); }
  const std::optional<std::string>& trigger_tag() const { return trigger_tag_; }
  void setTrigger_tag(std::optional<std::string> v) { trigger_tag_ = std::move(v); }
  const std::optional<KelvaneTriggerGeoFence>& trigger_geo_fence() const { return trigger_geo_fence_; }
  void setTrigger_geo_fence(std::optional<KelvaneTriggerGeoFence> v) { trigger_geo_fence_ = std::move(v); }
  /// Seconds between two firings; absent: fire once.
  const std::optional<double>& trigger_cool_down() const { return trigger_cool_down_; }
  void setTrigger_cool_down(std::optional<double> v) { trigger_cool_down_ = v; }
  /// Seconds from firing to showing, as text (a numeric payload value becomes its decimal text).
  const std::optional<std::string>& trigger_delay() const { return trigger_delay_; }
  void setTrigger_delay(std::optional<std::string> v) { trigger_delay_ = std::move(v); }
  const std::optional<Date>& deliver_at() const { return deliver_at_; }
  void setDeliver_at(std::optional<Date> v) { deliver_at_ = v; }
  const std::optional<Date>& expires_at() const { return expires_at_; }
  void setExpires_at(std::optional<Date> v) { expires_at_ = v; }
  const std::optional<Date>& triggered_at() const { return triggered_at_; }
  void setTriggered_at(std::optional<Date> v) { triggered_at_ = v; }
  const std::optional<bool>& is_read() const { return is_read_; }
  void setIs_read(std::optional<bool> v) { is_read_ = v; }

  /// Builds a record from a message payload (any JSON value; a non-object gives a record
  /// whose only field is is_read = false).
  static KelvaneNotification configurationFromDictionary(const Dictionary& dictionary);
  /// The payload rules: "id" as text; "expires_at" parsed with "yyyy-MM-dd'T'HH:mm:ss.000Z"
  /// (the zone in the text decides the instant; absent when it does not fit); "deliver_at"
  /// as a date when it is such a text or a number of seconds since 1970 (the SDK replaces it
  /// with the time of receipt before storing); a "trigger_geo_fence" object as the geofence;
  /// is_read false; triggered_at never from a payload.
  void initFromDictionary(const Dictionary& dictionary);
  /// From a "KelvaneNotification" row with its related geofence row; nothing for no row.
  static std::optional<KelvaneNotification> configurationFromManagedObject(const StoredObject* row);
  void initFromManagedObject(const StoredObject& row);
  /// Inserts the geofence row (when there is a geofence) and then the message row that
  /// refers to it into `context`; returns the message row.
  std::shared_ptr<StoredObject> createManagedObjectWithContext(StoreContext& context) const;

 private:
  friend class KLNotification;

  struct TextField {
    const char* payloadKey;
    std::string attribute;
    std::optional<std::string> KelvaneNotification::*member;
  };
  /// The text fields with their payload keys and store attributes.
  static const std::vector<TextField>& textFields();

  std::optional<std::string> notification_id_, message_type_, appearance_, recipient_type_;
  std::optional<double> segment_id_;
  std::optional<std::string> device_id_, contact_id_, content_type_, content_title_, content_text_, content_image_,
      content_html_;
  std::optional<std::string> action_tap_perform_, action_tap_url_, action_tap_tracker_tag_, action_button_one_perform_,
      action_button_one_url_, action_button_one_tracker_tag_, action_button_two_perform_, action_button_two_url_,
      action_button_two_tracker_tag_;
  std::optional<std::string> trigger_type_, trigger_tag_;
  std::optional<KelvaneTriggerGeoFence> trigger_geo_fence_;
  std::optional<double> trigger_cool_down_;
  std::optional<std::string> trigger_delay_;
  std::optional<Date> deliver_at_, expires_at_, triggered_at_;
  std::optional<bool> is_read_;
};

/// A message as the inbox shows it.
class KELVANE_API KLNotification {
 public:
  const std::optional<std::string>& notification_id() const { return notification_id_; }
  void setNotification_id(std::optional<std::string> v) { notification_id_ = std::move(v); }
  const std::optional<std::string>& message_type() const { return message_type_; }
  void setMessage_type(std::optional<std::string> v) { message_type_ = std::move(v); }
  const std::optional<std::string>& appearance() const { return appearance_; }
  void setAppearance(std::optional<std::string> v) { appearance_ = std::move(v); }
  const std::optional<std::string>& recipient_type() const { return recipient_type_; }
  void setRecipient_type(std::optional<std::string> v) { recipient_type_ = std::move(v); }
  /// The record's number as decimal text.
  const std::optional<std::string>& segment_id() const { return segment_id_; }
  void setSegment_id(std::optional<std::string> v) { segment_id_ = std::move(v); }
  const std::optional<std::string>& device_id() const { return device_id_; }
  void setDevice_id(std::optional<std::string> v) { device_id_ = std::move(v); }
  const std::optional<std::string>& contact_id() const { return contact_id_; }
  void setContact_id(std::optional<std::string> v) { contact_id_ = std::move(v); }
  const std::optional<std::string>& content_type() const { return content_type_; }
  void setContent_type(std::optional<std::string> v) { content_type_ = std::move(v); }
  const std::optional<std::string>& content_title() const { return content_title_; }
  void setContent_title(std::optional<std::string> v) { content_title_ = std::move(v); }
  const std::optional<std::string>& content_text() const { return content_text_; }
  void setContent_text(std::optional<std::string> v) { content_text_ = std::move(v); }
  const std::optional<std::string>& content_image() const { return content_image_; }
  void setContent_image(std::optional<std::string> v) { content_image_ = std::move(v); }
  const std::optional<std::string>& content_html() const { return content_html_; }
  void setContent_html(std::optional<std::string> v) { content_html_ = std::move(v); }
  const std::optional<std::string>& action_tap_perform() const { return action_tap_perform_; }
  void setAction_tap_perform(std::optional<std::string> v) { action_tap_perform_ = std::move(v); }
  const std::optional<std::string>& action_tap_url() const { return action_tap_url_; }
  void setAction_tap_url(std::optional<std::string> v) { action_tap_url_ = std::move(v); }
  const std::optional<std::string>& action_tap_tracker_tag() const { return action_tap_tracker_tag_; }
  void setAction_tap_tracker_tag(std::optional<std::string> v) { action_tap_tracker_tag_ = std::move(v); }
  const std::optional<std::string>& action_button_one_perform() const { return action_button_one_perform_; }
  void setAction_button_one_perform(std::optional<std::string> v) { action_button_one_perform_ = std::move(v); }
  const std::optional<std::string>& action_button_one_url() const { return action_button_one_url_; }
  void setAction_button_one_url(std::optional<std::string> v) { action_button_one_url_ = std::move(v); }
  const std::optional<std::string>& action_button_one_tracker_tag() const { return action_button_one_tracker_tag_; }
  void setAction_button_one_tracker_tag(std::optional<std::string> v) { action_button_one_tracker_tag_ = std::move(v); }
  const std::optional<std::string>& action_button_two_perform() const { return action_button_two_perform_; }
  void setAction_button_two_perform(std::optional<std::string> v) { action_button_two_perform_ = std::move(v); }
  const std::optional<std::string>& action_button_two_url() const { return action_button_two_url_; }
  void setAction_button_two_url(std::optional<std::string> v) { action_button_two_url_ = std::move(v); }
  const std::optional<std::string>& action_button_two_tracker_tag() const { return action_button_two_tracker_tag_; }
  void setAction_button_two_tracker_tag(std::optional<std::string> v) { action_button_two_tracker_tag_ = std::move(v); }
  const std::optional<Date>& deliver_at() const { return deliver_at_; }
  void setDeliver_at(std::optional<Date> v) { deliver_at_ = v; }

  bool is_read() const { return is_read_; }
  /// The inbox's mark-as-read (and mark-as-unread): stores `value` as the read state of the
  /// stored message with this notification_id, then sets the field to it.
  void setIs_read(bool value);
  /// Sets the field only, without touching the store.
  void assignIs_read(bool value) { is_read_ = value; }

  /// Deletes every stored message with this notification_id. The value is not changed.
  void remove() const;

  /// The inbox value of a stored record: the text fields, deliver_at and is_read (absent
  /// counts as unread) are copied; segment_id becomes decimal text.
  static KLNotification configurationFromNotification(const KelvaneNotification& record);
  static KLNotification configurationFromNotification(KelvaneNotification&& record);

 private:
  std::optional<std::string> notification_id_, message_type_, appearance_, recipient_type_, segment_id_;
  std::optional<std::string> device_id_, contact_id_, content_type_, content_title_, content_text_, content_image_,
      content_html_;
  std::optional<std::string> action_tap_perform_, action_tap_url_, action_tap_tracker_tag_, action_button_one_perform_,
      action_button_one_url_, action_button_one_tracker_tag_, action_button_two_perform_, action_button_two_url_,
      action_button_two_tracker_tag_;
  std::optional<Date> deliver_at_;
  bool is_read_ = false;
};

}  // namespace kelvane
