/*
 * Checks the text and identity of the service's two error types, ServiceError and LifecycleError.
 * Hand-written tables pin the exact display and debug strings of selected kinds, while rows
 * generated from the kind-list macros run every kind, with default fields, through one shared
 * template. A kind added to a list is therefore covered by the general checks at once, but gets an
 * exact wording check only when a row is written for it. The remaining tests cover get_if,
 * equality and system errors without a known description.
 */
#include "svc-file/src/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace orrelwick::svc_file {
namespace {

using toolkit::OsError;

// Both texts are compared whole, so a change of wording, quoting or field order in an error must
// be repeated here.
struct Case {
  ServiceError error;
  std::string display;
  std::string debug;
};

std::vector<Case> cases() {
  // The debug form of a system error is taken from OsError itself, so these rows pin only the text
  // that ServiceError puts around it.
  const std::string enoent_debug = OsError::from_code(ENOENT).debug();
  // Values are chosen to expose mistakes. Optional fields appear both empty and filled, and
  // integers reach the 64-bit limits. Quotes, a backslash and a line break stay raw in display but
  // are escaped in debug. The listing error takes 7, 5, 3, 2 but shows them as 3, 7, 2, 5; as all
  // four differ, a swapped pair would be seen. Some details are in debug only, such as the lock
  // holder's pid and the cause of a form answers error.
  return {
      {ServiceError::InvalidBlobHash{}, "invalid blob hash format", "InvalidBlobHash"},
      {ServiceError::ReadOnlyBundle{},
       "notebook bundle is open in read-only mode (forward-compat drift)", "ReadOnlyBundle"},
      {ServiceError::NotebookLocked{std::nullopt}, "notebook bundle is locked by another process",
       "NotebookLocked { holder_pid: None }"},
      {ServiceError::NotebookLocked{4242}, "notebook bundle is locked by another process",
       "NotebookLocked { holder_pid: Some(4242) }"},
      {ServiceError::ParentKindViolation{"page", std::nullopt},
       "parent kind violation: kind \"page\" under parent_kind None",
       "ParentKindViolation { kind: \"page\", parent_kind: None }"},
      {ServiceError::ParentKindViolation{"page", "canvas"},
       "parent kind violation: kind \"page\" under parent_kind Some(\"canvas\")",
       "ParentKindViolation { kind: \"page\", parent_kind: Some(\"canvas\") }"},
      {ServiceError::NotebookIo{"read_manifest", OsError::from_code(ENOENT)},
       "notebook io error during read_manifest: No such file or directory (os error 2)",
       "NotebookIo { op: \"read_manifest\", source: " + enoent_debug + " }"},
      {ServiceError::FormAnswersIo{"write", OsError::from_code(EACCES)},
       "form answers io error during write",
       "FormAnswersIo { op: \"write\", source: " + OsError::from_code(EACCES).debug() + " }"},
      {ServiceError::PreMigrationBackupFailed{"space_check", "not enough room", 1000, std::nullopt},
       "pre-migration rollback copy failed (space_check): not enough room",
       "PreMigrationBackupFailed { stage: \"space_check\", reason: \"not enough room\", "
       "required_bytes: Some(1000), available_bytes: None }"},
      {ServiceError::Sqlite{"disk I/O error"}, "sqlite error: disk I/O error",
       "Sqlite(\"disk I/O error\")"},
      {ServiceError::MigrationFailed{"step 3: \"quoted\" \\ back\nline"},
       "migration failed: step 3: \"quoted\" \\ back\nline",
       "MigrationFailed(\"step 3: \\\"quoted\\\" \\\\ back\\nline\")"},
      {ServiceError::ConstraintViolation{2067, "UNIQUE constraint failed: nodes.id"},
       "sqlite constraint violation (extended_code=2067): UNIQUE constraint failed: nodes.id",
       "ConstraintViolation { extended_code: 2067, message: \"UNIQUE constraint failed: "
       "nodes.id\" }"},
      {ServiceError::BlobSizeMismatch{"ab12", -1, 9223372036854775807},
       "blob size mismatch for hash 'ab12': stored -1, supplied 9223372036854775807",
       "BlobSizeMismatch { hash: \"ab12\", stored: -1, supplied: 9223372036854775807 }"},
      {ServiceError::DestinationUnavailable{"the host's private key was not accepted"},
       "backup destination is unavailable: the host's private key was not accepted",
       "DestinationUnavailable { reason: \"the host's private key was not accepted\" }"},
      {ServiceError::BackupRegistryUnreadable{RegistryFault::FutureSchema},
       "the backup destination registry could not be read: FutureSchema",
       "BackupRegistryUnreadable { fault: FutureSchema }"},
      {ServiceError::BackupRegistryFull{18446744073709551615u},
       "the backup destination registry is full (18446744073709551615 destinations)",
       "BackupRegistryFull { max: 18446744073709551615 }"},
      {ServiceError::BackupReclaimListingIncomplete{7, 5, 3, 2},
       "orphan reclaim refused: the destination listing is incomplete \u2014 it shows 3 "
       "generation(s) with a highest ordinal of 7, but 2 are live and 5 is the highest committed",
       "BackupReclaimListingIncomplete { highest_seen: 7, highest_committed: 5, seen_count: 3, "
       "live_committed: 2 }"},
      {ServiceError::PositionCollisionUnresolvable{"n1", 8},
       "fractional-index position collision unresolvable after 8 retries under parent n1",
       "PositionCollisionUnresolvable { parent_id: \"n1\", attempted_retries: 8 }"},
      {ServiceError::BlobIo{"ff", OsError::with_message("short read")},
       "blob io error for hash 'ff': short read",
       "BlobIo { hash: \"ff\", source: Custom { message: \"short read\" } }"},
  };
}

TEST(ServiceErrorTest, DisplayAndDebugForms) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ServiceErrorTest, OsErrorWithoutDescriptionStillShowsItsNumber) {
  // The system's wording for an unknown number differs between platforms, so only the start and
  // the number at the end are checked.
  const ServiceError error = ServiceError::SettingsIo{"open", OsError::from_code(99999)};
  const std::string shown = error.display();
  EXPECT_TRUE(shown.starts_with("settings io error during open: ")) << shown;
  EXPECT_TRUE(shown.ends_with(" (os error 99999)")) << shown;
}

// One row per kind of a table, in its declared order: the kind built with default fields.
template <class Error>
struct KindRow {
  // Refers to a string literal made by the macro, so it stays valid for the whole run.
  std::string_view name;
  typename Error::Kind kind;
  Error error;
  bool held;  // get_if sees the kind it was built from
};

// Builds the rows from the same list that the macro defines for the error type, so no kind can be
// forgotten here.
std::vector<KindRow<ServiceError>> service_kinds() {
  std::vector<KindRow<ServiceError>> rows;
// The list calls this once per kind; the variadic part swallows whatever else an entry carries.
// Each kind must be constructible from empty braces. The get_if pointer refers to a temporary and
// is only compared with null before that temporary ends.
#define ORRELWICK_TEST_ROW(Name, ...)                                    \
  rows.push_back({#Name, ServiceError::Kind::Name, ServiceError::Name{}, \
                  ServiceError(ServiceError::Name{}).get_if<ServiceError::Name>() != nullptr});
  ORRELWICK_SERVICE_ERROR_KINDS(ORRELWICK_TEST_ROW)
#undef ORRELWICK_TEST_ROW
  return rows;
}

std::vector<KindRow<LifecycleError>> lifecycle_kinds() {
  std::vector<KindRow<LifecycleError>> rows;
// The same name is defined anew for the other list, which is why each use is followed by an
// #undef.
#define ORRELWICK_TEST_ROW(Name, ...)                             \
  rows.push_back(                                                 \
      {#Name, LifecycleError::Kind::Name, LifecycleError::Name{}, \
       LifecycleError(LifecycleError::Name{}).get_if<LifecycleError::Name>() != nullptr});
  ORRELWICK_LIFECYCLE_ERROR_KINDS(ORRELWICK_TEST_ROW)
#undef ORRELWICK_TEST_ROW
  return rows;
}

// Every kind of both tables renders with default fields, its name and Kind agree, and the
// rows cover the enumerators in order with no name twice.
template <class Error>
void expect_every_kind_renders(const std::vector<KindRow<Error>>& rows, bool debug_names_kind) {
  // A set keeps equal names once, so a repeated name makes it smaller than the rows.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    // Holds only if the enumerators start at 0, have no gaps and follow the order of the list.
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.name(), row.name);
    // The flag turns off just this check; all others apply to both error types.
    if (debug_names_kind) {
      EXPECT_TRUE(row.error.debug().starts_with(row.name)) << row.error.debug();
    }
    EXPECT_FALSE(row.error.display().empty());
    // Default fields bring no brace of their own, so one in the message points to a placeholder
    // that was never filled in.
    EXPECT_EQ(row.error.display().find('{'), std::string::npos) << row.error.display();
    EXPECT_TRUE(row.held);
    names.insert(row.name);
  }
  // For example, 3 rows with 2 different names would give 2 against 3 and fail.
  EXPECT_EQ(names.size(), rows.size());
}

TEST(ServiceErrorTest, EveryKindRendersAndNamesItself) {
  expect_every_kind_renders(service_kinds(), true);
  expect_every_kind_renders(lifecycle_kinds(), false);
}

TEST(ServiceErrorTest, GetIfSeesOnlyTheHeldKind) {
  const ServiceError error = ServiceError::NodeNotFound{"abc"};
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(error.get_if<ServiceError::NodeNotFound>(), nullptr);
  EXPECT_EQ(error.get_if<ServiceError::NodeNotFound>()->id, "abc");
  EXPECT_EQ(error.get_if<ServiceError::NotArchived>(), nullptr);
  EXPECT_EQ(error, ServiceError(ServiceError::NodeNotFound{"abc"}));
  // Same kind, different id: equality compares the fields as well as the kind.
  EXPECT_NE(error, ServiceError(ServiceError::NodeNotFound{"abd"}));
}

TEST(LifecycleErrorTest, DisplayAndDebugForms) {
  struct LifecycleCase {
    LifecycleError error;
    std::string display;
    std::string debug;
  };
  // The note length comes before the maximum, 600 then 500. In debug, kinds with a single unnamed
  // value use parentheses, those with named fields use braces, and those without fields show the
  // bare name.
  const LifecycleCase lifecycle_cases[] = {
      {LifecycleError::UnknownState{"frozen"}, "unknown lifecycle state frozen",
       "UnknownState(\"frozen\")"},
      {LifecycleError::UnknownReason{"x"}, "unknown archive reason x", "UnknownReason(\"x\")"},
      {LifecycleError::NoteWithoutOther{}, "a note is only meaningful with the `other` reason",
       "NoteWithoutOther"},
      {LifecycleError::NoteTooLong{600, 500}, "archive note is 600 bytes; the maximum is 500",
       "NoteTooLong { len: 600, max: 500 }"},
      {LifecycleError::NoteHasControlChars{}, "an archive note may not contain NUL, CR or LF",
       "NoteHasControlChars"},
  };
  for (const auto& c : lifecycle_cases) {
    // The debug text names the row in a failure, as the loop gives no other hint which case was
    // running.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace orrelwick::svc_file
