-- Pinned folders in their real form, and what is known of each file in them.
-- The placeholder table held nothing, so a plain drop loses nothing.

DROP TABLE sync_folders;

CREATE TABLE sync_folders (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  studio_id TEXT NOT NULL,
  library_id TEXT NOT NULL,
  album_id TEXT NOT NULL,
  gallery_id TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  recursive INTEGER NOT NULL DEFAULT 0,
  paused INTEGER NOT NULL DEFAULT 0,
  adopted INTEGER NOT NULL DEFAULT 0,
  problem TEXT,
  scanned_at TEXT,
  created_at TEXT NOT NULL
);

CREATE INDEX sync_folders_gallery ON sync_folders (studio_id, gallery_id);

-- Unpinning a folder takes its file rows with it. upload_id links to the
-- queue by value only: the queue's rows come and go on their own.
CREATE TABLE folder_files (
  folder_id INTEGER NOT NULL REFERENCES sync_folders (id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  mtime_ms INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('seen', 'queued', 'sent', 'changed', 'gone', 'skipped', 'refused')),
  upload_id INTEGER,
  media_id TEXT,
  sha256 TEXT,
  reason TEXT,
  PRIMARY KEY (folder_id, rel_path)
) WITHOUT ROWID;

CREATE INDEX folder_files_upload ON folder_files (upload_id);
