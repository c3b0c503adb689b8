-- Step 12 up: nested groups of instances within a page.

CREATE TABLE groups (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  page_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  parent_group_id TEXT REFERENCES groups(id) ON DELETE CASCADE,
  settings TEXT NOT NULL DEFAULT '{}',
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE INDEX groups_page_id_idx ON groups(page_id);
CREATE INDEX groups_parent_group_id_idx ON groups(parent_group_id);

ALTER TABLE canvas_instances ADD COLUMN group_id TEXT REFERENCES groups(id) ON DELETE SET NULL;
CREATE INDEX canvas_instances_group_id_idx ON canvas_instances(group_id);
