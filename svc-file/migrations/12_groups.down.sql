-- Step 12 down.

DROP INDEX canvas_instances_group_id_idx;
ALTER TABLE canvas_instances DROP COLUMN group_id;
DROP INDEX groups_parent_group_id_idx;
DROP INDEX groups_page_id_idx;
DROP TABLE groups;
