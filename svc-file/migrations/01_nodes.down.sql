-- Step 1 down.

DROP TRIGGER nodes_child_count_update_parent;
DROP TRIGGER nodes_child_count_delete;
DROP TRIGGER nodes_child_count_insert;
DROP TRIGGER nodes_parent_kind_check_update;
DROP TRIGGER nodes_parent_kind_check_insert;
DROP INDEX nodes_kind_idx;
DROP INDEX nodes_parent_position_unique_idx;
DROP TABLE nodes;
