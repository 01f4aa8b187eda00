-- Choosing the geofences nearest to a location update read every geofence row. An R*Tree of
-- their centres lets it read only the rows in a box around the position, grown until it holds
-- enough of them. The centre of a row is what the SDK makes of it: the leading decimal number
-- of dot_latitude and dot_longitude (kelvane_degrees, which the store registers on its
-- connection), 0 when missing, and (0, 0) for a geofence that is not a "dot". Centres off the
-- earth (latitude beyond ±90, longitude beyond ±180) are left out: they are never monitored.
-- Triggers keep the index in step with every change of the rows, in the same transaction.

CREATE VIRTUAL TABLE KLLocationEventTriggerCentre USING rtree(
  id,
  min_latitude, max_latitude,
  min_longitude, max_longitude
);

CREATE VIEW KLLocationEventTriggerCentreOf AS
  SELECT id, latitude, longitude FROM (
    SELECT rowid AS id,
           CASE WHEN geo_fence_type = 'dot' THEN kelvane_degrees(dot_latitude) ELSE 0 END AS latitude,
           CASE WHEN geo_fence_type = 'dot' THEN kelvane_degrees(dot_longitude) ELSE 0 END AS longitude
    FROM KLLocationEventTrigger)
  WHERE latitude BETWEEN -90 AND 90 AND longitude BETWEEN -180 AND 180;

CREATE TRIGGER KLLocationEventTrigger_centre_insert AFTER INSERT ON KLLocationEventTrigger BEGIN
  INSERT OR REPLACE INTO KLLocationEventTriggerCentre
    SELECT id, latitude, latitude, longitude, longitude FROM KLLocationEventTriggerCentreOf WHERE id = new.rowid;
END;

CREATE TRIGGER KLLocationEventTrigger_centre_update AFTER UPDATE ON KLLocationEventTrigger BEGIN
  DELETE FROM KLLocationEventTriggerCentre WHERE id = old.rowid;
  INSERT OR REPLACE INTO KLLocationEventTriggerCentre
    SELECT id, latitude, latitude, longitude, longitude FROM KLLocationEventTriggerCentreOf WHERE id = new.rowid;
END;

CREATE TRIGGER KLLocationEventTrigger_centre_delete AFTER DELETE ON KLLocationEventTrigger BEGIN
  DELETE FROM KLLocationEventTriggerCentre WHERE id = old.rowid;
END;

INSERT INTO KLLocationEventTriggerCentre
  SELECT id, latitude, latitude, longitude, longitude FROM KLLocationEventTriggerCentreOf;
