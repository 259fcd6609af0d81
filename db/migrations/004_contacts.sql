-- Each user's contacts: (user_id, contact_id) says that user_id added
-- contact_id. Presence scoped to contacts (PRESENCE_SCOPE=contacts) needs it
-- and goes only to mutual contacts.
CREATE TABLE IF NOT EXISTS contacts (
  user_id    BIGINT NOT NULL,
  contact_id BIGINT NOT NULL,
  PRIMARY KEY (user_id, contact_id),
  KEY contacts_reverse (contact_id, user_id)
) ENGINE=InnoDB;
