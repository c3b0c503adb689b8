/*
 * Reads and inserts rows of the `nodes` table, a tree linked by `parent_id` in which siblings are
 * ordered by a text position. Reads come in two forms: one works on a `Database`, the other locks
 * a `NotebookConnection` and passes its database to the first. `insert_node` takes that lock once
 * and keeps it through the archive check, the choice of position, the insert and the read-back, so
 * inside it only the `Database` forms are called. A position that collides with an existing one is
 * chosen again for a limited number of attempts. Audit events are emitted only after the lock has
 * been released.
 */
#include "svc-file/src/hierarchy.h"

#include <fmt/format.h>

#include "svc-file/src/positions.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/text.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::svc_file {

namespace {

// `node_from_row` reads columns by number, so this column list and the two below must stay
// identical and in the same order. A column added in one place has to be added in all three and in
// the mapper.
constexpr std::string_view kReadNodeSql =
    "SELECT id, kind, parent_id, name, position, child_count, is_template, created_at, "
    "updated_at, is_archived, settings FROM nodes WHERE id = ?1";
constexpr std::string_view kChildrenSql =
    "SELECT id, kind, parent_id, name, position, child_count, is_template, created_at, "
    "updated_at, is_archived, settings FROM nodes WHERE parent_id = ?1 ORDER BY position ASC";
// Roots need a statement of their own, because in SQL `parent_id = NULL` is never true, even for a
// row whose parent is null. It takes no parameter.
constexpr std::string_view kRootsSql =
    "SELECT id, kind, parent_id, name, position, child_count, is_template, created_at, "
    "updated_at, is_archived, settings FROM nodes WHERE parent_id IS NULL ORDER BY position ASC";
constexpr std::string_view kReadKindSql = "SELECT kind FROM nodes WHERE id = ?1";

// The parent and at most 64 of its ancestors; depth 0 is the parent itself.
constexpr std::string_view kArchivedAncestrySql =
    "WITH RECURSIVE ancestry(id, parent_id, is_archived, depth) AS ("
    " SELECT id, parent_id, is_archived, 0 FROM nodes WHERE id = ?1"
    " UNION ALL"
    " SELECT n.id, n.parent_id, n.is_archived, a.depth + 1 FROM nodes AS n"
    " JOIN ancestry AS a ON n.id = a.parent_id WHERE a.depth < 64)"
    " SELECT EXISTS (SELECT 1 FROM ancestry WHERE is_archived = 1)";

// Sibling queries, each in a form for a parent and one for the roots.
struct SiblingSql {
  // Used when there is a parent id; `root` is used when there is none and has no parent parameter.
  std::string_view child;
  std::string_view root;
};
constexpr SiblingSql kHighestSql{
    "SELECT position FROM nodes WHERE parent_id = ?1 ORDER BY position DESC LIMIT 1",
    "SELECT position FROM nodes WHERE parent_id IS NULL ORDER BY position DESC LIMIT 1"};
constexpr SiblingSql kLowestSql{
    "SELECT position FROM nodes WHERE parent_id = ?1 ORDER BY position ASC LIMIT 1",
    "SELECT position FROM nodes WHERE parent_id IS NULL ORDER BY position ASC LIMIT 1"};
// Finds a sibling's position only if it sits under the expected parent. The sibling id is ?1,
// which moves the parent to ?2; in the two statements above the parent is ?1. `query_position`
// numbers its bindings to fit both layouts.
constexpr SiblingSql kSiblingPositionSql{
    "SELECT position FROM nodes WHERE id = ?1 AND parent_id = ?2",
    "SELECT position FROM nodes WHERE id = ?1 AND parent_id IS NULL"};
// The strict comparison leaves out the row whose own position is bound as ?1, so the result is the
// nearest later sibling.
constexpr SiblingSql kNextSql{
    "SELECT position FROM nodes WHERE parent_id = ?2 AND position > ?1 "
    "ORDER BY position ASC LIMIT 1",
    "SELECT position FROM nodes WHERE parent_id IS NULL AND position > ?1 "
    "ORDER BY position ASC LIMIT 1"};
constexpr SiblingSql kPreviousSql{
    "SELECT position FROM nodes WHERE parent_id = ?2 AND position < ?1 "
    "ORDER BY position DESC LIMIT 1",
    "SELECT position FROM nodes WHERE parent_id IS NULL AND position < ?1 "
    "ORDER BY position DESC LIMIT 1"};

// New nodes start with no children and not as templates, and both timestamps come from the
// database clock in whole seconds. `is_archived` and `settings` are not listed, so they take
// whatever the table gives by default; `insert_node` reads the row back to learn them.
constexpr std::string_view kInsertSql =
    "INSERT INTO nodes(id, kind, parent_id, name, position, child_count, is_template, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, unixepoch(), unixepoch())";

// Extended result codes: the low byte of both is 19, the general SQLITE_CONSTRAINT, and the higher
// bits tell the cause. 2067 is 8 * 256 + 19 and 1811 is 7 * 256 + 19. They match only if the error
// carries the extended code.
constexpr int kConstraintUnique = 2067;   // SQLITE_CONSTRAINT_UNIQUE
constexpr int kConstraintTrigger = 1811;  // SQLITE_CONSTRAINT_TRIGGER

constexpr std::string_view kMutationFamily = "orrelwick.hierarchy_mutation";
constexpr std::string_view kMutationFailedFamily = "orrelwick.hierarchy_mutation_failed";

// The common route for errors of prepare, bind and step. Column decoding errors are plain text
// instead and are wrapped as `ServiceError::Sqlite` where they occur.
ServiceError engine_error(const SqliteError& error) { return sqlite_service_error("", error); }

// Maps the current row of a statement over the node columns, in their order.
Result<Node, std::string> node_from_row(const Statement& stmt) {
  // Filled column by column; the first column that cannot be read ends the mapping, and the partly
  // filled node is dropped.
  Node node;
  auto id = stmt.column_text_strict(0);
  if (!id) return unexpected(id.error());
  node.id = std::move(*id);
  auto kind_text = stmt.column_text_strict(1);
  if (!kind_text) return unexpected(kind_text.error());
  auto kind = parse_node_kind(*kind_text);
  // The wording callers have long seen for a row of no known kind.
  if (!kind) return unexpected(std::string("Integer 0 out of range at index 1"));
  node.kind = *kind;
  auto parent = stmt.column_optional_text_strict(2);
  if (!parent) return unexpected(parent.error());
  node.parent_id = std::move(*parent);
  auto name = stmt.column_text_strict(3);
  if (!name) return unexpected(name.error());
  node.name = std::move(*name);
  auto position = stmt.column_text_strict(4);
  if (!position) return unexpected(position.error());
  node.position = std::move(*position);
  auto child_count = stmt.column_int64_strict(5);
  if (!child_count) return unexpected(child_count.error());
  node.child_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*child_count));
  auto is_template = stmt.column_int64_strict(6);
  if (!is_template) return unexpected(is_template.error());
  // Flags are stored as integers, and any non-zero value counts as true.
  node.is_template = *is_template != 0;
  auto created_at = stmt.column_int64_strict(7);
  if (!created_at) return unexpected(created_at.error());
  node.created_at = *created_at;
  auto updated_at = stmt.column_int64_strict(8);
  if (!updated_at) return unexpected(updated_at.error());
  node.updated_at = *updated_at;
  auto is_archived = stmt.column_int64_strict(9);
  if (!is_archived) return unexpected(is_archived.error());
  node.is_archived = *is_archived != 0;
  auto settings = stmt.column_optional_text_strict(10);
  if (!settings) return unexpected(settings.error());
  node.settings = std::move(*settings);
  return node;
}

// Runs a statement that is already prepared and bound to its end. No rows gives an empty vector.
// An error on any row fails the whole call, so callers never receive a partial list.
Result<std::vector<Node>, ServiceError> collect_nodes(Statement& stmt) {
  std::vector<Node> nodes;
  for (;;) {
    // A step has three outcomes: an error, true for a row that is ready, or false once the rows
    // are used up.
    auto row = stmt.step();
    if (!row) return unexpected(engine_error(row.error()));
    if (!*row) return nodes;
    auto node = node_from_row(stmt);
    if (!node) return unexpected(ServiceError::Sqlite{std::move(node.error())});
    nodes.push_back(std::move(*node));
  }
}

// One position text from a sibling query, or nothing when it yields no row.
Result<std::optional<std::string>, ServiceError> query_position(
    Database& db, const SiblingSql& sql, const std::optional<std::string>& parent_id,
    std::optional<std::string_view> first_binding) {
  auto stmt = db.prepare(parent_id ? sql.child : sql.root);
  if (!stmt) return unexpected(engine_error(stmt.error()));
  // Parameters are numbered as they are bound. With a first binding that value is ?1 and the
  // parent ?2; without one the parent is ?1. For a root query the parent step is skipped, matching
  // the `root` statements.
  int next_index = 1;
  if (first_binding) {
    if (auto bound = stmt->bind_text(next_index++, *first_binding); !bound)
      return unexpected(engine_error(bound.error()));
  }
  if (parent_id) {
    if (auto bound = stmt->bind_text(next_index, *parent_id); !bound)
      return unexpected(engine_error(bound.error()));
  }
  auto row = stmt->step();
  if (!row) return unexpected(engine_error(row.error()));
  // No row is a normal answer, such as an empty sibling list or no neighbour on that side, and the
  // caller decides what it means.
  if (!*row) return std::optional<std::string>();
  auto position = stmt->column_text_strict(0);
  if (!position) return unexpected(ServiceError::Sqlite{std::move(position.error())});
  return std::optional<std::string>(std::move(*position));
}

// Works out a position from the siblings stored at this moment. Nothing is reserved, so the insert
// can still hit a uniqueness error, and `insert_node` then calls this again.
Result<std::string, ServiceError> choose_position(Database& db, const NewNode& node) {
  const auto& parent = node.parent_id;
  switch (node.placement.where) {
    case Placement::Where::Last: {
      auto highest = query_position(db, kHighestSql, parent, std::nullopt);
      if (!highest) return unexpected(highest.error());
      // The first child of a parent, or the first root, has nothing to be placed against and gets
      // the fixed starting position.
      if (!*highest) return std::string(kFirstPosition);
      return position_after(**highest);
    }
    case Placement::Where::First: {
      auto lowest = query_position(db, kLowestSql, parent, std::nullopt);
      if (!lowest) return unexpected(lowest.error());
      if (!*lowest) return std::string(kFirstPosition);
      return position_before(**lowest);
    }
    case Placement::Where::After:
    case Placement::Where::Before: {
      const bool after = node.placement.where == Placement::Where::After;
      // Looking the sibling up together with the parent keeps a key from another sibling list out
      // of the calculation. An unknown sibling and one under a different parent both end as
      // `sibling_id_not_under_parent`.
      auto own = query_position(db, kSiblingPositionSql, parent,
                                std::string_view(node.placement.sibling_id));
      if (!own) return unexpected(own.error());
      if (!*own) {
        return unexpected(ServiceError::InvalidPosition{"sibling_id_not_under_parent"});
      }
      const std::string& key = **own;
      auto neighbour =
          query_position(db, after ? kNextSql : kPreviousSql, parent, std::string_view(key));
      if (!neighbour) return unexpected(neighbour.error());
      // The sibling is at the edge of the list, so there is no second key and the new one only has
      // to lie beyond the sibling's.
      if (!*neighbour) return after ? position_after(key) : position_before(key);
      // The lower key is passed first in both cases. With siblings A, B and C in order, placing
      // after B finds C and asks for a key between B and C; placing before B finds A and asks for
      // one between A and B.
      return after ? position_between(key, **neighbour) : position_between(**neighbour, key);
    }
  }
  return unexpected(ServiceError::InvalidPosition{"unknown_placement"});  // not reached
}

// True if the parent itself or one of the ancestors reached is archived. The depth limit in the
// query also ends the walk if the parent links ever form a loop. An id with no row gives an empty
// ancestry and so false; this check does not prove that the parent exists.
Result<bool, ServiceError> has_archived_ancestry(Database& db, std::string_view parent_id) {
  auto stmt = db.prepare(kArchivedAncestrySql);
  if (!stmt) return unexpected(engine_error(stmt.error()));
  if (auto bound = stmt->bind_text(1, parent_id); !bound)
    return unexpected(engine_error(bound.error()));
  auto row = stmt->step();
  if (!row) return unexpected(engine_error(row.error()));
  return *row && stmt->column_int64(0) != 0;
}

// Limits are in bytes, not characters, so an accented letter in UTF-8 counts as two. Failures use
// the `InvalidPosition` kind, and the reason text is what tells a name problem from a position
// problem.
Result<void, ServiceError> check_name(std::string_view name) {
  if (name.empty()) return unexpected(ServiceError::InvalidPosition{"name_empty"});
  if (name.size() > kMaxNodeNameBytes)
    return unexpected(ServiceError::InvalidPosition{"name_too_long"});
  // The explicit length 3 is needed because the set begins with NUL. Built from the literal alone,
  // the view would be empty and the search would find nothing.
  if (name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return unexpected(ServiceError::InvalidPosition{"name_contains_control_char"});
  return {};
}

// The outcome of one insert attempt that reached the database.
struct InsertFailure {
  SqliteError error;
  bool stepped = false;  // false when preparing or binding failed
};

// Makes one attempt and sorts its failure by stage. Only an error from running the statement can
// mean that the database refused the row, so `stepped` tells `insert_node` whether to look at
// constraint codes at all.
Result<void, InsertFailure> run_insert(Database& db, const std::string& id, const NewNode& node,
                                       const std::string& position) {
  auto stmt = db.prepare(kInsertSql);
  if (!stmt) return unexpected(InsertFailure{stmt.error(), false});
  const auto bind_all = [&]() -> Result<void, SqliteError> {
    if (auto b = stmt->bind_text(1, id); !b) return b;
    if (auto b = stmt->bind_text(2, node_kind_text(node.kind)); !b) return b;
    // A node without a parent is stored with NULL, which is what the root queries look for.
    if (auto b = node.parent_id ? stmt->bind_text(3, *node.parent_id) : stmt->bind_null(3); !b)
      return b;
    if (auto b = stmt->bind_text(4, node.name); !b) return b;
    return stmt->bind_text(5, position);
  };
  if (auto bound = bind_all(); !bound) return unexpected(InsertFailure{bound.error(), false});
  if (auto ran = stmt->run(); !ran) return unexpected(InsertFailure{ran.error(), true});
  return {};
}

}  // namespace

// These words are what the `kind` column stores, and `parse_node_kind` must accept exactly the
// same set. Changing one here would make existing rows unreadable.
std::string_view node_kind_text(NodeKind kind) {
  switch (kind) {
    case NodeKind::Notebook:
      return "notebook";
    case NodeKind::Group:
      return "group";
    case NodeKind::Page:
      return "page";
  }
  return "page";  // not reached: every enumerator is listed above
}

// Exact, case-sensitive match. No value for unknown text; `node_from_row` turns that into an
// error.
std::optional<NodeKind> parse_node_kind(std::string_view text) {
  if (text == "notebook") return NodeKind::Notebook;
  if (text == "group") return NodeKind::Group;
  if (text == "page") return NodeKind::Page;
  return std::nullopt;
}

// A missing id is not an error: it gives an empty optional, and callers must check both layers of
// the result.
Result<std::optional<Node>, ServiceError> read_node(Database& db, std::string_view id) {
  auto stmt = db.prepare(kReadNodeSql);
  if (!stmt) return unexpected(engine_error(stmt.error()));
  if (auto bound = stmt->bind_text(1, id); !bound) return unexpected(engine_error(bound.error()));
  auto nodes = collect_nodes(*stmt);
  if (!nodes) return unexpected(nodes.error());
  if (nodes->empty()) return std::optional<Node>();
  return std::optional<Node>(std::move(nodes->front()));
}

// The guard lives until the return, so the connection stays locked for the whole read.
Result<std::optional<Node>, ServiceError> read_node(NotebookConnection& connection,
                                                    std::string_view id) {
  auto guard = lock_connection(connection);
  if (!guard) return unexpected(guard.error());
  return read_node(guard->db(), id);
}

// Without a parent id this lists the roots. An id that does not exist gives an empty list, the
// same as a node without children.
Result<std::vector<Node>, ServiceError> list_children(Database& db,
                                                      std::optional<std::string_view> parent_id) {
  auto stmt = db.prepare(parent_id ? kChildrenSql : kRootsSql);
  if (!stmt) return unexpected(engine_error(stmt.error()));
  if (parent_id) {
    if (auto bound = stmt->bind_text(1, *parent_id); !bound)
      return unexpected(engine_error(bound.error()));
  }
  return collect_nodes(*stmt);
}

Result<std::vector<Node>, ServiceError> list_children(NotebookConnection& connection,
                                                      std::optional<std::string_view> parent_id) {
  auto guard = lock_connection(connection);
  if (!guard) return unexpected(guard.error());
  return list_children(guard->db(), parent_id);
}

// Returns the stored text unparsed, so it also works for a row whose kind `parse_node_kind` does
// not know, where `read_node` would fail.
Result<std::optional<std::string>, ServiceError> read_node_kind(Database& db, std::string_view id) {
  auto stmt = db.prepare(kReadKindSql);
  if (!stmt) return unexpected(engine_error(stmt.error()));
  if (auto bound = stmt->bind_text(1, id); !bound) return unexpected(engine_error(bound.error()));
  auto row = stmt->step();
  if (!row) return unexpected(engine_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto kind = stmt->column_text_strict(0);
  if (!kind) return unexpected(ServiceError::Sqlite{std::move(kind.error())});
  return std::optional<std::string>(std::move(*kind));
}

Result<std::optional<std::string>, ServiceError> read_node_kind(NotebookConnection& connection,
                                                                std::string_view id) {
  auto guard = lock_connection(connection);
  if (!guard) return unexpected(guard.error());
  return read_node_kind(guard->db(), id);
}

// Returns the node as stored, not as requested. Every early return releases the lock through the
// guard, and the paths that emit an audit event release it by hand first.
Result<Node, ServiceError> insert_node(NotebookConnection& connection, const NewNode& node) {
  if (auto named = check_name(node.name); !named) return unexpected(named.error());
  if (auto writable = ensure_writable(connection); !writable) return unexpected(writable.error());

  auto locked = lock_connection(connection);
  if (!locked) return unexpected(locked.error());
  // Held in an optional so that it can be dropped before the function ends. `db` below comes from
  // this guard and must not be used after a `guard.reset()`.
  std::optional<ConnectionGuard> guard(std::move(*locked));
  Database& db = guard->db();

  // Root nodes have no ancestors to check.
  if (node.parent_id) {
    auto archived = has_archived_ancestry(db, *node.parent_id);
    if (!archived) return unexpected(archived.error());
    if (*archived) {
      guard.reset();  // releases the connection
      // The new node has no id yet at this point, so the event names the parent that was refused.
      toolkit::emit_audit_failed(
          kMutationFailedFamily, "node_inserted",
          {{"node_id", *node.parent_id}, {"kind", "<archived>"}, {"reason", "node_is_archived"}});
      return unexpected(ServiceError::NodeIsArchived{*node.parent_id});
    }
  }

  std::string id;
  // Each round reads the siblings again and makes a fresh id. Attempts count from 1: with a limit
  // of 3, a collision on rounds 1 and 2 tries again and one on round 3 returns the error. `id` is
  // declared outside the loop because the read-back needs the one that was stored.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto position = choose_position(db, node);
    if (!position) return unexpected(position.error());
    if (auto checked = check_position(*position); !checked) return unexpected(checked.error());

    id = toolkit::uuid_v7_text();
    auto inserted = run_insert(db, id, node, *position);
    if (inserted) break;

    const InsertFailure& failure = inserted.error();
    // The row was never offered to the database, so this is an engine error and trying another
    // position would not help.
    if (!failure.stepped) return unexpected(engine_error(failure.error));
    if (failure.error.code == kConstraintUnique) {
      if (attempt < kPositionAttempts) continue;
      return unexpected(ServiceError::PositionCollisionUnresolvable{
          node.parent_id.value_or("<root>"), kPositionAttempts});
    }
    // The code alone says only that some trigger refused the row. The text in the message picks
    // out the parent-kind rule, so it must stay the same as the text that trigger raises; other
    // triggers fall through to `ConstraintViolation`.
    if (failure.error.code == kConstraintTrigger &&
        failure.error.message.find("parent_kind_violation") != std::string::npos) {
      std::optional<std::string> parent_kind;
      if (node.parent_id) {
        // Has to run before the guard is released, since it uses `db`. The kind stays empty for a
        // root node, and also when the parent id has no row.
        auto kind = read_node_kind(db, *node.parent_id);
        if (!kind) return unexpected(kind.error());
        parent_kind = std::move(*kind);
      }
      guard.reset();  // releases the connection
      const std::string_view kind_text = node_kind_text(node.kind);
      toolkit::emit_audit_failed(
          kMutationFailedFamily, "move_rejected_parent_kind",
          {{"node_id", ""}, {"kind", kind_text}, {"reason", "parent_kind_violation"}});
      return unexpected(
          ServiceError::ParentKindViolation{std::string(kind_text), std::move(parent_kind)});
    }
    // Must come before the catch-all below, or a statement that was stopped midway would be
    // reported as a constraint violation.
    if (failure.error.primary() == SQLITE_INTERRUPT) return unexpected(engine_error(failure.error));
    return unexpected(ServiceError::ConstraintViolation{failure.error.code, failure.error.message});
  }

  // Picks up what the database filled in, such as the timestamps and column defaults. The lock is
  // still held from the insert.
  auto stored = read_node(db, id);
  if (!stored) return unexpected(stored.error());
  if (!*stored) return unexpected(ServiceError::Sqlite{"inserted node " + id + " not found"});
  guard.reset();  // releases the connection

  // Built from the stored row; an absent parent is written as empty text.
  toolkit::emit_audit(kMutationFamily, "node_inserted",
                      {{"node_id", (*stored)->id},
                       {"kind", node_kind_text((*stored)->kind)},
                       {"parent_id", (*stored)->parent_id.value_or("")}});
  return std::move(**stored);
}

}  // namespace orrelwick::svc_file
