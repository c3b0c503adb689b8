-- Step 10 down: fails while datasets of other source kinds exist.

DROP TABLE item_meta;
DROP TABLE tag_aliases;
DROP TABLE item_tags;
DROP TABLE tags;

CREATE TABLE datasets_v10_down (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  instance_id TEXT NOT NULL REFERENCES canvas_instances(id) ON DELETE CASCADE,
  shape TEXT NOT NULL DEFAULT 'table' CHECK (shape IN ('table', 'list')),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('csv', 'json', 'paste')),
  row_count INTEGER NOT NULL DEFAULT 0 CHECK (row_count >= 0),
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO datasets_v10_down (id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at)
  SELECT id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at FROM datasets;

CREATE TABLE dataset_columns_v10_down (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  dataset_id TEXT NOT NULL REFERENCES datasets_v10_down(id) ON DELETE CASCADE,
  col_key TEXT NOT NULL CHECK (length(col_key) > 0),
  name TEXT NOT NULL DEFAULT '',
  type_hint TEXT NOT NULL DEFAULT 'text' CHECK (type_hint IN ('text', 'number', 'date', 'boolean', 'unknown')),
  position INTEGER NOT NULL CHECK (position >= 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO dataset_columns_v10_down (id, dataset_id, col_key, name, type_hint, position, created_at, updated_at)
  SELECT id, dataset_id, col_key, name, type_hint, position, created_at, updated_at FROM dataset_columns;

CREATE TABLE dataset_rows_v10_down (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  dataset_id TEXT NOT NULL REFERENCES datasets_v10_down(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq >= 0),
  cells TEXT NOT NULL DEFAULT '{}' CHECK (CASE WHEN json_valid(cells) THEN json_type(cells) = 'object' ELSE 0 END),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO dataset_rows_v10_down (id, dataset_id, seq, cells, created_at, updated_at)
  SELECT id, dataset_id, seq, cells, created_at, updated_at FROM dataset_rows;

DROP TABLE dataset_rows;
DROP TABLE dataset_columns;
DROP TABLE datasets;

ALTER TABLE datasets_v10_down RENAME TO datasets;
ALTER TABLE dataset_columns_v10_down RENAME TO dataset_columns;
ALTER TABLE dataset_rows_v10_down RENAME TO dataset_rows;

CREATE UNIQUE INDEX datasets_instance_id_unique_idx ON datasets(instance_id);
CREATE UNIQUE INDEX dataset_columns_key_unique_idx ON dataset_columns(dataset_id, col_key);
CREATE INDEX dataset_columns_dataset_pos_idx ON dataset_columns(dataset_id, position);
CREATE INDEX dataset_rows_dataset_seq_idx ON dataset_rows(dataset_id, seq);
