/*
 * Builds the store's entity and attribute tables once and answers lookups by name. While each
 * EntityModel is built, it fills a 128-slot open-addressing table from attribute hash to attribute
 * position, and indexOf probes that table. attribute() and entityModel() scan their lists instead.
 * storeModel() allocates the entity list on its first call and never frees it, so pointers from
 * entityModel() and attribute() stay valid for the life of the process.
 */
#include "model/StoreModel.h"

#include <utility>

namespace kelvane::detail {

EntityModel::EntityModel(const char* entityName, std::vector<AttributeModel> entityAttributes)
    : name(entityName), attributes(std::move(entityAttributes)), nameText(entityName) {
  // -1 marks a free slot; indexOf stops probing at the first one and returns -1 for an unknown
  // name.
  slots.fill(-1);
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    // Linear probing: a taken slot moves on to the next one, wrapping at kSlots. The loop ends
    // only while a free slot remains, so an entity needs fewer than kSlots attributes. For
    // example, "radius" hashes to (6*131 + 'r'*31 + 'i'*7 + 's') % 128 = 5170 % 128 = 50.
    std::size_t slot = hashOf(attributes[i].name);
    while (slots[slot] >= 0) slot = (slot + 1) % kSlots;
    slots[slot] = static_cast<int>(i);
  }
}

// Compares names in declaration order and returns the first match, as a pointer into `attributes`
// that lives as long as this model.
const AttributeModel* EntityModel::attribute(const std::string& attributeName) const {
  for (const auto& a : attributes)
    if (attributeName == a.name) return &a;
  return nullptr;
}

const std::vector<EntityModel>& storeModel() {
  using K = AttributeKind;
  // Never destroyed: threads of the SDK may still use it while the process exits.
  static const auto& model = *[] {
    // The immediately invoked lambda runs once under static-local initialisation, so concurrent
    // first callers share one list. The notification's "trigger_geo_fence" is the only ToOne here,
    // and it names the geo-fence entity as its destination.
    auto* entities = new std::vector<EntityModel>{{
      {kTagEntity,
       {{"unique_contact_id", K::Text},
        {"category", K::Text},
        {"name", K::Text},
        {"operation", K::Text},
        {"value", K::Number},
        {"updated_at", K::Date}}},
      {kGeoFenceEntity,
       {{"geo_fence_type", K::Text}, {"dot_latitude", K::Text}, {"dot_longitude", K::Text}, {"radius", K::Number}}},
      {kNotificationEntity,
       {{"notification_id", K::Text},
        {"message_type", K::Text},
        {"appearance", K::Text},
        {"recipient_type", K::Text},
        {"segment_id", K::Number},
        {"device_id", K::Text},
        {"contact_id", K::Text},
        {"content_type", K::Text},
        {"content_title", K::Text},
        {"content_text", K::Text},
        {"content_image", K::Text},
        {"content_html", K::Text},
        {"action_tap_perform", K::Text},
        {"action_tap_url", K::Text},
        {"action_tap_tracker_tag", K::Text},
        {"action_button_one_perform", K::Text},
        {"action_button_one_url", K::Text},
        {"action_button_one_tracker_tag", K::Text},
        {"action_button_two_perform", K::Text},
        {"action_button_two_url", K::Text},
        {"action_button_two_tracker_tag", K::Text},
        {"trigger_type", K::Text},
        {"trigger_tag", K::Text},
        {"trigger_cool_down", K::Number},
        {"trigger_delay", K::Text},
        {"deliver_at", K::Date},
        {"expires_at", K::Date},
        {"triggered_at", K::Date},
        {"is_read", K::Boolean},
        {"trigger_geo_fence", K::ToOne, kGeoFenceEntity}}},
      {kLocationTriggerEntity,
       {{"notification_id", K::Text},
        {"trigger_type", K::Text},
        {"geo_fence_type", K::Text},
        {"dot_latitude", K::Text},
        {"dot_longitude", K::Text},
        {"radius", K::Number},
        {"expires_at", K::Date}}},
    }};
    return entities;
  }();
  return model;
}

// For a name outside the model this returns null, and StoredObject then keeps that entity's name
// in its own text.
const EntityModel* entityModel(const std::string& name) {
  for (const auto& e : storeModel())
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace kelvane::detail
