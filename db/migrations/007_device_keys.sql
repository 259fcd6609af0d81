-- The one-time prekeys of each device, opaque text, each handed out once,
-- ever: a claimed one keeps its row (claimed), so that its key_id is never
-- taken again. Needed by devices (005).
CREATE TABLE IF NOT EXISTS device_prekeys (
  user_id    BIGINT       NOT NULL,
  device_id  BIGINT       NOT NULL,
  key_id     BIGINT       NOT NULL,
  public_key VARCHAR(256) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  claimed    BOOLEAN      NOT NULL DEFAULT FALSE,
  PRIMARY KEY (user_id, device_id, key_id),
  KEY device_prekeys_unclaimed (user_id, device_id, claimed, key_id)
) ENGINE=InnoDB;
