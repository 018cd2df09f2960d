-- Writes under things that exist only on this computer are held until the
-- user releases them; their patches are laid again over refreshed answers.

ALTER TABLE operations ADD COLUMN held INTEGER NOT NULL DEFAULT 0;
ALTER TABLE operations ADD COLUMN scope TEXT NOT NULL DEFAULT '';
ALTER TABLE operations ADD COLUMN patches TEXT;

CREATE INDEX operations_scope ON operations (studio_id, scope);
