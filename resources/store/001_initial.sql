-- The object store's first schema: one table per entity, named after it, whose columns are
-- the entity's attributes. Every table has an integer primary key "rowid".
-- Types: text attributes TEXT; numbers NUMERIC (integers stay integers); booleans 0/1;
-- dates REAL seconds since 1970-01-01 UTC.
-- The store runs each migration in a transaction and then sets PRAGMA user_version to the
-- number in the file name, so a migration must not open or close transactions itself.

CREATE TABLE KelvaneTag (
  rowid INTEGER PRIMARY KEY,
  unique_contact_id TEXT,
  category TEXT,
  name TEXT,
  operation TEXT,
  value NUMERIC,
  updated_at REAL
);
CREATE INDEX KelvaneTag_updated_at ON KelvaneTag(updated_at);
CREATE INDEX KelvaneTag_operation ON KelvaneTag(operation);

CREATE TABLE KelvaneTriggerGeoFence (
  rowid INTEGER PRIMARY KEY,
  geo_fence_type TEXT,
  dot_latitude TEXT,
  dot_longitude TEXT,
  radius NUMERIC
);

CREATE TABLE KelvaneNotification (
  rowid INTEGER PRIMARY KEY,
  notification_id TEXT,
  message_type TEXT,
  appearance TEXT,
  recipient_type TEXT,
  segment_id NUMERIC,
  device_id TEXT,
  contact_id TEXT,
  content_type TEXT,
  content_title TEXT,
  content_text TEXT,
  content_image TEXT,
  content_html TEXT,
  action_tap_perform TEXT,
  action_tap_url TEXT,
  action_tap_tracker_tag TEXT,
  action_button_one_perform TEXT,
  action_button_one_url TEXT,
  action_button_one_tracker_tag TEXT,
  action_button_two_perform TEXT,
  action_button_two_url TEXT,
  action_button_two_tracker_tag TEXT,
  trigger_type TEXT,
  trigger_tag TEXT,
  trigger_cool_down NUMERIC,
  trigger_delay TEXT,
  deliver_at REAL,
  expires_at REAL,
  triggered_at REAL,
  is_read BOOLEAN,
  trigger_geo_fence INTEGER REFERENCES KelvaneTriggerGeoFence(rowid) ON DELETE SET NULL
);
CREATE INDEX KelvaneNotification_notification_id ON KelvaneNotification(notification_id);
CREATE INDEX KelvaneNotification_trigger_type ON KelvaneNotification(trigger_type);
CREATE INDEX KelvaneNotification_trigger_tag ON KelvaneNotification(trigger_tag);
CREATE INDEX KelvaneNotification_contact_id ON KelvaneNotification(contact_id);
CREATE INDEX KelvaneNotification_expires_at ON KelvaneNotification(expires_at);
-- Finds the message of a geofence row when messages are deleted.
CREATE INDEX KelvaneNotification_trigger_geo_fence ON KelvaneNotification(trigger_geo_fence);

CREATE TABLE KLLocationEventTrigger (
  rowid INTEGER PRIMARY KEY,
  notification_id TEXT,
  trigger_type TEXT,
  geo_fence_type TEXT,
  dot_latitude TEXT,
  dot_longitude TEXT,
  radius NUMERIC,
  expires_at REAL
);
CREATE INDEX KLLocationEventTrigger_notification_id ON KLLocationEventTrigger(notification_id);
CREATE INDEX KLLocationEventTrigger_expires_at ON KLLocationEventTrigger(expires_at);
