-- The mirror of the service's answers: per-studio progress, the answers by
-- request path, and the photos those answers name.

CREATE TABLE sync_state (
  studio_id TEXT NOT NULL PRIMARY KEY,
  cursor INTEGER,
  last_ok_at TEXT,
  last_error TEXT,
  clock_offset_ms INTEGER,
  full_synced_at TEXT
) WITHOUT ROWID;

-- Stale marks live here so the feed cursor can move on at once and an
-- interrupted refresh resumes after a restart.
CREATE TABLE mirror_responses (
  studio_id TEXT NOT NULL,
  path TEXT NOT NULL,
  tier INTEGER NOT NULL DEFAULT 0,
  status INTEGER,
  body TEXT,
  fetched_at TEXT,
  stale INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (studio_id, path)
) WITHOUT ROWID;

CREATE INDEX mirror_responses_stale ON mirror_responses (studio_id, stale, tier);

CREATE TABLE mirror_media (
  studio_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('media', 'publication')),
  media_id TEXT NOT NULL,
  library_id TEXT NOT NULL,
  album_id TEXT NOT NULL,
  gallery_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  cache_key TEXT NOT NULL,
  size_bytes INTEGER,
  misses INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (studio_id, source, media_id)
) WITHOUT ROWID;

CREATE INDEX mirror_media_gallery ON mirror_media (studio_id, gallery_id);
CREATE INDEX mirror_media_key ON mirror_media (cache_key);
