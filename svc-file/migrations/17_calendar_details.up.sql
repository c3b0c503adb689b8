-- Step 17 up: fuller calendar events and their attendees.

ALTER TABLE calendar_events ADD COLUMN source_ordinal INTEGER;
ALTER TABLE calendar_events ADD COLUMN url TEXT;
ALTER TABLE calendar_events ADD COLUMN organizer_value TEXT;
ALTER TABLE calendar_events ADD COLUMN organizer_cn TEXT;
ALTER TABLE calendar_events ADD COLUMN status TEXT;
ALTER TABLE calendar_events ADD COLUMN categories TEXT;
ALTER TABLE calendar_events ADD COLUMN rrule_text TEXT;
ALTER TABLE calendar_events ADD COLUMN attachments TEXT;
ALTER TABLE calendar_events ADD COLUMN dtstamp_utc INTEGER;
ALTER TABLE calendar_events ADD COLUMN last_modified_utc INTEGER;
ALTER TABLE calendar_events ADD COLUMN sequence_no INTEGER;

CREATE TABLE calendar_event_attendees (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) = 36),
  event_id TEXT NOT NULL REFERENCES calendar_events(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  value TEXT NOT NULL DEFAULT '',
  cn TEXT,
  role TEXT,
  partstat TEXT,
  rsvp INTEGER NOT NULL DEFAULT 0 CHECK (rsvp IN (0, 1)),
  created_at INTEGER NOT NULL CHECK (created_at > 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE INDEX calendar_event_attendees_event_id_idx
  ON calendar_event_attendees(event_id, ordinal);

CREATE TRIGGER calendar_event_attendees_touch_updated_at AFTER UPDATE ON calendar_event_attendees
WHEN NEW.updated_at = OLD.updated_at AND NEW.updated_at <> unixepoch()
BEGIN
  UPDATE calendar_event_attendees SET updated_at = unixepoch() WHERE id = NEW.id;
END;
