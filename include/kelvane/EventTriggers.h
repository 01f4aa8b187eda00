#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvane/Types.h"
#include "kelvane/platform/Location.h"

namespace kelvane {

class StoredObject;
class StoreContext;

/// What makes a trigger message fire.
enum EventTriggerType : unsigned {
  EventTriggerTypeEnterLocation = 0,
  EventTriggerTypeExitLocation = 1,
  EventTriggerTypeOpenApp = 2,
  EventTriggerTypeSetTag = 3,
};

/// "enter_location", "exit_location", "open_app", "set_tag" (exact, case-sensitive); any
/// other text and no text give EventTriggerTypeOpenApp.
KELVANE_API EventTriggerType EventTriggerTypeFromString(const std::optional<std::string>& text);

/// The geofence of a trigger message: for geo_fence_type "dot" a circle around
/// (dot_latitude, dot_longitude) with `radius` metres. Kept in the store as a row of
/// "KelvaneTriggerGeoFence" that the message's row refers to.
class KELVANE_API KelvaneTriggerGeoFence {
 public:
  const std::optional<std::string>& geo_fence_type() const { return geo_fence_type_; }
  void setGeo_fence_type(std::optional<std::string> v) { geo_fence_type_ = std::move(v); }
  const std::optional<std::string>& dot_latitude() const { return dot_latitude_; }
  void setDot_latitude(std::optional<std::string> v) { dot_latitude_ = std::move(v); }
  const std::optional<std::string>& dot_longitude() const { return dot_longitude_; }
  void setDot_longitude(std::optional<std::string> v) { dot_longitude_ = std::move(v); }
  const std::optional<double>& radius() const { return radius_; }
  void setRadius(std::optional<double> v) { radius_ = v; }

  /// From the payload's "trigger_geo_fence" object: each of "geo_fence_type",
  /// "dot_latitude", "dot_longitude" (a number becomes its decimal text) and "radius" that
  /// is present. A value that is not an object gives an empty geofence.
  static KelvaneTriggerGeoFence configurationFromDictionary(const Dictionary& dictionary);
  void initFromDictionary(const Dictionary& dictionary);
  /// From a "KelvaneTriggerGeoFence" row; nothing for no row.
  static std::optional<KelvaneTriggerGeoFence> configurationFromManagedObject(const StoredObject* row);
  void initFromManagedObject(const StoredObject& row);
  /// Inserts a new "KelvaneTriggerGeoFence" row into `context`.
  std::shared_ptr<StoredObject> createManagedObjectWithContext(StoreContext& context) const;

  bool operator==(const KelvaneTriggerGeoFence& o) const {
    return geo_fence_type_ == o.geo_fence_type_ && dot_latitude_ == o.dot_latitude_ &&
           dot_longitude_ == o.dot_longitude_ && radius_ == o.radius_;
  }

 private:
  std::optional<std::string> geo_fence_type_, dot_latitude_, dot_longitude_;
  std::optional<double> radius_;
};

/// The stored definition of a geofence trigger: one row of "KLLocationEventTrigger".
class KELVANE_API KLLocationEventTrigger {
 public:
  const std::optional<std::string>& notification_id() const { return notification_id_; }
  void setNotification_id(std::optional<std::string> v) { notification_id_ = std::move(v); }
  /// The payload's trigger-type text, unconverted.
  const std::optional<std::string>& trigger_type() const { return trigger_type_; }
  void setTrigger_type(std::optional<std::string> v) { trigger_type_ = std::move(v); }
  const std::optional<std::string>& geo_fence_type() const { return geo_fence_type_; }
  void setGeo_fence_type(std::optional<std::string> v) { geo_fence_type_ = std::move(v); }
  const std::optional<std::string>& dot_latitude() const { return dot_latitude_; }
  void setDot_latitude(std::optional<std::string> v) { dot_latitude_ = std::move(v); }
  const std::optional<std::string>& dot_longitude() const { return dot_longitude_; }
  void setDot_longitude(std::optional<std::string> v) { dot_longitude_ = std::move(v); }
  const std::optional<double>& radius() const { return radius_; }
  void setRadius(std::optional<double> v) { radius_ = v; }
  const std::optional<Date>& expires_at() const { return expires_at_; }
  void setExpires_at(std::optional<Date> v) { expires_at_ = v; }

  /// From a message payload: "id" (a number becomes its decimal text), "trigger_type", the
  /// four values of a "trigger_geo_fence" object, and "expires_at" in the pattern
  /// "yyyy-MM-dd'T'HH:mm:ss.000Z" (absent when it does not fit).
  static KLLocationEventTrigger configurationFromDictionary(const Dictionary& dictionary);
  void initFromDictionary(const Dictionary& dictionary);
  static std::optional<KLLocationEventTrigger> configurationFromManagedObject(const StoredObject* row);
  void initFromManagedObject(const StoredObject& row);
  std::shared_ptr<StoredObject> createManagedObjectWithContext(StoreContext& context) const;

 private:
  std::optional<std::string> notification_id_, trigger_type_, geo_fence_type_, dot_latitude_, dot_longitude_;
  std::optional<double> radius_;
  std::optional<Date> expires_at_;
};

/// The working form of a geofence trigger used for region monitoring. Coordinates and
/// radius are read from texts by their leading decimal number (0 when there is none) and
/// are set only for geo_fence_type "dot"; otherwise they stay (0, 0) and 0.
class KELVANE_API KelvaneLocationEventTrigger {
 public:
  EventTriggerType trigger_type() const { return trigger_type_; }
  void setTrigger_type(EventTriggerType v) { trigger_type_ = v; }
  const std::optional<std::string>& notification_id() const { return notification_id_; }
  void setNotification_id(std::optional<std::string> v) { notification_id_ = std::move(v); }
  const std::optional<std::string>& geo_fence_type() const { return geo_fence_type_; }
  void setGeo_fence_type(std::optional<std::string> v) { geo_fence_type_ = std::move(v); }
  LocationCoordinate2D dot_coordinate() const { return dot_coordinate_; }
  void setDot_coordinate(LocationCoordinate2D v) { dot_coordinate_ = v; }
  double radius() const { return radius_; }
  void setRadius(double v) { radius_ = v; }
  /// Metres from the last known position (set by the location controller for sorting).
  double distance() const { return distance_; }
  void setDistance(double v) { distance_ = v; }

  static KelvaneLocationEventTrigger configurationFromDictionary(const Dictionary& dictionary);
  void initFromDictionary(const Dictionary& dictionary);
  static KelvaneLocationEventTrigger configurationFromRLMLocationEventTrigger(const KLLocationEventTrigger& trigger);
  void initFromRLMLocationEventTrigger(const KLLocationEventTrigger& trigger);

 private:
  EventTriggerType trigger_type_ = EventTriggerTypeEnterLocation;
  std::optional<std::string> notification_id_, geo_fence_type_;
  LocationCoordinate2D dot_coordinate_;
  double radius_ = 0;
  double distance_ = 0;
};

}  // namespace kelvane
