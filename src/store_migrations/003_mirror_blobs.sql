-- Small non-gallery images the studio pages show (logos, avatars,
-- watermarks), kept so those screens work offline.

CREATE TABLE mirror_blobs (
  studio_id TEXT NOT NULL,
  path TEXT NOT NULL,
  content_type TEXT NOT NULL,
  bytes BLOB NOT NULL,
  fetched_at TEXT NOT NULL,
  PRIMARY KEY (studio_id, path)
) WITHOUT ROWID;
