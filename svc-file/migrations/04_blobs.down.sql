-- Step 4 down.

DROP INDEX blobs_gc_idx;
DROP TABLE blobs;
