-- Step 1 up: the page hierarchy.

CREATE TABLE nodes (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  kind TEXT NOT NULL CHECK (kind IN ('notebook', 'group', 'page')),
  parent_id TEXT REFERENCES nodes(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 255 AND instr(CAST(name AS BLOB), x'00') = 0 AND instr(name, char(10)) = 0 AND instr(name, char(13)) = 0),
  position TEXT NOT NULL CHECK (length(position) BETWEEN 1 AND 256),
  child_count INTEGER NOT NULL DEFAULT 0 CHECK (child_count >= 0),
  is_template INTEGER NOT NULL DEFAULT 0 CHECK (is_template IN (0, 1)),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;

-- Unique indexes treat NULL parents as distinct, so two roots may share a position.
CREATE UNIQUE INDEX nodes_parent_position_unique_idx ON nodes(parent_id, position);
CREATE INDEX nodes_kind_idx ON nodes(kind);

CREATE TRIGGER nodes_parent_kind_check_insert BEFORE INSERT ON nodes
BEGIN
  SELECT CASE
    WHEN NEW.kind = 'notebook' AND NEW.parent_id IS NOT NULL
      THEN RAISE(ABORT, 'parent_kind_violation: notebook must be root')
    WHEN NEW.kind = 'group' AND NEW.parent_id IS NULL
      THEN RAISE(ABORT, 'parent_kind_violation: group requires parent')
    WHEN NEW.kind = 'page' AND NEW.parent_id IS NULL
      THEN RAISE(ABORT, 'parent_kind_violation: page requires parent')
    WHEN (SELECT kind FROM nodes WHERE id = NEW.parent_id) = 'page'
      THEN RAISE(ABORT, 'parent_kind_violation: page is a leaf')
  END;
END;

CREATE TRIGGER nodes_parent_kind_check_update BEFORE UPDATE OF parent_id, kind ON nodes
BEGIN
  SELECT CASE
    WHEN NEW.kind = 'notebook' AND NEW.parent_id IS NOT NULL
      THEN RAISE(ABORT, 'parent_kind_violation: notebook must be root')
    WHEN NEW.kind <> 'notebook' AND NEW.parent_id IS NULL
      THEN RAISE(ABORT, 'parent_kind_violation: non-notebook requires parent')
    WHEN (SELECT kind FROM nodes WHERE id = NEW.parent_id) = 'page'
      THEN RAISE(ABORT, 'parent_kind_violation: page is a leaf')
  END;
END;

CREATE TRIGGER nodes_child_count_insert AFTER INSERT ON nodes
WHEN NEW.parent_id IS NOT NULL
BEGIN
  UPDATE nodes SET child_count = child_count + 1, updated_at = NEW.created_at
    WHERE id = NEW.parent_id;
END;

CREATE TRIGGER nodes_child_count_delete AFTER DELETE ON nodes
WHEN OLD.parent_id IS NOT NULL
BEGIN
  UPDATE nodes SET child_count = child_count - 1, updated_at = unixepoch()
    WHERE id = OLD.parent_id;
END;

CREATE TRIGGER nodes_child_count_update_parent AFTER UPDATE OF parent_id ON nodes
WHEN NEW.parent_id IS NOT OLD.parent_id
BEGIN
  UPDATE nodes SET child_count = child_count - 1, updated_at = unixepoch()
    WHERE id = OLD.parent_id;
  UPDATE nodes SET child_count = child_count + 1, updated_at = unixepoch()
    WHERE id = NEW.parent_id;
END;
