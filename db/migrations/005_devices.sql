-- Each user's devices: a device is (user_id, device_id), its id given by the
-- server and never used again for that user (a removed device keeps its
-- row, marked removed). The secret that proves a connection is the device
-- is stored only as its SHA-256, in hex; its identity key and signed prekey are
-- opaque text (the signed prekey is replaced by each upload). Devices need
-- 006 and 007 too; without all three every device request is answered
-- "Devices are not supported by this server." and nothing else changes.
CREATE TABLE IF NOT EXISTS devices (
  user_id                 BIGINT       NOT NULL,
  device_id               BIGINT       NOT NULL,
  name                    VARCHAR(64)  CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  identity_key            VARCHAR(256) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  secret_hash             CHAR(64)     CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  signed_prekey_id        BIGINT       NULL DEFAULT NULL,
  signed_prekey           VARCHAR(256) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  signed_prekey_signature VARCHAR(256) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  created_at              DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  last_seen               DATETIME(6)  NULL DEFAULT NULL,
  removed                 BOOLEAN      NOT NULL DEFAULT FALSE,
  PRIMARY KEY (user_id, device_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
