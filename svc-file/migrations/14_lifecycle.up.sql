-- Step 14 up: retire the legacy canvases; instance lifecycle and node archive details.
-- The counts of what is retired are kept in a temporary table for the step's hook, which
-- logs and drops it.

DROP TABLE IF EXISTS temp.v14_legacy_census;
CREATE TEMP TABLE v14_legacy_census AS SELECT
  (SELECT count(*) FROM canvases) AS canvas_rows,
  (SELECT count(*) FROM search_index
     WHERE source_kind = 'canvas' AND source_id IN (SELECT id FROM canvases)) AS index_rows,
  (SELECT count(*) FROM item_tags
     WHERE source_kind = 'canvas' AND source_id IN (SELECT id FROM canvases)) AS tag_rows,
  (SELECT count(*) FROM item_meta
     WHERE source_kind = 'canvas' AND source_id IN (SELECT id FROM canvases)) AS meta_rows;

DELETE FROM search_index
  WHERE source_kind = 'tag' AND source_id IN (SELECT 'canvas:' || id FROM canvases);

-- Metadata rows are keyed "canvas:<id>#<key>": everything from "canvas:<id>#" up to, not
-- including, "canvas:<id>$" ('$' follows '#') shares that prefix. CROSS JOIN keeps the
-- canvases outside, so that each prefix is one range of the search_index index.
DELETE FROM search_index WHERE id IN (
  SELECT s.id FROM canvases AS c CROSS JOIN search_index AS s
    ON s.source_kind = 'meta'
   AND s.source_id >= 'canvas:' || c.id || '#'
   AND s.source_id < 'canvas:' || c.id || '$');

DELETE FROM item_meta
  WHERE source_kind = 'canvas' AND source_id IN (SELECT id FROM canvases);
DELETE FROM item_tags
  WHERE source_kind = 'canvas' AND source_id IN (SELECT id FROM canvases);
DELETE FROM search_index
  WHERE source_kind = 'canvas' AND source_id IN (SELECT id FROM canvases);

DROP INDEX canvases_page_kind_unique_idx;
DROP INDEX canvases_page_id_idx;
DROP TABLE canvases;

ALTER TABLE canvas_instances ADD COLUMN lifecycle TEXT NOT NULL DEFAULT 'active';
ALTER TABLE canvas_instances ADD COLUMN lifecycle_reason TEXT;
ALTER TABLE canvas_instances ADD COLUMN lifecycle_note TEXT;
ALTER TABLE canvas_instances ADD COLUMN lifecycle_at INTEGER;
CREATE INDEX canvas_instances_lifecycle_idx ON canvas_instances(lifecycle);

ALTER TABLE nodes ADD COLUMN archive_reason TEXT;
ALTER TABLE nodes ADD COLUMN archive_note TEXT;
ALTER TABLE nodes ADD COLUMN archived_at INTEGER;
