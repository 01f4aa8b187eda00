-- Choosing the geofences nearest to a location update read every geofence row. An R*Tree of
-- their centres lets it read only the rows in a box around the position, grown until it holds
-- enough of them. The centre of a row is what the SDK makes of it: the leading decimal number
-- of dot_latitude and dot_longitude, 0 when missing, and (0, 0) for a geofence that is not a
-- "dot". Centres off the earth (latitude beyond ±90, longitude beyond ±180) are left out: they
-- are never monitored.
-- Triggers keep the index in step with every change of the rows, in the same transaction.

CREATE VIRTUAL TABLE KLLocationEventTriggerCentre USING rtree(
  id,
  min_latitude, max_latitude,
  min_longitude, max_longitude
);

-- CAST reads the leading decimal number of a text, as the SDK does; a number too large for a
-- double, which the SDK reads as 0, comes out infinite and is put back to 0.
CREATE VIEW KLLocationEventTriggerCentreOf AS
  SELECT id, latitude, longitude FROM (
    SELECT id,
           CASE WHEN abs(latitude) <= 1.7976931348623157e308 THEN latitude ELSE 0 END AS latitude,
           CASE WHEN abs(longitude) <= 1.7976931348623157e308 THEN longitude ELSE 0 END AS longitude
    FROM (
      SELECT rowid AS id,
             CASE WHEN geo_fence_type = 'dot' THEN CAST(dot_latitude AS REAL) ELSE 0 END AS latitude,
             CASE WHEN geo_fence_type = 'dot' THEN CAST(dot_longitude AS REAL) ELSE 0 END AS longitude
      FROM KLLocationEventTrigger))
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
