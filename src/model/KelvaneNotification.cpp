/*
 * Converts a notification between a JSON payload, a stored row and the object. One table of text
 * fields, each with its payload key, row attribute and member pointer, drives all three
 * directions, so adding a text field means adding one entry. The numeric, date, flag and geofence
 * fields are handled one by one. Reading a payload overwrites only members that are present and
 * not null, and always marks the record unread. Reading a row overwrites every field. Writing
 * creates the geofence row first and links it to the notification row.
 */
#include "kelvane/KelvaneNotification.h"

#include "core/JsonMember.h"
#include "core/TextRules.h"
#include "model/StoredObject.h"
#include "model/RecordValues.h"

namespace kelvane {

namespace {

constexpr const char* kNotificationEntity = "KelvaneNotification";

// The member `key` of a payload, when it is there and not null.
const Dictionary* member(const Dictionary& object, const char* key) {
  const Dictionary* found = detail::findMember(object, key);
  return found && !found->is_null() ? found : nullptr;
}

// "deliver_at" of a payload: a text in the payload date pattern, or seconds since 1970.
std::optional<Date> payloadDate(const Dictionary& value) {
  if (value.is_string()) return detail::parseDate(value.get<std::string>(), detail::kPayloadDatePattern);
  if (value.is_number()) {
    const double seconds = value.get<double>();
    // NaN fails both comparisons and is rejected as well. 1.7e9 gives a date, while 1e10 gives
    // nothing.
    if (!(seconds > -9.2e9 && seconds < 9.2e9)) return std::nullopt;  // beyond what a Date holds
    // duration_cast truncates toward zero, so 1.5 seconds after 1970 keeps only as much of the
    // half second as Date's tick can hold.
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
  }
  return std::nullopt;
}

}  // namespace

// Payload key and row attribute are the same for every entry except "id", which is stored as
// "notification_id".
const std::vector<KelvaneNotification::TextField>& KelvaneNotification::textFields() {
  using N = KelvaneNotification;
  // Never destroyed: threads of the SDK may still use it while the process exits.
  static const auto& fields = *new std::vector<TextField>{{
      {"id", "notification_id", &N::notification_id_},
      {"message_type", "message_type", &N::message_type_},
      {"appearance", "appearance", &N::appearance_},
      {"recipient_type", "recipient_type", &N::recipient_type_},
      {"device_id", "device_id", &N::device_id_},
      {"contact_id", "contact_id", &N::contact_id_},
      {"content_type", "content_type", &N::content_type_},
      {"content_title", "content_title", &N::content_title_},
      {"content_text", "content_text", &N::content_text_},
      {"content_image", "content_image", &N::content_image_},
      {"content_html", "content_html", &N::content_html_},
      {"action_tap_perform", "action_tap_perform", &N::action_tap_perform_},
      {"action_tap_url", "action_tap_url", &N::action_tap_url_},
      {"action_tap_tracker_tag", "action_tap_tracker_tag", &N::action_tap_tracker_tag_},
      {"action_button_one_perform", "action_button_one_perform", &N::action_button_one_perform_},
      {"action_button_one_url", "action_button_one_url", &N::action_button_one_url_},
      {"action_button_one_tracker_tag", "action_button_one_tracker_tag", &N::action_button_one_tracker_tag_},
      {"action_button_two_perform", "action_button_two_perform", &N::action_button_two_perform_},
      {"action_button_two_url", "action_button_two_url", &N::action_button_two_url_},
      {"action_button_two_tracker_tag", "action_button_two_tracker_tag", &N::action_button_two_tracker_tag_},
      {"trigger_type", "trigger_type", &N::trigger_type_},
      {"trigger_tag", "trigger_tag", &N::trigger_tag_},
      {"trigger_delay", "trigger_delay", &N::trigger_delay_},
  }};
  return fields;
}

KelvaneNotification KelvaneNotification::configurationFromDictionary(const Dictionary& dictionary) {
  KelvaneNotification record;
  record.initFromDictionary(dictionary);
  return record;
}

void KelvaneNotification::initFromDictionary(const Dictionary& d) {
  // The flag is cleared before the object check, so even a non-object payload yields an unread
  // record.
  is_read_ = false;
  if (!d.is_object()) return;
  for (const auto& field : textFields()) {
    // textFromPayload turns non-text values into text: "trigger_delay": 30 stores "30", true
    // stores "true", and an object is stored as its compact JSON. Null members are skipped by
    // member() and keep their earlier value.
    if (const Dictionary* v = member(d, field.payloadKey)) this->*field.member = detail::textFromPayload(*v);
  }
  // A member that is present always assigns. A number or a text that starts with a decimal sets
  // the value, while "abc" or a boolean sets it to nothing.
  if (const Dictionary* v = member(d, "segment_id")) segment_id_ = detail::numberFromPayload(*v);
  if (const Dictionary* v = member(d, "trigger_cool_down")) trigger_cool_down_ = detail::numberFromPayload(*v);
  // A fence that is not an object is ignored, so an earlier fence stays.
  if (const Dictionary* v = member(d, "trigger_geo_fence"); v && v->is_object()) {
    trigger_geo_fence_ = KelvaneTriggerGeoFence::configurationFromDictionary(*v);
  }
  // deliver_at accepts a date text or epoch seconds, while expires_at below accepts only a text.
  if (const Dictionary* v = member(d, "deliver_at")) deliver_at_ = payloadDate(*v);
  if (const Dictionary* v = member(d, "expires_at"); v && v->is_string()) {
    expires_at_ = detail::parseDate(v->get<std::string>(), detail::kPayloadDatePattern);
  }
}

std::optional<KelvaneNotification> KelvaneNotification::configurationFromManagedObject(const StoredObject* row) {
  if (!row) return std::nullopt;
  KelvaneNotification record;
  record.initFromManagedObject(*row);
  return record;
}

// Every field, is_read_ included, is taken from the row. This overwrites what initFromDictionary
// set.
void KelvaneNotification::initFromManagedObject(const StoredObject& row) {
  for (const auto& field : textFields()) this->*field.member = row.stringForKey(field.attribute);
  segment_id_ = row.numberForKey("segment_id");
  trigger_cool_down_ = row.numberForKey("trigger_cool_down");
  auto fence = row.relationshipForKey("trigger_geo_fence");
  // A row without a related fence yields an empty pointer, which clears trigger_geo_fence_.
  trigger_geo_fence_ = KelvaneTriggerGeoFence::configurationFromManagedObject(fence.get());
  deliver_at_ = row.dateForKey("deliver_at");
  expires_at_ = row.dateForKey("expires_at");
  triggered_at_ = row.dateForKey("triggered_at");
  is_read_ = row.boolForKey("is_read");
}

std::shared_ptr<StoredObject> KelvaneNotification::createManagedObjectWithContext(StoreContext& context) const {
  std::shared_ptr<StoredObject> fence;
  // The fence row is made before the notification row and linked last. Without a fence, an empty
  // pointer is set as the relationship.
  if (trigger_geo_fence_) fence = trigger_geo_fence_->createManagedObjectWithContext(context);
  auto row = context.insertNewObject(kNotificationEntity);
  // Every text field is written, unset ones included, under its row attribute.
  for (const auto& field : textFields()) row->setValueForKey(detail::storeValue(this->*field.member), field.attribute);
  row->setValueForKey(detail::storeValue(segment_id_), "segment_id");
  row->setValueForKey(detail::storeValue(trigger_cool_down_), "trigger_cool_down");
  row->setValueForKey(detail::storeValue(deliver_at_), "deliver_at");
  row->setValueForKey(detail::storeValue(expires_at_), "expires_at");
  row->setValueForKey(detail::storeValue(triggered_at_), "triggered_at");
  row->setValueForKey(detail::storeValue(is_read_), "is_read");
  row->setRelationshipForKey(fence, "trigger_geo_fence");
  return row;
}

}  // namespace kelvane
