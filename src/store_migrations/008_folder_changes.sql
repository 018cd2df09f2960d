-- The user's request to publish a file's removal or replacement.

ALTER TABLE folder_files ADD COLUMN remove_requested INTEGER NOT NULL DEFAULT 0;
