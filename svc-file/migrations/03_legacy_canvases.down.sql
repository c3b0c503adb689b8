-- Step 3 down.

DROP INDEX canvases_page_kind_unique_idx;
DROP INDEX canvases_page_id_idx;
DROP TABLE canvases;
