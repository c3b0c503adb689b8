-- Step 15 up: updates that leave updated_at alone set it to now.

CREATE TRIGGER nodes_touch_updated_at AFTER UPDATE ON nodes
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE nodes SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER blobs_touch_updated_at AFTER UPDATE ON blobs
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE blobs SET updated_at = unixepoch() WHERE hash = NEW.hash;
END;

CREATE TRIGGER canvas_instances_touch_updated_at AFTER UPDATE ON canvas_instances
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE canvas_instances SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER groups_touch_updated_at AFTER UPDATE ON groups
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE groups SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER rich_text_instances_touch_updated_at AFTER UPDATE ON rich_text_instances
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE rich_text_instances SET updated_at = unixepoch() WHERE instance_id = NEW.instance_id;
END;

CREATE TRIGGER sketch_instances_touch_updated_at AFTER UPDATE ON sketch_instances
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE sketch_instances SET updated_at = unixepoch() WHERE instance_id = NEW.instance_id;
END;

CREATE TRIGGER calendar_events_touch_updated_at AFTER UPDATE ON calendar_events
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE calendar_events SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER datasets_touch_updated_at AFTER UPDATE ON datasets
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE datasets SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER dataset_columns_touch_updated_at AFTER UPDATE ON dataset_columns
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE dataset_columns SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER dataset_rows_touch_updated_at AFTER UPDATE ON dataset_rows
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE dataset_rows SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER tags_touch_updated_at AFTER UPDATE ON tags
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE tags SET updated_at = unixepoch() WHERE id = NEW.id;
END;

CREATE TRIGGER item_meta_touch_updated_at AFTER UPDATE ON item_meta
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE item_meta SET updated_at = unixepoch() WHERE id = NEW.id;
END;
