#include "svc-file/src/backup/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/text.h"

namespace orrelwick::svc_file {

using toolkit::OsError;
using toolkit::UniqueFd;

namespace {

constexpr std::string_view kRootGone = "destination directory is no longer present";
constexpr std::string_view kTooDeep = "key has more than 64 segments";
static_assert(kMaxKeySegments == 64, "the refusal text names the limit");
// Temporary names hold a backslash, which the key rule refuses: no client key can take the
// shape of one, and no listing shows one. A file system that refuses the backslash (the FAT
// family) gets the shape that earlier hosts used, ".tmp" and six letters or digits.
constexpr std::string_view kTempPrefix = ".tmp\\";
constexpr std::string_view kEarlierTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;
constexpr int kTempAttempts = 64;
// One copy_file_range call moves at most this much, so a huge object is copied in a few
// kernel round trips without ever overshooting the byte-count bound by more than one byte.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;

ServiceError unavailable(std::string reason) {
  return ServiceError::DestinationUnavailable{std::move(reason)};
}
ServiceError unavailable(const OsError& error) { return unavailable(error.display()); }
ServiceError key_invalid(std::string_view reason) {
  return ServiceError::DestinationKeyInvalid{std::string(reason)};
}
ServiceError object_missing(std::string_view key) {
  return ServiceError::DestinationObjectMissing{std::string(key)};
}

std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(key.substr(start));
      return segments;
    }
    segments.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
}

Result<UniqueFd, OsError> openat_fd(int dir_fd, const std::string& name, int flags,
                                    mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return unexpected(OsError::last());
  }
}

// The root directory itself; a root given as a symbolic link is followed (the operator
// chose it), nothing below it is.
Result<UniqueFd, OsError> open_root(const std::filesystem::path& root) {
  return toolkit::open_fd(root, O_RDONLY | O_DIRECTORY);
}

// put, list and space need the root to be there; its absence has its own reason.
ServiceError root_error(const OsError& error) {
  if (error.code == ENOENT || error.code == ENOTDIR) return unavailable(std::string(kRootGone));
  return unavailable(error);
}

// A directory entry opened as a directory without following a link. A symbolic link is
// reported as ELOOP (the kernel says ENOTDIR when O_DIRECTORY is asked as well), so that
// callers can tell "a link, not ours to follow" from "an object where a directory should be".
Result<UniqueFd, OsError> open_subdirectory(int dir_fd, std::string_view name) {
  const std::string entry(name);
  auto fd = openat_fd(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd && fd.error().code == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return unexpected(OsError::from_code(ELOOP));
  }
  return fd;
}

// Walks from the root to the directory that holds the key's last segment, one segment at
// a time and never through a symbolic link (ELOOP), creating missing directories with
// 0700 when asked to. With `grown`, each directory in which one was created is kept there
// (its new entry must be flushed before the object under it counts as durable).
Result<UniqueFd, OsError> open_parent(UniqueFd root, std::span<const std::string_view> segments,
                                      bool create, std::vector<UniqueFd>* grown = nullptr) {
  UniqueFd current = std::move(root);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto next = open_subdirectory(current.get(), segments[i]);
    bool made = false;
    if (!next && next.error().code == ENOENT && create) {
      const std::string name(segments[i]);
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(OsError::last());
      made = true;
      next = open_subdirectory(current.get(), segments[i]);
    }
    if (!next) return unexpected(next.error());
    if (made && grown != nullptr) grown->push_back(std::move(current));
    current = std::move(*next);
  }
  return current;
}

// Opens the directory that will hold the key's object, creating what is missing (0700) and
// keeping in `grown` each directory in which one was created.
Result<UniqueFd, ServiceError> open_key_parent(const std::filesystem::path& root,
                                               std::span<const std::string_view> segments,
                                               std::vector<UniqueFd>& grown) {
  auto root_fd = open_root(root);
  if (!root_fd) return unexpected(root_error(root_fd.error()));
  auto parent = open_parent(std::move(*root_fd), segments, true, &grown);
  if (!parent) return unexpected(unavailable(parent.error()));
  (void)::fchmod(parent->get(), 0700);
  return std::move(*parent);
}

Result<std::string, OsError> temp_name(std::string_view prefix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  while (name.size() < prefix.size() + kTempRandomChars) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto r = toolkit::random_bytes(bytes); !r) return unexpected(r.error());
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && name.size() < prefix.size() + kTempRandomChars)
        name.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return name;
}

// Creates something (a file, a link) at a fresh temporary name with `make`, which answers
// the error of its attempt, and returns that name. Names already taken are drawn again.
template <typename Make>
Result<std::string, OsError> at_temporary_name(Make make) {
  std::string_view prefix = kTempPrefix;
  for (int attempt = 0;; ++attempt) {
    auto name = temp_name(prefix);
    if (!name) return unexpected(name.error());
    const Result<void, OsError> made = make(*name);
    if (made) return name;
    const int code = made.error().code;
    if (code == EINVAL && prefix == kTempPrefix) {
      prefix = kEarlierTempPrefix;  // the file system refuses a backslash in a name
      continue;
    }
    if (code != EEXIST || attempt + 1 >= kTempAttempts) return unexpected(made.error());
  }
}

// An 8 KiB write buffer in front of a file descriptor. Pieces at least as large as the
// buffer go straight to the file once the buffer is empty.
class WriteBuffer {
 public:
  explicit WriteBuffer(int fd) : fd_(fd), buffer_(std::make_unique<std::uint8_t[]>(kSize)) {}

  Result<void, OsError> write(std::span<const std::uint8_t> data) {
    if (used_ + data.size() > kSize) {
      if (auto r = flush(); !r) return r;
    }
    if (data.size() >= kSize) return toolkit::write_all(fd_, data);
    std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }

  Result<void, OsError> flush() {
    if (used_ == 0) return {};
    auto r = toolkit::write_all(fd_, std::span<const std::uint8_t>(buffer_.get(), used_));
    used_ = 0;
    return r;
  }

 private:
  static constexpr std::size_t kSize = kObjectWriteBufferSize;
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

// Lets the kernel copy from a regular source file. Returns the bytes moved; stops early
// (for the read loop to continue from the same offsets) wherever the kernel refuses,
// including across file systems (EXDEV). `done` says the source ended.
std::uint64_t kernel_copy(int source_fd, int out_fd, std::uint64_t limit, bool& done) {
  done = false;
  struct stat st {};
  if (::fstat(source_fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, kKernelCopyChunk));
    const ssize_t n = ::copy_file_range(source_fd, nullptr, out_fd, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return total;  // refused or failed: the read loop reproduces and classifies a failure
    }
    if (n == 0) {
      // Some file systems answer 0 without being at the end; trust only a real end.
      const off_t offset = ::lseek(source_fd, 0, SEEK_CUR);
      if (::fstat(source_fd, &st) == 0 && offset >= 0 && offset >= st.st_size) done = true;
      return total;
    }
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

// Copies at most declared + 1 bytes from the source into the file: enough to tell that
// more arrived than was declared, never more. Returns the number of bytes that arrived.
Result<std::uint64_t, ServiceError> copy_into(toolkit::ByteSource& source, int out_fd,
                                              std::uint64_t declared) {
  const std::uint64_t limit = declared + 1;
  std::uint64_t total = 0;
  if (auto fd = source.file_descriptor()) {
    bool done = false;
    total = kernel_copy(*fd, out_fd, limit, done);
    if (done || total >= limit) return total;
  }
  auto piece = std::make_unique<std::uint8_t[]>(kObjectPieceSize);
  WriteBuffer out(out_fd);
  while (total < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, kObjectPieceSize));
    auto n = source.read(std::span<std::uint8_t>(piece.get(), want));
    if (!n) {
      return unexpected(ServiceError::BackupIo{"read", io_error_category_text(n.error())});
    }
    if (*n == 0) break;
    total += *n;
    if (auto w = out.write(std::span<const std::uint8_t>(piece.get(), *n)); !w)
      return unexpected(unavailable(w.error()));
  }
  if (auto f = out.flush(); !f) return unexpected(unavailable(f.error()));
  return total;
}

// The digest kept with a file, when it carries a well-formed one.
std::optional<std::string> digest_of_fd(int fd) {
  std::array<char, 65> text{};
  const ssize_t n = ::fgetxattr(fd, kDigestAttribute, text.data(), text.size());
  if (n != 64) return std::nullopt;
  for (int i = 0; i < 64; ++i) {
    const char c = text[static_cast<std::size_t>(i)];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(text.data(), 64);
}

// The same for a directory entry, without following a link at the name.
std::optional<std::string> digest_at(int dir_fd, const std::string& name) {
  auto fd = openat_fd(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return digest_of_fd(fd->get());
}

// A directory entry's size and digest while it is a regular file, without following a link
// at the name: one open serves both. One that cannot be opened is sized by its entry and
// has no digest.
struct RegularFile {
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
};

std::optional<RegularFile> regular_file_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (auto fd = openat_fd(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)) {
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return RegularFile{static_cast<std::uint64_t>(st.st_size), digest_of_fd(fd->get())};
  }
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return RegularFile{static_cast<std::uint64_t>(st.st_size), std::nullopt};
}

// Best effort: where the file system refuses user attributes the object has no digest.
void set_digest(int fd, const PutOptions& options) {
  if (!options.sha256) return;
  const std::string hex = toolkit::to_hex(*options.sha256);
  (void)::fsetxattr(fd, kDigestAttribute, hex.data(), hex.size(), 0);
}

// Moves the finished temporary file to its name; without `replace` an existing name is
// left alone and reported as EEXIST. The kernel's no-replace rename makes that check and
// the move one step; a file system without it gets a check, then the rename, which the
// single serving writer keeps free of races.
Result<void, OsError> publish(int dir_fd, const std::string& tmp, const std::string& name,
                              bool replace) {
  if (!replace) {
    if (::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return unexpected(OsError::last());
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return unexpected(OsError::from_code(EEXIST));
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
    return unexpected(OsError::last());
  return {};
}

// Steps shared by every atomic write once the parent directory is open: temporary file,
// copy, byte-count check, digest attribute, fsync, 0600, rename to the target, directory
// fsync.
Result<void, ServiceError> write_in_directory(int dir_fd, const std::string& name,
                                              toolkit::ByteSource& source, std::uint64_t declared,
                                              const PutOptions& options, std::string_view key) {
  UniqueFd file;
  auto tmp = at_temporary_name([&](const std::string& name) -> Result<void, OsError> {
    auto opened = openat_fd(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened) return unexpected(opened.error());
    file = std::move(*opened);
    return {};
  });
  if (!tmp) return unexpected(unavailable(tmp.error()));
  toolkit::TemporaryName guard(dir_fd, *tmp);

  auto received = copy_into(source, file.get(), declared);
  if (!received) return unexpected(received.error());
  if (*received != declared) {
    return unexpected(ServiceError::BackupIo{
        "write", fmt::format("{} bytes arrived, not the {} declared", *received, declared)});
  }
  set_digest(file.get(), options);
  if (auto s = toolkit::fsync_fd(file.get()); !s) return unexpected(unavailable(s.error()));
  // An object whose mode cannot be made private is not stored.
  if (::fchmod(file.get(), 0600) != 0) return unexpected(unavailable(OsError::last()));
  file.reset();
  if (auto published = publish(dir_fd, *tmp, name, options.replace); !published) {
    if (published.error().code == EEXIST)
      return unexpected(ServiceError::DestinationObjectExists{std::string(key)});
    return unexpected(unavailable(published.error()));
  }
  guard.keep();
  // Makes the rename itself durable. If this fails the object is in place but may not
  // survive a power cut, so the write is not reported as stored.
  if (auto s = toolkit::fsync_fd(dir_fd); !s) return unexpected(unavailable(s.error()));
  return {};
}

// Names that are not UTF-8 become keys with U+FFFD for each maximal ill-formed subpart.
using toolkit::lossy_utf8;

struct DirClose {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

Result<DirHandle, OsError> as_dir(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return unexpected(OsError::last());
  fd.release();
  return DirHandle(d);
}

}  // namespace

std::string io_error_category_text(const OsError& error) {
  if (error.message) return *error.message;
  switch (error.code) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case ECONNABORTED:
      return "connection aborted";
    case ENOTCONN:
      return "not connected";
    case EPIPE:
      return "broken pipe";
    case EEXIST:
      return "entity already exists";
    case EAGAIN:
      return "operation would block";
    case EINVAL:
      return "invalid input parameter";
    case ETIMEDOUT:
      return "timed out";
    case EINTR:
      return "operation interrupted";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EFBIG:
      return "file too large";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case ENOMEM:
      return "out of memory";
    case ESTALE:
      return "stale network file handle";
    case ENOSYS:
    case EOPNOTSUPP:
      return "unsupported";
    default:
      return "uncategorized error";
  }
}

Result<void, ServiceError> validate_key(std::string_view key) {
  if (key.empty()) return unexpected(key_invalid("key is empty"));
  if (key.find('\0') != std::string_view::npos)
    return unexpected(key_invalid("key contains a NUL byte"));
  if (key.find('\\') != std::string_view::npos)
    return unexpected(key_invalid("key contains a backslash"));
  if (key.front() == '/') return unexpected(key_invalid("key is absolute"));
  if (key.back() == '/') return unexpected(key_invalid("key has a trailing separator"));
  const auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (key.size() >= 2 && ascii_letter(key[0]) && key[1] == ':')
    return unexpected(key_invalid("key has a drive prefix"));
  std::size_t segments = 0;
  for (std::string_view segment : split_key(key)) {
    if (segment.empty()) return unexpected(key_invalid("key has an empty segment"));
    if (segment == ".") return unexpected(key_invalid("key has a current-directory segment"));
    if (segment == "..") return unexpected(key_invalid("key has a parent-directory segment"));
    ++segments;
  }
  if (segments > kMaxKeySegments) return unexpected(key_invalid(kTooDeep));
  return {};
}

std::filesystem::path object_path(const std::filesystem::path& root, std::string_view key) {
  std::filesystem::path path = root;
  for (std::string_view segment : split_key(key)) path /= std::string(segment);
  return path;
}

Result<std::optional<ObjectInfo>, ServiceError> head_object(const std::filesystem::path& root,
                                                            std::string_view key) {
  if (auto v = validate_key(key); !v) return unexpected(v.error());
  const auto segments = split_key(key);
  auto root_fd = open_root(root);
  if (!root_fd) {
    if (root_fd.error().code == ENOENT) return std::optional<ObjectInfo>{};
    return unexpected(unavailable(root_fd.error()));
  }
  auto parent = open_parent(std::move(*root_fd), segments, false);
  if (!parent) {
    if (parent.error().code == ENOENT || parent.error().code == ELOOP)
      return std::optional<ObjectInfo>{};
    return unexpected(unavailable(parent.error()));
  }
  struct stat st {};
  const std::string name(segments.back());
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ObjectInfo>{};
    return unexpected(unavailable(OsError::last()));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<ObjectInfo>{};
  return std::optional<ObjectInfo>(ObjectInfo{
      std::string(key), static_cast<std::uint64_t>(st.st_size), digest_at(parent->get(), name)});
}

namespace {

// The object's file below the root, through no symbolic link anywhere on the way (ELOOP).
// One call where the kernel has openat2, else one directory at a time.
Result<UniqueFd, OsError> open_object_file(UniqueFd root, std::string_view key,
                                           std::span<const std::string_view> segments) {
  // O_NONBLOCK: a FIFO planted at the key must not hang the serving thread in open().
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFlags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(key);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename raced the lookup.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG)
      return unexpected(OsError::last());
    break;
  }
  auto parent = open_parent(std::move(root), segments, false);
  if (!parent) return unexpected(parent.error());
  return openat_fd(parent->get(), std::string(segments.back()), kFlags);
}

}  // namespace

Result<OpenObject, ServiceError> open_object(const std::filesystem::path& root,
                                             std::string_view key) {
  if (auto v = validate_key(key); !v) return unexpected(v.error());
  const auto segments = split_key(key);
  auto root_fd = open_root(root);
  if (!root_fd) {
    if (root_fd.error().code == ENOENT) return unexpected(object_missing(key));
    return unexpected(unavailable(root_fd.error()));
  }
  auto file = open_object_file(std::move(*root_fd), key, segments);
  if (!file) {
    if (file.error().code == ENOENT || file.error().code == ELOOP)
      return unexpected(object_missing(key));
    return unexpected(unavailable(file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return unexpected(unavailable(OsError::last()));
  if (!S_ISREG(st.st_mode)) return unexpected(object_missing(key));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kObjectSizeLimit)
    return unexpected(ServiceError::DestinationObjectTooLarge{size, kObjectSizeLimit});
  OpenObject object;
  object.key = std::string(key);
  object.sha256 = digest_of_fd(file->get());
  object.fd = std::move(*file);
  object.size = size;
  return object;
}

Result<std::uint64_t, ServiceError> stream_object(const OpenObject& object, toolkit::ByteSink& sink,
                                                  std::uint64_t first, std::uint64_t length) {
  if (first > object.size) return std::uint64_t{0};
  // Never more than the file held when it was opened: a file that grows meanwhile must
  // not make the sender exceed what it announced.
  const std::uint64_t bound = std::min(length, object.size - first);
  const bool verify = object.sha256.has_value() && first == 0 && bound == object.size;
  std::optional<toolkit::Sha256> hasher;
  if (verify) hasher.emplace();
  auto piece = std::make_unique<std::uint8_t[]>(kObjectPieceSize);
  std::uint64_t copied = 0;
  while (copied < bound) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(bound - copied, kObjectPieceSize));
    ssize_t n;
    do {
      n = ::pread(object.fd.get(), piece.get(), want, static_cast<off_t>(first + copied));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return unexpected(unavailable(OsError::last()));
    if (n == 0) break;
    const std::span<const std::uint8_t> bytes(piece.get(), static_cast<std::size_t>(n));
    if (hasher) {
      hasher->update(bytes);
      // The last piece leaves only once the whole object has matched its digest.
      if (copied + bytes.size() == bound && toolkit::to_hex(hasher->finish()) != *object.sha256) {
        return unexpected(ServiceError::DestinationObjectDigestMismatch{object.key});
      }
    }
    if (auto w = sink.write_all(bytes); !w)
      return unexpected(ServiceError::BackupIo{"stream", io_error_category_text(w.error())});
    copied += bytes.size();
  }
  return copied;
}

Result<std::uint64_t, ServiceError> read_object(const std::filesystem::path& root,
                                                std::string_view key, toolkit::ByteSink& sink,
                                                std::uint64_t max_bytes) {
  auto object = open_object(root, key);
  if (!object) return unexpected(object.error());
  return stream_object(*object, sink, 0, max_bytes);
}

Result<std::uint64_t, ServiceError> copy_object(const OpenObject& object, toolkit::ByteSink& sink,
                                                std::uint64_t max_bytes) {
  return stream_object(object, sink, 0, max_bytes);
}

Result<UniqueFd, OsError> open_unnamed_file(const std::filesystem::path& directory) {
  for (;;) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return unexpected(OsError::last());
  }
}

Result<void, OsError> seal_unnamed_file(int fd,
                                        const std::optional<toolkit::Sha256Digest>& sha256) {
  // An object whose mode cannot be made private is not stored.
  if (::fchmod(fd, 0600) != 0) return unexpected(OsError::last());
  set_digest(fd, PutOptions{.replace = true, .sha256 = sha256});
  return toolkit::fsync_fd(fd);
}

Result<bool, ServiceError> place_object(const std::filesystem::path& root, std::string_view key,
                                        int fd, std::uint64_t size, const PutOptions& options) {
  auto placed = place_object_unflushed(root, key, fd, size, options);
  if (!placed) return unexpected(placed.error());
  if (!*placed) return false;
  // Makes the link and the rename durable; the object is already in place if this fails.
  for (const UniqueFd& directory : (*placed)->directories) (void)toolkit::fsync_fd(directory.get());
  return true;
}

Result<std::optional<UnflushedPlacement>, ServiceError> place_object_unflushed(
    const std::filesystem::path& root, std::string_view key, int fd, std::uint64_t size,
    const PutOptions& options) {
  if (size > kObjectSizeLimit)
    return unexpected(ServiceError::DestinationObjectTooLarge{size, kObjectSizeLimit});
  if (auto v = validate_key(key); !v) return unexpected(v.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(unavailable(OsError::last()));
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return unexpected(ServiceError::BackupIo{
        "write", fmt::format("{} bytes arrived, not the {} declared", st.st_size, size)});
  }
  const auto segments = split_key(key);
  UnflushedPlacement placement;
  auto parent = open_key_parent(root, segments, placement.directories);
  if (!parent) return unexpected(parent.error());
  // An unnamed file gets its first name through its /proc link (linkat with AT_EMPTY_PATH
  // would need a privilege).
  const std::string source = fmt::format("/proc/self/fd/{}", fd);
  auto tmp = at_temporary_name([&](const std::string& name) -> Result<void, OsError> {
    if (::linkat(AT_FDCWD, source.c_str(), parent->get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return {};
    return unexpected(OsError::last());
  });
  if (!tmp) {
    if (tmp.error().code == EXDEV) return std::optional<UnflushedPlacement>{};
    return unexpected(unavailable(tmp.error()));
  }
  toolkit::TemporaryName guard(parent->get(), *tmp);
  if (auto published = publish(parent->get(), *tmp, std::string(segments.back()), options.replace);
      !published) {
    if (published.error().code == EEXIST)
      return unexpected(ServiceError::DestinationObjectExists{std::string(key)});
    return unexpected(unavailable(published.error()));
  }
  guard.keep();
  placement.directories.push_back(std::move(*parent));
  return std::optional<UnflushedPlacement>(std::move(placement));
}

Result<void, ServiceError> put_object(const std::filesystem::path& root, std::string_view key,
                                      toolkit::ByteSource& source, std::uint64_t declared_size,
                                      const PutOptions& options) {
  if (declared_size > kObjectSizeLimit)
    return unexpected(ServiceError::DestinationObjectTooLarge{declared_size, kObjectSizeLimit});
  if (auto v = validate_key(key); !v) return unexpected(v.error());
  const auto segments = split_key(key);
  std::vector<UniqueFd> grown;
  auto parent = open_key_parent(root, segments, grown);
  if (!parent) return unexpected(parent.error());
  if (auto written = write_in_directory(parent->get(), std::string(segments.back()), source,
                                        declared_size, options, key);
      !written)
    return written;
  // The directories made for this key hold entries that must be durable as well.
  for (const UniqueFd& directory : grown) {
    if (auto s = toolkit::fsync_fd(directory.get()); !s) return unexpected(unavailable(s.error()));
  }
  return {};
}

Result<void, ServiceError> write_object(const std::filesystem::path& path,
                                        toolkit::ByteSource& source, std::uint64_t declared_size) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || path.filename().empty())
    return unexpected(ServiceError::BackupIo{"write", "object key has no parent directory"});
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return unexpected(unavailable(OsError::from_code(ec.value())));
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  auto dir = toolkit::open_fd(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return unexpected(unavailable(dir.error()));
  return write_in_directory(dir->get(), path.filename().string(), source, declared_size,
                            PutOptions{}, path.filename().string());
}

Result<void, ServiceError> delete_object(const std::filesystem::path& root, std::string_view key) {
  if (auto v = validate_key(key); !v) return unexpected(v.error());
  const auto segments = split_key(key);
  auto root_fd = open_root(root);
  if (!root_fd) {
    if (root_fd.error().code == ENOENT) return {};
    return unexpected(unavailable(root_fd.error()));
  }
  // Every directory on the way stays open (at most the key's depth, which the key rule
  // bounds), so the empty ones can be removed from the bottom up afterwards.
  std::vector<UniqueFd> path;
  path.push_back(std::move(*root_fd));
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto next = open_subdirectory(path.back().get(), segments[i]);
    if (!next) {
      if (next.error().code == ENOENT || next.error().code == ELOOP) return {};
      return unexpected(unavailable(next.error()));
    }
    path.push_back(std::move(*next));
  }
  const std::string name(segments.back());
  if (::unlinkat(path.back().get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return unexpected(unavailable(OsError::last()));
  // Best effort: the first directory that is not empty (or will not go) ends the climb.
  for (std::size_t i = path.size() - 1; i > 0; --i) {
    path[i].reset();
    const std::string dir(segments[i - 1]);
    if (::unlinkat(path[i - 1].get(), dir.c_str(), AT_REMOVEDIR) != 0) break;
  }
  return {};
}

namespace {

bool temporary_with_prefix(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandomChars || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

bool is_temporary_name(std::string_view name) { return temporary_with_prefix(name, kTempPrefix); }

bool is_earlier_temporary_name(std::string_view name) {
  return temporary_with_prefix(name, kEarlierTempPrefix);
}

namespace {

// Entries kept per directory and pass. A directory with more admissible entries is read
// again from where the last pass stopped, so memory stays bounded by this many entries per
// level whatever a directory holds.
constexpr std::size_t kListBatch = 4096;

struct ListEntry {
  std::string sort_name;  // the name as the key shows it, with "/" after a directory's
  std::string raw_name;   // the name on disk
  bool directory = false;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  bool earlier_temporary = false;  // named like an earlier host's temporary file
};

struct ListLevel {
  std::vector<std::string> raw_path;  // names on disk from the root down to this directory
  std::string key_prefix;             // "" at the root, else "a/b/"
  std::size_t depth = 0;              // segments in key_prefix
  std::vector<ListEntry> batch;       // sorted
  std::size_t next = 0;
  bool more = false;   // the directory held more admissible entries than the batch
  std::string cursor;  // sort_name of the last entry taken
};

bool before(const ListEntry& a, const ListEntry& b) { return a.sort_name < b.sort_name; }

}  // namespace

struct ObjectLister::State {
  UniqueFd root;
  std::string prefix;
  std::optional<std::string> after;
  std::vector<ListLevel> stack;

  // Whether anything under the directory whose keys all begin with `dir_key` ("a/b/") can
  // be listed: it must agree with the prefix and hold keys past `after`.
  bool admits_directory(const std::string& dir_key) const {
    if (!dir_key.starts_with(prefix) && !std::string_view(prefix).starts_with(dir_key))
      return false;
    return !after || dir_key > *after || after->starts_with(dir_key);
  }
  bool admits_file(const std::string& key) const {
    return key.starts_with(prefix) && (!after || key > *after);
  }

  // Reads one pass of the level's directory into its batch, then closes the directory.
  Result<void, ServiceError> fill(ListLevel& level) {
    level.batch.clear();
    level.next = 0;
    level.more = false;
    auto dir_fd = open_parent_path(level.raw_path);
    if (!dir_fd) {
      // Gone (or swapped for something that is not a directory) since it was seen.
      const int code = dir_fd.error().code;
      if (code == ENOENT || code == ENOTDIR || code == ELOOP) return {};
      return unexpected(unavailable(dir_fd.error()));
    }
    auto dir = as_dir(std::move(*dir_fd));
    if (!dir) return unexpected(unavailable(dir.error()));
    const int fd = ::dirfd(dir->get());
    std::vector<ListEntry>& heap = level.batch;  // a max-heap by sort_name while reading
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir->get());
      if (entry == nullptr) {
        if (errno != 0) return unexpected(unavailable(OsError::last()));
        break;
      }
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      ListEntry candidate;
      if (type == DT_DIR) {
        // Keys below it would have depth + 2 segments or more.
        if (level.depth + 2 > kMaxKeySegments) continue;
        candidate.directory = true;
        candidate.sort_name = lossy_utf8(raw) + "/";
        if (candidate.sort_name.find('\\') != std::string::npos) continue;
        if (!admits_directory(level.key_prefix + candidate.sort_name)) continue;
      } else if (type == DT_REG) {
        // This store's temporary names break the key rule, so the check below skips them.
        candidate.earlier_temporary = is_earlier_temporary_name(raw);
        candidate.sort_name = lossy_utf8(raw);
        const std::string key = level.key_prefix + candidate.sort_name;
        if (!admits_file(key) || !validate_key(key)) continue;
      } else {
        continue;  // symbolic links, FIFOs, sockets, devices
      }
      if (candidate.sort_name <= level.cursor && !level.cursor.empty()) continue;
      if (heap.size() == kListBatch) {
        if (!before(candidate, heap.front())) {
          level.more = true;
          continue;
        }
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.pop_back();
        level.more = true;
      }
      candidate.raw_name = std::string(raw);
      heap.push_back(std::move(candidate));
      std::push_heap(heap.begin(), heap.end(), before);
    }
    std::sort_heap(heap.begin(), heap.end(), before);
    // Sizes and digests while the directory is still open; an entry that is no longer a
    // regular file is dropped. A name shaped like an earlier host's temporary file is an
    // object only when it carries a digest: every put through the host stores one, while
    // those hosts' unfinished writes had none (they set it once the bytes were complete).
    std::erase_if(heap, [&](ListEntry& e) {
      if (e.directory) return false;
      auto file = regular_file_at(fd, e.raw_name);
      if (!file) return true;
      e.size = file->size;
      e.sha256 = std::move(file->sha256);
      return e.earlier_temporary && !e.sha256;
    });
    return {};
  }

  // The directory at the raw path, opened one segment at a time from the root.
  Result<UniqueFd, OsError> open_parent_path(const std::vector<std::string>& raw_path) {
    // A fresh open of the root, not a dup: a dup would share the directory's read position.
    auto opened = openat_fd(root.get(), ".", O_RDONLY | O_DIRECTORY);
    if (!opened) return unexpected(opened.error());
    UniqueFd current = std::move(*opened);
    for (const std::string& name : raw_path) {
      auto next = open_subdirectory(current.get(), name);
      if (!next) return unexpected(next.error());
      current = std::move(*next);
    }
    return current;
  }
};

ObjectLister::ObjectLister(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectLister::ObjectLister(ObjectLister&&) noexcept = default;
ObjectLister& ObjectLister::operator=(ObjectLister&&) noexcept = default;
ObjectLister::~ObjectLister() = default;

Result<ObjectLister, ServiceError> ObjectLister::open(const std::filesystem::path& root,
                                                      std::string prefix,
                                                      std::optional<std::string> after) {
  auto root_fd = open_root(root);
  if (!root_fd) return unexpected(root_error(root_fd.error()));
  auto state = std::make_unique<State>();
  state->root = std::move(*root_fd);
  state->prefix = std::move(prefix);
  state->after = std::move(after);
  ListLevel top;
  if (auto filled = state->fill(top); !filled) return unexpected(filled.error());
  state->stack.push_back(std::move(top));
  return ObjectLister(std::move(state));
}

Result<std::optional<ObjectInfo>, ServiceError> ObjectLister::next() {
  auto& stack = state_->stack;
  while (!stack.empty()) {
    ListLevel& level = stack.back();
    if (level.next == level.batch.size()) {
      if (!level.more) {
        stack.pop_back();
        continue;
      }
      if (auto filled = state_->fill(level); !filled) return unexpected(filled.error());
      continue;
    }
    ListEntry& entry = level.batch[level.next++];
    level.cursor = entry.sort_name;
    if (!entry.directory) {
      return std::optional<ObjectInfo>(
          ObjectInfo{level.key_prefix + entry.sort_name, entry.size, std::move(entry.sha256)});
    }
    ListLevel child;
    child.raw_path = level.raw_path;
    child.raw_path.push_back(entry.raw_name);
    child.key_prefix = level.key_prefix + entry.sort_name;
    child.depth = level.depth + 1;
    if (auto filled = state_->fill(child); !filled) return unexpected(filled.error());
    stack.push_back(std::move(child));  // invalidates `level`
  }
  return std::optional<ObjectInfo>{};
}

Result<std::vector<ObjectInfo>, ServiceError> list_objects(const std::filesystem::path& root,
                                                           std::string_view prefix) {
  auto lister = ObjectLister::open(root, std::string(prefix));
  if (!lister) return unexpected(lister.error());
  std::vector<ObjectInfo> found;
  for (;;) {
    auto info = lister->next();
    if (!info) return unexpected(info.error());
    if (!*info) return found;
    found.push_back(std::move(**info));
  }
}

Result<std::uint64_t, ServiceError> available_space(const std::filesystem::path& root) {
  auto root_fd = open_root(root);
  if (!root_fd) return unexpected(root_error(root_fd.error()));
  struct statvfs st {};
  if (::fstatvfs(root_fd->get(), &st) != 0) return unexpected(unavailable(OsError::last()));
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

}  // namespace orrelwick::svc_file
