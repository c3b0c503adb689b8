-- Step 3 up: the legacy per-page canvases (retired again by step 14).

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
