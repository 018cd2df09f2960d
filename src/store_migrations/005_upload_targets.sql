-- Each queue row becomes complete in itself. Rows queued earlier take the
-- defaults.

ALTER TABLE upload_queue ADD COLUMN library_id TEXT NOT NULL DEFAULT '';
ALTER TABLE upload_queue ADD COLUMN album_id TEXT NOT NULL DEFAULT '';
ALTER TABLE upload_queue ADD COLUMN media_id TEXT NOT NULL DEFAULT '';
ALTER TABLE upload_queue ADD COLUMN file_name TEXT NOT NULL DEFAULT '';
ALTER TABLE upload_queue ADD COLUMN content_type TEXT NOT NULL DEFAULT '';
ALTER TABLE upload_queue ADD COLUMN mtime_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE upload_queue ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE upload_queue ADD COLUMN next_attempt_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE upload_queue ADD COLUMN thumb INTEGER NOT NULL DEFAULT 0;
ALTER TABLE upload_queue ADD COLUMN created_remote INTEGER NOT NULL DEFAULT 0;

CREATE INDEX upload_queue_gallery ON upload_queue (studio_id, gallery_id, id);
