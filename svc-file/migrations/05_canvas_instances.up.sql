-- Step 5 up: items placed on a page, pictures only.

CREATE TABLE canvas_instances (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  page_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('picture')),
  source_hash TEXT NOT NULL REFERENCES blobs(hash),
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL CHECK (width > 0),
  height INTEGER NOT NULL CHECK (height > 0),
  z_index INTEGER NOT NULL DEFAULT 0,
  settings TEXT NOT NULL DEFAULT '{}',
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

CREATE INDEX canvas_instances_page_id_idx ON canvas_instances(page_id);
CREATE INDEX canvas_instances_source_hash_idx ON canvas_instances(source_hash);

CREATE TRIGGER canvas_instances_after_insert AFTER INSERT ON canvas_instances
BEGIN
  UPDATE blobs SET refcount = refcount + 1, deleted_at = NULL, updated_at = unixepoch()
    WHERE hash = NEW.source_hash;
END;

CREATE TRIGGER canvas_instances_after_delete AFTER DELETE ON canvas_instances
BEGIN
  UPDATE blobs
    SET refcount = refcount - 1,
        deleted_at = CASE WHEN refcount - 1 = 0 THEN unixepoch() ELSE deleted_at END,
        updated_at = unixepoch()
    WHERE hash = OLD.source_hash;
END;

CREATE TRIGGER canvas_instances_guard_source_immutable
AFTER UPDATE OF source_hash ON canvas_instances
WHEN NEW.source_hash IS NOT OLD.source_hash
BEGIN
  SELECT RAISE(ABORT, 'canvas_instances.source_hash is immutable');
END;
