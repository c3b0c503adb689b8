-- Step 18 up: a stable order among instances that share a page and a z_index.
-- Within such a group the place follows the kind (rich text first), then created_at, then
-- id. The fill is the migration's own bookkeeping, not an edit of the instances, so the
-- touch trigger is set aside while it runs and updated_at keeps its value.

ALTER TABLE canvas_instances ADD COLUMN z_minor INTEGER NOT NULL DEFAULT 0 CHECK (z_minor >= 0);

DROP TRIGGER canvas_instances_touch_updated_at;

-- The places come from one pass over the table (the window sorts it itself; going through
-- the page_id index would fetch every row at random), and rows are rewritten in rowid order,
-- so that each table page is written once.
WITH ranked AS (
  SELECT rid, place FROM (
    SELECT rowid AS rid,
           ROW_NUMBER() OVER (
             PARTITION BY page_id, z_index
             ORDER BY CASE kind
                        WHEN 'rich_text' THEN 0
                        WHEN 'sketch' THEN 1
                        WHEN 'picture' THEN 2
                        WHEN 'calendar' THEN 3
                        WHEN 'database' THEN 4
                        WHEN 'spreadsheet' THEN 5
                        ELSE 6
                      END,
                      created_at,
                      id) - 1 AS place
      FROM canvas_instances NOT INDEXED)
   WHERE place > 0
   ORDER BY rid)
UPDATE canvas_instances SET z_minor = ranked.place
  FROM ranked
 WHERE canvas_instances.rowid = ranked.rid;

CREATE TRIGGER canvas_instances_touch_updated_at AFTER UPDATE ON canvas_instances
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE canvas_instances SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE INDEX canvas_instances_layer_idx ON canvas_instances(page_id, z_index, z_minor);
