-- A tag's value is the number the app gave: 3.0 stays a real number and 3 an integer. A
-- column of NUMERIC affinity turns a real with no fraction into an integer, so the backend
-- received 3 for 3.0. The value column is rebuilt without an affinity (values keep the type
-- they were written with); rows, their ids and the id sequence carry over.

CREATE TABLE KelvaneTag_new (
  rowid INTEGER PRIMARY KEY AUTOINCREMENT,
  unique_contact_id TEXT,
  category TEXT,
  name TEXT,
  operation TEXT,
  value,
  updated_at REAL
);
INSERT INTO KelvaneTag_new (rowid, unique_contact_id, category, name, operation, value, updated_at)
  SELECT rowid, unique_contact_id, category, name, operation, value, updated_at FROM KelvaneTag;
UPDATE sqlite_sequence
  SET seq = max(seq, coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'KelvaneTag'), 0))
  WHERE name = 'KelvaneTag_new';
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'KelvaneTag_new', seq FROM sqlite_sequence
  WHERE name = 'KelvaneTag' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'KelvaneTag_new');
DROP TABLE KelvaneTag;
ALTER TABLE KelvaneTag_new RENAME TO KelvaneTag;
CREATE INDEX KelvaneTag_updated_at ON KelvaneTag(updated_at);
CREATE INDEX KelvaneTag_operation ON KelvaneTag(operation);
