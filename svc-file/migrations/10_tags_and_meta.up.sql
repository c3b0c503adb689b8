-- Step 10 up: tags, aliases and item metadata; any dataset source kind.

CREATE TABLE tags (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 255 AND instr(CAST(name AS BLOB), x'00') = 0 AND instr(name, char(10)) = 0 AND instr(name, char(13)) = 0),
  name_folded TEXT NOT NULL CHECK (length(name_folded) > 0),
  color TEXT,
  description TEXT,
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE UNIQUE INDEX tags_name_folded_unique_idx ON tags(name_folded);

CREATE TABLE item_tags (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  source_kind TEXT NOT NULL CHECK (length(source_kind) > 0),
  source_id TEXT NOT NULL CHECK (length(source_id) > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0)
) STRICT;
CREATE UNIQUE INDEX item_tags_tag_source_unique_idx ON item_tags(tag_id, source_kind, source_id);
CREATE INDEX item_tags_source_idx ON item_tags(source_kind, source_id);

CREATE TABLE tag_aliases (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  alias_name TEXT NOT NULL CHECK (length(alias_name) BETWEEN 1 AND 255 AND instr(CAST(alias_name AS BLOB), x'00') = 0 AND instr(alias_name, char(10)) = 0 AND instr(alias_name, char(13)) = 0),
  alias_folded TEXT NOT NULL CHECK (length(alias_folded) > 0),
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL CHECK (created_at > 0)
) STRICT;
CREATE UNIQUE INDEX tag_aliases_folded_unique_idx ON tag_aliases(alias_folded);
CREATE INDEX tag_aliases_tag_id_idx ON tag_aliases(tag_id);

CREATE TABLE item_meta (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  source_kind TEXT NOT NULL CHECK (length(source_kind) > 0),
  source_id TEXT NOT NULL CHECK (length(source_id) > 0),
  key TEXT NOT NULL CHECK (length(key) BETWEEN 1 AND 255),
  value_text TEXT,
  value_folded TEXT,
  value_num REAL,
  value_num2 REAL,
  source TEXT NOT NULL DEFAULT 'user' CHECK (length(source) > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE INDEX item_meta_source_idx ON item_meta(source_kind, source_id);
CREATE INDEX item_meta_key_num_idx ON item_meta(key, value_num);
CREATE INDEX item_meta_key_folded_idx ON item_meta(key, value_folded);

CREATE TABLE datasets_v10_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  instance_id TEXT NOT NULL REFERENCES canvas_instances(id) ON DELETE CASCADE,
  shape TEXT NOT NULL DEFAULT 'table' CHECK (shape IN ('table', 'list')),
  source_kind TEXT NOT NULL,
  row_count INTEGER NOT NULL DEFAULT 0 CHECK (row_count >= 0),
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO datasets_v10_new (id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at)
  SELECT id, instance_id, shape, source_kind, row_count, schema_version, created_at, updated_at FROM datasets;

CREATE TABLE dataset_columns_v10_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  dataset_id TEXT NOT NULL REFERENCES datasets_v10_new(id) ON DELETE CASCADE,
  col_key TEXT NOT NULL CHECK (length(col_key) > 0),
  name TEXT NOT NULL DEFAULT '',
  type_hint TEXT NOT NULL DEFAULT 'text' CHECK (type_hint IN ('text', 'number', 'date', 'boolean', 'unknown')),
  position INTEGER NOT NULL CHECK (position >= 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO dataset_columns_v10_new (id, dataset_id, col_key, name, type_hint, position, created_at, updated_at)
  SELECT id, dataset_id, col_key, name, type_hint, position, created_at, updated_at FROM dataset_columns;

CREATE TABLE dataset_rows_v10_new (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  dataset_id TEXT NOT NULL REFERENCES datasets_v10_new(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (seq >= 0),
  cells TEXT NOT NULL DEFAULT '{}' CHECK (CASE WHEN json_valid(cells) THEN json_type(cells) = 'object' ELSE 0 END),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

INSERT INTO dataset_rows_v10_new (id, dataset_id, seq, cells, created_at, updated_at)
  SELECT id, dataset_id, seq, cells, created_at, updated_at FROM dataset_rows;

DROP TABLE dataset_rows;
DROP TABLE dataset_columns;
DROP TABLE datasets;

ALTER TABLE datasets_v10_new RENAME TO datasets;
ALTER TABLE dataset_columns_v10_new RENAME TO dataset_columns;
ALTER TABLE dataset_rows_v10_new RENAME TO dataset_rows;

CREATE UNIQUE INDEX datasets_instance_id_unique_idx ON datasets(instance_id);
CREATE UNIQUE INDEX dataset_columns_key_unique_idx ON dataset_columns(dataset_id, col_key);
CREATE INDEX dataset_columns_dataset_pos_idx ON dataset_columns(dataset_id, position);
CREATE INDEX dataset_rows_dataset_seq_idx ON dataset_rows(dataset_id, seq);
