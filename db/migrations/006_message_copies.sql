-- A message written once per device of its recipient keeps one copy a
-- device (message_copies); the message itself (messages.has_copies) then
-- holds no body of its own. Needed by devices (005).
ALTER TABLE messages
  ADD COLUMN IF NOT EXISTS has_copies BOOLEAN NOT NULL DEFAULT FALSE;
CREATE TABLE IF NOT EXISTS message_copies (
  message_id     BIGINT   NOT NULL,
  receiver_id    BIGINT   NOT NULL,
  device_id      BIGINT   NOT NULL,
  encrypted_body LONGTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  nonce          TEXT     CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  PRIMARY KEY (message_id, device_id),
  KEY message_copies_device (receiver_id, device_id, message_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
