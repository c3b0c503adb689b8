// The filesystem object store of a backup destination. Every object is one regular file
// under the destination's root, at the path its key names, and every write is atomic: a
// temporary file in the object's directory, fsync, rename, directory fsync, so an object is
// always its old bytes or its new bytes. Keys are checked by validate_key and walked one
// segment at a time without following symbolic links, so no key reaches outside the root.
// Objects stream through fixed buffers (64 KiB pieces, an 8 KiB write buffer); nothing
// scales with an object's size. Called from the serving thread only; takes no locks.
// Errors: the DestinationKeyInvalid, DestinationUnavailable, DestinationObjectMissing,
// DestinationObjectTooLarge, DestinationObjectExists, DestinationObjectDigestMismatch and
// BackupIo kinds of ServiceError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/src/errors.h"
#include "toolkit/src/byte_stream.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/result.h"

namespace orrelwick::svc_file {

// Largest object the store writes or reads: 2 GiB.
inline constexpr std::uint64_t kObjectSizeLimit = 2147483648;
inline constexpr std::size_t kObjectPieceSize = 65536;
inline constexpr std::size_t kObjectWriteBufferSize = 8192;
// A key has at most this many segments: deeper trees cost a descriptor or a path walk
// per level, and no backup layout needs them.
inline constexpr std::size_t kMaxKeySegments = 64;
// The extended attribute that keeps an object's SHA-256 (64 lowercase hex digits). Where
// the file system refuses extended attributes the object simply has no stored digest.
inline constexpr const char* kDigestAttribute = "user.orrelwick.sha256";

struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // lowercase hex, when one was stored with the object

  bool operator==(const ObjectInfo&) const = default;
};

// The short description of an I/O failure's category ("permission denied", "unexpected
// end of file"); an error that carries its own text gives that text.
std::string io_error_category_text(const toolkit::OsError& error);

// Nothing, or DestinationKeyInvalid with the first broken rule's reason.
Result<void, ServiceError> validate_key(std::string_view key);

// The root joined with the key's segments, one after another.
std::filesystem::path object_path(const std::filesystem::path& root, std::string_view key);

// The object's size, or nothing when no regular file is at the key (symbolic links are
// not objects). A root that has gone is reported as absent.
Result<std::optional<ObjectInfo>, ServiceError> head_object(const std::filesystem::path& root,
                                                            std::string_view key);

// An object opened for reading: its descriptor, its size when opened and its stored
// digest. Opening and streaming are separate so that a caller may open under a lock and
// stream outside it.
struct OpenObject {
  std::string key;
  toolkit::UniqueFd fd;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
};

// Opens the regular file at the key. Missing (or not a regular file): DestinationObjectMissing;
// above the size limit: DestinationObjectTooLarge.
Result<OpenObject, ServiceError> open_object(const std::filesystem::path& root,
                                             std::string_view key);

// Copies `length` bytes from `first` on into the sink (fewer when the file shrank) and
// returns how many were copied. A copy of the whole object is checked against its stored
// digest as it goes; the last piece is held back until the digest matches, so a damaged
// object ends short with DestinationObjectDigestMismatch and never arrives whole.
Result<std::uint64_t, ServiceError> stream_object(const OpenObject& object, toolkit::ByteSink& sink,
                                                  std::uint64_t first, std::uint64_t length);

// open_object, then stream_object of the whole object bounded by `max_bytes` (the length
// announced to a client): a file that grew meanwhile is never sent past it.
Result<std::uint64_t, ServiceError> read_object(const std::filesystem::path& root,
                                                std::string_view key, toolkit::ByteSink& sink,
                                                std::uint64_t max_bytes = kObjectSizeLimit);

// The whole object, bounded by `max_bytes`: stream_object from its first byte.
Result<std::uint64_t, ServiceError> copy_object(const OpenObject& object, toolkit::ByteSink& sink,
                                                std::uint64_t max_bytes = kObjectSizeLimit);

// How a put treats an object that is already there, and the digest kept with the new one.
struct PutOptions {
  bool replace = true;  // false: an existing object is DestinationObjectExists, untouched
  std::optional<toolkit::Sha256Digest> sha256;  // the bytes' digest, stored when allowed
};

// A new file without a name in the directory (O_TMPFILE, mode 0600); it vanishes with its
// last descriptor, so a crash leaves nothing. Refused by file systems that lack it.
Result<toolkit::UniqueFd, toolkit::OsError> open_unnamed_file(
    const std::filesystem::path& directory);

// Readies an unnamed file the caller wrote to become an object: mode 0600, the digest
// attribute when given, then one fsync that makes its bytes, its mode and its digest durable
// before it has any name. Needs no lock: nothing else can reach the file yet.
Result<void, toolkit::OsError> seal_unnamed_file(
    int fd, const std::optional<toolkit::Sha256Digest>& sha256);

// Puts an unnamed file of the root's file system (open_unnamed_file), written and sealed
// (seal_unnamed_file) by the caller, under the key: its size must be `size`; a link at a
// temporary name in the object's directory, the rename over any earlier object (or, without
// `replace`, only where no object is), the directory fsync. A failure leaves any earlier
// object untouched. False when the object's directory is on another file system than the
// file (the caller copies it instead).
Result<bool, ServiceError> place_object(const std::filesystem::path& root, std::string_view key,
                                        int fd, std::uint64_t size, const PutOptions& options = {});

// The directories a placed object still needs fsynced before its put counts as durable:
// each one in which a missing directory of its key was made, then its own.
struct UnflushedPlacement {
  std::vector<toolkit::UniqueFd> directories;
};

// place_object without its last step: the caller flushes the directories (possibly together
// with other puts'). Nothing when the directory is on another file system than the file.
Result<std::optional<UnflushedPlacement>, ServiceError> place_object_unflushed(
    const std::filesystem::path& root, std::string_view key, int fd, std::uint64_t size,
    const PutOptions& options = {});

// Stores exactly `declared_size` bytes from the source under the key, replacing any
// earlier object unless told not to. Creates missing directories (0700); the object file
// is 0600 and carries the digest as an extended attribute where the file system allows.
Result<void, ServiceError> put_object(const std::filesystem::path& root, std::string_view key,
                                      toolkit::ByteSource& source, std::uint64_t declared_size,
                                      const PutOptions& options = {});

// The atomic write behind put_object, at a path of the caller's choosing (the marker).
// On failure no temporary file remains and any earlier file is untouched.
Result<void, ServiceError> write_object(const std::filesystem::path& path,
                                        toolkit::ByteSource& source, std::uint64_t declared_size);

// Removes the object, then every directory it leaves empty up to the root; a key with no
// object counts as deleted.
Result<void, ServiceError> delete_object(const std::filesystem::path& root, std::string_view key);

// The temporary name a write uses before its rename: ".tmp", a backslash and six letters or
// digits, a name no key can have. File systems that refuse backslashes get the earlier
// shape, ".tmp" and six letters or digits.
bool is_temporary_name(std::string_view name);
// The earlier shape, which a client key may also have.
bool is_earlier_temporary_name(std::string_view name);

// Walks the objects whose key begins with the prefix (a plain byte prefix) and, when
// `after` is given, sorts after it, in key order (bytes compared), one at a time. Each
// directory's entries are read and the directory closed before anything below it is
// opened, so a walk holds two descriptors at most whatever the depth; memory is bounded by
// a batch of entries per level. Subtrees that cannot hold a match are not entered;
// temporary files of unfinished writes (this store's, and an earlier host's when they carry
// no digest), symbolic links and keys that break a key rule are skipped. Errors:
// DestinationUnavailable (the root gone, a directory unreadable).
class ObjectLister {
 public:
  static Result<ObjectLister, ServiceError> open(const std::filesystem::path& root,
                                                 std::string prefix,
                                                 std::optional<std::string> after = {});
  ObjectLister(ObjectLister&&) noexcept;
  ObjectLister& operator=(ObjectLister&&) noexcept;
  ~ObjectLister();

  // The next object, or nothing at the end.
  Result<std::optional<ObjectInfo>, ServiceError> next();

 private:
  struct State;
  explicit ObjectLister(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every object whose key begins with the prefix, sorted by key (the whole walk at once).
Result<std::vector<ObjectInfo>, ServiceError> list_objects(const std::filesystem::path& root,
                                                           std::string_view prefix);

// Bytes available to unprivileged users on the root's file system.
Result<std::uint64_t, ServiceError> available_space(const std::filesystem::path& root);

}  // namespace orrelwick::svc_file
