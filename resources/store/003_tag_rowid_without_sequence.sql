-- AUTOINCREMENT wrote the sqlite_sequence page at every enqueue: a fourth page per commit on
-- top of the table and its two indexes. The store itself now gives each new tag a row id above
-- every id it has read or written while the process runs (and above the largest stored one),
-- which is what the tag queue needs: rows of a batch in flight are never given to a new tag.
-- A tag's value is also kept as the app gave it: 3.0 stays a real number and 3 an integer (a
-- column of NUMERIC affinity turned a real without a fraction into an integer, so the backend
-- received 3 for 3.0); the value column has no affinity now.
-- The table is rebuilt with its rows and their ids.

CREATE TABLE KelvaneTag_new (
  rowid INTEGER PRIMARY KEY,
  unique_contact_id TEXT,
  category TEXT,
  name TEXT,
  operation TEXT,
  value,
  updated_at REAL
);
INSERT INTO KelvaneTag_new (rowid, unique_contact_id, category, name, operation, value, updated_at)
  SELECT rowid, unique_contact_id, category, name, operation, value, updated_at FROM KelvaneTag;
DROP TABLE KelvaneTag;
ALTER TABLE KelvaneTag_new RENAME TO KelvaneTag;
CREATE INDEX KelvaneTag_updated_at ON KelvaneTag(updated_at);
CREATE INDEX KelvaneTag_operation ON KelvaneTag(operation);
