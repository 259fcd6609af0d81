-- The id a sender chose for a message, so that a resend of it (after a lost
-- connection) is stored and forwarded once: one row per sender and client_id.
-- Without it, a message that carries a client_id is refused.
ALTER TABLE messages
  ADD COLUMN IF NOT EXISTS client_id VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  ADD UNIQUE KEY IF NOT EXISTS messages_sender_client (sender_id, client_id);
