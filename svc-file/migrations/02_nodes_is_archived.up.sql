-- Step 2 up: archived flag on nodes.

ALTER TABLE nodes ADD COLUMN is_archived INTEGER NOT NULL DEFAULT 0 CHECK (is_archived IN (0, 1));
