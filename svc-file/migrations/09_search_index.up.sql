-- Step 9 up: the search index and its two full-text tables.

CREATE TABLE search_index (
  id INTEGER PRIMARY KEY,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  field TEXT NOT NULL,
  text TEXT NOT NULL
) STRICT;
CREATE INDEX search_index_source_idx ON search_index(source_kind, source_id);
CREATE INDEX search_index_scope_idx ON search_index(scope);
CREATE UNIQUE INDEX search_index_source_field_unique_idx
  ON search_index(source_kind, source_id, field);

-- Both full-text tables index search_index in place; the text itself stays there.
CREATE VIRTUAL TABLE search_index_fts USING fts5(
  source_kind UNINDEXED,
  scope UNINDEXED,
  field UNINDEXED,
  text,
  content = 'search_index',
  content_rowid = 'id',
  tokenize = "unicode61 remove_diacritics 2 tokenchars '_'",
  prefix = '2 3'
);
CREATE VIRTUAL TABLE search_index_trgm USING fts5(
  text,
  content = 'search_index',
  content_rowid = 'id',
  tokenize = 'trigram'
);

CREATE TRIGGER search_index_after_insert AFTER INSERT ON search_index
BEGIN
  INSERT INTO search_index_fts (rowid, source_kind, scope, field, text)
    VALUES (NEW.id, NEW.source_kind, NEW.scope, NEW.field, NEW.text);
  INSERT INTO search_index_trgm (rowid, text) VALUES (NEW.id, NEW.text);
END;

CREATE TRIGGER search_index_after_delete AFTER DELETE ON search_index
BEGIN
  INSERT INTO search_index_fts (search_index_fts, rowid, source_kind, scope, field, text)
    VALUES ('delete', OLD.id, OLD.source_kind, OLD.scope, OLD.field, OLD.text);
  INSERT INTO search_index_trgm (search_index_trgm, rowid, text)
    VALUES ('delete', OLD.id, OLD.text);
END;

CREATE TRIGGER search_index_after_update AFTER UPDATE ON search_index
BEGIN
  INSERT INTO search_index_fts (search_index_fts, rowid, source_kind, scope, field, text)
    VALUES ('delete', OLD.id, OLD.source_kind, OLD.scope, OLD.field, OLD.text);
  INSERT INTO search_index_trgm (search_index_trgm, rowid, text)
    VALUES ('delete', OLD.id, OLD.text);
  INSERT INTO search_index_fts (rowid, source_kind, scope, field, text)
    VALUES (NEW.id, NEW.source_kind, NEW.scope, NEW.field, NEW.text);
  INSERT INTO search_index_trgm (rowid, text) VALUES (NEW.id, NEW.text);
END;
