/*
 * Opens and creates notebook bundles: directories that hold a JSON manifest and a database. Both
 * paths take the bundle lock first, settle the manifest, then connect to the database under the
 * canonical root, and hand lock, manifest and connection over together in an OpenBundle. Opening
 * lets the manifest decide whether this is a notebook of a known format, and the database's own
 * schema version decide whether it is migrated, used read-only or refused. Creating writes the
 * manifest through a temporary file and a rename that never replaces, so an existing notebook
 * makes it fail instead of being overwritten.
 */
#include "svc-file/src/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "svc-file/src/migrations.h"
#include "svc-file/src/schema_check.h"
#include "svc-file/src/semver.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/json.h"
#include "toolkit/src/log_event.h"
#include "toolkit/src/text.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::svc_file {

namespace {

constexpr std::string_view kLogTarget = "orrelwick_svc_file::bundle";
constexpr std::string_view kSupportedFormat = "0.x.y or 0.x.y";
// Only reported in audit events; the decision itself is classify_schema's.
constexpr std::uint32_t kMaxSupportedDrift = 1;
// Counts the first try too, and only a name that is already taken leads to another.
constexpr int kTemporaryNameAttempts = 64;
// A manifest is a few hundred bytes; anything past this is not one, and is not read whole.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// --- manifest reading ---------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kFieldNames = {"format", "format_version", "notebook_id",
                                                         "created_at", "created_by"};
// The index of "created_at" in kFieldNames, the one field that is a number. The order of that
// table matters: text_of's cases and the positions of an array manifest both follow it.
constexpr std::size_t kCreatedAtField = 3;

// Builds a FormatManifest from parser events, at the top level only; values of unknown
// fields, however nested, are skipped.
class ManifestReader : public toolkit::JsonEvents {
 public:
  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(std::int64_t value) override { return integer(value); }
  // 9223372036854775807 is the largest value that fits. One more, given for created_at, is
  // reported as out of range instead of turning negative in the cast; under an unknown field it is
  // skipped like any other value.
  bool number_unsigned(std::uint64_t value) override {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar("an integer out of range");
    return integer(static_cast<std::int64_t>(value));
  }
  bool number_float(double, const std::string&) override {
    return scalar("a floating-point number");
  }
  // At depth 0 the string is the whole document, at depth 1 it may belong to a field, and deeper
  // it sits inside a skipped value.
  bool string(std::string& value) override {
    if (depth_ == 0) return scalar("a string");
    if (depth_ != 1) return true;
    const auto field = take_field();
    if (!field) return error_.empty();
    if (*field == kCreatedAtField) return wrong_type(*field, "a string");
    text_of(*field) = value;
    return mark(*field);
  }

  bool start_object() override { return open(Container::Object, "an object"); }
  bool end_object() override { return close(); }
  bool start_array() override { return open(Container::Array, "an array"); }
  bool end_array() override { return close(); }
  // An unknown name leaves pending_ empty, which makes take_field skip the value that follows.
  // seen_ is set when a value is stored, so a known name is refused on its second appearance,
  // before its value is read.
  bool key(std::string& name) override {
    if (depth_ != 1) return true;
    pending_.reset();
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
      if (name == kFieldNames[i]) pending_ = i;
    if (pending_ && seen_[*pending_])
      return fail(fmt::format("duplicate field `{}`", kFieldNames[*pending_]));
    return true;
  }

  // Call once parsing has ended. A kept error comes first, since a field that failed would
  // otherwise be reported as missing. An array of three elements gives "invalid length 3"; one
  // that is too long has already failed in take_field.
  Result<FormatManifest, std::string> finish() {
    if (!error_.empty()) return unexpected(error_);
    if (top_ == Container::Array && array_index_ != kFieldNames.size())
      return unexpected(
          fmt::format("invalid length {}, expected an array of 5 elements", array_index_));
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
      if (!seen_[i]) return unexpected(fmt::format("missing field `{}`", kFieldNames[i]));
    return manifest_;
  }

 private:
  enum class Container { None, Object, Array };

  // The field the next top-level value belongs to, or nothing when it is skipped.
  std::optional<std::size_t> take_field() {
    if (top_ == Container::Array) {
      if (array_index_ >= kFieldNames.size()) {
        fail(fmt::format("invalid length {}, expected an array of 5 elements", array_index_ + 1));
        return std::nullopt;
      }
      return array_index_++;
    }
    auto field = pending_;
    pending_.reset();
    return field;
  }
  // Handles the values no field accepts. Under an unknown field they pass, under a known one they
  // are a type error, and as the whole document they are refused because only an object or array
  // can be a manifest.
  bool scalar(std::string_view found) {
    if (depth_ == 0)
      return fail(fmt::format("invalid type: {}, expected a manifest object", found));
    if (depth_ != 1) return true;
    const auto field = take_field();
    if (!field) return error_.empty();
    return wrong_type(*field, found);
  }
  // The sign is not checked, so a negative created_at is accepted.
  bool integer(std::int64_t value) {
    if (depth_ == 0) return scalar("an integer");
    if (depth_ != 1) return true;
    const auto field = take_field();
    if (!field) return error_.empty();
    if (*field != kCreatedAtField) return wrong_type(*field, "an integer");
    manifest_.created_at = value;
    return mark(*field);
  }
  // depth_ is the number of containers open around the next value. An object or array under an
  // unknown field raises it to 2 or more, where the handlers ignore everything until close()
  // brings it back to 1. Known fields take no container.
  bool open(Container kind, std::string_view found) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      const auto field = take_field();
      if (field) return wrong_type(*field, found);
      if (!error_.empty()) return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool wrong_type(std::size_t field, std::string_view found) {
    const std::string_view expected =
        field == kCreatedAtField ? "a signed 64-bit integer" : "a string";
    return fail(fmt::format("invalid type for field `{}`: found {}, expected {}",
                            kFieldNames[field], found, expected));
  }
  bool mark(std::size_t field) {
    seen_[field] = true;
    return true;
  }
  // Keeps the first message only, so a later failure cannot hide the cause. Returns false so that
  // callers can pass it straight on to the parser.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // created_at must not get here: index 3 would fall into the default and overwrite created_by.
  // string() rules it out beforehand.
  std::string& text_of(std::size_t field) {
    switch (field) {
      case 0:
        return manifest_.format;
      case 1:
        return manifest_.format_version;
      case 2:
        return manifest_.notebook_id;
      default:
        return manifest_.created_by;
    }
  }

  FormatManifest manifest_;
  std::array<bool, 5> seen_{};
  std::optional<std::size_t> pending_;
  int depth_ = 0;
  Container top_ = Container::None;
  std::size_t array_index_ = 0;
  std::string error_;
};

// --- small helpers ------------------------------------------------------------------------

std::string basename_of(std::string_view path) {
  const auto name = last_plain_name(path);
  return name ? toolkit::lossy_utf8(*name) : std::string();
}

void log_notebook_open(std::string_view outcome, const std::string& notebook_id,
                       const std::filesystem::path& path) {
  toolkit::log_component_event(kLogTarget, toolkit::Level::Info, "notebook_open",
                               {{"outcome", std::string(outcome)},
                                {"notebook_id", notebook_id},
                                {"basename", basename_of(path.native())}});
}

ServiceError io_error(std::string_view op, toolkit::OsError error) {
  return ServiceError::NotebookIo{std::string(op), std::move(error)};
}

// Resolves symbolic links and gives an absolute path, so the path must already exist. The database
// is opened under this root, and it is the root the OpenBundle carries.
Result<std::filesystem::path, ServiceError> canonical_root(const std::filesystem::path& path) {
  std::error_code ec;
  auto root = std::filesystem::canonical(path, ec);
  if (ec) return unexpected(io_error("canonicalize", toolkit::OsError::from_code(ec.value())));
  return root;
}

// Six characters from an alphabet of 62, each a byte modulo 62: byte 65 gives index 3, "D".
// getrandom may be interrupted or return fewer bytes, hence the loop. If it fails, all six bytes
// are taken from the clock's low 48 bits. A repeated name does no harm, because create_locked
// opens with O_EXCL and tries again.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // only a name: fall back to what the clock gives
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : bytes) b = static_cast<unsigned char>(ticks >> (8 * (&b - bytes.data())));
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

// Gives `from` the name `to` unless `to` exists. Where the file system cannot rename
// without replacing, a hard link under the new name does the same.
Result<void, toolkit::OsError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return unexpected(toolkit::OsError::last());
  if (::link(from.c_str(), to.c_str()) != 0) return unexpected(toolkit::OsError::last());
  ::unlink(from.c_str());
  return {};
}

// Which of a creation's files this call made, so that a failed creation in place removes
// only those.
struct CreatedFiles {
  bool manifest = false;
  bool database = false;
};

// Steps 2 to 12 of creating, under a lock the caller holds (and keeps on failure).
Result<OpenBundle, ServiceError> create_locked(const std::filesystem::path& path,
                                               std::optional<BundleLock>& lock,
                                               CreatedFiles& created) {
  FormatManifest manifest{std::string(kFormatDiscriminator), current_format_version(),
                          toolkit::uuid_v7_text(), toolkit::unix_seconds_now(),
                          std::string(kManifestCreatedBy)};
  lock->set_notebook_id(manifest.notebook_id);

  std::filesystem::path temporary;
  toolkit::UniqueFd fd;
  // O_EXCL makes sure the file is new, so a file of someone else's is never written to. With 64
  // attempts the last one has attempt 63; any error other than EEXIST ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    temporary = path / (".tmp" + random_suffix());
    auto opened = toolkit::open_fd(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (opened.error().code != EEXIST || attempt + 1 >= kTemporaryNameAttempts)
      return unexpected(io_error("tempfile_in_root", opened.error()));
  }
  // For failures while the temporary name still exists: closes the file and removes it, so no
  // partial manifest stays in the directory. Once the rename has succeeded there is nothing left
  // for it to remove.
  const auto discard = [&](ServiceError error) -> Result<OpenBundle, ServiceError> {
    fd.reset();
    ::unlink(temporary.c_str());
    return unexpected(std::move(error));
  };

  const std::string text = serialize_format_manifest(manifest);
  // Write, fsync, then rename: the manifest's name appears only when its bytes are on disk, so a
  // crash cannot leave a half-written manifest under it.
  if (auto written = toolkit::write_all(fd.get(), text); !written)
    return discard(io_error("write_manifest", written.error()));
  if (auto flushed = toolkit::fsync_fd(fd.get()); !flushed)
    return discard(io_error("fsync_manifest", flushed.error()));
  fd.reset();
  // When the directory already holds a manifest this fails and created.manifest stays false, which
  // keeps create_bundle_in_place from deleting the earlier notebook's file.
  if (auto persisted = rename_no_replace(temporary, path / kManifestFileName); !persisted)
    return discard(io_error("persist_manifest", persisted.error()));
  created.manifest = true;
  (void)toolkit::fsync_directory(path);

  auto root = canonical_root(path);
  if (!root) return unexpected(root.error());
  const auto database = *root / kDatabaseFileName;
  struct stat st {};
  // lstat looks at the name itself, so even a dangling symbolic link counts as existing and is
  // neither created over nor later removed as this call's own.
  const bool database_existed = ::lstat(database.c_str(), &st) == 0;
  // Created empty and private before the engine opens it: the engine would make it 0644,
  // and gives its -wal and -shm files the database's own mode.
  if (!database_existed) {
    auto made = toolkit::open_fd(database, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!made) return unexpected(io_error("create_database", made.error()));
  }
  auto connection = open_connection(database);
  // Recorded before the connection is checked, so a database file made above is still cleaned up
  // when opening it fails.
  created.database = !database_existed && std::filesystem::exists(database);
  if (!connection) return unexpected(connection.error());
  // The new database is empty, so the migrations build the whole schema.
  if (auto run = migrate_to_latest(**connection); !run) return unexpected(run.error());

  log_notebook_open("created", manifest.notebook_id, path);
  // The lock leaves the caller's optional only here; on every failure above the caller still holds
  // it while it cleans up.
  return OpenBundle{std::move(*root), std::move(manifest), std::move(*lock),
                    std::move(*connection)};
}

}  // namespace

// Errors come from two places: the parser's own for broken JSON, and the reader's for fields that
// are missing, repeated or of the wrong type.
Result<FormatManifest, std::string> parse_format_manifest(std::string_view text) {
  ManifestReader reader;
  auto parsed = toolkit::parse_json_events(text, reader);
  if (!parsed) return unexpected(parsed.error().text());
  return reader.finish();
}

// Doubled braces are fmt's escape for single ones. The strings are quoted as JSON while created_at
// stays a bare number, the types ManifestReader demands. There is no newline at the end.
std::string serialize_format_manifest(const FormatManifest& manifest) {
  return fmt::format(
      "{{\n  \"format\": {},\n  \"format_version\": {},\n  \"notebook_id\": {},\n"
      "  \"created_at\": {},\n  \"created_by\": {}\n}}",
      toolkit::json_quote(manifest.format), toolkit::json_quote(manifest.format_version),
      toolkit::json_quote(manifest.notebook_id), manifest.created_at,
      toolkit::json_quote(manifest.created_by));
}

// The schema version becomes the minor number: version 7 would give "0.7.0". The major number has
// to stay 0, or open_bundle would refuse the notebooks created here.
std::string current_format_version() { return fmt::format("0.{}.0", CURRENT_SCHEMA_VERSION); }

void report_path_rejected(std::string_view reason, std::string_view path) {
  toolkit::log_component_event(kLogTarget, toolkit::Level::Info, "notebook_path_rejected",
                               {{"reason", std::string(reason)}, {"basename", basename_of(path)}});
}

// Checks the text of the path only and does not touch the file system. Each rejection is logged
// with its reason before it is returned. Control characters are looked for in the whole path
// (below 0x20, and 0x7F to 0x9F), the extension in the last name alone.
Result<void, ServiceError> validate_bundle_path(std::string_view path) {
  const auto reject = [&](std::string_view reason) -> Result<void, ServiceError> {
    report_path_rejected(reason, path);
    return unexpected(ServiceError::NotebookPathRejected{std::string(reason)});
  };
  const std::string decoded = toolkit::lossy_utf8(path);
  if (decoded.empty()) return reject("empty");
  for (char32_t c : toolkit::decode_utf8(decoded).value_or(std::u32string()))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return reject("control_char");

  const auto name = last_plain_name(path);
  // The size test has to come before the subtraction below, which would wrap around for a shorter
  // name and make substr throw.
  if (!name || !toolkit::is_valid_utf8(*name) || name->size() < kBundleExtension.size())
    return reject("extension");
  std::string tail(name->substr(name->size() - kBundleExtension.size()));
  // Folds ASCII letters only, so any mix of case in the extension is accepted as long as
  // kBundleExtension itself is lower case.
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (tail != kBundleExtension) return reject("extension");
  return {};
}

// Opens with the file system's own free-space figure; the other overload takes the reader as an
// argument, and only the rollback copy uses it.
Result<OpenBundle, ServiceError> open_bundle(const std::filesystem::path& path) {
  return open_bundle(path, filesystem_free_space);
}

Result<OpenBundle, ServiceError> open_bundle(const std::filesystem::path& path,
                                             const FreeSpaceReader& free_space) {
  // Taken before anything is read, so that manifest and database are looked at under the lock. It
  // is a local until the end, so each early return gives it up.
  auto lock = acquire_bundle_lock(path);
  if (!lock) return unexpected(lock.error());

  const auto manifest_path = path / kManifestFileName;
  struct stat st {};
  // Any failure of stat counts as a missing manifest, and so does a directory or other non-regular
  // file at that name.
  if (::stat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return unexpected(ServiceError::NotebookFormatInvalid{"missing_manifest"});
  auto text = toolkit::read_file(manifest_path, kMaxManifestBytes);
  if (!text && text.error().too_large())
    return unexpected(ServiceError::NotebookFormatInvalid{fmt::format(
        "malformed_manifest: the manifest is larger than {} bytes", kMaxManifestBytes)});
  // The too-large case must be dealt with before this line, which relies on an operating system
  // error being present.
  if (!text) return unexpected(io_error("read_manifest", *text.error().os));
  auto manifest = parse_format_manifest(*text);
  if (!manifest)
    return unexpected(
        ServiceError::NotebookFormatInvalid{"malformed_manifest: " + manifest.error()});
  if (manifest->format != kFormatDiscriminator)
    return unexpected(ServiceError::NotebookFormatInvalid{"wrong_format_discriminator"});
  const auto version = parse_semantic_version(manifest->format_version);
  if (!version)
    return unexpected(ServiceError::NotebookFormatInvalid{"unparseable_format_version"});
  // Only the major number is judged here: "1.0.0" is too new, while any "0.x.y" goes on to the
  // schema check, where the database's own version decides.
  if (version->major != 0)
    return unexpected(ServiceError::NotebookFormatTooNew{manifest->format_version,
                                                         std::string(kSupportedFormat)});
  lock->set_notebook_id(manifest->notebook_id);
  // The id is read back unchecked; in audit fields it must not be able to forge a line.
  const std::string notebook_id = toolkit::audit_safe_text(manifest->notebook_id);

  auto root = canonical_root(path);
  if (!root) return unexpected(root.error());
  auto connection = open_connection(*root / kDatabaseFileName);
  if (!connection) return unexpected(connection.error());

  std::uint32_t schema = 0;
  {
    // The block ends the guard before the switch, whose calls are given the connection itself and
    // not the guard.
    auto guard = lock_connection(**connection);
    if (!guard) return unexpected(guard.error());
    auto read = read_user_version(*guard);
    if (!read) return unexpected(read.error());
    schema = *read;
    // The current and the read-only versions are used as they are: their schema must be the
    // host's before anything runs on it. An older one is checked once migrated.
    const auto schema_class = classify_schema(schema);
    // TooNew is not checked because the switch refuses it anyway.
    if (schema_class == SchemaClass::Current || schema_class == SchemaClass::ReadOnly) {
      auto checked = check_notebook_schema(guard->db(), schema_class == SchemaClass::Current
                                                            ? SchemaMatch::Exact
                                                            : SchemaMatch::Superset);
      if (!checked) return unexpected(checked.error());
    }
  }
  switch (classify_schema(schema)) {
    case SchemaClass::Current:
      if (auto run = migrate_to_latest(**connection); !run) return unexpected(run.error());
      break;
    case SchemaClass::Older: {
      // The copy must exist before the migration changes anything. If it cannot be made, for lack
      // of space for example, the open fails and the notebook keeps its old schema.
      auto backup = take_rollback_copy(**connection, false, *root, notebook_id, schema, free_space);
      if (!backup) return unexpected(backup.error());
      auto run = migrate_to_latest(**connection);
      if (!run) return unexpected(run.error());
      toolkit::emit_audit("orrelwick.bundle_lifecycle", "schema_migrated",
                          {{"notebook_id", notebook_id},
                           {"from_version", run->from_version},
                           {"to_version", run->to_version}});
      break;
    }
    case SchemaClass::ReadOnly:
      (*connection)->set_read_only(true);
      toolkit::emit_audit("orrelwick.bundle_lifecycle", "bundle_opened_read_only",
                          {{"notebook_id", notebook_id},
                           {"observed", schema},
                           {"max_supported", kMaxSupportedDrift}});
      break;
    case SchemaClass::TooNew:
      toolkit::emit_audit_failed("orrelwick.bundle_lifecycle_failed", "schema_rejected_too_new",
                                 {{"notebook_id", notebook_id},
                                  {"observed", schema},
                                  {"max_supported", kMaxSupportedDrift}});
      // Returning drops the connection and the lock; nothing has been migrated.
      return unexpected(ServiceError::SchemaTooNew{schema});
  }

  log_notebook_open("opened", manifest->notebook_id, path);
  return OpenBundle{std::move(*root), std::move(*manifest), std::move(*lock),
                    std::move(*connection)};
}

// Leaves whatever was made in place when it fails; `created` is not looked at. remove_bundle_dir
// can clear the whole directory.
Result<OpenBundle, ServiceError> create_bundle(const std::filesystem::path& path) {
  auto acquired = acquire_bundle_lock(path);
  if (!acquired) return unexpected(acquired.error());
  std::optional<BundleLock> lock(std::move(*acquired));
  CreatedFiles created;
  return create_locked(path, lock, created);
}

// For a directory that may hold other files: a failure removes only what this call made. If a
// manifest was already there, neither flag is set and nothing is deleted.
Result<OpenBundle, ServiceError> create_bundle_in_place(const std::filesystem::path& path) {
  auto acquired = acquire_bundle_lock(path);
  if (!acquired) return unexpected(acquired.error());  // another holder's files stay theirs
  std::optional<BundleLock> lock(std::move(*acquired));
  CreatedFiles created;
  auto bundle = create_locked(path, lock, created);
  if (bundle) return bundle;
  // The connection is closed by now; the lock is still held while this call's own files go.
  std::error_code ec;
  // Errors of the removal are ignored, so the caller gets the reason the creation failed.
  if (created.manifest) std::filesystem::remove(path / kManifestFileName, ec);
  if (created.database) std::filesystem::remove(path / kDatabaseFileName, ec);
  return bundle;
}

// Deletes the directory with everything in it and takes no lock, so it must not be used on a
// bundle that is open. A path that does not exist is no error; other failures are only logged.
void remove_bundle_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  toolkit::log_component_event(kLogTarget, toolkit::Level::Warn, "notebook_create_cleanup_failed",
                               {{"basename", basename_of(path.native())},
                                {"error", toolkit::OsError::from_code(ec.value()).display()}});
}

}  // namespace orrelwick::svc_file
