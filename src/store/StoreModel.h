#pragma once

// The store's entities and their attributes, as the schema in resources/store defines them.
// The controller builds its queries from this model and checks the opened file against it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane::detail {

enum class AttributeKind { Text, Number, Boolean, Date, ToOne };

struct AttributeModel {
  const char* name;
  AttributeKind kind;
  const char* destination = nullptr;  // entity of a to-one relationship
};

struct EntityModel {
  const char* name;
  std::vector<AttributeModel> attributes;

  /// The attribute called `name`, or nothing.
  const AttributeModel* attribute(const std::string& name) const;
  /// The position of the attribute called `name`, or -1.
  int indexOf(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
  }

  std::unordered_map<std::string_view, int> index;  // attribute name -> position
  std::string nameText;                             // `name` as a string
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
