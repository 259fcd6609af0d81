-- When each message was stored. sync then gives a caught-up message the time
-- it was sent; without the column it gives the time of the sync. Rows that
-- exist already get the time this runs.
ALTER TABLE messages
  ADD COLUMN IF NOT EXISTS created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6);
