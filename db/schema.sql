-- Wrenspeak database schema (MariaDB / MySQL): the two tables every
-- deployment has, with the columns the server needs at the least. Accounts
-- are created elsewhere; the server reads names, writes presence status and
-- stores direct messages. What the server can use beyond these columns is
-- added by the numbered files in migrations/, each safe to run again; the
-- server says at start-up which of them it found.

CREATE TABLE IF NOT EXISTS users (
  id         BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  username   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL,
  status     VARCHAR(16)  CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT 'offline'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS messages (
  id             BIGINT      NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sender_id      BIGINT      NOT NULL,
  receiver_id    BIGINT      NOT NULL,
  encrypted_body LONGTEXT    CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  nonce          TEXT        CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  message_type   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL DEFAULT 'text',
  delivered_at   DATETIME(6) NULL DEFAULT NULL,
  read_at        DATETIME(6) NULL DEFAULT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
