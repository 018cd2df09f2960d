-- What a queued write needs for a per-field merge and for refreshing the
-- answers it touched after a lasting refusal.

ALTER TABLE operations ADD COLUMN meta TEXT;

CREATE INDEX operations_studio_pending ON operations (studio_id, state, seq);
