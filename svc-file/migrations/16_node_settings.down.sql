-- Step 16 down.

ALTER TABLE nodes DROP COLUMN settings;
