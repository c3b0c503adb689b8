-- Step 18 down.

DROP INDEX canvas_instances_layer_idx;
ALTER TABLE canvas_instances DROP COLUMN z_minor;
