#pragma once

// The store's entities and their attributes, as the schema in resources/store defines them.
// The controller builds its queries from this model and checks the opened file against it.

#include <string>
#include <array>
#include <string_view>
#include <vector>

namespace kelvane::detail {

enum class AttributeKind { Text, Number, Boolean, Date, ToOne };

struct AttributeModel {
  const char* name;
  AttributeKind kind;
  const char* destination = nullptr;  // entity of a to-one relationship
};

struct EntityModel {
  EntityModel(const char* entityName, std::vector<AttributeModel> entityAttributes);

  const char* name;
  std::vector<AttributeModel> attributes;

  /// The attribute called `attributeName`, or nothing.
  const AttributeModel* attribute(const std::string& attributeName) const;
  /// The position of the attribute called `attributeName`, or -1. (Records read rows attribute
  /// by attribute: a lookup costs a few characters' hash and one comparison.)
  int indexOf(std::string_view attributeName) const {
    for (std::size_t slot = hashOf(attributeName);; slot = (slot + 1) % kSlots) {
      const int i = slots[slot];
      if (i < 0) return -1;
      if (attributeName == attributes[static_cast<std::size_t>(i)].name) return i;
    }
  }

  static constexpr std::size_t kSlots = 128;  // a power of two, over twice the most attributes
  static std::size_t hashOf(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() * 131 + static_cast<unsigned char>(key[0]) * 31 +
            static_cast<unsigned char>(key[key.size() / 2]) * 7 + static_cast<unsigned char>(key.back())) %
           kSlots;
  }
  std::array<int, kSlots> slots{};  // attribute positions by hash, -1 for none
  std::string nameText;             // `name` as a string
};

inline constexpr const char* kTagEntity = "KelvaneTag";
inline constexpr const char* kNotificationEntity = "KelvaneNotification";
inline constexpr const char* kGeoFenceEntity = "KelvaneTriggerGeoFence";
inline constexpr const char* kLocationTriggerEntity = "KLLocationEventTrigger";

/// Every entity of the store.
const std::vector<EntityModel>& storeModel();
/// The entity called `name`, or nothing.
const EntityModel* entityModel(const std::string& name);

}  // namespace kelvane::detail
