-- The ids of the messages acted on lately, by kind ("push", "inbox", "popup", "trigger"...), so
-- a message published or delivered again is recognised after a reconnection or a restart. Only
-- the latest few thousand are kept: the row id orders them.
CREATE TABLE KelvaneRecentMessage (
  kind TEXT NOT NULL,
  message_id TEXT NOT NULL,
  UNIQUE (kind, message_id)
);

-- Messages the store could not keep as messages, window after window: kept here, as they
-- arrived, so they no longer hold up the messages behind them on the broker.
CREATE TABLE KelvaneSetAsideMessage (
  body TEXT NOT NULL,
  reason TEXT NOT NULL,
  set_aside_at REAL NOT NULL
);
