-- Step 2 down.

ALTER TABLE nodes DROP COLUMN is_archived;
