-- Key-value rows (settings fields, the account, the active studio, alert
-- cursors), the media cache index, the operation journal with its conflict
-- history, and the upload queue.

CREATE TABLE settings (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;

-- Placeholder: nothing reads or writes this form; it is replaced by its final
-- form later, and that step drops it unguarded, so it must exist.
CREATE TABLE sync_folders (
  id INTEGER PRIMARY KEY,
  studio_id TEXT NOT NULL,
  gallery_id TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);

CREATE TABLE cache_entries (
  tier TEXT NOT NULL CHECK (tier IN ('thumbs', 'previews', 'originals')),
  key TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  last_used_at TEXT NOT NULL,
  PRIMARY KEY (tier, key)
) WITHOUT ROWID;

-- Eviction takes the least recently used file of a tier first.
CREATE INDEX cache_entries_lru ON cache_entries (tier, last_used_at);

CREATE TABLE operations (
  seq INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  studio_id TEXT NOT NULL,
  operation_key TEXT NOT NULL UNIQUE,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  body TEXT,
  touched_fields TEXT,
  edited_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sending', 'done', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);

CREATE INDEX operations_pending ON operations (state, seq);

CREATE TABLE field_history (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  field TEXT NOT NULL,
  lost_value TEXT,
  lost_side TEXT NOT NULL CHECK (lost_side IN ('local', 'server')),
  resolved_at TEXT NOT NULL
);

CREATE INDEX field_history_entity ON field_history (entity, entity_id);

-- Queue ids name thumbnail files on disk, so they are never reused.
CREATE TABLE upload_queue (
  id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  studio_id TEXT NOT NULL,
  gallery_id TEXT NOT NULL,
  path TEXT NOT NULL,
  operation_key TEXT NOT NULL UNIQUE,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT,
  sent_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'hashing', 'uploading', 'done', 'failed', 'paused')),
  last_error TEXT,
  created_at TEXT NOT NULL
);

CREATE INDEX upload_queue_state ON upload_queue (state, id);
