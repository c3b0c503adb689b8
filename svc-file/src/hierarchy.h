// The page hierarchy of a notebook: one root of kind notebook, groups and pages, siblings
// ordered by position key (positions.h). Reads take the connection's lock for their
// duration (the `Database&` forms are for callers that already hold it) and turn engine
// failures into Sqlite with the engine's text. insert_node is the only writer: it checks
// the name, the read-only flag and the archived ancestry, picks a fresh key for the
// placement, inserts in one statement (nothing is ever half-inserted) and emits its
// hierarchy_mutation events. The parent-kind rules themselves are the schema's triggers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/connection.h"
#include "svc-file/src/errors.h"
#include "svc-file/src/sqlite.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

enum class NodeKind { Notebook, Group, Page };

// "notebook", "group", "page".
std::string_view node_kind_text(NodeKind kind);
std::optional<NodeKind> parse_node_kind(std::string_view text);

// One row of `nodes` as read.
struct Node {
  std::string id;
  NodeKind kind = NodeKind::Page;
  std::optional<std::string> parent_id;
  std::string name;
  std::string position;
  std::uint32_t child_count = 0;  // the low 32 bits of the stored value
  bool is_template = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool is_archived = false;
  std::optional<std::string> settings;

  bool operator==(const Node&) const = default;
};

// Where a new node goes among its siblings.
struct Placement {
  enum class Where { Last, First, After, Before };
  Where where = Where::Last;
  std::string sibling_id;  // After and Before only

  static Placement last() { return {Where::Last, {}}; }
  static Placement first() { return {Where::First, {}}; }
  static Placement after(std::string sibling) { return {Where::After, std::move(sibling)}; }
  static Placement before(std::string sibling) { return {Where::Before, std::move(sibling)}; }
};

struct NewNode {
  NodeKind kind = NodeKind::Page;
  std::optional<std::string> parent_id;  // absent for a root
  std::string name;
  Placement placement;
};

// Longest node name in UTF-8 bytes, and the archived-ancestry walk's reach above the parent.
inline constexpr std::size_t kMaxNodeNameBytes = 255;
inline constexpr int kMaxAncestryDepth = 64;
inline constexpr std::uint32_t kPositionAttempts = 4;

Result<std::optional<Node>, ServiceError> read_node(NotebookConnection& connection,
                                                    std::string_view id);
Result<std::optional<Node>, ServiceError> read_node(Database& db, std::string_view id);

// The children of `parent_id` (the roots when absent) by position ascending; an id that
// names no node gives an empty list. Archived nodes are listed too.
Result<std::vector<Node>, ServiceError> list_children(NotebookConnection& connection,
                                                      std::optional<std::string_view> parent_id);
Result<std::vector<Node>, ServiceError> list_children(Database& db,
                                                      std::optional<std::string_view> parent_id);

// The stored kind text, or nothing when no node has that id.
Result<std::optional<std::string>, ServiceError> read_node_kind(NotebookConnection& connection,
                                                                std::string_view id);
Result<std::optional<std::string>, ServiceError> read_node_kind(Database& db, std::string_view id);

// Errors: InvalidPosition (name_empty, name_too_long, name_contains_control_char,
// sibling_id_not_under_parent, a key operation's reason), ReadOnlyBundle, NodeIsArchived,
// ParentKindViolation, PositionCollisionUnresolvable, ConstraintViolation, Sqlite.
Result<Node, ServiceError> insert_node(NotebookConnection& connection, const NewNode& node);

}  // namespace orrelwick::svc_file
