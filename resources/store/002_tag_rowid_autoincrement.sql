-- Tag rows go to the tag queue and come back to deleteTags by row id once the backend has
-- accepted them. A plain INTEGER PRIMARY KEY gives the id of a deleted last row to the next
-- insert, so a tag queued while its batch was in flight (after an expiry pass or a clear had
-- emptied the table) took the id of a sent row and was deleted with the batch. AUTOINCREMENT
-- never hands out an id twice. The table is rebuilt with its rows and their ids.

CREATE TABLE KelvaneTag_new (
  rowid INTEGER PRIMARY KEY AUTOINCREMENT,
  unique_contact_id TEXT,
  category TEXT,
  name TEXT,
  operation TEXT,
  value NUMERIC,
  updated_at REAL
);
INSERT INTO KelvaneTag_new (rowid, unique_contact_id, category, name, operation, value, updated_at)
  SELECT rowid, unique_contact_id, category, name, operation, value, updated_at FROM KelvaneTag;
DROP TABLE KelvaneTag;
ALTER TABLE KelvaneTag_new RENAME TO KelvaneTag;
CREATE INDEX KelvaneTag_updated_at ON KelvaneTag(updated_at);
CREATE INDEX KelvaneTag_operation ON KelvaneTag(operation);
