-- Step 15 down.

DROP TRIGGER item_meta_touch_updated_at;
DROP TRIGGER tags_touch_updated_at;
DROP TRIGGER dataset_rows_touch_updated_at;
DROP TRIGGER dataset_columns_touch_updated_at;
DROP TRIGGER datasets_touch_updated_at;
DROP TRIGGER calendar_events_touch_updated_at;
DROP TRIGGER sketch_instances_touch_updated_at;
DROP TRIGGER rich_text_instances_touch_updated_at;
DROP TRIGGER groups_touch_updated_at;
DROP TRIGGER canvas_instances_touch_updated_at;
DROP TRIGGER blobs_touch_updated_at;
DROP TRIGGER nodes_touch_updated_at;
