-- Step 5 down.

DROP TRIGGER canvas_instances_guard_source_immutable;
DROP TRIGGER canvas_instances_after_delete;
DROP TRIGGER canvas_instances_after_insert;
DROP INDEX canvas_instances_source_hash_idx;
DROP INDEX canvas_instances_page_id_idx;
DROP TABLE canvas_instances;
