// Whether a notebook database's schema is this host's own. A database file is outside input
// (a client may have uploaded it): a view standing where a table belongs, or a trigger or
// view the host never made, would run code of the file's author inside every request. The
// reference is the schema the migrations build in an empty database, made once per process.
// Tables, indexes, triggers and views are compared by kind, name and owning table, tables
// also by their columns (name, declared type, not-null, primary key), virtual tables by
// their module; SQL texts are not compared, since renames rewrite them.
// Errors: NotebookFormatInvalid "damaged_schema: ..." naming what differs; Sqlite when the
// schema cannot be read. Nothing is written either way.
#pragma once

#include "svc-file/src/errors.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

enum class SchemaMatch {
  Exact,     // the current version: exactly the host's objects
  Superset,  // one version newer, opened read-only: the host's objects, and perhaps more
};

Result<void, ServiceError> check_notebook_schema(Database& db, SchemaMatch match);

}  // namespace orrelwick::svc_file
