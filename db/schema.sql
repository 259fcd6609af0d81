-- Wrenspeak database schema (MariaDB / MySQL). Accounts are created elsewhere;
-- the server reads names, writes presence status and stores direct messages.

CREATE TABLE IF NOT EXISTS users (
  id         BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  username   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL,
  status     VARCHAR(16)  CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT 'offline',
  created_at TIMESTAMP    NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS messages (
  id             BIGINT      NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sender_id      BIGINT      NOT NULL,
  receiver_id    BIGINT      NOT NULL,
  encrypted_body LONGTEXT    CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  nonce          TEXT        CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  message_type   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT 'text',
  created_at     DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  delivered_at   DATETIME(6) NULL DEFAULT NULL,
  read_at        DATETIME(6) NULL DEFAULT NULL,
  -- A client's conversation view reads by receiver and by sender.
  KEY messages_receiver (receiver_id, id),
  KEY messages_sender (sender_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
