-- A client's catch-up (sync) reads a user's incoming messages by id; a
-- conversation view reads by sender. Without these keys every sync scans the
-- whole table.
ALTER TABLE messages
  ADD KEY IF NOT EXISTS messages_receiver (receiver_id, id),
  ADD KEY IF NOT EXISTS messages_sender (sender_id, id);
