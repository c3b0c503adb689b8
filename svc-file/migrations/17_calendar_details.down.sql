-- Step 17 down.

DROP TRIGGER calendar_event_attendees_touch_updated_at;
DROP INDEX calendar_event_attendees_event_id_idx;
DROP TABLE calendar_event_attendees;
ALTER TABLE calendar_events DROP COLUMN sequence_no;
ALTER TABLE calendar_events DROP COLUMN last_modified_utc;
ALTER TABLE calendar_events DROP COLUMN dtstamp_utc;
ALTER TABLE calendar_events DROP COLUMN attachments;
ALTER TABLE calendar_events DROP COLUMN rrule_text;
ALTER TABLE calendar_events DROP COLUMN categories;
ALTER TABLE calendar_events DROP COLUMN status;
ALTER TABLE calendar_events DROP COLUMN organizer_cn;
ALTER TABLE calendar_events DROP COLUMN organizer_value;
ALTER TABLE calendar_events DROP COLUMN url;
ALTER TABLE calendar_events DROP COLUMN source_ordinal;
