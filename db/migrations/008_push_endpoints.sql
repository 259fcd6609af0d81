-- Where a device is woken when it is not connected: at most one push
-- endpoint a device, replaced by each registration and deleted with the
-- device. A Web Push subscription keeps its endpoint URL and the
-- subscription's keys (base64url text); a gateway registration keeps its
-- token alone. Needs the devices tables (005); without this table push
-- cannot be configured.
CREATE TABLE IF NOT EXISTS push_endpoints (
  user_id    BIGINT        NOT NULL,
  device_id  BIGINT        NOT NULL,
  kind       ENUM('webpush', 'gateway') NOT NULL,
  endpoint   VARCHAR(2048) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  p256dh     VARCHAR(128)  CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  auth       VARCHAR(32)   CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  token      VARCHAR(4096) CHARACTER SET ascii COLLATE ascii_bin NULL DEFAULT NULL,
  created_at DATETIME(6)   NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (user_id, device_id)
) ENGINE=InnoDB;
