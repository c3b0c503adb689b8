// The error values of the notebook storage service and the backup destination service.
// `ServiceError` holds exactly one kind; each kind is a small struct with its own fields,
// built by the code that raises it with exactly those fields. `display()` is the text that
// endpoints, audit events and start-up pass on; `debug()` lists the kind and its fields.
// `LifecycleError` says why the lifecycle columns of a canvas instance row cannot be read.
// The kinds are the tables below: adding a kind is one line there, nothing else.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "toolkit/src/os_error.h"

namespace orrelwick::svc_file {

// Why the backup destination registry could not be read. Its display text is its name.
enum class RegistryFault { Malformed, FutureSchema, Io };
std::string_view registry_fault_name(RegistryFault fault);

// Field types of the tables. A word is fixed lowercase text chosen by the raising code.
namespace error_fields {
using Text = std::string;
using Word = std::string;
using OsError = toolkit::OsError;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using I32 = std::int32_t;
using I64 = std::int64_t;
using OptU32 = std::optional<std::uint32_t>;
using OptU64 = std::optional<std::uint64_t>;
using OptText = std::optional<std::string>;
using RegistryFault = ::orrelwick::svc_file::RegistryFault;
}  // namespace error_fields

// How a kind's debug form lists its fields: `Name`, `Name("...")` or `Name { a: 1, b: 2 }`.
enum class ErrorShape { Unit, Tuple, Named };

// clang-format off
// X(Kind, shape, display text, (type, field)...). Fields in declared order; a Tuple kind's
// one field is called `text` and is {0} in the display text.
#define ORRELWICK_SERVICE_ERROR_KINDS(X) \
  X(InvalidBlobHash, Unit, "invalid blob hash format") \
  X(BlobMissingOnDisk, Named, "blob with hash '{hash}' not found on disk", (Text, hash)) \
  X(BlobIo, Named, "blob io error for hash '{hash}': {source}", (Text, hash), (OsError, source)) \
  X(BlobSizeMismatch, Named, "blob size mismatch for hash '{hash}': stored {stored}, supplied {supplied}", (Text, hash), (I64, stored), (I64, supplied)) \
  X(BlobRefcountUnderflow, Named, "blob refcount underflow for hash '{hash}'", (Text, hash)) \
  X(NotebookFormatTooNew, Named, "notebook bundle uses a future format version: found {found}, supported {supported}", (Text, found), (Text, supported)) \
  X(NotebookFormatInvalid, Named, "notebook bundle is invalid: {reason}", (Text, reason)) \
  X(NotebookPathRejected, Named, "notebook bundle path rejected: {reason}", (Word, reason)) \
  X(NotebookIo, Named, "notebook io error during {op}: {source}", (Word, op), (OsError, source)) \
  X(NotebookLocked, Named, "notebook bundle is locked by another process", (OptU32, holder_pid)) \
  X(InvalidAttachmentName, Named, "invalid attachment name: {reason}", (Word, reason)) \
  X(AttachmentIo, Named, "attachment io error during {op}: {source}", (Word, op), (OsError, source)) \
  X(SelectionFutureSchema, Named, "selection state schema_version {observed} is newer than max known {max_known}", (U32, observed), (U32, max_known)) \
  X(SelectionIo, Named, "selection state io error during {op}: {source}", (Word, op), (OsError, source)) \
  X(SelectionMalformed, Named, "selection state malformed: {reason}", (Word, reason)) \
  X(FormAnswersIo, Named, "form answers io error during {op}", (Word, op), (OsError, source)) \
  X(FormAnswersRefused, Named, "form answers refused: {reason}", (Word, reason)) \
  X(SettingsFutureSchema, Named, "settings schema_version {observed} is newer than max known {supported}", (U32, observed), (U32, supported)) \
  X(SettingsMalformed, Named, "settings malformed: {reason}", (Text, reason)) \
  X(SettingsIo, Named, "settings io error during {op}: {source}", (Word, op), (OsError, source)) \
  X(CatalogFutureSchema, Named, "notebook catalog schema_version {observed} is newer than max known {supported}", (U32, observed), (U32, supported)) \
  X(CatalogMalformed, Named, "notebook catalog malformed: {reason}", (Text, reason)) \
  X(CatalogIo, Named, "notebook catalog io error during {op}: {source}", (Word, op), (OsError, source)) \
  X(Sqlite, Tuple, "sqlite error: {0}", (Text, text)) \
  X(NotebookStatementTimedOut, Unit, "the notebook took too long to answer and its statement was stopped; the bundle may be damaged") \
  X(SchemaTooNew, Named, "notebook schema_version {observed} is newer than this build supports", (U32, observed)) \
  X(MigrationFailed, Tuple, "migration failed: {0}", (Text, text)) \
  X(ParentKindViolation, Named, "parent kind violation: kind {kind:?} under parent_kind {parent_kind:?}", (Text, kind), (OptText, parent_kind)) \
  X(NodeNotFound, Named, "node not found: {id}", (Text, id)) \
  X(NodeNotTemplatable, Named, "node kind {kind} is not templatable (only pages can be templates)", (Text, kind)) \
  X(CannotCloneNotebook, Unit, "cannot clone the root notebook") \
  X(CloneDepthExceeded, Named, "clone subtree exceeds max hierarchy depth at relative depth {observed_at_depth}", (U32, observed_at_depth)) \
  X(ReadOnlyBundle, Unit, "notebook bundle is open in read-only mode (forward-compat drift)") \
  X(PositionCollisionUnresolvable, Named, "fractional-index position collision unresolvable after {attempted_retries} retries under parent {parent_id}", (Text, parent_id), (U32, attempted_retries)) \
  X(InvalidPosition, Named, "invalid position: {reason}", (Text, reason)) \
  X(ConstraintViolation, Named, "sqlite constraint violation (extended_code={extended_code}): {message}", (I32, extended_code), (Text, message)) \
  X(CannotArchiveNotebook, Unit, "cannot archive the root notebook") \
  X(AlreadyArchived, Named, "already archived: {id}", (Text, id)) \
  X(NotArchived, Named, "not archived: {id}", (Text, id)) \
  X(ScopeContainsArchived, Named, "archive scope contains an already-archived node: {id}", (Text, id)) \
  X(UnknownCanvasKind, Named, "unknown canvas kind: {kind}", (Text, kind)) \
  X(UnknownInstanceKind, Named, "unknown instance kind: {kind}", (Text, kind)) \
  X(InstanceNotFound, Named, "canvas instance not found: {id}", (Text, id)) \
  X(InvalidLifecycle, Named, "invalid lifecycle transition: {reason}", (Text, reason)) \
  X(InstanceSourceMissing, Named, "instance source blob not found: {hash}", (Text, hash)) \
  X(GroupNotFound, Named, "group not found: {id}", (Text, id)) \
  X(GroupCrossPage, Named, "group integrity violation: {reason}", (Word, reason)) \
  X(GroupCycle, Unit, "group nesting would form a cycle") \
  X(GroupDepthExceeded, Named, "group nesting exceeds max depth at {observed}", (U32, observed)) \
  X(NodeIsArchived, Named, "node is in an archived subtree (immutable): {id}", (Text, id)) \
  X(ArchiveIo, Named, "archive io error: {reason}", (Text, reason)) \
  X(ArchiveCorrupt, Named, "archive corrupt: {reason}", (Text, reason)) \
  X(ArchiveFormatTooNew, Named, "archive format_version {observed} is newer than supported {supported}", (U32, observed), (U32, supported)) \
  X(PreMigrationBackupFailed, Named, "pre-migration rollback copy failed ({stage}): {reason}", (Word, stage), (Text, reason), (OptU64, required_bytes), (OptU64, available_bytes)) \
  X(RollbackFileEraseFailed, Named, "the rollback copy for schema v{version} could not be erased: {reason}", (U32, version), (Text, reason)) \
  X(DestinationKeyInvalid, Named, "invalid backup object key: {reason}", (Word, reason)) \
  X(DestinationUnavailable, Named, "backup destination is unavailable: {reason}", (Text, reason)) \
  X(DestinationObjectMissing, Named, "backup object '{key}' is missing from the destination", (Text, key)) \
  X(DestinationObjectExists, Named, "backup object '{key}' already exists and this destination is append-only", (Text, key)) \
  X(DestinationObjectDigestMismatch, Named, "backup object '{key}' no longer matches the digest stored with it", (Text, key)) \
  X(DestinationObjectTooLarge, Named, "notebook is too large to back up ({size} bytes, limit {limit})", (U64, size), (U64, limit)) \
  X(DestinationInsufficientSpace, Named, "not enough free space at the backup destination: need {required} bytes, {available} available", (U64, required), (U64, available)) \
  X(DestinationLeaseHeld, Named, "another backup is already running against this destination (run {holder_run_id}, {age_secs}s ago)", (Text, holder_run_id), (U64, age_secs)) \
  X(DestinationMarkerMalformed, Named, "backup destination marker is unreadable: {reason}", (Text, reason)) \
  X(BackupCredentialInvalid, Named, "backup credential is unusable: {reason}", (Word, reason)) \
  X(BackupRegistryUnreadable, Named, "the backup destination registry could not be read: {fault}", (RegistryFault, fault)) \
  X(BackupRegistryEntryInvalid, Named, "the backup destination could not be registered: {reason}", (Word, reason)) \
  X(BackupRegistryFull, Named, "the backup destination registry is full ({max} destinations)", (U64, max)) \
  X(BackupCredentialMissing, Unit, "the key store returned no entry for that destination id") \
  X(BackupDestinationNotRegistered, Unit, "the destination registry holds no entry with that id") \
  X(BackupIo, Named, "backup failed during {step}: {reason}", (Word, step), (Text, reason)) \
  X(BackupSourceIntegrity, Named, "this notebook failed its integrity check and was not backed up: {reason}", (Text, reason)) \
  X(BackupGateFailed, Named, "backup could not be verified after writing ({step}): {reason}", (Word, step), (Text, reason)) \
  X(BackupManifestMissing, Unit, "no generation at that destination carries a complete manifest") \
  X(BackupManifestUnsupported, Named, "backup manifest format {found} is newer than this build supports ({supported})", (U32, found), (U32, supported)) \
  X(RestoreTargetNotEmpty, Unit, "restore target directory is not empty") \
  X(BackupEncryptionWrongKey, Unit, "key unwrap failed with the supplied passphrase") \
  X(BackupEncryptionObjectCorrupt, Named, "backup object '{key}' is damaged and failed its authentication check", (Text, key)) \
  X(BackupEncryptionObjectMalformed, Named, "backup object '{key}' is truncated ({size} bytes, minimum {minimum})", (Text, key), (U64, size), (U64, minimum)) \
  X(BackupEncryptionDeclarationInvalid, Named, "backup destination encryption declaration is unreadable: {reason}", (Text, reason)) \
  X(BackupDestinationFormatRetired, Named, "this backup destination uses format v{found}, which this version of Orrelwick no longer reads (it reads v{minimum} and newer)", (U32, found), (U32, minimum)) \
  X(BackupDestinationInsideNotebook, Unit, "a backup destination cannot be inside a notebook folder") \
  X(BackupDestinationHoldsNotebook, Named, "a backup destination cannot hold notebooks, and {bundle} is a notebook bundle inside it (found by a walk of at most {scanned} folders); move the notebook out of the replica folder", (Text, bundle), (U64, scanned)) \
  X(BackupEncryptionAlreadyEstablished, Unit, "this destination is already encrypted; its key cannot be replaced") \
  X(BackupEncryptionDestinationNotEmpty, Unit, "the destination manifest set is non-empty, so its encryption declaration is fixed") \
  X(BackupEncryptionUnportableParameters, Named, "key-derivation memory cost {m_cost_kib} KiB exceeds the portability floor {floor_kib} KiB; a backup made with it may not be recoverable on another machine", (U32, m_cost_kib), (U32, floor_kib)) \
  X(BackupEncryptionStateMismatch, Named, "this destination is {destination_state} and the operation expected it to be {expected}", (Word, destination_state), (Word, expected)) \
  X(BackupEncryptionLegacyReplica, Unit, "this destination is encrypted and also holds a pre-generation backup whose object names are unencrypted; refusing rather than risk removing it") \
  X(BackupKeyStoreChanged, Named, "the passphrase store changed: expected '{expected}', but '{answering}' answered", (Text, expected), (Text, answering)) \
  X(BackupKeyStorePolicyInvalid, Named, "the passphrase-store override value '{value}' is not recognised", (Text, value)) \
  X(BackupKeyWitnessDamaged, Named, "the backup key witness for destination '{destination_id}' is damaged: {reason}; refusing rather than skipping the passphrase-store substitution check", (Text, destination_id), (Word, reason)) \
  X(BackupGenerationUnreadable, Named, "backup generation '{generation_id}' cannot be read: {reason}", (Text, generation_id), (Text, reason)) \
  X(BackupGenerationIdInvalid, Named, "backup generation identifier is invalid: {reason}", (Word, reason)) \
  X(BackupGenerationNotFound, Named, "this destination holds no complete backup generation '{generation_id}'", (Text, generation_id)) \
  X(BackupLastGeneration, Named, "'{generation_id}' is the only backup of this notebook at this destination and cannot be deleted", (Text, generation_id)) \
  X(BackupReclaimWatermarkInvalid, Named, "the backup reclaim watermark cannot be read: {reason}", (Text, reason)) \
  X(BackupReclaimWatermarkRegressed, Named, "refusing to lower the backup reclaim watermark: stored {stored_reserved}/{stored_committed}, attempted {attempted_reserved}/{attempted_committed}", (U64, stored_reserved), (U64, stored_committed), (U64, attempted_reserved), (U64, attempted_committed)) \
  X(BackupReclaimListingIncomplete, Named, "orphan reclaim refused: the destination listing is incomplete \u2014 it shows {seen_count} generation(s) with a highest ordinal of {highest_seen}, but {live_committed} are live and {highest_committed} is the highest committed", (U64, highest_seen), (U64, highest_committed), (U64, seen_count), (U64, live_committed))

// Row order matters here. The enumerators and the variant alternatives both expand from this list,
// and `LifecycleError::kind()` turns one into the other by position: `UnknownState` is 0 in both,
// `NoteTooLong` is 4 in both. A new row may go anywhere, but it must reach both through this
// table.
#define ORRELWICK_LIFECYCLE_ERROR_KINDS(X) \
  X(UnknownState, Tuple, "unknown lifecycle state {0}", (Text, text)) \
  X(UnknownReason, Tuple, "unknown archive reason {0}", (Text, text)) \
  X(NoteWithoutOther, Unit, "a note is only meaningful with the `other` reason") \
  X(OtherWithoutNote, Unit, "the `other` reason requires a note") \
  X(NoteTooLong, Named, "archive note is {len} bytes; the maximum is {max}", (U64, len), (U64, max)) \
  X(NoteHasControlChars, Unit, "an archive note may not contain NUL, CR or LF") \
  X(ArchivedWithoutReason, Unit, "archiving requires a reason")
// clang-format on

// Expansion helpers for the tables above (a bounded for-each over the field pairs).
#define ORRELWICK_ERR_PARENS ()
// A macro name that turns up inside its own expansion is not expanded again, so the field loop
// needs extra scans of its output. Nesting the calls two deep on two levels makes the preprocessor
// rescan the text several times, and each scan can unfold one more field. The widest kinds in the
// tables have four fields. A list longer than the scans can cover would leave raw macro names in
// the struct, so add a nesting level before adding very wide kinds.
#define ORRELWICK_ERR_EXPAND(...) ORRELWICK_ERR_EXPAND1(ORRELWICK_ERR_EXPAND1(__VA_ARGS__))
#define ORRELWICK_ERR_EXPAND1(...) ORRELWICK_ERR_EXPAND2(ORRELWICK_ERR_EXPAND2(__VA_ARGS__))
// The innermost level adds nothing; passing the text through it is what triggers the scans.
#define ORRELWICK_ERR_EXPAND2(...) __VA_ARGS__
// Applies `macro` to each `(type, field)` pair in order. `__VA_OPT__` makes the whole call vanish
// when there are no pairs, which is how Unit kinds get neither members nor visits.
#define ORRELWICK_ERR_FOR_EACH(macro, ...) \
  __VA_OPT__(ORRELWICK_ERR_EXPAND(ORRELWICK_ERR_FOR_EACH_STEP(macro, __VA_ARGS__)))
// A pair brings its own parentheses, so `macro pair` becomes a normal call such as
// `ORRELWICK_ERR_MEMBER (Text, hash)`. For the fields of `BlobIo`, the first scan emits the `hash`
// member and leaves the AGAIN name, an empty pair of parentheses and the remaining `source` pair.
// The next scan turns that into another STEP, which emits `source` and stops because nothing is
// left.
#define ORRELWICK_ERR_FOR_EACH_STEP(macro, pair, ...) \
  macro pair __VA_OPT__(ORRELWICK_ERR_FOR_EACH_AGAIN ORRELWICK_ERR_PARENS(macro, __VA_ARGS__))
// Yields the STEP name without calling it. STEP writes this name apart from its parentheses, so
// the call forms only on a later scan, when STEP may be expanded again.
#define ORRELWICK_ERR_FOR_EACH_AGAIN() ORRELWICK_ERR_FOR_EACH_STEP

// The type word of a table row is looked up in `error_fields` and nowhere else, so a new field
// type needs an alias there first. Members are declared in table order, and that is also the order
// of brace initialisation. Swapping two fields of one type, such as `found` and `supported` in
// `NotebookFormatTooNew`, would still compile at the raising code but exchange their values.
#define ORRELWICK_ERR_MEMBER(type, field) ::orrelwick::svc_file::error_fields::type field;
// Hands the visitor the field's name as text and the field itself, for example `visit("hash",
// hash)`. The visitor is called once per field with different types, so it must accept every field
// type of the kinds it is used with.
#define ORRELWICK_ERR_VISIT(type, field) visit(#field, field);
// One error struct: its fields, name, shape and display text; `extra` adds members (the
// service kinds add their `kKind`).
#define ORRELWICK_ERR_STRUCT_WITH(extra, Name, shape, text_, ...)     \
  struct Name {                                                       \
    ORRELWICK_ERR_FOR_EACH(ORRELWICK_ERR_MEMBER, __VA_ARGS__)         \
    static constexpr std::string_view kName = #Name;                  \
    extra static constexpr ::orrelwick::svc_file::ErrorShape kShape = \
        ::orrelwick::svc_file::ErrorShape::shape;                     \
    static constexpr std::string_view kDisplay = text_;               \
    template <class F>                                                \
    void for_each_field([[maybe_unused]] F&& visit) const {           \
      ORRELWICK_ERR_FOR_EACH(ORRELWICK_ERR_VISIT, __VA_ARGS__)        \
    }                                                                 \
    bool operator==(const Name&) const = default;                     \
  };
// The plain form, with an empty `extra`, used for the lifecycle kinds. The comma before the fields
// is written only when there are fields.
#define ORRELWICK_ERR_STRUCT(Name, shape, text_, ...) \
  ORRELWICK_ERR_STRUCT_WITH(, Name, shape, text_ __VA_OPT__(, ) __VA_ARGS__)
// Adds `kKind`, the link from a struct type back to its enumerator. `ServiceError` relies on it to
// accept the struct in its constructor, to report `kind()` and to check the type in `get_if`. The
// added text ends in its own semicolon because the struct macro places it directly before another
// declaration.
#define ORRELWICK_ERR_KIND_STRUCT(Name, shape, text_, ...)            \
  ORRELWICK_ERR_STRUCT_WITH(static constexpr Kind kKind = Kind::Name; \
                            , Name, shape, text_ __VA_OPT__(, ) __VA_ARGS__)
// Keeps only the name of a row and drops shape, text and fields. The comma left after the last
// enumerator is allowed in an enum.
#define ORRELWICK_ERR_ENUMERATOR(Name, ...) Name,
// A template argument list may not end in a comma, unlike an enumerator list, so here the comma
// comes first and `ListStart` stands in front of it.
#define ORRELWICK_ERR_LEADING_COMMA_TYPE(Name, ...) , Name

namespace error_detail {
// Gives the first leading comma something to follow. `VariantOf` removes it again, so it never
// becomes an alternative and does not shift the indexes.
struct ListStart {};
// Left undefined on purpose of matching: only a list that begins with `ListStart` has a `type`,
// and any other list fails to compile.
template <class... Ts>
struct VariantOf;
// Strips the marker: `VariantOf<ListStart, UnknownState, UnknownReason>::type` is
// `std::variant<UnknownState, UnknownReason>`.
template <class... Ts>
struct VariantOf<ListStart, Ts...> {
  using type = std::variant<Ts...>;
};
// Tells whether `K` is exactly one of a variant's alternatives. Types that would merely convert to
// an alternative do not count.
template <class K, class V>
struct IsAlternative;
// The fold compares `K` with each alternative in turn and is false for an empty variant.
template <class K, class... Ts>
struct IsAlternative<K, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<K, Ts> || ...)> {
};
}  // namespace error_detail

// Hides the concrete kind behind a shared, read-only `Holder`. The constructor accepts only types
// whose `kKind` is a `ServiceError::Kind`, so lifecycle kinds, which have no `kKind`, are rejected
// at compile time, and copying a `ServiceError` uses the ordinary copy constructor rather than
// wrapping it again. To read the fields, call `get_if` with the kind struct; to branch on the
// kind, use `kind()`.
class ServiceError {
 public:
  // Must stand before the structs below, because each of them initialises its `kKind` from this
  // enum. The enumerators share their names with the structs without a clash, since a scoped enum
  // keeps its names to itself.
  enum class Kind { ORRELWICK_SERVICE_ERROR_KINDS(ORRELWICK_ERR_ENUMERATOR) };

  // Expands to one nested struct per row, so raising code writes `ServiceError::NodeNotFound{id}`.
  ORRELWICK_SERVICE_ERROR_KINDS(ORRELWICK_ERR_KIND_STRUCT)

  // Implicit from any kind struct: `return unexpected(ServiceError::NodeNotFound{id});`.
  template <class K>
  requires std::is_same_v<std::remove_cvref_t<decltype(std::remove_cvref_t<K>::kKind)>, Kind>
  ServiceError(K&& kind)  // NOLINT: implicit by design
      : holder_(std::make_shared<const Model<std::remove_cvref_t<K>>>(std::forward<K>(kind))) {}

  Kind kind() const { return holder_->kind(); }
  std::string_view name() const;
  std::string display() const { return holder_->display(); }
  std::string debug() const { return holder_->debug(); }

  // Returns the fields when the error holds a `K`, and null for any other kind. The pointer leads
  // into the shared holder, so it is good only while this error or a copy of it still keeps that
  // holder alive. Calling it on a temporary error leaves the pointer dangling after the statement.
  template <class K>
  const K* get_if() const {
    // `value()` has lost its type, so the kind comparison is the only thing that makes this cast
    // valid. It works because each row yields one enumerator and one struct.
    return kind() == K::kKind ? static_cast<const K*>(holder_->value()) : nullptr;
  }

  // Compares contents, not holder addresses: two errors built separately are equal when their kind
  // and all their fields are equal.
  bool operator==(const ServiceError& other) const { return holder_->equals(*other.holder_); }

 private:
  // The held kind, immutable and shared: copies are cheap and a moved-from error stays
  // valid. Kept behind a small interface rather than a variant of every kind, whose
  // machinery would be instantiated with enormous symbol names in every translation unit.
  struct Holder {
    virtual ~Holder() = default;
    virtual Kind kind() const = 0;
    // The address of the held struct without its type. Callers compare `kind()` first and cast
    // only to the struct that belongs to it.
    virtual const void* value() const = 0;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    // Takes any holder, so each implementation has to check the other side's kind itself.
    virtual bool equals(const Holder& other) const = 0;
  };
  // The one implementation of `Holder`, stamped out per kind. It forwards each virtual call to the
  // struct's constants or to the text templates declared below.
  template <class K>
  struct Model final : Holder {
    // Takes the struct by value and moves it in, so a temporary is moved throughout while a named
    // struct is copied once and left as it was.
    explicit Model(K v) : held(std::move(v)) {}
    K held;
    Kind kind() const override { return K::kKind; }
    const void* value() const override { return &held; }
    std::string display() const override { return display_of(held); }
    std::string debug() const override { return debug_of(held); }
    // The kind test comes first and guards the cast after it. `NodeNotFound{"a"}` and
    // `AlreadyArchived{"a"}` have the same field with the same value, yet compare unequal here
    // because their kinds differ.
    bool equals(const Holder& other) const override {
      return other.kind() == K::kKind && held == *static_cast<const K*>(other.value());
    }
  };
  // Defined in errors.cpp and instantiated there for every kind.
  template <class K>
  static std::string display_of(const K& kind);
  template <class K>
  static std::string debug_of(const K& kind);

  // Points to a const holder, so no copy can change the fields seen through another copy.
  std::shared_ptr<const Holder> holder_;
};

using ServiceErrorKind = ServiceError::Kind;

// Holds its kind directly in a `std::variant`, unlike `ServiceError`: a copy carries its own
// fields, and the kind follows from the active alternative instead of a stored constant.
class LifecycleError {
 public:
  // These structs have to be declared before the private `Variant` alias, which names them as its
  // alternatives.
  ORRELWICK_LIFECYCLE_ERROR_KINDS(ORRELWICK_ERR_STRUCT)

  enum class Kind { ORRELWICK_LIFECYCLE_ERROR_KINDS(ORRELWICK_ERR_ENUMERATOR) };

 private:
  using Variant = error_detail::VariantOf<error_detail::ListStart ORRELWICK_LIFECYCLE_ERROR_KINDS(
      ORRELWICK_ERR_LEADING_COMMA_TYPE)>::type;

 public:
  // Implicit from a lifecycle kind struct. Without the constraint this forwarding constructor
  // would also compete for a non-const `LifecycleError` and try to store it as a kind;
  // `IsAlternative` is false for that type, so copies go to the copy constructor.
  template <class K>
  requires error_detail::IsAlternative<std::remove_cvref_t<K>, Variant>::value LifecycleError(
      K&& kind)
      : value_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  // The cast holds because the enum and the variant come from the same table in the same order. An
  // active index of 4 gives `Kind::NoteTooLong`. Listing either of them by hand would break this
  // without a compile error.
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string_view name() const;
  std::string display() const;
  std::string debug() const;

  // Null when another kind is held; a `K` that is no alternative does not compile. The pointer
  // leads into this object itself, so it ends with this object even if copies live on.
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }

  // The variant comparison checks the active alternative first and then the fields of that
  // alternative.
  bool operator==(const LifecycleError&) const = default;

 private:
  Variant value_;
};

using LifecycleErrorKind = LifecycleError::Kind;

// Test failures and logs print the debug form.
std::ostream& operator<<(std::ostream& out, const ServiceError& error);
std::ostream& operator<<(std::ostream& out, const LifecycleError& error);

}  // namespace orrelwick::svc_file
