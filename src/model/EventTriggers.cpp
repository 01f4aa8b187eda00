/*
 * Converts event triggers and their geofences between three forms: a JSON payload, a stored row
 * and a typed object. KelvaneTriggerGeoFence and KLLocationEventTrigger keep fence values as the
 * text and number they arrived as. They read them from a payload, where only members that are
 * present overwrite a field, or from a row, where every field is overwritten, and they write them
 * back as new rows. KelvaneLocationEventTrigger is the interpreted form. It turns the trigger type
 * text into an EventTriggerType and, for a "dot" fence only, turns the coordinate texts into
 * numbers, either straight from a payload or from a KLLocationEventTrigger.
 */
#include "kelvane/EventTriggers.h"

#include "core/TextRules.h"
#include "model/StoredObject.h"
#include "model/RecordValues.h"

namespace kelvane {

namespace {

// Entity names under which createManagedObjectWithContext asks the context for new rows; a row
// read back must have been written under the same name.
constexpr const char* kGeoFenceEntity = "KelvaneTriggerGeoFence";
constexpr const char* kLocationTriggerEntity = "KLLocationEventTrigger";
// Only a fence of this type gets its coordinate and radius read into KelvaneLocationEventTrigger.
// Any other type leaves those fields as they were.
constexpr const char* kDotGeoFence = "dot";

// The nested "trigger_geo_fence" object, or nothing (absent, null or not an object).
const Dictionary* geoFenceObject(const Dictionary& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("trigger_geo_fence");
  if (it == payload.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Numeric reading of a payload value: a number as itself, a text by its leading decimal
// number, anything else (and nothing) as 0.
double numericValue(const Dictionary& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return detail::leadingNumber(it->get<std::string>());
  return 0;
}

// An absent stored coordinate reads as 0, so a dot fence with no latitude sits on the equator
// rather than staying unset.
double numericText(const std::optional<std::string>& text) { return text ? detail::leadingNumber(*text) : 0; }

}  // namespace

// No text, and any text not listed (for example "close_app"), both give open-app, so the result
// cannot tell a missing type from an unknown one.
EventTriggerType EventTriggerTypeFromString(const std::optional<std::string>& text) {
  if (!text) return EventTriggerTypeOpenApp;
  if (*text == "enter_location") return EventTriggerTypeEnterLocation;
  if (*text == "exit_location") return EventTriggerTypeExitLocation;
  if (*text == "open_app") return EventTriggerTypeOpenApp;
  if (*text == "set_tag") return EventTriggerTypeSetTag;
  return EventTriggerTypeOpenApp;
}

// --- KelvaneTriggerGeoFence ----------------------------------------------------------------

KelvaneTriggerGeoFence KelvaneTriggerGeoFence::configurationFromDictionary(const Dictionary& dictionary) {
  KelvaneTriggerGeoFence fence;
  fence.initFromDictionary(dictionary);
  return fence;
}

// Only members that are present overwrite fields, and a non-object leaves every default.
// detail::textMember turns numbers into text, so {"dot_latitude": 52.5} stores "52.5" and
// {"dot_latitude": 52} stores "52".
void KelvaneTriggerGeoFence::initFromDictionary(const Dictionary& d) {
  if (!d.is_object()) return;
  if (auto v = detail::textMember(d, "geo_fence_type")) geo_fence_type_ = v;
  if (auto v = detail::textMember(d, "dot_latitude")) dot_latitude_ = v;
  if (auto v = detail::textMember(d, "dot_longitude")) dot_longitude_ = v;
  // numberMember takes a number as it is and reads a text by its leading decimal, so "150m" gives
  // 150. A text like "wide" gives nothing and keeps the earlier radius.
  if (auto v = detail::numberMember(d, "radius")) radius_ = v;
}

std::optional<KelvaneTriggerGeoFence> KelvaneTriggerGeoFence::configurationFromManagedObject(const StoredObject* row) {
  if (!row) return std::nullopt;
  KelvaneTriggerGeoFence fence;
  fence.initFromManagedObject(*row);
  return fence;
}

// Unlike the payload path, every field is replaced by whatever the row returns, including for
// attributes the row lacks.
void KelvaneTriggerGeoFence::initFromManagedObject(const StoredObject& row) {
  geo_fence_type_ = row.stringForKey("geo_fence_type");
  dot_latitude_ = row.stringForKey("dot_latitude");
  dot_longitude_ = row.stringForKey("dot_longitude");
  radius_ = row.numberForKey("radius");
}

// All four fields are written, unset ones included, so the new row mirrors the object completely.
std::shared_ptr<StoredObject> KelvaneTriggerGeoFence::createManagedObjectWithContext(StoreContext& context) const {
  auto row = context.insertNewObject(kGeoFenceEntity);
  row->setValueForKey(detail::storeValue(geo_fence_type_), "geo_fence_type");
  row->setValueForKey(detail::storeValue(dot_latitude_), "dot_latitude");
  row->setValueForKey(detail::storeValue(dot_longitude_), "dot_longitude");
  row->setValueForKey(detail::storeValue(radius_), "radius");
  return row;
}

// --- KLLocationEventTrigger ----------------------------------------------------------------

KLLocationEventTrigger KLLocationEventTrigger::configurationFromDictionary(const Dictionary& dictionary) {
  KLLocationEventTrigger trigger;
  trigger.initFromDictionary(dictionary);
  return trigger;
}

// The id and trigger type are flat members, while the fence values sit in the nested
// "trigger_geo_fence" object. The payload's "id" becomes notification_id_, which is stored under
// the attribute "notification_id".
void KLLocationEventTrigger::initFromDictionary(const Dictionary& d) {
  if (!d.is_object()) return;
  if (auto v = detail::textMember(d, "id")) notification_id_ = v;
  if (auto v = detail::textMember(d, "trigger_type")) trigger_type_ = v;
  if (const Dictionary* fence = geoFenceObject(d)) {
    if (auto v = detail::textMember(*fence, "geo_fence_type")) geo_fence_type_ = v;
    if (auto v = detail::textMember(*fence, "dot_latitude")) dot_latitude_ = v;
    if (auto v = detail::textMember(*fence, "dot_longitude")) dot_longitude_ = v;
    if (auto v = detail::numberMember(*fence, "radius")) radius_ = v;
  }
  // Only a text expiry is parsed, in the payload date pattern; a numeric expires_at is ignored
  // here.
  if (auto it = d.find("expires_at"); it != d.end() && it->is_string()) {
    expires_at_ = detail::parseDate(it->get<std::string>(), detail::kPayloadDatePattern);
  }
}

std::optional<KLLocationEventTrigger> KLLocationEventTrigger::configurationFromManagedObject(const StoredObject* row) {
  if (!row) return std::nullopt;
  KLLocationEventTrigger trigger;
  trigger.initFromManagedObject(*row);
  return trigger;
}

// Attribute names match the ones createManagedObjectWithContext below writes, so a row written
// there reads back field for field.
void KLLocationEventTrigger::initFromManagedObject(const StoredObject& row) {
  notification_id_ = row.stringForKey("notification_id");
  trigger_type_ = row.stringForKey("trigger_type");
  geo_fence_type_ = row.stringForKey("geo_fence_type");
  dot_latitude_ = row.stringForKey("dot_latitude");
  dot_longitude_ = row.stringForKey("dot_longitude");
  radius_ = row.numberForKey("radius");
  expires_at_ = row.dateForKey("expires_at");
}

std::shared_ptr<StoredObject> KLLocationEventTrigger::createManagedObjectWithContext(StoreContext& context) const {
  auto row = context.insertNewObject(kLocationTriggerEntity);
  row->setValueForKey(detail::storeValue(notification_id_), "notification_id");
  row->setValueForKey(detail::storeValue(trigger_type_), "trigger_type");
  row->setValueForKey(detail::storeValue(geo_fence_type_), "geo_fence_type");
  row->setValueForKey(detail::storeValue(dot_latitude_), "dot_latitude");
  row->setValueForKey(detail::storeValue(dot_longitude_), "dot_longitude");
  row->setValueForKey(detail::storeValue(radius_), "radius");
  row->setValueForKey(detail::storeValue(expires_at_), "expires_at");
  return row;
}

// --- KelvaneLocationEventTrigger -----------------------------------------------------------

KelvaneLocationEventTrigger KelvaneLocationEventTrigger::configurationFromDictionary(const Dictionary& dictionary) {
  KelvaneLocationEventTrigger trigger;
  trigger.initFromDictionary(dictionary);
  return trigger;
}

// Unlike the other two types, absent members are assigned too. A payload without "id" clears
// notification_id_, and a missing trigger_type becomes open-app.
void KelvaneLocationEventTrigger::initFromDictionary(const Dictionary& d) {
  if (!d.is_object()) return;
  notification_id_ = detail::textMember(d, "id");
  trigger_type_ = EventTriggerTypeFromString(detail::textMember(d, "trigger_type"));
  if (const Dictionary* fence = geoFenceObject(d)) {
    geo_fence_type_ = detail::textMember(*fence, "geo_fence_type");
    // The comparison is false when geo_fence_type_ is unset, so a payload with no fence type
    // leaves the coordinate and radius untouched.
    if (geo_fence_type_ == kDotGeoFence) {
      // Missing members read as 0. {"dot_latitude":"52.37","dot_longitude":4.9} gives the
      // coordinate (52.37, 4.9) and, with no radius, a radius of 0.
      dot_coordinate_ = {numericValue(*fence, "dot_latitude"), numericValue(*fence, "dot_longitude")};
      radius_ = numericValue(*fence, "radius");
    }
  }
}

KelvaneLocationEventTrigger KelvaneLocationEventTrigger::configurationFromRLMLocationEventTrigger(
    const KLLocationEventTrigger& stored) {
  KelvaneLocationEventTrigger trigger;
  trigger.initFromRLMLocationEventTrigger(stored);
  return trigger;
}

// This mirrors initFromDictionary but starts from the stored texts, so coordinates go through
// numericText and an unset radius becomes 0.
void KelvaneLocationEventTrigger::initFromRLMLocationEventTrigger(const KLLocationEventTrigger& stored) {
  notification_id_ = stored.notification_id();
  trigger_type_ = EventTriggerTypeFromString(stored.trigger_type());
  geo_fence_type_ = stored.geo_fence_type();
  if (geo_fence_type_ == kDotGeoFence) {
    dot_coordinate_ = {numericText(stored.dot_latitude()), numericText(stored.dot_longitude())};
    radius_ = stored.radius().value_or(0);
  }
  // distance_ is reset on every conversion from a stored trigger, while the payload path leaves it
  // as it was.
  distance_ = 0;
}

}  // namespace kelvane
