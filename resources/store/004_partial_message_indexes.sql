-- Most stored messages are inbox entries without a trigger, a geofence or an expiry date, yet
-- each one added an entry to the four indexes of those columns. Those indexes now hold only
-- the rows where the column has a value: every look-up by them compares the column ("= ?",
-- "< ?"), which a null never satisfies, so the same queries use them and saving an inbox
-- message writes two index entries instead of six.

DROP INDEX KelvaneNotification_trigger_type;
DROP INDEX KelvaneNotification_trigger_tag;
DROP INDEX KelvaneNotification_expires_at;
DROP INDEX KelvaneNotification_trigger_geo_fence;
CREATE INDEX KelvaneNotification_trigger_type ON KelvaneNotification(trigger_type)
  WHERE trigger_type IS NOT NULL;
CREATE INDEX KelvaneNotification_trigger_tag ON KelvaneNotification(trigger_tag)
  WHERE trigger_tag IS NOT NULL;
CREATE INDEX KelvaneNotification_expires_at ON KelvaneNotification(expires_at)
  WHERE expires_at IS NOT NULL;
-- Finds the message of a geofence row when messages or geofences are deleted.
CREATE INDEX KelvaneNotification_trigger_geo_fence ON KelvaneNotification(trigger_geo_fence)
  WHERE trigger_geo_fence IS NOT NULL;
