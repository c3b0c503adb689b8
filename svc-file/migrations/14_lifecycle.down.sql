-- Step 14 down: the legacy canvases table comes back empty.

DROP INDEX canvas_instances_lifecycle_idx;
ALTER TABLE canvas_instances DROP COLUMN lifecycle_at;
ALTER TABLE canvas_instances DROP COLUMN lifecycle_note;
ALTER TABLE canvas_instances DROP COLUMN lifecycle_reason;
ALTER TABLE canvas_instances DROP COLUMN lifecycle;
ALTER TABLE nodes DROP COLUMN archived_at;
ALTER TABLE nodes DROP COLUMN archive_note;
ALTER TABLE nodes DROP COLUMN archive_reason;

CREATE TABLE canvases (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  page_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('rich_text')),
  z_index INTEGER NOT NULL DEFAULT 0,
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE INDEX canvases_page_id_idx ON canvases(page_id);
CREATE UNIQUE INDEX canvases_page_kind_unique_idx ON canvases(page_id, kind);
