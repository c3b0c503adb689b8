-- Step 9 down.

DROP TRIGGER search_index_after_update;
DROP TRIGGER search_index_after_delete;
DROP TRIGGER search_index_after_insert;
DROP TABLE search_index_trgm;
DROP TABLE search_index_fts;
DROP INDEX search_index_source_field_unique_idx;
DROP INDEX search_index_scope_idx;
DROP INDEX search_index_source_idx;
DROP TABLE search_index;
