-- Step 16 up: per-node settings.

ALTER TABLE nodes ADD COLUMN settings TEXT;
