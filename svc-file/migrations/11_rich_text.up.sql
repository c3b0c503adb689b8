-- Step 11 up: rich text instances and their content.

CREATE TABLE canvas_instances_v11_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  page_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('picture', 'calendar', 'database', 'spreadsheet', 'rich_text')),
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

INSERT INTO canvas_instances_v11_new (id, page_id, kind, source_hash, x, y, width, height, z_index, settings, schema_version, created_at, updated_at)
  SELECT id, page_id, kind, source_hash, x, y, width, height, z_index, settings, schema_version, created_at, updated_at FROM canvas_instances;

CREATE TABLE calendar_events_v11_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  instance_id TEXT NOT NULL REFERENCES canvas_instances_v11_new(id) ON DELETE CASCADE,
  uid TEXT,
  summary TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  start_utc INTEGER NOT NULL,
  end_utc INTEGER NOT NULL CHECK (end_utc >= start_utc),
  all_day INTEGER NOT NULL DEFAULT 0 CHECK (all_day IN (0, 1)),
  tzid TEXT,
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO calendar_events_v11_new (id, instance_id, uid, summary, location, description, start_utc, end_utc, all_day, tzid, created_at, updated_at)
  SELECT id, instance_id, uid, summary, location, description, start_utc, end_utc, all_day, tzid, created_at, updated_at FROM calendar_events;

CREATE TABLE datasets_v11_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  instance_id TEXT NOT NULL REFERENCES canvas_instances_v11_new(id) ON DELETE CASCADE,
  shape TEXT NOT NULL DEFAULT 'table' CHECK (shape IN ('table', 'list')),
  source_kind TEXT NOT NULL,
  row_count INTEGER NOT NULL DEFAULT 0 CHECK (row_count >= 0),
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO datasets_v11_new (id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at)
  SELECT id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at FROM datasets;

CREATE TABLE dataset_columns_v11_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  dataset_id TEXT NOT NULL REFERENCES datasets_v11_new(id) ON DELETE CASCADE,
  col_key TEXT NOT NULL CHECK (length(col_key) > 0),
  name TEXT NOT NULL DEFAULT '',
  type_hint TEXT NOT NULL DEFAULT 'text' CHECK (type_hint IN ('text', 'number', 'date', 'boolean', 'unknown')),
  position INTEGER NOT NULL CHECK (position >= 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO dataset_columns_v11_new (id, dataset_id, col_key, name, type_hint, position, created_at, updated_at)
  SELECT id, dataset_id, col_key, name, type_hint, position, created_at, updated_at FROM dataset_columns;

CREATE TABLE dataset_rows_v11_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  dataset_id TEXT NOT NULL REFERENCES datasets_v11_new(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq >= 0),
  cells TEXT NOT NULL DEFAULT '{}' CHECK (CASE WHEN json_valid(cells) THEN json_type(cells) = 'object' ELSE 0 END),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO dataset_rows_v11_new (id, dataset_id, seq, cells, created_at, updated_at)
  SELECT id, dataset_id, seq, cells, created_at, updated_at FROM dataset_rows;

DROP TABLE dataset_rows;
DROP TABLE dataset_columns;
DROP TABLE datasets;
DROP TABLE calendar_events;
DROP TABLE canvas_instances;

ALTER TABLE canvas_instances_v11_new RENAME TO canvas_instances;
ALTER TABLE calendar_events_v11_new RENAME TO calendar_events;
ALTER TABLE datasets_v11_new RENAME TO datasets;
ALTER TABLE dataset_columns_v11_new RENAME TO dataset_columns;
ALTER TABLE dataset_rows_v11_new RENAME TO dataset_rows;

CREATE INDEX canvas_instances_page_id_idx ON canvas_instances(page_id);
CREATE INDEX canvas_instances_source_hash_idx ON canvas_instances(source_hash);
CREATE INDEX calendar_events_instance_id_idx ON calendar_events(instance_id);
CREATE INDEX calendar_events_range_idx ON calendar_events(instance_id, start_utc, end_utc);
CREATE UNIQUE INDEX datasets_instance_id_unique_idx ON datasets(instance_id);
CREATE UNIQUE INDEX dataset_columns_key_unique_idx ON dataset_columns(dataset_id, col_key);
CREATE INDEX dataset_columns_dataset_pos_idx ON dataset_columns(dataset_id, position);
CREATE INDEX dataset_rows_dataset_seq_idx ON dataset_rows(dataset_id, seq);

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

CREATE TABLE rich_text_instances (
  instance_id TEXT NOT NULL PRIMARY KEY REFERENCES canvas_instances(id) ON DELETE CASCADE,
  data TEXT NOT NULL,
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
